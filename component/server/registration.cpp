#include "server/registration.h"

#include <cstring>
#include <initializer_list>

namespace {

HRESULT FromRegistry(LONG status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

// The class id in its registry form, "{XXXXXXXX-...}".
void ClassKeyName(REFCLSID clsid, char* out, size_t size) {
    OLECHAR wide[40];
    StringFromGUID2(clsid, wide, 40);
    size_t i = 0;
    for (; wide[i] != 0 && i + 1 < size; ++i) out[i] = static_cast<char>(wide[i]);
    out[i] = 0;
}

// Creates `path` (below HKEY_CLASSES_ROOT) with a default value, and an
// optional named value.
HRESULT WriteKey(const char* path, const char* defaultValue, const char* valueName = nullptr,
                 const char* value = nullptr) {
    HKEY key = nullptr;
    HRESULT hr = FromRegistry(RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              KEY_WRITE, nullptr, &key, nullptr));
    if (FAILED(hr)) return hr;
    if (defaultValue != nullptr) {
        hr = FromRegistry(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(defaultValue),
                                         static_cast<DWORD>(std::strlen(defaultValue) + 1)));
    }
    if (SUCCEEDED(hr) && valueName != nullptr) {
        hr = FromRegistry(RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                         static_cast<DWORD>(std::strlen(value) + 1)));
    }
    RegCloseKey(key);
    return hr;
}

HRESULT DeleteTree(const char* path) {
    LONG status = RegDeleteTreeA(HKEY_CLASSES_ROOT, path);
    return status == ERROR_FILE_NOT_FOUND ? S_OK : FromRegistry(status);
}

struct Path {
    char text[MAX_PATH];
    Path(const char* a, const char* b = nullptr, const char* c = nullptr) {
        text[0] = 0;
        for (const char* part : {a, b, c}) {
            if (part == nullptr) continue;
            if (text[0] != 0) std::strncat(text, "\\", sizeof text - std::strlen(text) - 1);
            std::strncat(text, part, sizeof text - std::strlen(text) - 1);
        }
    }
};

// 64-bit Windows keeps the class keys (CLSID\...) in two views, one for each
// architecture's modules, while the ProgID keys at the top of
// HKEY_CLASSES_ROOT are one for both: whether the view of the other
// architecture holds `path` (on 32-bit Windows the flag is ignored and the
// module's own view answers; this platform has one view).
bool OtherViewHasKey(const char* path) {
#if defined(_WIN32)
    const REGSAM otherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ | otherView, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
#else
    (void)path;
    return false;
#endif
}

}  // namespace

HRESULT RegisterComponentClass(const KvClassEntry& entry, const char* modulePath) {
    char clsid[40];
    ClassKeyName(*entry.clsid, clsid, sizeof clsid);
    Path classKey("CLSID", clsid);

    HRESULT hr = DeleteTree(classKey.text);
    if (SUCCEEDED(hr)) hr = WriteKey(entry.progId, entry.description);
    if (SUCCEEDED(hr)) hr = WriteKey(Path(entry.progId, "CLSID").text, clsid);
    if (SUCCEEDED(hr)) hr = WriteKey(entry.independentProgId, entry.description);
    if (SUCCEEDED(hr)) hr = WriteKey(Path(entry.independentProgId, "CurVer").text, entry.progId);
    if (SUCCEEDED(hr)) hr = WriteKey(classKey.text, entry.description);
    if (SUCCEEDED(hr)) hr = WriteKey(Path("CLSID", clsid, "ProgID").text, entry.progId);
    if (SUCCEEDED(hr)) hr = WriteKey(Path("CLSID", clsid, "VersionIndependentProgID").text, entry.independentProgId);
    if (SUCCEEDED(hr)) hr = WriteKey(Path("CLSID", clsid, "Programmable").text, nullptr);
    if (SUCCEEDED(hr)) {
        hr = WriteKey(Path("CLSID", clsid, "InprocServer32").text, modulePath, "ThreadingModel", "Apartment");
    }
    return hr;
}

HRESULT UnregisterComponentClass(const KvClassEntry& entry) {
    char clsid[40];
    ClassKeyName(*entry.clsid, clsid, sizeof clsid);
    Path classKey("CLSID", clsid);
    HRESULT first = DeleteTree(classKey.text);
    if (OtherViewHasKey(classKey.text)) return first;  // its ProgIDs are the other module's too
    HRESULT hr = DeleteTree(entry.progId);
    if (SUCCEEDED(first)) first = hr;
    hr = DeleteTree(entry.independentProgId);
    if (SUCCEEDED(first)) first = hr;
    return first;
}

HRESULT RegisterModuleTypeLibrary(const char* modulePath) {
    OLECHAR path[MAX_PATH + 8];
    if (MultiByteToWideChar(CP_ACP, 0, modulePath, -1, path, MAX_PATH) == 0) return E_INVALIDARG;
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLib(path, &library);
    if (FAILED(hr)) {
        // The type library beside the module: its extension (from the last
        // '.') becomes ".tlb", or ".tlb" is appended.
        size_t length = 0, dot = static_cast<size_t>(-1);
        for (; path[length] != 0; ++length) {
            if (path[length] == '.') dot = length;
            if (path[length] == '\\' || path[length] == '/') dot = static_cast<size_t>(-1);
        }
        size_t end = dot == static_cast<size_t>(-1) ? length : dot;
        const OLECHAR extension[] = {'.', 't', 'l', 'b', 0};
        for (size_t i = 0; i < 5; ++i) path[end + i] = extension[i];
        hr = LoadTypeLib(path, &library);
        if (FAILED(hr)) return hr;
    }
    // The help folder: the path cut after its last '\\', '/' or ':'.
    OLECHAR folder[MAX_PATH + 8];
    size_t cut = 0;
    for (size_t i = 0; path[i] != 0; ++i) {
        folder[i] = path[i];
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':') cut = i + 1;
    }
    folder[cut] = 0;
    hr = RegisterTypeLib(library, path, folder);
    library->Release();
    return hr;
}
