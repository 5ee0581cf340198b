// Registration of the three classes under HKEY_CLASSES_ROOT: for each, its
// ProgID, its version-independent ProgID with CurVer, and CLSID\{...} with
// ProgID, VersionIndependentProgID, Programmable and InprocServer32 (the
// module's full path, ThreadingModel Apartment).
#pragma once

#include "server/class_objects.h"

// Writes a class's keys; its CLSID key is deleted with everything below it
// first. Returns the first failure.
HRESULT RegisterComponentClass(const KvClassEntry& entry, const char* modulePath);
// Deletes the keys RegisterComponentClass writes (never the CLSID key itself).
HRESULT UnregisterComponentClass(const KvClassEntry& entry);
