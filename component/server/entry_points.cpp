// The module's four entry points, the only names it exports.
#include "server/class_objects.h"
#include "server/module.h"
#include "server/registration.h"

STDAPI DllCanUnloadNow(void) { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return GetClassObject(rclsid, riid, ppv); }

STDAPI DllRegisterServer(void) {
    char modulePath[MAX_PATH + 1];
    DWORD length = GetModuleFileNameA(g_module.hInstance, modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    modulePath[length] = 0;
    for (int i = 0; i < ClassTableSize(); ++i) {
        HRESULT hr = RegisterComponentClass(ClassTable()[i], modulePath);
        if (FAILED(hr)) return hr;
    }
    return RegisterModuleTypeLibrary(modulePath);
}

STDAPI DllUnregisterServer(void) {
    for (int i = 0; i < ClassTableSize(); ++i) UnregisterComponentClass(ClassTable()[i]);
    return S_OK;
}
