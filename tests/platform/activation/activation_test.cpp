// COM initialisation and activation over the registry and run-time
// registrations, with the test server module.
#include "test_server.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Writes the default (or a named) string value of a key, creating the key.
void set_value(const std::string& key, const char* name, const std::string& value, DWORD type = REG_SZ) {
    HKEY h;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), 0);
    ASSERT_EQ(RegSetValueExA(h, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1)),
              0);
    RegCloseKey(h);
}

HRESULT call_entry(const char* module_path, const char* entry) {
    HMODULE m = LoadLibraryA(module_path);
    if (!m) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, entry));
    HRESULT hr = fn ? fn() : E_FAIL;
    FreeLibrary(m);
    return hr;
}

class Activation : public testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("KVSTG_REGISTRY")) saved_ = old;
        registry_ = dir_.file("registry");
        setenv("KVSTG_REGISTRY", registry_.c_str(), 1);
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override {
        CoFreeUnusedLibraries();
        CoUninitialize();
        setenv("KVSTG_REGISTRY", saved_.c_str(), 1);  // the binary's own, never the user's
    }
    static LONG value_of(IUnknown* unknown) {
        IKvTestValue* v = nullptr;
        if (FAILED(unknown->QueryInterface(IID_IKvTestValue, reinterpret_cast<void**>(&v)))) return -1;
        LONG n = 0;
        v->GetValue(&n);
        v->Release();
        return n;
    }
    kvtest::TempDir dir_;
    std::string registry_;
    std::string saved_;
};

TEST(ComInit, CountsPerThreadAndKeepsTheFirstModel) {
    std::thread([] {
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_KvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);  // apartment after multithreaded
        int stub = 0;
        EXPECT_EQ(CoInitialize(&stub), E_INVALIDARG);
        CoUninitialize();
        CoUninitialize();
        CoUninitialize();  // one too many: ignored
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // a fresh start may choose again
        CoUninitialize();
    }).join();
}

TEST_F(Activation, ARegisteredServerIsLoadedOnceAndUnloadedWhenUnused) {
    ASSERT_EQ(call_entry(KV_TEST_SERVER, "DllRegisterServer"), S_OK);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(kTestProgID, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_KvTestObject);

    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(value_of(object), 42);
    HMODULE loaded = GetModuleHandleA(base_name(KV_TEST_SERVER).c_str());
    ASSERT_NE(loaded, nullptr);

    IClassFactory *first = nullptr, *second = nullptr;
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_EQ(first, second);
    first->Release();
    second->Release();

    CoFreeUnusedLibraries();  // an object is alive: the module stays
    EXPECT_EQ(GetModuleHandleA(base_name(KV_TEST_SERVER).c_str()), loaded);
    EXPECT_EQ(value_of(object), 42);
    object->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA(base_name(KV_TEST_SERVER).c_str()), nullptr);

    // And it comes back on the next request.
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
              S_OK);
    object->Release();
}

