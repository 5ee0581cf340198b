// Running out of memory anywhere in a session with the COM and Automation
// runtime: error information, class registry, activation of a server
// module, the task allocator and coercion. The session is run with
// allocations failing from the n-th on, for every n until it runs through:
// each call answers success or E_OUTOFMEMORY, never an exception, and the
// runtime works normally afterwards.
#include "test_server.h"

#include "platform/alloc_failure.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <future>
#include <string>

namespace {

struct Unexpected {
    const char* step = nullptr;
    HRESULT hr = S_OK;
};

HRESULT call_entry(const char* module_path, const char* entry) {
    HMODULE m = LoadLibraryA(module_path);
    if (!m) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, entry));
    HRESULT hr = fn ? fn() : E_FAIL;
    FreeLibrary(m);
    return hr;
}

// One session; allocates nothing of its own. Answers whether it ran through.
bool run_session(Unexpected& bad) {
    auto ok = [&](const char* step, HRESULT hr) {
        if (SUCCEEDED(hr)) return true;
        if (hr != E_OUTOFMEMORY && !bad.step) bad = {step, hr};
        return false;
    };
    if (!ok("initialise", CoInitialize(nullptr))) return false;
    struct Uninit {
        ~Uninit() { CoUninitialize(); }
    } uninit;

    ICreateErrorInfo* create = nullptr;
    if (!ok("create error info", CreateErrorInfo(&create))) return false;
    HRESULT hr = create->SetDescription(const_cast<LPOLESTR>(u"the description of a failure"));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(hr)) hr = create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    create->Release();
    if (!ok("describe", hr)) return false;
    hr = SetErrorInfo(0, info);
    info->Release();
    if (!ok("set error info", hr)) return false;
    if (!ok("get error info", GetErrorInfo(0, &info))) return false;
    BSTR text = nullptr;
    hr = info ? info->GetDescription(&text) : E_POINTER;
    if (info) info->Release();
    SysFreeString(text);
    if (!ok("description", hr)) return false;

    CLSID clsid{};
    if (!ok("class of the name", CLSIDFromProgID(kTestProgID, &clsid))) return false;
    LPOLESTR name = nullptr;
    if (!ok("name of the class", ProgIDFromCLSID(clsid, &name))) return false;
    CoTaskMemFree(name);
    if (!ok("class as text", StringFromCLSID(clsid, &name))) return false;
    CoTaskMemFree(name);

    IUnknown* object = nullptr;
    if (!ok("create instance", CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                reinterpret_cast<void**>(&object))))
        return false;
    object->Release();
    CoFreeUnusedLibraries();
    // A shortage there cannot be reported (a server it could not list stays
    // loaded): a call that reports one follows, so that a session that runs
    // through is one in which nothing failed.
    if (!ok("error info after unloading", CreateErrorInfo(&create))) return false;
    create->Release();

    void* block = CoTaskMemAlloc(100);
    if (!block) return ok("task memory", E_OUTOFMEMORY);
    CoTaskMemFree(block);

    VARIANT number, as_text, back;
    VariantInit(&number);
    VariantInit(&as_text);
    VariantInit(&back);
    number.vt = VT_R8;
    number.dblVal = 1234.5;
    if (!ok("number to text", VariantChangeType(&as_text, &number, 0, VT_BSTR))) return false;
    hr = VariantChangeType(&back, &as_text, 0, VT_R8);
    VariantClear(&as_text);
    if (!ok("text to number", hr)) return false;
    if (back.dblVal != 1234.5 && !bad.step) bad = {"the number came back changed", S_OK};
    return true;
}

