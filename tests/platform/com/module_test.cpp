// Module handles, resources and strings, the loader calls and the message box.
#include <kvplatform/platform.h>

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const char kHello[] = "Hello, resources";
const char kUmlauts[] = "Gr\xC3\xBC\xC3\x9F" "e";  // UTF-8 "Grüße"
const char kTypeLib[] = "TLBDATA";
const KV_RESOURCE kEntries[] = {
    {nullptr, RT_STRING, 1, kHello, sizeof kHello - 1},
    {nullptr, RT_STRING, 2, kUmlauts, sizeof kUmlauts},  // a stored terminator is not text
    {"TYPELIB", 0, 1, kTypeLib, sizeof kTypeLib},
};
const KV_RESOURCE_DIRECTORY kDirectory = {3, kEntries};

class Module : public testing::Test {
protected:
    void SetUp() override {
        module_ = KvRegisterModuleResources(&kDirectory, &kDirectory);
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override { KvUnregisterModuleResources(module_); }
    HMODULE module_ = nullptr;
};

TEST_F(Module, TheHandleOfTheTestProgramIsTheExecutablesBase) {
    EXPECT_EQ(module_, GetModuleHandleA(nullptr));
    EXPECT_EQ(KvModuleFromAddress(reinterpret_cast<const void*>(&kDirectory)), module_);
    HMODULE platform = KvModuleFromAddress(reinterpret_cast<const void*>(&CoTaskMemAlloc));
    EXPECT_NE(platform, nullptr);
    EXPECT_NE(platform, module_);
    EXPECT_EQ(GetModuleHandleA(KV_PLATFORM_SONAME), platform);
    EXPECT_EQ(GetModuleHandleA("platform_com_test"), module_);
    EXPECT_EQ(GetModuleHandleA("libnothing-here.so"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST_F(Module, LoadStringCopiesWhatFitsAndCountsIt) {
    char buf[64];
    EXPECT_EQ(LoadStringA(module_, 1, buf, sizeof buf), int(sizeof kHello - 1));
    EXPECT_STREQ(buf, kHello);
    EXPECT_EQ(LoadStringA(nullptr, 1, buf, sizeof buf), int(sizeof kHello - 1));  // null: the executable
    EXPECT_EQ(LoadStringA(module_, 1, buf, 6), 5);
    EXPECT_STREQ(buf, "Hello");
    EXPECT_EQ(LoadStringA(module_, 1, buf, 1), 0);
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    EXPECT_EQ(LoadStringA(module_, 99, buf, sizeof buf), 0);  // no such string
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(LoadStringA(module_, 1, buf, 0), 0);

    WCHAR wide[64];
    EXPECT_EQ(LoadStringW(module_, 2, wide, 64), 5);
    EXPECT_EQ(std::u16string(wide), u"Gr\u00FC\u00DFe");
    EXPECT_EQ(LoadStringW(module_, 2, wide, 4), 3);
    EXPECT_EQ(std::u16string(wide), u"Gr\u00FC");
}

TEST_F(Module, LoadStringWithNoBufferSizeGivesAReadOnlyPointer) {
    const WCHAR* text = nullptr;
    int n = LoadStringW(module_, 1, reinterpret_cast<LPWSTR>(&text), 0);
    ASSERT_EQ(n, int(sizeof kHello - 1));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text, size_t(n)), kvtest::u16(kHello));
    const WCHAR* again = nullptr;
    LoadStringW(module_, 1, reinterpret_cast<LPWSTR>(&again), 0);
    EXPECT_EQ(again, text);  // the same stored text, not a fresh copy
}

TEST_F(Module, FindResourceByNamedOrNumberedType) {
    DWORD size = 0;
    const void* data = KvFindResource(module_, "typelib", 0, 1, &size);  // type names ignore case
    ASSERT_EQ(data, kTypeLib);
    EXPECT_EQ(size, sizeof kTypeLib);
    EXPECT_EQ(KvFindResource(module_, "TYPELIB", 0, 2, &size), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(KvFindResource(module_, nullptr, RT_VERSION, 1, &size), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    KvUnregisterModuleResources(module_);
    EXPECT_EQ(KvFindResource(module_, "TYPELIB", 0, 1, &size), nullptr);
    char buf[8];
    EXPECT_EQ(LoadStringA(module_, 1, buf, sizeof buf), 0);
}

TEST(ModuleFileName, IsTheFullPathAndTruncatesAsThePlatformDoes) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    char buf[MAX_PATH * 4];
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof buf), DWORD(n));
    EXPECT_STREQ(buf, exe);
    WCHAR wide[MAX_PATH * 4];
    EXPECT_EQ(GetModuleFileNameW(nullptr, wide, MAX_PATH * 4), DWORD(n));
    EXPECT_EQ(kvtest::u8(wide), exe);

    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 5), 5u);
    EXPECT_EQ(std::string(buf), std::string(exe, 4));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    HMODULE platform = KvModuleFromAddress(reinterpret_cast<const void*>(&CoTaskMemAlloc));
    ASSERT_GT(GetModuleFileNameA(platform, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '/');
    EXPECT_NE(std::string(buf).find("libkvplatform.so"), std::string::npos);

    int local = 0;
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&local), buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST(Loader, LoadsFindsOwnExportsOnlyAndFrees) {
    char path[MAX_PATH * 4];
    HMODULE platform = KvModuleFromAddress(reinterpret_cast<const void*>(&CoTaskMemAlloc));
    ASSERT_GT(GetModuleFileNameA(platform, path, sizeof path), 0u);
    HMODULE loaded = LoadLibraryA(path);
    ASSERT_EQ(loaded, platform);  // already mapped: the same module
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(loaded, "CoTaskMemAlloc")),
              reinterpret_cast<void*>(&CoTaskMemAlloc));
    EXPECT_EQ(GetProcAddress(loaded, "dlopen"), nullptr);  // a dependency's symbol, not an export
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(loaded, reinterpret_cast<LPCSTR>(1)), nullptr);  // ordinals
    EXPECT_TRUE(FreeLibrary(loaded));
    EXPECT_FALSE(FreeLibrary(loaded));  // no load of ours is left
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Loader, ExplainsFilesThatCannotBeLoaded) {
    kvtest::TempDir dir;
    EXPECT_EQ(LoadLibraryA(dir.file("missing.so").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(std::string(KvGetLoaderMessage()), "");

    std::string text = dir.file("notes.so");
    std::ofstream(text) << "this is not a module\n";
    EXPECT_EQ(LoadLibraryA(text.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_EXE_FORMAT));
    EXPECT_NE(std::string(KvGetLoaderMessage()).find("notes.so"), std::string::npos);

    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(1234);
    DWORD there = 99;
    std::thread([&] { there = GetLastError(); SetLastError(7); }).join();
    EXPECT_EQ(there, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

struct Captured {
    static inline std::string text, caption;
    static inline UINT type = 0;
    static int handler(LPCSTR t, LPCSTR c, UINT ty) {
        text = t;
        caption = c;
        type = ty;
        return 7;
    }
};

TEST(MessageBox, AHandlerAnswersElseOneLineOnStandardError) {
    KvSetMessageBoxHandler(&Captured::handler);
    EXPECT_EQ(MessageBoxA(nullptr, "Picture not loaded", "kvStg", MB_ICONERROR), 7);
    EXPECT_EQ(Captured::text, "Picture not loaded");
    EXPECT_EQ(Captured::caption, "kvStg");
    EXPECT_EQ(Captured::type, UINT(MB_ICONERROR));
    EXPECT_EQ(KvSetMessageBoxHandler(nullptr), &Captured::handler);

    testing::internal::CaptureStderr();
    int answer = MessageBoxA(nullptr, "two\nlines", "Caption", MB_OK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(err, "Caption: two lines\n");
}

}  // namespace
