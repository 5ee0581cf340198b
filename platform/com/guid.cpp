// GUIDs: the braced string form both ways and new random identifiers.
//
// The only accepted text form is "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// (38 units, hexadecimal digits of either case); it is always written in
// upper case. CLSIDFromString also takes a registered ProgID.
#include <kvplatform/guid.h>
#include <kvplatform/hresult.h>
#include <kvplatform/registry.h>
#include <kvplatform/unknown.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kGuidChars = 38;  // without the terminator

int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at text[pos].
bool read_hex(const OLECHAR* text, int pos, int digits, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hex_value(text[pos + i]);
        if (d < 0) return false;
        v = (v << 4) | uint32_t(d);
    }
    *out = v;
    return true;
}

bool parse_braced(const OLECHAR* text, GUID* out) {
    for (int i = 0; i < kGuidChars; ++i)
        if (text[i] == 0) return false;
    if (text[kGuidChars] != 0) return false;
    if (text[0] != u'{' || text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-' ||
        text[37] != u'}')
        return false;
    uint32_t v;
    GUID g;
    if (!read_hex(text, 1, 8, &v)) return false;
    g.Data1 = v;
    if (!read_hex(text, 10, 4, &v)) return false;
    g.Data2 = WORD(v);
    if (!read_hex(text, 15, 4, &v)) return false;
    g.Data3 = WORD(v);
    static constexpr int kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!read_hex(text, kBytePos[i], 2, &v)) return false;
        g.Data4[i] = BYTE(v);
    }
    *out = g;
    return true;
}

void format_braced(const GUID& g, OLECHAR* out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    int pos = 0;
    auto put_hex = [&](uint32_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i) out[pos++] = OLECHAR(kDigits[(v >> (4 * i)) & 0xF]);
    };
    out[pos++] = u'{';
    put_hex(g.Data1, 8);
    out[pos++] = u'-';
    put_hex(g.Data2, 4);
    out[pos++] = u'-';
    put_hex(g.Data3, 4);
    out[pos++] = u'-';
    put_hex(g.Data4[0], 2);
    put_hex(g.Data4[1], 2);
    out[pos++] = u'-';
    for (int i = 2; i < 8; ++i) put_hex(g.Data4[i], 2);
    out[pos++] = u'}';
    out[pos] = 0;
}

HRESULT string_from_guid(const GUID& g, LPOLESTR* text) {
    if (!text) return E_INVALIDARG;
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
    if (!*text) return E_OUTOFMEMORY;
    format_braced(g, *text);
    return S_OK;
}

}  // namespace

extern "C" {

KVAPI int StringFromGUID2(REFGUID rguid, LPOLESTR buffer, int cchMax) {
    if (!buffer || cchMax < kGuidChars + 1) return 0;
    format_braced(rguid, buffer);
    return kGuidChars + 1;
}

KVAPI HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid) return E_INVALIDARG;
    if (!text) {  // the platform reads a null string as the null class id
        *clsid = GUID_NULL;
        return S_OK;
    }
    if (text[0] == u'{') {
        if (parse_braced(text, clsid)) return S_OK;
        *clsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    HRESULT hr = CLSIDFromProgID(text, clsid);
    if (FAILED(hr)) *clsid = GUID_NULL;
    return hr;
}

KVAPI HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
    if (!iid) return E_INVALIDARG;
    if (!text) {
        *iid = GUID_NULL;
        return S_OK;
    }
    if (parse_braced(text, iid)) return S_OK;
    *iid = GUID_NULL;
    return E_INVALIDARG;
}

KVAPI HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return string_from_guid(clsid, text); }

KVAPI HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return string_from_guid(iid, text); }

KVAPI HRESULT CoCreateGuid(GUID* guid) {
    if (!guid) return E_INVALIDARG;
    BYTE bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
        }
        got += size_t(n);
    }
    std::memcpy(guid, bytes, sizeof bytes);
    // A random (version 4) identifier of the standard variant.
    guid->Data3 = WORD((guid->Data3 & 0x0FFF) | 0x4000);
    guid->Data4[0] = BYTE((guid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}

}  // extern "C"
