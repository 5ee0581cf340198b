// The class table and the class objects through which clients create
// instances of the three classes.
//
// The table is walked from the top for registration and lookup. Each entry
// caches its class object, created once under the module's class-object
// lock. The cached reference does not count in the module's lock count;
// client references do: the count gains 1 when a class object's references
// rise from 1 to 2 and loses 1 when they fall from 2 to 1. A class object's
// count changes inside its own critical section.
#pragma once

#include "foundation/platform.h"

struct KvClassEntry {
    const CLSID* clsid;
    const char* description;      // "kStorage Class"
    const char* progId;           // "kStorage.kStorage.1"
    const char* independentProgId;  // "kStorage.kStorage"
    // Creates a plain instance (outer null) or an aggregated one.
    HRESULT (*createInstance)(IUnknown* outer, REFIID riid, void** ppv);
    IClassFactory* classObject;   // cached; null until first asked for
};

KvClassEntry* ClassTable();
int ClassTableSize();

// Finds or creates the cached class object of a class.
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// Releases every cached class object (module unload).
void ReleaseClassObjects();
