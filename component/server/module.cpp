#include "server/module.h"

#include "foundation/report_error.h"
#include "server/class_objects.h"

KvModule g_module = {};

HINSTANCE ComponentInstance() { return g_module.hInstance; }

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module.hInstance = hInstance;
        g_module.lockCount = 0;
        InitializeCriticalSection(&g_module.classObjectLock);
        InitializeCriticalSection(&g_module.typeInfoLock);
        DisableThreadLibraryCalls(hInstance);
    } else if (reason == DLL_PROCESS_DETACH) {
        ReleaseClassObjects();
        DeleteCriticalSection(&g_module.typeInfoLock);
        DeleteCriticalSection(&g_module.classObjectLock);
    }
    return TRUE;
}

#if !defined(_WIN32)
// This platform's loader calls no entry point: the module announces its
// resources and runs its own load and unload steps from a static object.
extern const KV_RESOURCE_DIRECTORY kvStgResources;

namespace {
struct LoadNotifier {
    LoadNotifier() { DllMain(KvRegisterModuleResources(&g_module, &kvStgResources), DLL_PROCESS_ATTACH, nullptr); }
    ~LoadNotifier() {
        HINSTANCE instance = g_module.hInstance;
        DllMain(instance, DLL_PROCESS_DETACH, nullptr);
        KvUnregisterModuleResources(instance);
    }
};
LoadNotifier g_loadNotifier;
}  // namespace
#endif
