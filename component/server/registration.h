// Registration of the three classes under HKEY_CLASSES_ROOT: for each, its
// ProgID, its version-independent ProgID with CurVer, and CLSID\{...} with
// ProgID, VersionIndependentProgID, Programmable and InprocServer32 (the
// module's full path, ThreadingModel Apartment).
#pragma once

#include "server/class_objects.h"

// Writes a class's keys; its CLSID key is deleted with everything below it
// first. Returns the first failure.
HRESULT RegisterComponentClass(const KvClassEntry& entry, const char* modulePath);
// Registers the type library the module carries as its type-library
// resource 1, or the .tlb beside the module when the module's cannot be
// loaded; the help folder is the module's folder.
HRESULT RegisterModuleTypeLibrary(const char* modulePath);
// Deletes the keys RegisterComponentClass writes (never the CLSID key
// itself). The ProgID keys stay while the other architecture's view of a
// 64-bit Windows still registers the class: both views share them.
HRESULT UnregisterComponentClass(const KvClassEntry& entry);
