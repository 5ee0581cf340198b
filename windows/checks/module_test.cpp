// The module kvStg.dll as the platform's loader and registry see it: its
// exports, its version information, its message table and its type library.
// scripts/wine-test runs the Module tests on the built module, the
// Registered tests after regsvr32, and the type library's again after
// regsvr32 /u (the type library stays registered).
//
// Environment: KVSTG_MODULE, the module's path; KVSTG_TEST_SOURCE_DIR, the
// source tree (for the resource script the message table is built from).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "foundation/platform.h"
#include "kvStg.h"

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string ModulePath() { return Environment("KVSTG_MODULE"); }

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class Module : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(ModulePath().empty()) << "KVSTG_MODULE is not set";
        module = LoadLibraryA(ModulePath().c_str());
        ASSERT_NE(nullptr, module) << ModulePath();
    }
    void TearDown() override {
        if (module) FreeLibrary(module);
    }
    HMODULE module = nullptr;
};

TEST_F(Module, ExportsTheFourEntryPointsByNameAndOrdinal) {
    const char* names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"};
    for (WORD ordinal = 1; ordinal <= 4; ++ordinal) {
        FARPROC byName = GetProcAddress(module, names[ordinal - 1]);
        ASSERT_NE(nullptr, byName) << names[ordinal - 1];
        EXPECT_EQ(byName, GetProcAddress(module, MAKEINTRESOURCEA(ordinal))) << names[ordinal - 1];
    }
    EXPECT_EQ(nullptr, GetProcAddress(module, MAKEINTRESOURCEA(5)));
}

TEST_F(Module, VersionInformationCarriesTheRegistrationEntries) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(ModulePath().c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::string data(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(ModulePath().c_str(), 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(MAKELONG(0, 2), fixed->dwFileVersionMS);  // 2.0
    EXPECT_EQ(MAKELONG(2, 0), fixed->dwFileVersionLS);  // .0.2

    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    ASSERT_EQ(sizeof(Translation), length);
    EXPECT_EQ(0x0409, translation->language);
    EXPECT_EQ(1200, translation->codePage);

    const std::map<std::string, std::string> entries = {
        {"FileVersion", "2.0.0.2"},      {"ProductVersion", "2.0"}, {"InternalName", "Storage"},
        {"OriginalFilename", "kvStg.dll"}, {"OLESelfRegister", ""},
    };
    for (const auto& [name, want] : entries) {
        char* value = nullptr;
        length = 0;
        std::string path = "\\StringFileInfo\\040904B0\\" + name;
        ASSERT_TRUE(VerQueryValueA(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) << name;
        EXPECT_EQ(want, std::string(value, length ? length - 1 : 0)) << name;
    }
}

// The string table of the resource script: lines `number "text"` between
// STRINGTABLE's BEGIN and END, "" standing for one quote.
std::map<UINT, std::string> ResourceScriptStrings(const std::string& path) {
    std::map<UINT, std::string> out;
    std::ifstream in(path);
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        std::string text = line.substr(start);
        if (text.rfind("STRINGTABLE", 0) == 0) inTable = true;
        else if (inTable && text.rfind("END", 0) == 0) inTable = false;
        else if (inTable && std::isdigit(static_cast<unsigned char>(text[0]))) {
            size_t open = text.find('"'), close = text.rfind('"');
            std::string value = text.substr(open + 1, close - open - 1);
            for (size_t q = value.find("\"\""); q != std::string::npos; q = value.find("\"\"", q + 1)) {
                value.erase(q, 1);
            }
            out[static_cast<UINT>(std::stoul(text))] = value;
        }
    }
    return out;
}

TEST_F(Module, StringTableHoldsEveryMessageOfTheResourceScript) {
    auto strings = ResourceScriptStrings(Environment("KVSTG_TEST_SOURCE_DIR") + "/component/resources/strings.rc");
    ASSERT_EQ(4u, strings.size());
    for (const auto& [id, text] : strings) {
        char buffer[1024];
        int length = LoadStringA(module, id, buffer, sizeof buffer);
        EXPECT_EQ(text, std::string(buffer, length > 0 ? length : 0)) << id;
    }
    char buffer[16];
    EXPECT_EQ(0, LoadStringA(module, 32112, buffer, sizeof buffer));
}

TEST_F(Module, CarriesItsTypeLibraryAsResourceOne) {
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(1), "TYPELIB");
    ASSERT_NE(nullptr, resource);
    EXPECT_GT(SizeofResource(module, resource), 0u);
    ITypeLib* lib = nullptr;
    ASSERT_EQ(S_OK, LoadTypeLibEx(Wide(ModulePath()).c_str(), REGKIND_NONE, &lib));
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, lib->GetLibAttr(&attr));
    EXPECT_EQ(LIBID_STORAGELib, attr->guid);
    lib->ReleaseTLibAttr(attr);
    lib->Release();
}

class Registered : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(Registered, ProgIdsNameTheirClasses) {
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"kvStorage.kvStorage.1", &clsid));
    EXPECT_EQ(CLSID_kvStorage, clsid);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(S_OK, ProgIDFromCLSID(CLSID_kStream, &progId));
    EXPECT_EQ(std::wstring(L"kStream.kStream.1"), progId);
    CoTaskMemFree(progId);
}

// The platform documents that a version-independent ProgID gives the class of
// its current version (CurVer).
TEST_F(Registered, VersionIndependentProgIdNamesTheCurrentClass) {
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"kvStorage.kvStorage", &clsid));
    EXPECT_EQ(CLSID_kvStorage, clsid);
}

TEST_F(Registered, FactoryIsCreatedThroughTheRegistry) {
    IkvStorage* factory = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_kvStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IkvStorage,
                                     reinterpret_cast<void**>(&factory)));
    factory->Release();
}

TEST_F(Registered, TypeLibraryLoadsByItsIdFromTheModule) {
    ITypeLib* lib = nullptr;
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_STORAGELib, 1, 0, 0x0409, &lib));
    ITypeInfo* info = nullptr;
    EXPECT_EQ(S_OK, lib->GetTypeInfoOfGuid(IID_IkStream, &info));
    if (info) info->Release();
    lib->Release();

    BSTR path = nullptr;
    ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(LIBID_STORAGELib, 1, 0, 0x0409, &path));
    std::wstring registered(path, SysStringLen(path));
    SysFreeString(path);
    // The long-path form (\\?\C:\...) names the same file.
    if (registered.rfind(L"\\\\?\\", 0) == 0) registered.erase(0, 4);
    EXPECT_EQ(Wide(ModulePath()), registered);
}

}  // namespace