TEST(OutOfMemory, EveryAllocationOfARuntimeSessionMayFail) {
    kvtest::TempDir dir;
    const std::string registry = dir.file("registry");
    const std::string saved = std::getenv("KVSTG_REGISTRY") ? std::getenv("KVSTG_REGISTRY") : "";
    setenv("KVSTG_REGISTRY", registry.c_str(), 1);
    ASSERT_EQ(call_entry(KV_TEST_SERVER, "DllRegisterServer"), S_OK);
    long n = 0;
    for (;; ++n) {
        Unexpected bad;
        bool through, failed;
        {
            kvtest::AllocationFailureScope failing(n);
            through = run_session(bad);
            failed = kvtest::AllocationFailed();
        }
        EXPECT_EQ(bad.step, nullptr) << bad.step << " answered " << std::hex << unsigned(bad.hr)
                                     << " failing from allocation " << std::dec << n;
        if (through) {
            EXPECT_FALSE(failed);
            break;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(n, 10);
    // With memory back, everything works.
    Unexpected bad;
    EXPECT_TRUE(run_session(bad));
    EXPECT_EQ(bad.step, nullptr);
    setenv("KVSTG_REGISTRY", saved.c_str(), 1);
}

// A registry write that runs out of memory half way gives back the lock it
// holds on the registry file, so the next write goes through instead of
// waiting for it forever.
TEST(OutOfMemory, ARegistryWriteThatFailsReleasesTheRegistryLock) {
    kvtest::TempDir dir;
    const std::string registry = dir.file("registry");
    const std::string saved = std::getenv("KVSTG_REGISTRY") ? std::getenv("KVSTG_REGISTRY") : "";
    setenv("KVSTG_REGISTRY", registry.c_str(), 1);
    auto write = [](const char* value) {
        HKEY key = nullptr;
        LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, "kvtest.Lock", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                         nullptr);
        if (status != ERROR_SUCCESS) return status;
        status = RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD(strlen(value) + 1));
        RegCloseKey(key);
        return status;
    };
    for (long n = 0; n < 200; ++n) {
        {
            kvtest::AllocationFailureScope failing(n);
            write("while memory runs out");
        }
        // Another thread, so that a write left waiting does not hold up the test.
        auto next = std::async(std::launch::async, [&] { return write("afterwards"); });
        ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the write after a failure at allocation " << n << " is still waiting for the registry lock";
        ASSERT_EQ(next.get(), ERROR_SUCCESS);
    }
    setenv("KVSTG_REGISTRY", saved.c_str(), 1);
}

// The task allocator's own bookkeeping running out of memory: an allocation
// or resize that cannot be recorded fails, and every block already made keeps
// its address, size and contents.
TEST(OutOfMemory, TaskAllocationsThatFailLeaveEveryBlockIntact) {
    IMalloc* m = nullptr;
    ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &m), S_OK);
    std::vector<unsigned char*> made;
    made.reserve(7000);
    int refused = 0, resized = 0, kept = 0;
    // Blocks made while memory lasts, so that every table exists...
    for (int i = 0; i < 2000; ++i) {
        auto* p = static_cast<unsigned char*>(CoTaskMemAlloc(40));
        ASSERT_NE(p, nullptr);
        std::memset(p, i & 0xFF, 40);
        made.push_back(p);
    }
    {
        // ...then more while none of them can grow.
        kvtest::AllocationFailureScope failing(0);
        for (int i = 0; i < 5000; ++i) {
            auto* p = static_cast<unsigned char*>(CoTaskMemAlloc(40));
            if (!p) {
                ++refused;
                continue;
            }
            std::memset(p, i & 0xFF, 40);
            made.push_back(p);
        }
        for (auto*& p : made) {
            unsigned char mark = p[0];
            auto* q = static_cast<unsigned char*>(CoTaskMemRealloc(p, 4000));
            if (!q) {
                ++kept;
                EXPECT_EQ(m->DidAlloc(p), 1);
                EXPECT_EQ(m->GetSize(p), 40u);
                EXPECT_EQ(p[39], mark);
                continue;
            }
            ++resized;
            EXPECT_EQ(m->DidAlloc(p), 0);
            EXPECT_EQ(m->GetSize(q), 4000u);
            EXPECT_EQ(q[39], mark);
            std::memset(q + 40, mark, 4000 - 40);
            p = q;
        }
        EXPECT_TRUE(kvtest::AllocationFailed());
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(kept, 0);
    // With memory back: each block as it was left, then gone once freed.
    void* fresh = CoTaskMemAlloc(40);
    EXPECT_NE(fresh, nullptr);
    CoTaskMemFree(fresh);
    for (auto* p : made) {
        SIZE_T size = m->GetSize(p);
        ASSERT_TRUE(size == 40 || size == 4000);
        EXPECT_EQ(p[size - 1], p[0]);
        CoTaskMemFree(p);
        EXPECT_EQ(m->DidAlloc(p), 0);
    }
    (void)resized;
}

}  // namespace
