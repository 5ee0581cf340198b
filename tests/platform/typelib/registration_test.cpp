// Registered type libraries: RegisterTypeLib's entries, finding a library
// by identifier, version and locale, and unregistering it again. Every test
// binary has its own throw-away registry.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <string>

#include "support/utf.h"

namespace {

const GUID kReaderLib = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

std::string Default(const std::string& key) {
    char value[1024];
    DWORD size = sizeof value;
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return "<no key>";
    LONG status = RegQueryValueExA(handle, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(handle);
    return status == ERROR_SUCCESS ? std::string(value) : "<no value>";
}

class Registered : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = kvtest::u16(KVTL_WIDL_LIBRARY);
        ASSERT_EQ(S_OK, LoadTypeLibEx(path_.c_str(), REGKIND_NONE, &lib_));
    }
    void TearDown() override {
        UnRegisterTypeLib(kReaderLib, 2, 3, 0x409, SYS_WIN64);
        if (lib_) lib_->Release();
    }
    std::u16string path_;
    ITypeLib* lib_ = nullptr;
};

TEST_F(Registered, RegistrationWritesTheLibraryAndItsInterfaces) {
    ASSERT_EQ(S_OK, RegisterTypeLib(lib_, path_.c_str(), u"/help/"));
    const std::string key = "TypeLib\\{11111111-2222-3333-4444-555555555555}\\2.3";
    EXPECT_EQ("Reader test library", Default(key));
    EXPECT_EQ(KVTL_WIDL_LIBRARY, Default(key + "\\409\\win64"));
    EXPECT_EQ("0", Default(key + "\\FLAGS"));
    EXPECT_EQ("/help/", Default(key + "\\HELPDIR"));
    // The dual and the dispatch interface; the enum and the class are no interfaces.
    const std::string dual = "Interface\\{11111111-2222-3333-4444-000000000001}";
    EXPECT_EQ("IShape", Default(dual));
    EXPECT_EQ("{00020424-0000-0000-C000-000000000046}", Default(dual + "\\ProxyStubClsid32"));
    EXPECT_EQ("{11111111-2222-3333-4444-555555555555}", Default(dual + "\\TypeLib"));
    EXPECT_EQ("DShapeEvents", Default("Interface\\{11111111-2222-3333-4444-000000000002}"));
    EXPECT_EQ("<no key>", Default("Interface\\{11111111-2222-3333-4444-000000000003}"));
}

TEST_F(Registered, FoundByVersionAndLocaleUntilUnregistered) {
    ITypeLib* found = nullptr;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &found));
    ASSERT_EQ(S_OK, RegisterTypeLib(lib_, path_.c_str(), nullptr));

    // The major version asked for, and a minor version at least the one asked for.
    const struct {
        WORD major, minor;
        LCID lcid;
        HRESULT expected;
    } cases[] = {{2, 3, 0x409, S_OK},
                 {2, 0, 0x409, S_OK},
                 {2, 4, 0x409, TYPE_E_LIBNOTREGISTERED},
                 {1, 0, 0x409, TYPE_E_LIBNOTREGISTERED},
                 {3, 3, 0x409, TYPE_E_LIBNOTREGISTERED},
                 {2, 3, 0x407, TYPE_E_LIBNOTREGISTERED}};
    for (const auto& c : cases) {
        BSTR path = nullptr;
        EXPECT_EQ(c.expected, QueryPathOfRegTypeLib(kReaderLib, c.major, c.minor, c.lcid, &path))
            << c.major << "." << c.minor << " " << c.lcid;
        if (c.expected == S_OK) {
            EXPECT_EQ(path_, std::u16string(path, SysStringLen(path)));
        }
        SysFreeString(path);
    }
    ASSERT_EQ(S_OK, LoadRegTypeLib(kReaderLib, 2, 0, 0x409, &found));
    EXPECT_EQ(6u, found->GetTypeInfoCount());
    found->Release();

    ASSERT_EQ(S_OK, UnRegisterTypeLib(kReaderLib, 2, 3, 0x409, SYS_WIN64));
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(kReaderLib, 2, 3, 0x409, &found));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ("<no key>", Default("TypeLib\\{11111111-2222-3333-4444-555555555555}"));
    EXPECT_EQ("<no key>", Default("Interface\\{11111111-2222-3333-4444-000000000001}"));
    EXPECT_EQ(TYPE_E_REGISTRYACCESS, UnRegisterTypeLib(kReaderLib, 2, 3, 0x409, SYS_WIN64));
}

TEST_F(Registered, RegisteringOnLoadIsAsked) {
    ITypeLib* loaded = nullptr;
    ASSERT_EQ(S_OK, LoadTypeLib(path_.c_str(), &loaded));  // registers nothing
    loaded->Release();
    BSTR path = nullptr;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, QueryPathOfRegTypeLib(kReaderLib, 2, 3, 0x409, &path));
    ASSERT_EQ(S_OK, LoadTypeLibEx(path_.c_str(), REGKIND_REGISTER, &loaded));
    loaded->Release();
    ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(kReaderLib, 2, 3, 0x409, &path));
    SysFreeString(path);
}

TEST(StandardLibrary, IsAlwaysAtHand) {
    const GUID stdole = {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    ITypeLib* lib = nullptr;
    ASSERT_EQ(S_OK, LoadRegTypeLib(stdole, 2, 0, 0, &lib));
    ITypeInfo* dispatch = nullptr;
    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(IID_IDispatch, &dispatch));
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"GetIDsOfNames")};
    MEMBERID id = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(names, 1, &id));
    EXPECT_EQ(0x60010002, id);
    dispatch->Release();
    lib->Release();
}

}  // namespace
