#include "propset_util.h"

namespace kvtest {
namespace {

template <class T>
bool same_array(const T* a, const T* b, ULONG n) {
    return n == 0 || (a && b && std::memcmp(a, b, n * sizeof(T)) == 0);
}

bool same_text(const char* a, const char* b) { return (!a || !b) ? a == b : std::strcmp(a, b) == 0; }
bool same_wide(const char16_t* a, const char16_t* b) {
    return (!a || !b) ? a == b : std::u16string(a) == std::u16string(b);
}
bool same_bstr(BSTR a, BSTR b) {
    return SysStringLen(a) == SysStringLen(b) && std::memcmp(a ? a : u"", b ? b : u"", SysStringByteLen(a)) == 0;
}
bool same_clip(const CLIPDATA& a, const CLIPDATA& b) {
    return a.cbSize == b.cbSize && a.ulClipFmt == b.ulClipFmt && same_array(a.pClipData, b.pClipData, a.cbSize - 4);
}

}  // namespace

bool same_value(const PROPVARIANT& a, const PROPVARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    case VT_I1: case VT_UI1: return a.bVal == b.bVal;
    case VT_I2: case VT_UI2: case VT_BOOL: return a.uiVal == b.uiVal;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: return a.ulVal == b.ulVal;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_FILETIME:
        return a.uhVal.QuadPart == b.uhVal.QuadPart;
    case VT_DECIMAL: return std::memcmp(&a.decVal.signscale, &b.decVal.signscale, 14) == 0;
    case VT_CLSID: return *a.puuid == *b.puuid;
    case VT_LPSTR: return same_text(a.pszVal, b.pszVal);
    case VT_LPWSTR: return same_wide(a.pwszVal, b.pwszVal);
    case VT_BSTR: return same_bstr(a.bstrVal, b.bstrVal);
    case VT_BLOB: return a.blob.cbSize == b.blob.cbSize && same_array(a.blob.pBlobData, b.blob.pBlobData, a.blob.cbSize);
    case VT_CF: return same_clip(*a.pclipdata, *b.pclipdata);
    default: break;
    }
    if (!(a.vt & VT_VECTOR) || a.cal.cElems != b.cal.cElems) return false;
    ULONG n = a.cal.cElems;
    switch (a.vt & ~VT_VECTOR) {
    case VT_I1: case VT_UI1: return same_array(a.caub.pElems, b.caub.pElems, n);
    case VT_I2: case VT_UI2: case VT_BOOL: return same_array(a.caui.pElems, b.caui.pElems, n);
    case VT_I4: case VT_UI4: case VT_ERROR: case VT_R4: return same_array(a.caul.pElems, b.caul.pElems, n);
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_FILETIME:
        return same_array(a.cauh.pElems, b.cauh.pElems, n);
    case VT_CLSID: return same_array(a.cauuid.pElems, b.cauuid.pElems, n);
    case VT_LPSTR:
        for (ULONG i = 0; i < n; ++i) if (!same_text(a.calpstr.pElems[i], b.calpstr.pElems[i])) return false;
        return true;
    case VT_LPWSTR:
        for (ULONG i = 0; i < n; ++i) if (!same_wide(a.calpwstr.pElems[i], b.calpwstr.pElems[i])) return false;
        return true;
    case VT_BSTR:
        for (ULONG i = 0; i < n; ++i) if (!same_bstr(a.cabstr.pElems[i], b.cabstr.pElems[i])) return false;
        return true;
    case VT_CF:
        for (ULONG i = 0; i < n; ++i) if (!same_clip(a.caclipdata.pElems[i], b.caclipdata.pElems[i])) return false;
        return true;
    case VT_VARIANT:
        for (ULONG i = 0; i < n; ++i) if (!same_value(a.capropvar.pElems[i], b.capropvar.pElems[i])) return false;
        return true;
    default: return false;
    }
}

}  // namespace kvtest
