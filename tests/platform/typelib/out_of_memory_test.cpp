// Running out of memory anywhere in a type-library session: loading from a
// file, reading descriptions, following references into
// the standard library, registering and finding the library again. The
// session runs with allocations failing from the n-th on, for every n until
// it runs through: each call answers success or E_OUTOFMEMORY, never an
// exception or another code, and everything works afterwards.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include "platform/alloc_failure.h"
#include "support/utf.h"

#include <string>

namespace {

const GUID kReaderLib = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

struct Unexpected {
    const char* step = nullptr;
    HRESULT hr = S_OK;
};

bool run_session(const std::u16string& path, Unexpected& bad) {
    auto ok = [&](const char* step, HRESULT hr) {
        if (SUCCEEDED(hr)) return true;
        if (hr != E_OUTOFMEMORY && !bad.step) bad = {step, hr};
        return false;
    };
    ITypeLib* lib = nullptr;
    if (!ok("load", LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib))) return false;
    struct Release {
        ITypeLib* lib;
        ~Release() { lib->Release(); }
    } release{lib};
    ITypeInfo* face = nullptr;
    if (!ok("type", lib->GetTypeInfo(3, &face))) return false;
    HREFTYPE ref = 0;
    ITypeInfo* base = nullptr;
    HRESULT hr = face->GetRefTypeOfImplType(0, &ref);
    if (SUCCEEDED(hr)) hr = face->GetRefTypeInfo(ref, &base);
    if (base) base->Release();
    BSTR names[8] = {};
    UINT count = 0;
    if (SUCCEEDED(hr)) hr = face->GetNames(2, names, 8, &count);
    for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
    face->Release();
    if (!ok("descriptions", hr)) return false;
    if (!ok("register", RegisterTypeLib(lib, path.c_str(), nullptr))) return false;
    ITypeLib* found = nullptr;
    if (!ok("find", LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &found))) return false;
    found->Release();
    return ok("unregister", UnRegisterTypeLib(kReaderLib, 2, 3, 0x409, SYS_WIN64));
}

TEST(OutOfMemory, EveryAllocationOfATypeLibrarySessionMayFail) {
    const std::u16string path = kvtest::u16(KVTL_WIDL_LIBRARY);
    long n = 0;
    // Every allocation of loading and reading; past those, a sample of the
    // registry writes' (each rewrites the whole file the same way).
    for (;; n += n < 400 ? 1 : 1 + n / 50) {
        Unexpected bad;
        bool through, failed;
        {
            kvtest::AllocationFailureScope failing(n);
            through = run_session(path, bad);
            failed = kvtest::AllocationFailed();
        }
        // A session cut short may leave the library registered.
        UnRegisterTypeLib(kReaderLib, 2, 3, 0x409, SYS_WIN64);
        EXPECT_EQ(bad.step, nullptr) << bad.step << " answered " << std::hex << unsigned(bad.hr)
                                     << " failing from allocation " << std::dec << n;
        if (through && !failed) break;
        if (HasFailure()) break;
    }
    EXPECT_GT(n, 100);
    Unexpected bad;
    EXPECT_TRUE(run_session(path, bad));
    EXPECT_EQ(bad.step, nullptr);
}

}  // namespace
