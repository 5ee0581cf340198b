// The module record: one per loaded copy of the component.
//
// It holds the module's handle (for its resources), the lock count that
// decides when the module may be unloaded, and the two critical sections of
// the module (class-object creation, the type-description caches), which are
// never held together. The lock count changes only atomically.
#pragma once

#include "foundation/platform.h"

struct KvModule {
    HINSTANCE hInstance;
    LONG volatile lockCount;
    CRITICAL_SECTION classObjectLock;
    CRITICAL_SECTION typeInfoLock;
};

extern KvModule g_module;

inline void ModuleLock() { InterlockedIncrement(&g_module.lockCount); }
inline void ModuleUnlock() { InterlockedDecrement(&g_module.lockCount); }
inline LONG ModuleLockCount() { return g_module.lockCount; }

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved);

// Makes sure the platform knows the module's resources (its messages, its
// registration entries, its type library); every entry point but
// DllCanUnloadNow calls it first. Where the module announces them itself when
// it is loaded, that can fail for want of memory: the entry points then try
// again and answer the failure, rather than serving objects without them.
HRESULT EnsureModuleResources();
