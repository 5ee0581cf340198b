// Registration writes exactly the class entries and removes them again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/client.h"

namespace kvtest {
namespace {

std::string RegistryFile() {
    const char* path = std::getenv("KVSTG_REGISTRY");
    if (path == nullptr) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string DefaultValue(const std::string& key, const char* name = nullptr) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return "<no key>";
    char value[1024];
    DWORD size = sizeof value;
    DWORD type = 0;
    LONG status = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) return "<no value>";
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type) << key;
    return std::string(value);
}

bool KeyExists(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

std::string ClassKey(REFCLSID clsid) {
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    std::string out = "CLSID\\";
    for (int i = 0; text[i]; ++i) out += static_cast<char>(text[i]);
    return out;
}

class Registration : public testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA(ModulePath());
        ASSERT_NE(nullptr, module);
        registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
        ASSERT_TRUE(registerServer && unregisterServer);
    }
    void TearDown() override { FreeLibrary(module); }

    HMODULE module = nullptr;
    HRESULT (*registerServer)() = nullptr;
    HRESULT (*unregisterServer)() = nullptr;
};

TEST_F(Registration, WritesTheEntriesOfEveryClass) {
    ASSERT_EQ(S_OK, registerServer());
    struct Class {
        const CLSID* clsid;
        std::string description, progId, independent;
    };
    const Class classes[] = {
        {&CLSID_kStorage, "kStorage Class", "kStorage.kStorage.1", "kStorage.kStorage"},
        {&CLSID_kStream, "kStream Class", "kStream.kStream.1", "kStream.kStream"},
        {&CLSID_kvStorage, "kvStorage Class", "kvStorage.kvStorage.1", "kvStorage.kvStorage"},
    };
    for (const Class& c : classes) {
        std::string key = ClassKey(*c.clsid);
        std::string braced = key.substr(6);
        EXPECT_EQ(c.description, DefaultValue(c.progId));
        EXPECT_EQ(braced, DefaultValue(c.progId + "\\CLSID"));
        EXPECT_EQ(c.description, DefaultValue(c.independent));
        EXPECT_EQ(c.progId, DefaultValue(c.independent + "\\CurVer"));
        EXPECT_EQ(c.description, DefaultValue(key));
        EXPECT_EQ(c.progId, DefaultValue(key + "\\ProgID"));
        EXPECT_EQ(c.independent, DefaultValue(key + "\\VersionIndependentProgID"));
        EXPECT_TRUE(KeyExists(key + "\\Programmable"));
        EXPECT_EQ(ModulePath(), DefaultValue(key + "\\InprocServer32"));
        EXPECT_EQ("Apartment", DefaultValue(key + "\\InprocServer32", "ThreadingModel"));
        CLSID fromProgId;
        std::u16string wide(c.independent.begin(), c.independent.end());
        ASSERT_EQ(S_OK, CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(wide.c_str()), &fromProgId));
        EXPECT_EQ(*c.clsid, fromProgId);
    }
    unregisterServer();
}

TEST_F(Registration, RegisteringTwiceChangesNothingAndUnregisteringRemovesItAll) {
    // Another class already in the registry stays as it is.
    HKEY other = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}", 0,
                                             nullptr, 0, KEY_WRITE, nullptr, &other, nullptr));
    RegSetValueExA(other, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("Other"), 6);
    RegCloseKey(other);
    std::string before = RegistryFile();

    ASSERT_EQ(S_OK, registerServer());
    std::string once = RegistryFile();
    EXPECT_NE(before, once);
    // A stale subkey below a class key disappears at the next registration.
    HKEY stale = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, (ClassKey(CLSID_kStream) + "\\Stale").c_str(), 0,
                                             nullptr, 0, KEY_WRITE, nullptr, &stale, nullptr));
    RegCloseKey(stale);
    ASSERT_EQ(S_OK, registerServer());
    EXPECT_EQ(once, RegistryFile());

    EXPECT_EQ(S_OK, unregisterServer());
    EXPECT_EQ(before, RegistryFile());
    EXPECT_FALSE(KeyExists("kStorage.kStorage.1"));
    EXPECT_TRUE(KeyExists("CLSID"));
    EXPECT_EQ(S_OK, unregisterServer());  // nothing left to remove is no failure
}

}  // namespace
}  // namespace kvtest
