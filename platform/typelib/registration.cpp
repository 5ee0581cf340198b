// Registered type libraries: the entries under HKEY_CLASSES_ROOT.
//
//   TypeLib\{libid}\<major>.<minor>            the library's help string
//       FLAGS                                  its library flags, decimal
//       HELPDIR                                its help folder
//       <lcid>\win32 | win64                   the file that holds it
//   Interface\{iid}                            the interface's name
//       ProxyStubClsid, ProxyStubClsid32       the Automation marshaler
//       TypeLib                                {libid}, value Version "M.m"
//
// Versions and locales are written in hexadecimal, as the platform writes
// them. Every dispatch interface and every dual or automation-compatible
// interface of the library gets its Interface entry.
#include "com/entry_guard.h"
#include "com/text_util.h"
#include "typelib/library_cache.h"
#include "typelib/type_objects.h"

#include <kvplatform/registry.h>

#include "registry/registry_store.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

const char kMarshaler[] = "{00020424-0000-0000-C000-000000000046}";

std::string guid_text(REFGUID guid) {
    OLECHAR text[40];
    StringFromGUID2(guid, text, 40);
    return kv::utf8_from_utf16(text);
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

HRESULT from_status(LSTATUS status) {
    if (status == ERROR_SUCCESS) return S_OK;
    return status == ERROR_NOT_ENOUGH_MEMORY || status == ERROR_OUTOFMEMORY ? E_OUTOFMEMORY : TYPE_E_REGISTRYACCESS;
}

HRESULT set_default(const std::string& key, const std::u16string& value) {
    std::u16string name = wide(key);
    return from_status(RegSetValueW(HKEY_CLASSES_ROOT, name.c_str(), REG_SZ, value.c_str(),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(OLECHAR))));
}

HRESULT set_named(const std::string& key, const char* name, const std::string& value) {
    HKEY handle = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                                     nullptr);
    if (status != ERROR_SUCCESS) return from_status(status);
    status = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
    RegCloseKey(handle);
    return from_status(status);
}

bool short_of_memory(LSTATUS status) { return status == ERROR_NOT_ENOUGH_MEMORY || status == ERROR_OUTOFMEMORY; }

// Reading the registry: a lack of memory is no answer, so it is raised
// (and the entry's guard answers E_OUTOFMEMORY) rather than taken for a
// missing key.
LSTATUS checked(LSTATUS status) {
    if (short_of_memory(status)) throw std::bad_alloc();
    return status;
}

bool query_default(const std::string& key, std::u16string& out) {
    std::u16string name = wide(key);
    LONG size = 0;
    if (checked(RegQueryValueW(HKEY_CLASSES_ROOT, name.c_str(), nullptr, &size)) != ERROR_SUCCESS || size <= 0)
        return false;
    std::u16string value(static_cast<size_t>(size) / sizeof(OLECHAR) + 1, u'\0');
    if (checked(RegQueryValueW(HKEY_CLASSES_ROOT, name.c_str(), value.data(), &size)) != ERROR_SUCCESS) return false;
    value.resize(kv::wide_length(value.c_str()));
    out = value;
    return true;
}

std::vector<std::string> subkeys(const std::string& key) {
    std::vector<std::string> out;
    HKEY handle = nullptr;
    if (checked(RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle)) != ERROR_SUCCESS) return out;
    struct Close {
        HKEY key;
        ~Close() { RegCloseKey(key); }
    } close{handle};
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD length = sizeof name;
        if (checked(RegEnumKeyExA(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr)) != ERROR_SUCCESS)
            break;
        out.emplace_back(name, length);
    }
    return out;
}

bool parse_hex(const std::string& text, unsigned long& value) {
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return true;
}

// The registered version key of the library: the major version asked for
// and the highest minor version at least the one asked for.
bool find_version(const std::string& lib_key, WORD major, WORD minor, std::string& out) {
    long best = -1;
    for (const std::string& name : subkeys(lib_key)) {
        size_t dot = name.find('.');
        unsigned long maj, min;
        if (dot == std::string::npos || !parse_hex(name.substr(0, dot), maj) || !parse_hex(name.substr(dot + 1), min))
            continue;
        if (maj != major || min < minor || static_cast<long>(min) <= best) continue;
        best = static_cast<long>(min);
        out = name;
    }
    return best >= 0;
}

