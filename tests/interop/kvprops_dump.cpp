// kvprops-dump: prints every property set of a compound file's root storage
// as this platform reads it, as JSON, for the interop tests to compare with
// what the peers wrote.
//
//   kvprops-dump FILE
//
// Output: {"result": "S_OK" or the failure, "sets": [{"fmtid", "flags",
// "codepage", "props": [{"id", "name", "vt", "value"}]}]}. Texts are UTF-8,
// 64-bit integers and FILETIMEs are numbers, binary data is hex, vectors are
// lists ({"vt", "value"} per element of a VT_VARIANT vector).
#include <kvplatform/platform.h>

#include <cstdio>
#include <string>
#include <vector>

#include "interop/cfb_util.h"
#include "support/utf.h"

namespace {

using cfbtest::json_string;

std::string hex(const BYTE* p, size_t n) {
    std::string out = "\"";
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out + "\"";
}

std::string guid_text(const GUID& g) {
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return json_string(kvtest::u8(buf));
}

std::string ansi_text(LPCSTR s) {
    if (!s) return "null";
    int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    std::u16string w(size_t(n > 0 ? n : 1), u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s, -1, reinterpret_cast<LPWSTR>(w.data()), n);
    w.resize(w.size() - 1);
    return json_string(kvtest::u8(w));
}

std::string wide_text(const char16_t* s) { return s ? json_string(kvtest::u8(s)) : "null"; }

std::string bstr_text(BSTR s) { return s ? json_string(kvtest::u8(std::u16string(s, SysStringLen(s)))) : "null"; }

std::string number(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

std::string value(const PROPVARIANT& v);

std::string clip(const CLIPDATA& c) {
    return "{\"format\": " + std::to_string(c.ulClipFmt) + ", \"data\": " + hex(c.pClipData, c.cbSize - 4) + "}";
}

template <class F>
std::string list(ULONG n, F each) {
    std::string out = "[";
    for (ULONG i = 0; i < n; ++i) out += (i ? ", " : "") + each(i);
    return out + "]";
}

std::string value(const PROPVARIANT& v) {
    switch (v.vt) {
    case VT_EMPTY: case VT_NULL: return "null";
    case VT_I1: return std::to_string(int(v.cVal));
    case VT_UI1: return std::to_string(unsigned(v.bVal));
    case VT_I2: return std::to_string(v.iVal);
    case VT_UI2: return std::to_string(v.uiVal);
    case VT_BOOL: return std::to_string(v.boolVal);
    case VT_I4: case VT_INT: return std::to_string(v.lVal);
    case VT_UI4: case VT_UINT: case VT_ERROR: return std::to_string(v.ulVal);
    case VT_I8: case VT_CY: return std::to_string(v.hVal.QuadPart);
    case VT_UI8: case VT_FILETIME: return std::to_string(v.uhVal.QuadPart);
    case VT_R4: return number(v.fltVal);
    case VT_R8: case VT_DATE: return number(v.dblVal);
    case VT_LPSTR: return ansi_text(v.pszVal);
    case VT_LPWSTR: return wide_text(v.pwszVal);
    case VT_BSTR: return bstr_text(v.bstrVal);
    case VT_CLSID: return guid_text(*v.puuid);
    case VT_BLOB: return hex(v.blob.pBlobData, v.blob.cbSize);
    case VT_CF: return clip(*v.pclipdata);
    default: break;
    }
    ULONG n = v.cal.cElems;
    switch (v.vt) {
    case VT_VECTOR | VT_I2: return list(n, [&](ULONG i) { return std::to_string(v.cai.pElems[i]); });
    case VT_VECTOR | VT_UI2: return list(n, [&](ULONG i) { return std::to_string(v.caui.pElems[i]); });
    case VT_VECTOR | VT_BOOL: return list(n, [&](ULONG i) { return std::to_string(v.cabool.pElems[i]); });
    case VT_VECTOR | VT_I4: return list(n, [&](ULONG i) { return std::to_string(v.cal.pElems[i]); });
    case VT_VECTOR | VT_UI4: return list(n, [&](ULONG i) { return std::to_string(v.caul.pElems[i]); });
    case VT_VECTOR | VT_UI1: return hex(v.caub.pElems, n);
    case VT_VECTOR | VT_R8: return list(n, [&](ULONG i) { return number(v.cadbl.pElems[i]); });
    case VT_VECTOR | VT_FILETIME:
        return list(n, [&](ULONG i) {
            const FILETIME& f = v.cafiletime.pElems[i];
            return std::to_string(uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime);
        });
    case VT_VECTOR | VT_CLSID: return list(n, [&](ULONG i) { return guid_text(v.cauuid.pElems[i]); });
    case VT_VECTOR | VT_LPSTR: return list(n, [&](ULONG i) { return ansi_text(v.calpstr.pElems[i]); });
    case VT_VECTOR | VT_LPWSTR: return list(n, [&](ULONG i) { return wide_text(v.calpwstr.pElems[i]); });
    case VT_VECTOR | VT_BSTR: return list(n, [&](ULONG i) { return bstr_text(v.cabstr.pElems[i]); });
    case VT_VECTOR | VT_CF: return list(n, [&](ULONG i) { return clip(v.caclipdata.pElems[i]); });
    case VT_VECTOR | VT_VARIANT:
        return list(n, [&](ULONG i) {
            const PROPVARIANT& e = v.capropvar.pElems[i];
            return "{\"vt\": " + std::to_string(e.vt) + ", \"value\": " + value(e) + "}";
        });
    default: return "\"(type " + std::to_string(v.vt) + ")\"";
    }
}

std::string dump_set(IPropertySetStorage* pss, const STATPROPSETSTG& st, std::string* result) {
    IPropertyStorage* ps = nullptr;
    HRESULT hr = pss->Open(st.fmtid, STGM_READ | STGM_SHARE_EXCLUSIVE, &ps);
    std::string out = "{\"fmtid\": " + guid_text(st.fmtid) + ", \"flags\": " + std::to_string(st.grfFlags);
    if (FAILED(hr)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "open 0x%08X", unsigned(hr));
        *result = buf;
        return out + "}";
    }
    PROPSPEC cps{};
    cps.ulKind = PRSPEC_PROPID;
    cps.propid = PID_CODEPAGE;
    PROPVARIANT cp;
    if (ps->ReadMultiple(1, &cps, &cp) == S_OK && cp.vt == VT_I2) out += ", \"codepage\": " + std::to_string(cp.uiVal);
    PropVariantClear(&cp);
    out += ", \"props\": [";
    IEnumSTATPROPSTG* en = nullptr;
    bool first = true;
    if (SUCCEEDED(ps->Enum(&en))) {
        STATPROPSTG p;
        while (en->Next(1, &p, nullptr) == S_OK) {
            PROPSPEC spec{};
            spec.ulKind = PRSPEC_PROPID;
            spec.propid = p.propid;
            PROPVARIANT v;
            std::string text;
            hr = ps->ReadMultiple(1, &spec, &v);
            if (SUCCEEDED(hr)) {
                text = value(v);
                PropVariantClear(&v);
            } else {
                char buf[64];
                std::snprintf(buf, sizeof buf, "\"(read 0x%08X)\"", unsigned(hr));
                text = buf;
            }
            out += std::string(first ? "" : ", ") + "{\"id\": " + std::to_string(p.propid) + ", \"name\": " +
                   wide_text(p.lpwstrName) + ", \"vt\": " + std::to_string(p.vt) + ", \"value\": " + text + "}";
            first = false;
            CoTaskMemFree(p.lpwstrName);
        }
        en->Release();
    }
    ps->Release();
    return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvprops-dump FILE\n");
        return 2;
    }
    std::u16string path = kvtest::u16(argv[1]);
    IStorage* root = nullptr;
    HRESULT hr = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &root);
    if (FAILED(hr)) {
        std::printf("{\"result\": \"open 0x%08X\", \"sets\": []}\n", unsigned(hr));
        return 0;
    }
    IPropertySetStorage* pss = nullptr;
    std::string result = "S_OK", sets;
    IEnumSTATPROPSETSTG* en = nullptr;
    if (FAILED(root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&pss))) ||
        FAILED(pss->Enum(&en))) {
        result = "no property-set storage";
    } else {
        STATPROPSETSTG st;
        while (en->Next(1, &st, nullptr) == S_OK) sets += (sets.empty() ? "" : ", ") + dump_set(pss, st, &result);
        en->Release();
    }
    if (pss) pss->Release();
    root->Release();
    std::printf("{\"result\": %s, \"sets\": [%s]}\n", json_string(result).c_str(), sets.c_str());
    return 0;
}
