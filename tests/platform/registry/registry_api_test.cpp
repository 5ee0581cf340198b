// The Reg* calls: keys, values, sizes and errors as the platform gives them.
#include "registry_fixture.h"

#include <cstring>
#include <vector>

namespace {

using Registry = RegistryTest;

TEST_F(Registry, CreateOpenSetQueryRoundTrip) {
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    const char path[] = "/opt/kv stg/libkvStg.so";
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path), 0);
    ASSERT_EQ(RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Apartment"), 10), 0);
    DWORD number = 0x12345678;
    ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), 0);
    RegCloseKey(key);

    HKEY again;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "clsid\\{x}\\INPROCSERVER32", 0, nullptr, 0, KEY_READ, nullptr,
                              &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));  // names ignore case
    DWORD type = 0, got = 0, size = sizeof got;
    ASSERT_EQ(RegQueryValueExA(again, "count", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), 0);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(got, number);
    RegCloseKey(again);
    EXPECT_EQ(query("CLSID\\{X}\\InprocServer32"), path);
    EXPECT_EQ(query("CLSID\\{X}\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(query("CLSID\\{X}\\InprocServer32", "Missing"), "<no value>");
    EXPECT_EQ(query("CLSID\\{Y}"), "<no key>");
}

TEST_F(Registry, QueryFollowsTheSizeProtocol) {
    ASSERT_EQ(set("K", "v", "abcdef"), 0);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "K", 0, KEY_READ, &key), 0);
    DWORD size = 0, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);  // the terminator counts
    EXPECT_EQ(type, DWORD(REG_SZ));
    char buf[16] = "zzzzzzzzzzzzzz";
    size = 3;
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    size = 7;
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(RegQueryValueExA(key, "nope", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    WCHAR wide[16];
    LONG cb = sizeof wide;
    EXPECT_EQ(RegQueryValueW(HKEY_CLASSES_ROOT, u"K", wide, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 2);  // no default value: an empty string
    EXPECT_EQ(wide[0], 0);
    ASSERT_EQ(RegSetValueW(key, u"Sub", REG_SZ, u"wide text", 0), ERROR_SUCCESS);
    cb = 4;
    EXPECT_EQ(RegQueryValueW(key, u"Sub", wide, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 20);
    EXPECT_EQ(RegQueryValueW(key, u"Sub", wide, &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"wide text");
    EXPECT_EQ(RegSetValueW(key, u"Sub", REG_DWORD, u"x", 0), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);

    // The wide value query gives text in UTF-16 with its terminator, in the same protocol.
    ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, u"K\\Caf\u00E9", REG_SZ, u"\u2603 path", 0), ERROR_SUCCESS);
    HKEY wide_key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"k\\CAF\u00E9", 0, KEY_READ, &wide_key), ERROR_SUCCESS);
    size = 0;
    ASSERT_EQ(RegQueryValueExW(wide_key, u"", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(size, 14u);
    size = 12;
    EXPECT_EQ(RegQueryValueExW(wide_key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(wide), &size),
              ERROR_MORE_DATA);
    size = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(wide_key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(wide), &size), 0);
    EXPECT_EQ(std::u16string(wide), u"\u2603 path");
    EXPECT_EQ(RegQueryValueExW(wide_key, u"nope", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(wide_key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"K\\Missing", 0, KEY_READ, &wide_key), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, EnumeratesKeysSortedAndValuesInOrderKeepingCase) {
    ASSERT_EQ(set("Root\\beta", nullptr, "b"), 0);
    ASSERT_EQ(set("Root\\Alpha", nullptr, "a"), 0);
    ASSERT_EQ(set("Root\\GAMMA", nullptr, "g"), 0);
    ASSERT_EQ(set("Root", "Zed", "1"), 0);
    ASSERT_EQ(set("Root", "Ant", "2"), 0);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "root", 0, KEY_READ, &key), 0);
    std::vector<std::string> keys, values;
    char name[64];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        LONG rc = RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(cch, strlen(name));
        keys.push_back(name);
    }
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        char data[16];
        DWORD cb = sizeof data;
        LONG rc = RegEnumValueA(key, i, name, &cch, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &cb);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        values.push_back(std::string(name) + "=" + data);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "GAMMA"}));
    EXPECT_EQ(values, (std::vector<std::string>{"Zed=1", "Ant=2"}));
    DWORD small = 3;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &small, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    RegCloseKey(key);
}

TEST_F(Registry, DeletingKeysTreesAndValues) {
    ASSERT_EQ(set("A\\B\\C", nullptr, "c"), 0);
    ASSERT_EQ(set("A", "v", "x"), 0);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\B"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\B\\C"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(HKEY_CLASSES_ROOT, "nothing"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(set("A\\B\\C\\D", nullptr, "d"), 0);

    HKEY a;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A", 0, KEY_ALL_ACCESS, &a), 0);
    EXPECT_EQ(RegDeleteValueA(a, "v"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(a, "B"), ERROR_SUCCESS);
    EXPECT_EQ(query("A\\B"), "<no key>");
    ASSERT_EQ(set("A\\E", nullptr, "e"), 0);
    ASSERT_EQ(set("A", "w", "y"), 0);
    EXPECT_EQ(RegDeleteTreeA(a, nullptr), ERROR_SUCCESS);  // empties A, keeps it
    EXPECT_EQ(query("A", "w"), "<no value>");
    EXPECT_EQ(query("A\\E"), "<no key>");
    EXPECT_EQ(query("A"), "<no value>");
    EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Nowhere"), ERROR_FILE_NOT_FOUND);

    // A handle to a key deleted behind its back answers so.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(a, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_KEY_DELETED);
    HKEY sub;
    EXPECT_EQ(RegCreateKeyExA(a, "New", 0, nullptr, 0, KEY_WRITE, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(query("A"), "<no key>");  // and nothing was brought back
    RegCloseKey(a);
}

TEST_F(Registry, PredefinedKeysAndHandles) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes\\Alias.Test", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(query("Alias.Test"), "<no value>");  // the same tree as HKEY_CLASSES_ROOT
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Other", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x4242)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x4242), "X", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "\\Lead", 0, KEY_READ, &key), 161);  // ERROR_BAD_PATHNAME
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Alias.Test", 0, KEY_READ, &key), 0);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);  // closed handles are not reused
}

}  // namespace