const char* platform_key(SYSKIND syskind) { return syskind == SYS_WIN64 ? "win64" : "win32"; }

// One reference, released however the scope is left.
template <class I>
struct Held {
    I* p = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (p) p->Release();
    }
};

struct HeldText {
    BSTR b = nullptr;
    HeldText() = default;
    HeldText(const HeldText&) = delete;
    HeldText& operator=(const HeldText&) = delete;
    ~HeldText() { SysFreeString(b); }
    std::u16string text() const { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
};

bool registers_interface(const TYPEATTR& attr) {
    return attr.typekind == TKIND_DISPATCH ||
           (attr.typekind == TKIND_INTERFACE && (attr.wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
}

}  // namespace

extern "C" {

HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName) try {
    if (lpbstrPathName == nullptr) return E_INVALIDARG;
    *lpbstrPathName = nullptr;
    std::string lib_key = "TypeLib\\" + guid_text(guid);
    std::string version;
    if (!find_version(lib_key, wMaj, wMin, version)) return TYPE_E_LIBNOTREGISTERED;
    // The locale asked for, its primary language, then the neutral locale;
    // this process's own target first, then the other one.
    const LCID locales[] = {lcid, static_cast<LCID>(lcid & 0x3FF), 0};
    for (LCID locale : locales) {
        for (const char* platform : {"win64", "win32"}) {
            std::u16string path;
            if (query_default(lib_key + "\\" + version + "\\" + hex(locale) + "\\" + platform, path)) {
                *lpbstrPathName = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
                return *lpbstrPathName ? S_OK : E_OUTOFMEMORY;
            }
        }
    }
    return TYPE_E_LIBNOTREGISTERED;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) try {
    if (pptlib == nullptr) return E_INVALIDARG;
    *pptlib = nullptr;
    kv::typelib::RegisteredAnswer answer;
    if (kv::typelib::find_registered(rguid, wVerMajor, wVerMinor, lcid, &answer)) {
        *pptlib = answer.library;
        return answer.hr;
    }
    // Drawn before the registry is read, so a change while it is read makes
    // the answer stale rather than wrong.
    const unsigned long generation = kv::reg::generation();
    const std::string registry = kv::reg::registry_path();
    HeldText path;
    HRESULT hr = QueryPathOfRegTypeLib(rguid, wVerMajor, wVerMinor, lcid, &path.b);
    if (FAILED(hr)) {
        // The standard OLE Automation library is always at hand.
        if (rguid == kv::typelib::kStdOleLibGuid && wVerMajor == 2) {
            *pptlib = kv::typelib::stdole_type_lib();
            return S_OK;
        }
        if (hr != E_OUTOFMEMORY)
            kv::typelib::keep_registered(rguid, wVerMajor, wVerMinor, lcid, generation, registry, hr, nullptr, {});
        return hr;
    }
    hr = LoadTypeLibEx(path.b, REGKIND_NONE, pptlib);
    // A library that could not be read is not remembered: it is tried again.
    if (FAILED(hr)) return hr;
    try {
        kv::typelib::keep_registered(rguid, wVerMajor, wVerMinor, lcid, generation, registry, hr, *pptlib,
                                     kv::utf8_from_utf16(path.text()));
    } catch (const std::bad_alloc&) {
        // Served without being remembered.
    }
    return hr;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) try {
    if (ptlib == nullptr || szFullPath == nullptr) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = ptlib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    TLIBATTR lib = *attr;
    ptlib->ReleaseTLibAttr(attr);
    HeldText name, doc;
    hr = ptlib->GetDocumentation(-1, &name.b, &doc.b, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    std::u16string title = doc.text().empty() ? name.text() : doc.text();

    // Registered libraries are looked up again (the libraries kept by file
    // stay: they are what their files hold).
    kv::typelib::forget_registered();
    std::string libid = guid_text(lib.guid);
    std::string version_text = hex(lib.wMajorVerNum) + "." + hex(lib.wMinorVerNum);
    std::string key = "TypeLib\\" + libid + "\\" + version_text;
    std::u16string path(szFullPath, kv::wide_length(szFullPath));
    std::u16string help;
    if (szHelpDir != nullptr) {
        help.assign(szHelpDir, kv::wide_length(szHelpDir));
    } else {
        size_t cut = path.find_last_of(u"\\/");
        help = cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
    }
    hr = set_default(key, title);
    if (SUCCEEDED(hr)) hr = set_default(key + "\\FLAGS", wide(std::to_string(lib.wLibFlags)));
    if (SUCCEEDED(hr)) hr = set_default(key + "\\HELPDIR", help);
    if (SUCCEEDED(hr)) hr = set_default(key + "\\" + hex(lib.lcid) + "\\" + platform_key(lib.syskind), path);

    for (UINT i = 0; SUCCEEDED(hr) && i < ptlib->GetTypeInfoCount(); ++i) {
        Held<ITypeInfo> held;
        if (FAILED(ptlib->GetTypeInfo(i, &held.p))) continue;
        ITypeInfo* info = held.p;
        TYPEATTR* type = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&type))) {
            if (registers_interface(*type)) {
                HeldText type_name;
                info->GetDocumentation(MEMBERID_NIL, &type_name.b, nullptr, nullptr, nullptr);
                std::string iface = "Interface\\" + guid_text(type->guid);
                hr = set_default(iface, type_name.text());
                if (SUCCEEDED(hr)) hr = set_default(iface + "\\ProxyStubClsid", wide(kMarshaler));
                if (SUCCEEDED(hr)) hr = set_default(iface + "\\ProxyStubClsid32", wide(kMarshaler));
                if (SUCCEEDED(hr)) hr = set_default(iface + "\\TypeLib", wide(libid));
                if (SUCCEEDED(hr)) hr = set_named(iface + "\\TypeLib", "Version", version_text);
            }
            info->ReleaseTypeAttr(type);
        }
    }
    return hr;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) try {
    std::string libid = guid_text(libID);
    std::string lib_key = "TypeLib\\" + libid;
    std::string version = hex(wVerMajor) + "." + hex(wVerMinor);
    std::string locale_key = lib_key + "\\" + version + "\\" + hex(lcid);
    std::u16string path;
    if (!query_default(locale_key + "\\" + platform_key(syskind), path)) return TYPE_E_REGISTRYACCESS;

    // The interfaces' entries go first, those that still name this library.
    Held<ITypeLib> held_lib;
    HRESULT loaded = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &held_lib.p);
    if (loaded == E_OUTOFMEMORY) return loaded;
    if (SUCCEEDED(loaded)) {
        ITypeLib* lib = held_lib.p;
        for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
            Held<ITypeInfo> held;
            if (FAILED(lib->GetTypeInfo(i, &held.p))) continue;
            ITypeInfo* info = held.p;
            TYPEATTR* type = nullptr;
            if (SUCCEEDED(info->GetTypeAttr(&type))) {
                std::string iface = "Interface\\" + guid_text(type->guid);
                std::u16string owner;
                if (registers_interface(*type) && query_default(iface + "\\TypeLib", owner) && owner == wide(libid))
                    checked(RegDeleteTreeA(HKEY_CLASSES_ROOT, iface.c_str()));
                info->ReleaseTypeAttr(type);
            }
        }
    }

    kv::typelib::forget_registered();
    std::string platform = locale_key + "\\" + platform_key(syskind);
    LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, platform.c_str());
    if (status != ERROR_SUCCESS) return from_status(status);
    if (subkeys(locale_key).empty()) checked(RegDeleteTreeA(HKEY_CLASSES_ROOT, locale_key.c_str()));
    // The version goes when no locale is left under it.
    bool locale_left = false;
    for (const std::string& name : subkeys(lib_key + "\\" + version)) {
        if (name != "FLAGS" && name != "HELPDIR") locale_left = true;
    }
    if (!locale_left) checked(RegDeleteTreeA(HKEY_CLASSES_ROOT, (lib_key + "\\" + version).c_str()));
    if (subkeys(lib_key).empty()) checked(RegDeleteTreeA(HKEY_CLASSES_ROOT, lib_key.c_str()));
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

}  // extern "C"
