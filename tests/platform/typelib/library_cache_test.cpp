// The process-wide cache of loaded type libraries: one object per file for
// LoadTypeLib and LoadRegTypeLib, read again when the file changes, and
// registered answers that follow registration, unregistration and the
// registry itself at once.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/utf.h"

namespace {

const GUID kReaderLib = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const char kKey[] = "TypeLib\\{11111111-2222-3333-4444-555555555555}";

struct Held {
    ITypeLib* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
};

std::string Name(ITypeLib* lib) {
    BSTR name = nullptr;
    lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
    std::string out = kvtest::u8(name ? std::u16string(name, SysStringLen(name)) : std::u16string());
    SysFreeString(name);
    return out;
}

class LibraryCache : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("kvtl-cache-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        UnRegisterTypeLib(kReaderLib, 2, 3, 0x409, SYS_WIN64);
        std::filesystem::remove_all(dir_);
    }
    // A copy of a fixture library under a name of its own.
    std::u16string Copy(const char* from, const char* name) {
        std::filesystem::path to = dir_ / name;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        return kvtest::u16(to.string());
    }
    std::filesystem::path dir_;
};

TEST_F(LibraryCache, OneObjectPerFileUntilTheFileChanges) {
    std::u16string path = Copy(KVTL_WIDL_LIBRARY, "reader.tlb");
    Held first, again, from_module, changed;
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &first.p));
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &again.p));
    EXPECT_EQ(first.p, again.p);
    EXPECT_EQ("ReaderTest", Name(first.p));

    // The module's resource is kept under the module's name and resource.
    std::u16string module = kvtest::u16(KVTL_MODULE);
    Held by_resource;
    ASSERT_EQ(S_OK, LoadTypeLib(module.c_str(), &from_module.p));
    ASSERT_EQ(S_OK, LoadTypeLib((module + u"\\1").c_str(), &by_resource.p));
    EXPECT_EQ(from_module.p, by_resource.p);
    EXPECT_EQ("STORAGELib", Name(from_module.p));

    // Another library in the same file's place is read, not the one kept.
    std::filesystem::remove(dir_ / "reader.tlb");
    Copy(KVTL_MODULE_TLB, "reader.tlb");
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &changed.p));
    EXPECT_NE(first.p, changed.p);
    EXPECT_EQ("STORAGELib", Name(changed.p));
    // The first object stays whole for whoever holds it.
    EXPECT_EQ("ReaderTest", Name(first.p));

    std::filesystem::remove(dir_ / "reader.tlb");
    Held gone;
    EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, LoadTypeLib(path.c_str(), &gone.p));
    EXPECT_EQ(nullptr, gone.p);
}

TEST_F(LibraryCache, RegisteredAnswersFollowRegistration) {
    std::u16string first_path = Copy(KVTL_WIDL_LIBRARY, "first.tlb");
    std::u16string second_path = Copy(KVTL_WIDL_LIBRARY, "second.tlb");
    Held lib;
    ASSERT_EQ(S_OK, LoadTypeLib(first_path.c_str(), &lib.p));
    Held missing;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &missing.p));

    ASSERT_EQ(S_OK, RegisterTypeLib(lib.p, first_path.c_str(), nullptr));
    Held found, found_again;
    ASSERT_EQ(S_OK, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &found.p));
    ASSERT_EQ(S_OK, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &found_again.p));
    EXPECT_EQ(lib.p, found.p);
    EXPECT_EQ(found.p, found_again.p);

    // Registered again from another file: that file's library.
    Held second;
    ASSERT_EQ(S_OK, LoadTypeLib(second_path.c_str(), &second.p));
    ASSERT_NE(lib.p, second.p);
    ASSERT_EQ(S_OK, RegisterTypeLib(second.p, second_path.c_str(), nullptr));
    Held moved;
    ASSERT_EQ(S_OK, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &moved.p));
    EXPECT_EQ(second.p, moved.p);

    ASSERT_EQ(S_OK, UnRegisterTypeLib(kReaderLib, 2, 3, 0x409, SYS_WIN64));
    Held after;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &after.p));
    EXPECT_EQ(nullptr, after.p);
}

TEST_F(LibraryCache, ARegistryChangeOutsideRegistrationIsSeenAtOnce) {
    std::u16string path = Copy(KVTL_WIDL_LIBRARY, "reader.tlb");
    Held lib, found;
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &lib.p));
    ASSERT_EQ(S_OK, RegisterTypeLib(lib.p, path.c_str(), nullptr));
    ASSERT_EQ(S_OK, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &found.p));

    // The library's key removed by hand.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CLASSES_ROOT, kKey));
    Held gone;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &gone.p));

    // And written back by hand, the same way.
    std::u16string key = kvtest::u16(std::string(kKey) + "\\2.3\\409\\win64");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, path.c_str(),
                                          DWORD((path.size() + 1) * sizeof(char16_t))));
    Held back;
    ASSERT_EQ(S_OK, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &back.p));
    EXPECT_EQ(lib.p, back.p);
}

TEST_F(LibraryCache, ThreadsShareOneLibrary) {
    std::u16string path = Copy(KVTL_WIDL_LIBRARY, "reader.tlb");
    Held lib;
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &lib.p));
    ASSERT_EQ(S_OK, RegisterTypeLib(lib.p, path.c_str(), nullptr));
    std::atomic<int> other{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ITypeLib* found = nullptr;
                HRESULT hr = (t + i) % 2 ? LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &found)
                                         : LoadTypeLib(path.c_str(), &found);
                if (FAILED(hr)) {
                    ++failed;
                    continue;
                }
                if (found != lib.p) ++other;
                ITypeInfo* info = nullptr;
                if (SUCCEEDED(found->GetTypeInfo(0, &info))) info->Release();
                found->Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, other.load());
}

TEST_F(LibraryCache, UnloadingTheModuleDropsItsLibrary) {
    std::string module = KVTL_MODULE;
    HMODULE loaded = LoadLibraryA(module.c_str());
    ASSERT_NE(nullptr, loaded);
    std::u16string path = kvtest::u16(module);
    Held lib, again, after;
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &lib.p));
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &again.p));
    EXPECT_EQ(lib.p, again.p);
    FreeLibrary(loaded);
    // Read from the module again, while whoever holds the old one has it whole.
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &after.p));
    EXPECT_NE(lib.p, after.p);
    EXPECT_EQ("STORAGELib", Name(lib.p));
}

}  // namespace
