// Registration writes exactly the class entries and the type library's,
// and removes the class entries again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

// Every value and key below `key`, as text in the platform's enumeration
// order, through the platform's own calls (so the same on every platform).
void DumpKey(HKEY key, const std::string& path, std::string& out) {
    std::vector<char> name(256), data(4096);
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = static_cast<DWORD>(name.size()), dataSize = static_cast<DWORD>(data.size()), type = 0;
        LONG status = RegEnumValueA(key, i, name.data(), &nameSize, nullptr, &type,
                                    reinterpret_cast<BYTE*>(data.data()), &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            out += path + " value " + std::to_string(i) + ": status " + std::to_string(status) + "\n";
            continue;
        }
        out += path + " | " + std::string(name.data(), nameSize) + " | " + std::to_string(type) + " | " +
               std::string(data.data(), dataSize) + "\n";
    }
    std::vector<std::string> subkeys;
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        if (RegEnumKeyExA(key, i, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.emplace_back(name.data(), nameSize);
    }
    for (const std::string& sub : subkeys) {
        out += path + "\\" + sub + "\n";
        HKEY child = nullptr;
        if (RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        DumpKey(child, path + "\\" + sub, out);
        RegCloseKey(child);
    }
}

std::string RegistryDump() {
    std::string out;
    DumpKey(HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", out);
    return out;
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
        registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
        unregisterServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllUnregisterServer")));
        ASSERT_TRUE(registerServer && unregisterServer);
    }
    void TearDown() override { FreeLibrary(module); }

    HMODULE module = nullptr;
    HRESULT(STDAPICALLTYPE* registerServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* unregisterServer)() = nullptr;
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

// The dump without the parents of the type library's entries (TypeLib,
// Interface), which the platform keeps once they exist.
std::string WithoutTypeLibraryParents(const std::string& dump) {
    std::string out;
    size_t at = 0;
    while (at < dump.size()) {
        size_t end = dump.find('\n', at);
        std::string line = dump.substr(at, end - at + 1);
        if (line != "HKEY_CLASSES_ROOT\\TypeLib\n" && line != "HKEY_CLASSES_ROOT\\Interface\n") out += line;
        at = end + 1;
    }
    return out;
}

TEST_F(Registration, RegisteringTwiceChangesNothingAndUnregisteringLeavesOnlyTheTypeLibrary) {
    // Another class already in the registry stays as it is.
    HKEY other = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}", 0,
                                             nullptr, 0, KEY_WRITE, nullptr, &other, nullptr));
    RegSetValueExA(other, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("Other"), 6);
    RegCloseKey(other);
    // The type library may be registered from an earlier registration (it
    // stays when the classes go): start without it.
    const SYSKIND target = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
    UnRegisterTypeLib(LIBID_STORAGELib, 1, 0, 0x409, target);
    std::string before = RegistryDump();

    ASSERT_EQ(S_OK, registerServer());
    std::string once = RegistryDump();
    EXPECT_NE(before, once);
    // A stale subkey below a class key disappears at the next registration.
    HKEY stale = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, (ClassKey(CLSID_kStream) + "\\Stale").c_str(), 0,
                                             nullptr, 0, KEY_WRITE, nullptr, &stale, nullptr));
    RegCloseKey(stale);
    ASSERT_EQ(S_OK, registerServer());
    EXPECT_EQ(once, RegistryDump());

    EXPECT_EQ(S_OK, unregisterServer());
    // The dumps are large on a real registry: compared, not printed.
    EXPECT_FALSE(before == RegistryDump());
    // The type library stays registered; without it the rest is as before.
    ITypeLib* library = nullptr;
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_STORAGELib, 1, 0, 0x409, &library));
    library->Release();
    ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_STORAGELib, 1, 0, 0x409, target));
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(LIBID_STORAGELib, 1, 0, 0x409, &library));
    EXPECT_TRUE(WithoutTypeLibraryParents(before) == WithoutTypeLibraryParents(RegistryDump()));
    EXPECT_FALSE(KeyExists("kStorage.kStorage.1"));
    EXPECT_TRUE(KeyExists("CLSID"));
    EXPECT_EQ(S_OK, unregisterServer());  // nothing left to remove is no failure
}

TEST(RegistrationPath, ModuleInAFolderWithSpacesAndAccentsRegistersAndActivates) {
    TempDir dir;
    // A UTF-8 name (char8_t), the same folder on every platform.
    std::filesystem::path folder = std::filesystem::path(dir.path()) / "Program Files" / u8"caf\u00e9 kvStg";
    std::filesystem::create_directories(folder);
    std::filesystem::path copy = folder / std::filesystem::path(ModulePath()).filename();
    std::filesystem::copy_file(ModulePath(), copy);

    // The platform's narrow calls take file names in the ANSI code page.
    std::u8string utf8 = copy.u8string();
    std::u16string wide = u16(std::string(utf8.begin(), utf8.end()));
    char ansi[MAX_PATH];
    ASSERT_LT(0, WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, ansi, MAX_PATH,
                                     nullptr, nullptr));
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryA(ansi);
    ASSERT_NE(nullptr, module);
    auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
    ASSERT_EQ(S_OK, registerServer());
    EXPECT_EQ(std::string(ansi), DefaultValue(ClassKey(CLSID_kvStorage) + "\\InprocServer32"));

    Ref<IkvStorage> factory;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_kvStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IkvStorage, factory.out_void()));
    EXPECT_TRUE(factory);
    factory.reset();
    reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllUnregisterServer")))();
    FreeLibrary(module);
    CoUninitialize();
}

}  // namespace
}  // namespace kvtest
