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

#if defined(_WIN32)
HRESULT EnsureModuleResources() { return S_OK; }  // the loader maps them with the module
#else
// This platform's loader calls no entry point: the module announces its
// resources and runs its own load and unload steps from a static object. The
// announcement needs memory; when it fails the module still loads (a static
// object cannot fail a load), without a handle, and the entry points try again.
extern const KV_RESOURCE_DIRECTORY kvStgResources;

namespace {
struct LoadNotifier {
    LoadNotifier() { DllMain(KvRegisterModuleResources(&g_module, &kvStgResources), DLL_PROCESS_ATTACH, nullptr); }
    ~LoadNotifier() {
        HINSTANCE instance = g_module.hInstance;
        DllMain(instance, DLL_PROCESS_DETACH, nullptr);
        if (instance != nullptr) KvUnregisterModuleResources(instance);
    }
};
LoadNotifier g_loadNotifier;
}  // namespace

HRESULT EnsureModuleResources() {
    // Under the class-object lock: the handle is written once, before any
    // class object (and so any object that reads it) is handed out.
    EnterCriticalSection(&g_module.classObjectLock);
    if (g_module.hInstance == nullptr) g_module.hInstance = KvRegisterModuleResources(&g_module, &kvStgResources);
    const bool known = g_module.hInstance != nullptr;
    const DWORD error = known ? ERROR_SUCCESS : GetLastError();
    LeaveCriticalSection(&g_module.classObjectLock);
    if (known) return S_OK;
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_SUCCESS ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(error);
}
#endif
