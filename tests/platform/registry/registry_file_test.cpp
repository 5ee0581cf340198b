// The registry file: where it lives, its text form, and files that are
// missing, unreadable or corrupt.
#include "registry_fixture.h"

#include <sys/stat.h>

#include <filesystem>

namespace {

using RegistryFile = RegistryTest;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST_F(RegistryFile, AMissingFileReadsEmptyAndTheFirstWriteCreatesItWithItsFolders) {
    std::string nested = dir_.file("deep/er/registry");
    setenv("KVSTG_REGISTRY", nested.c_str(), 1);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    char name[8];
    DWORD cch = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(exists(nested));  // reading creates nothing
    ASSERT_EQ(set("CLSID", nullptr, "x"), ERROR_SUCCESS);
    EXPECT_TRUE(exists(nested));
    EXPECT_EQ(query("CLSID"), "x");
}

TEST_F(RegistryFile, OnlyRealChangesRewriteTheFile) {
    auto inode = [&] {
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    ASSERT_EQ(set("K", "v", "one"), 0);
    ino_t first = inode();
    ASSERT_EQ(set("K", "v", "one"), 0);  // the same value again
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "K", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    RegCloseKey(key);
    EXPECT_EQ(inode(), first);
    ASSERT_EQ(set("K", "v", "two"), 0);
    EXPECT_NE(inode(), first);  // replaced by a new file
}

// Sets an environment variable for one scope; the old value comes back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        had_ = getenv(name) != nullptr;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST_F(RegistryFile, ThePathComesFromTheEnvironment) {
    std::string home = dir_.file("home"), xdg = dir_.file("xdg");
    ScopedEnv fake_home("HOME", home.c_str());  // first, so nothing can reach the real one
    {
        ScopedEnv data("XDG_DATA_HOME", xdg.c_str());
        ScopedEnv none("KVSTG_REGISTRY", nullptr);
        EXPECT_EQ(set("Where", nullptr, "xdg"), 0);
        EXPECT_TRUE(exists(xdg + "/kvstg/registry"));
    }
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv none("KVSTG_REGISTRY", nullptr);
        EXPECT_EQ(set("Where", nullptr, "home"), 0);
        EXPECT_TRUE(exists(home + "/.local/share/kvstg/registry"));
    }
}

TEST_F(RegistryFile, EveryNameAndValueSurvivesTheTextForm) {
    // Names and data that need escaping, and non-ASCII text (UTF-16 in, UTF-16 out).
    const char16_t* awkward = u"quote \" backslash \\ tab \t newline \n bell \x07 caf\u00E9 \u65E5\u672C \xD83D\xDE00";
    ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, u"Odd \"key\"\\Caf\u00E9", REG_SZ, awkward, 0), 0);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Odd \"key\"", 0, KEY_ALL_ACCESS, &key), 0);
    BYTE blob[] = {0, 1, 0xFE, 0xFF};
    ASSERT_EQ(RegSetValueExA(key, "blob", 0, REG_BINARY, blob, sizeof blob), 0);
    ASSERT_EQ(RegSetValueExA(key, "empty", 0, REG_BINARY, nullptr, 0), 0);
    DWORD n = 4294967295u;
    ASSERT_EQ(RegSetValueExA(key, "max", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4), 0);
    BYTE odd[] = {'a', 0, 'b', 0, 0, 0};
    ASSERT_EQ(RegSetValueExA(key, "multi", 0, 7, odd, sizeof odd), 0);
    RegCloseKey(key);

    // A second file with the same bytes is parsed from scratch.
    std::string copy = dir_.file("copy");
    std::filesystem::copy_file(path_, copy);
    setenv("KVSTG_REGISTRY", copy.c_str(), 1);

    WCHAR wide[256];
    LONG cb = sizeof wide;
    ASSERT_EQ(RegQueryValueW(HKEY_CLASSES_ROOT, u"Odd \"key\"\\caf\u00E9", wide, &cb), 0);
    EXPECT_EQ(std::u16string(wide), awkward);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Odd \"key\"", 0, KEY_READ, &key), 0);
    struct Expect {
        const char* name;
        DWORD type;
        std::vector<BYTE> bytes;
    } expected[] = {
        {"blob", REG_BINARY, {0, 1, 0xFE, 0xFF}},
        {"empty", REG_BINARY, {}},
        {"max", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"multi", 7, {'a', 0, 'b', 0, 0, 0}},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        BYTE buf[16];
        DWORD type = 0, size = sizeof buf;
        ASSERT_EQ(RegQueryValueExA(key, e.name, nullptr, &type, buf, &size), 0);
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(std::vector<BYTE>(buf, buf + size), e.bytes);
    }
    RegCloseKey(key);
    // Writing the same tree again gives the same bytes: the form is canonical.
    ASSERT_EQ(set("Odd \"key\"", "blob2", "x"), 0);
    HKEY odd_key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Odd \"key\"", 0, KEY_ALL_ACCESS, &odd_key), 0);
    ASSERT_EQ(RegDeleteValueA(odd_key, "blob2"), 0);
    RegCloseKey(odd_key);
    std::ifstream in(copy, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream in0(path_, std::ios::binary);
    std::string original((std::istreambuf_iterator<char>(in0)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, original);
}

TEST_F(RegistryFile, AHandWrittenFileInTheDocumentedFormIsRead) {
    write_file(
        "# comment lines and blank lines are ignored\n"
        "\n"
        "kvstg-registry 1\n"
        "key \"kStorage.kStorage\"\n"
        "value \"\" sz \"kStorage Class\"\n"
        "key \"kStorage.kStorage\" \"CurVer\"\r\n"
        "  value \"\" sz \"kStorage.kStorage.1\"   \n"
        "key \"kStorage.kStorage.1\" \"CLSID\"\n"
        "value \"\" sz \"{00000000-0000-0000-0000-0000000000A1}\"\n"
        "key \"Esc\"\n"
        "value \"v\" expand_sz \"a\\\\b\\\"c\\x01\\u00e9\"\n"
        "value \"n\" dword 7\n"
        "value \"t\" type 11 0102\n");
    EXPECT_EQ(query("kStorage.kStorage"), "kStorage Class");
    GUID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"kStorage.kStorage", &clsid), S_OK);
    EXPECT_EQ(clsid.Data4[7], 0xA1);
    DWORD type;
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Esc", 0, KEY_READ, &key), 0);
    char buf[32];
    DWORD size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(key, "v", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0);
    EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
    EXPECT_EQ(std::string(buf, 5), "a\\b\"c");
    EXPECT_EQ(buf[5], 1);
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(key, "t", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0);
    EXPECT_EQ(type, 11u);
    EXPECT_EQ(size, 2u);
    RegCloseKey(key);
}

