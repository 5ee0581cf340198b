// A tiny in-process server module for the activation and registration
// tests: one class (KvTest.Object.1) with a class object, and the four entry
// points. Its lock count covers live objects, extra references to the class
// object and LockServer. DllRegisterServer answers KVTEST_REGISTER_RESULT
// (a number) instead of registering when that variable is set.
#include "test_server.h"

#include <new>

#include <cstdlib>
#include <string>

namespace {

LONG g_locks = 0;

class TestObject final : public IKvTestValue {
public:
    TestObject() { InterlockedIncrement(&g_locks); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKvTestValue) {
            *ppv = static_cast<IKvTestValue*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = --refs_;
        if (left == 0) {
            delete this;
            InterlockedDecrement(&g_locks);
        }
        return ULONG(left);
    }
    HRESULT STDMETHODCALLTYPE GetValue(LONG* value) override {
        if (!value) return E_POINTER;
        *value = 42;
        return S_OK;
    }

private:
    LONG refs_ = 0;
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The module's own reference is not counted; every client reference is.
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&g_locks) + 1); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(InterlockedDecrement(&g_locks) + 1); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // No exception may leave a server's method: a shortage is an answer.
        auto* object = new (std::nothrow) TestObject;
        if (!object) return E_OUTOFMEMORY;
        object->AddRef();
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) InterlockedIncrement(&g_locks); else InterlockedDecrement(&g_locks);
        return S_OK;
    }
};

Factory g_factory;

LONG set_text(const std::string& key, const char* name, const std::string& value) {
    HKEY h;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(h);
    return rc;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_KvTestObject) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_locks == 0 ? S_OK : S_FALSE; }

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    if (const char* forced = std::getenv("KVTEST_REGISTER_RESULT"))
        return HRESULT(std::strtoul(forced, nullptr, 0));
    char path[4096];
    if (!GetModuleFileNameA(KvModuleFromAddress(reinterpret_cast<const void*>(&DllRegisterServer)), path,
                            sizeof path))
        return HRESULT_FROM_WIN32(GetLastError());
    std::string key = kTestObjectKey;
    LONG rc = set_text(key, nullptr, "KvTest Object");
    if (!rc) rc = set_text(key + "\\InprocServer32", nullptr, path);
    if (!rc) rc = set_text(key + "\\InprocServer32", "ThreadingModel", "Apartment");
    if (!rc) rc = set_text(key + "\\ProgID", nullptr, "KvTest.Object.1");
    if (!rc) rc = set_text("KvTest.Object.1\\CLSID", nullptr, "{6B7A0001-5A3C-4C1E-9D2F-00000000C0DE}");
    return rc ? HRESULT_FROM_WIN32(rc) : S_OK;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    RegDeleteTreeA(HKEY_CLASSES_ROOT, kTestObjectKey);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "KvTest.Object.1");
    return S_OK;
}

}  // extern "C"