TEST_F(Activation, BrokenRegistrationsGiveThePlatformsErrors) {
    const std::string key = kTestObjectKey;
    std::string text = dir_.file("plain.so");
    std::ofstream(text) << "not a module\n";
    void* object = nullptr;
    auto create = [&](DWORD context) {
        object = reinterpret_cast<void*>(1);
        HRESULT hr = CoCreateInstance(CLSID_KvTestObject, nullptr, context, IID_IUnknown, &object);
        EXPECT_EQ(object, nullptr);
        return hr;
    };

    EXPECT_EQ(create(CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
    set_value(key, nullptr, "a class with no server");
    EXPECT_EQ(create(CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
    set_value(key + "\\LocalServer32", nullptr, "/usr/bin/some-server");
    EXPECT_EQ(create(CLSCTX_LOCAL_SERVER), CO_E_SERVER_EXEC_FAILURE);  // no servers in other processes
    EXPECT_EQ(create(CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);

    struct Case {
        std::string server;
        HRESULT hr;
    } cases[] = {
        {dir_.file("missing.so"), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {text, HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)},
        {KV_TEST_NO_ENTRY, CO_E_ERRORINDLL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        set_value(key + "\\InprocServer32", nullptr, c.server);
        EXPECT_EQ(create(CLSCTX_INPROC_SERVER), c.hr);
    }

    // A server that does not know the class says so through its entry point.
    const GUID other = {0x6B7A00FF, 0, 0, {0}};
    set_value("CLSID\\{6B7A00FF-0000-0000-0000-000000000000}\\InprocServer32", nullptr, KV_TEST_SERVER);
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_INVALIDARG);

    std::ofstream(registry_, std::ios::trunc) << "kvstg-registry 1\nkey \"CLSID\n";
    EXPECT_EQ(create(CLSCTX_INPROC_SERVER), REGDB_E_READREGDB);
}

TEST_F(Activation, ServerPathsWithSpacesNonAsciiAndVariablesWork) {
    std::filesystem::path folder = std::filesystem::path(dir_.path()) / u8"dir with spaces" / u8"\u00FCn\u00EF \u65E5\u672C";
    std::filesystem::create_directories(folder);
    std::filesystem::path copy = folder / "test server.so";
    std::filesystem::copy_file(KV_TEST_SERVER, copy);
    std::u16string wide = kvtest::u16(copy.string());
    std::u16string key = u"CLSID\\{6B7A0001-5A3C-4C1E-9D2F-00000000C0DE}\\InprocServer32";
    ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, wide.c_str(), 0), 0);
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(value_of(object), 42);
    object->Release();
    CoFreeUnusedLibraries();

    setenv("KVTEST_SERVER_DIR", folder.c_str(), 1);
    set_value(kTestObjectKey + std::string("\\InprocServer32"), nullptr, "%KVTEST_SERVER_DIR%/test server.so",
              REG_EXPAND_SZ);
    ASSERT_EQ(CoCreateInstance(CLSID_KvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    object->Release();
    unsetenv("KVTEST_SERVER_DIR");
}

TEST(ComInit, TheLastUninitializeFreesServersThatCanGo) {
    kvtest::TempDir dir;
    std::string saved = getenv("KVSTG_REGISTRY") ? getenv("KVSTG_REGISTRY") : "";
    setenv("KVSTG_REGISTRY", dir.file("registry").c_str(), 1);
    std::string name = base_name(KV_TEST_SERVER);
    std::thread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(call_entry(KV_TEST_SERVER, "DllRegisterServer"), S_OK);
        IUnknown* object = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_KvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        object->Release();
        EXPECT_NE(GetModuleHandleA(name.c_str()), nullptr);
        CoUninitialize();  // this process's only initialised thread
        EXPECT_EQ(GetModuleHandleA(name.c_str()), nullptr);
    }).join();
    setenv("KVSTG_REGISTRY", saved.c_str(), 1);
}

// A class object made in the test, counting its references.
struct LocalFactory : IClassFactory {
    LONG refs = 1;
    LONG created = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        ++created;
        return QueryInterface(riid, ppv);  // the factory stands in for its object
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

TEST_F(Activation, RunTimeRegistrationsAnswerFirstForTheirContexts) {
    const GUID local_only = {0x6B7A0010, 0, 0, {0}};
    LocalFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(local_only, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(factory.refs, 2);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(local_only, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<void*>(&factory));
    factory.Release();
    // A multiple-use local server serves the process's own in-process
    // requests too; a separate one only the context it names.
    EXPECT_EQ(CoCreateInstance(local_only, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
    factory.Release();
    EXPECT_EQ(CoCreateInstance(local_only, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    factory.Release();
    EXPECT_EQ(factory.created, 3);
    const GUID separate = {0x6B7A0012, 0, 0, {0}};
    DWORD separate_cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(separate, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, &separate_cookie),
              S_OK);
    EXPECT_EQ(CoCreateInstance(separate, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(separate, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), S_OK);
    factory.Release();
    EXPECT_EQ(CoRevokeClassObject(separate_cookie), S_OK);

    // Before the registry: the registered object, not the test server.
    ASSERT_EQ(call_entry(KV_TEST_SERVER, "DllRegisterServer"), S_OK);
    DWORD over = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_KvTestObject, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &over),
              S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_KvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<void*>(&factory));
    factory.Release();
    EXPECT_EQ(CoRevokeClassObject(over), S_OK);
    IUnknown* real = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&real)),
              S_OK);
    EXPECT_EQ(value_of(real), 42);
    real->Release();

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(factory.refs, 1);  // every reference taken was given back
    EXPECT_EQ(CoRegisterClassObject(local_only, nullptr, CLSCTX_LOCAL_SERVER, 0, &cookie), E_INVALIDARG);
}

TEST_F(Activation, AThreadsRegistrationsEndWithIt) {
    const GUID clsid = {0x6B7A0011, 0, 0, {0}};
    LocalFactory factory;
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
        EXPECT_EQ(factory.refs, 2);
        CoUninitialize();
    }).join();
    EXPECT_EQ(factory.refs, 1);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
}

}  // namespace
