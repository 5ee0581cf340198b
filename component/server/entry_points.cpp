// The module's four entry points, the only names it exports.
#include "foundation/method_guard.h"
#include "server/class_objects.h"
#include "server/module.h"
#include "server/registration.h"

STDAPI DllCanUnloadNow(void) try { return ModuleLockCount() == 0 ? S_OK : S_FALSE; } KVSTG_METHOD_GUARD

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) try {
    if (ppv != nullptr) *ppv = nullptr;
    if (HRESULT hr = EnsureModuleResources(); FAILED(hr)) return hr;
    return GetClassObject(rclsid, riid, ppv);
} KVSTG_METHOD_GUARD

STDAPI DllRegisterServer(void) try {
    if (HRESULT hr = EnsureModuleResources(); FAILED(hr)) return hr;
    char modulePath[MAX_PATH + 1];
    DWORD length = GetModuleFileNameA(g_module.hInstance, modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    modulePath[length] = 0;
    for (int i = 0; i < ClassTableSize(); ++i) {
        HRESULT hr = RegisterComponentClass(ClassTable()[i], modulePath);
        if (FAILED(hr)) return hr;
    }
    return RegisterModuleTypeLibrary(modulePath);
} KVSTG_METHOD_GUARD

STDAPI DllUnregisterServer(void) try {
    if (HRESULT hr = EnsureModuleResources(); FAILED(hr)) return hr;
    for (int i = 0; i < ClassTableSize(); ++i) UnregisterComponentClass(ClassTable()[i]);
    return S_OK;
} KVSTG_METHOD_GUARD