TEST_F(RegistryFile, ACorruptFileIsAnErrorNamingTheLineAndIsNeverRewritten) {
    const std::string header = "kvstg-registry 1\n";
    struct Case {
        const char* what;
        std::string text;
        int line;
    } cases[] = {
        {"empty file", "", 1},
        {"not ours", "REGEDIT4\n[HKEY_CLASSES_ROOT]\n", 1},
        {"future version", "kvstg-registry 2\n", 1},
        {"unterminated string", header + "key \"CLSID\n", 2},
        {"unknown entry", header + "key \"A\"\nvalues \"\" sz \"x\"\n", 3},
        {"value before key", header + "value \"\" sz \"x\"\n", 2},
        {"dword too big", header + "key \"A\"\nvalue \"n\" dword 4294967296\n", 3},
        {"bad hex", header + "key \"A\"\nvalue \"b\" binary 0g\n", 3},
        {"invalid UTF-8", header + "key \"\xC3\x28\"\n", 2},
        {"bad escape", header + "key \"A\\q\"\n", 2},
        {"torn line", header + "key \"A\"\nvalue \"x\" sz \"half", 3},
        {"duplicate value", header + "key \"A\"\nvalue \"x\" dword 1\nvalue \"X\" dword 2\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir_.file(std::string("bad-") + std::to_string(&c - cases));
        setenv("KVSTG_REGISTRY", path.c_str(), 1);
        std::ofstream(path, std::ios::binary) << c.text;

        HKEY key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A", 0, KEY_READ, &key), ERROR_BADDB);
        EXPECT_EQ(key, nullptr);
        std::string message = KvGetRegistryMessage();
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find("line " + std::to_string(c.line) + ":"), std::string::npos) << message;

        EXPECT_EQ(set("A", nullptr, "overwrite?"), ERROR_BADDB);
        EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "A"), ERROR_BADDB);
        LPOLESTR progid = nullptr;
        EXPECT_EQ(ProgIDFromCLSID(IID_IUnknown, &progid), REGDB_E_READREGDB);
        GUID g;
        EXPECT_EQ(CLSIDFromProgID(u"A", &g), REGDB_E_READREGDB);

        std::ifstream in(path, std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, c.text);  // byte for byte as it was
    }
}

TEST_F(RegistryFile, AnUnreadableFileIsAnErrorToo) {
    std::filesystem::create_directory(path_);  // a folder where the file should be
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A", 0, KEY_READ, &key), ERROR_CANTREAD);
    EXPECT_NE(std::string(KvGetRegistryMessage()).find(path_), std::string::npos);
    EXPECT_EQ(set("A", nullptr, "x"), ERROR_CANTREAD);
    EXPECT_TRUE(std::filesystem::is_directory(path_));
    EXPECT_TRUE(std::filesystem::is_empty(path_));
}

}  // namespace
