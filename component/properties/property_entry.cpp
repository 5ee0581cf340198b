#include "properties/property_entry.h"

#include <cmath>
#include <cstring>
#include <cstdint>

#include "foundation/ansi_string.h"

namespace kvprops {

namespace {

char g_emptyText[1] = {0};

// A task-allocator copy of `bytes` with its terminator.
LPSTR NewNarrow(const char* bytes, size_t length) {
    auto* copy = static_cast<LPSTR>(CoTaskMemAlloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, bytes, length);
    copy[length] = 0;
    return copy;
}

bool FitsLong(double value) {
    return std::isfinite(value) && value == std::floor(value) && value >= -2147483648.0 && value <= 2147483647.0;
}

}  // namespace

void ClearEntry(PROPVARIANT& entry) {
    bool shared = entry.vt == VT_LPSTR && entry.pszVal == g_emptyText;
    if (shared || PropVariantClear(&entry) != S_OK) {
        // The shared text is never freed; a type the platform cannot clear
        // (none a load gives) is dropped rather than freed wrongly.
        PropVariantInit(&entry);
    }
}

void SetEmptyText(PROPVARIANT& entry) {
    ClearEntry(entry);
    entry.vt = VT_LPSTR;
    entry.pszVal = g_emptyText;
}

void SetDefaults(PROPVARIANT* entries, const VARTYPE* tags, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        ClearEntry(entries[i]);
        if (tags[i] == VT_LPSTR) {
            SetEmptyText(entries[i]);
        } else {
            entries[i].vt = tags[i];
        }
    }
}

HRESULT StoreNarrowText(PROPVARIANT& entry, const char* narrow) {
    LPSTR copy = nullptr;
    if (narrow != nullptr) {
        copy = NewNarrow(narrow, std::strlen(narrow));
        if (copy == nullptr) return E_OUTOFMEMORY;
    }
    ClearEntry(entry);
    entry.vt = VT_LPSTR;
    entry.pszVal = copy;
    return S_OK;
}

HRESULT StoreText(PROPVARIANT& entry, const OLECHAR* wide) {
    if (wide == nullptr) return StoreNarrowText(entry, nullptr);
    // The code page says how many bytes the text takes with its terminator: a
    // character may need one, two (double-byte pages) or up to four (UTF-8).
    int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return HRESULT_FROM_WIN32(GetLastError());
    auto* narrow = static_cast<LPSTR>(CoTaskMemAlloc(static_cast<size_t>(size)));
    if (narrow == nullptr) return E_OUTOFMEMORY;
    WideToAnsi(narrow, wide, size);
    ClearEntry(entry);
    entry.vt = VT_LPSTR;
    entry.pszVal = narrow;
    return S_OK;
}

std::u16string TextOf(const PROPVARIANT& entry) {
    switch (entry.vt) {
    case VT_LPSTR:
        if (entry.pszVal != nullptr) {
            WideText wide(entry.pszVal);
            return reinterpret_cast<const char16_t*>(wide.get());
        }
        break;
    case VT_LPWSTR:
        if (entry.pwszVal != nullptr) return reinterpret_cast<const char16_t*>(entry.pwszVal);
        break;
    case VT_BSTR:
        if (entry.bstrVal != nullptr) {
            return std::u16string(reinterpret_cast<const char16_t*>(entry.bstrVal), SysStringLen(entry.bstrVal));
        }
        break;
    default:
        break;
    }
    return {};
}

HRESULT ReadText(const PROPVARIANT& entry, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    bool hasText = (entry.vt == VT_LPSTR && entry.pszVal != nullptr) ||
                   (entry.vt == VT_LPWSTR && entry.pwszVal != nullptr) || (entry.vt == VT_BSTR && entry.bstrVal);
    if (!hasText) return S_OK;
    std::u16string wide = TextOf(entry);
    *text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()), static_cast<UINT>(wide.size()));
    return *text == nullptr ? E_OUTOFMEMORY : S_OK;
}

bool ReadInteger(const PROPVARIANT& entry, LONG* value) {
    *value = 0;
    switch (entry.vt) {
    case VT_I4:
    case VT_INT:
        *value = entry.lVal;
        return true;
    case VT_I2:
        *value = entry.iVal;
        return true;
    case VT_UI2:
        *value = entry.uiVal;
        return true;
    case VT_I1:
        *value = entry.cVal;
        return true;
    case VT_UI1:
        *value = entry.bVal;
        return true;
    case VT_UI4:
    case VT_UINT:
        if (entry.ulVal > 0x7FFFFFFFu) return false;
        *value = static_cast<LONG>(entry.ulVal);
        return true;
    case VT_I8:
        if (entry.hVal.QuadPart < INT32_MIN || entry.hVal.QuadPart > INT32_MAX) return false;
        *value = static_cast<LONG>(entry.hVal.QuadPart);
        return true;
    case VT_UI8:
        if (entry.uhVal.QuadPart > 0x7FFFFFFFu) return false;
        *value = static_cast<LONG>(entry.uhVal.QuadPart);
        return true;
    case VT_R8:
        if (!FitsLong(entry.dblVal)) return false;
        *value = static_cast<LONG>(entry.dblVal);
        return true;
    case VT_R4:
        if (!FitsLong(entry.fltVal)) return false;
        *value = static_cast<LONG>(entry.fltVal);
        return true;
    default:
        return false;
    }
}

HRESULT ReadLong(const PROPVARIANT& entry, LONG* retval) {
    if (retval == nullptr) return E_POINTER;
    ReadInteger(entry, retval);
    return S_OK;
}

HRESULT StoreLong(PROPVARIANT& entry, LONG value) {
    ClearEntry(entry);
    entry.vt = VT_I4;
    entry.lVal = value;
    return S_OK;
}

bool ReadFlag(const PROPVARIANT& entry, SHORT* value) {
    *value = 0;
    if (entry.vt == VT_BOOL) {
        *value = entry.boolVal;
        return true;
    }
    if (entry.vt == VT_UI2) {
        *value = static_cast<SHORT>(entry.uiVal);
        return true;
    }
    LONG wide = 0;
    if (!ReadInteger(entry, &wide) || wide < -32768 || wide > 32767) return false;
    *value = static_cast<SHORT>(wide);
    return true;
}

ULONGLONG ReadFileTime(const PROPVARIANT& entry) {
    if (entry.vt != VT_FILETIME) return 0;
    return (static_cast<ULONGLONG>(entry.filetime.dwHighDateTime) << 32) | entry.filetime.dwLowDateTime;
}

void StoreFileTime(PROPVARIANT& entry, ULONGLONG value) {
    ClearEntry(entry);
    entry.vt = VT_FILETIME;
    entry.filetime.dwLowDateTime = static_cast<DWORD>(value);
    entry.filetime.dwHighDateTime = static_cast<DWORD>(value >> 32);
}

std::vector<PROPVARIANT> WritableValues(const PROPVARIANT* entries, ULONG count) {
    std::vector<PROPVARIANT> views(entries, entries + count);
    for (PROPVARIANT& view : views) {
        if (view.vt == VT_LPSTR && view.pszVal == nullptr) view.pszVal = g_emptyText;
    }
    return views;
}

std::vector<PROPSPEC> SpecsOf(const PROPID* ids, ULONG count) {
    std::vector<PROPSPEC> specs(count);
    for (ULONG i = 0; i < count; ++i) {
        specs[i].ulKind = PRSPEC_PROPID;
        specs[i].propid = ids[i];
    }
    return specs;
}

}  // namespace kvprops
