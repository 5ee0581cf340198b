// The streams that describe an embedded object's storage (MS-OLEDS):
// "\1CompObj", its clipboard format and user type (WriteFmtUserTypeStg,
// ReadFmtUserTypeStg), and "\1Ole", whose flags carry the convert bit
// (SetConvertStg, GetConvertStg).
//
// \1CompObj as written: a 28-byte header (0xFFFE0001, version 0x00000A03,
// 0xFFFFFFFF and the storage's class id), the user type as an ANSI string
// with its length in front (terminator counted, 0 for none), the clipboard
// format (0 for none, else 0xFFFFFFFF and the format number), the class's
// ProgID as an ANSI string, then the marker 0x71B239F4 and the user type,
// clipboard format and ProgID again in UTF-16 (lengths in characters).
// Reading takes the UTF-16 part where a writer left one, else the ANSI
// part; every length is checked against the bytes that remain.
//
// \1Ole: version 0x02000001, the flags (0x4 is the convert bit), the link
// update option, a reserved field and the moniker size, 20 bytes; setting the
// bit keeps whatever else the stream holds.
#include "docfile/format.h"
#include "docfile/modes.h"

#include "com/entry_guard.h"

#include <kvplatform/codepage.h>
#include <kvplatform/registry.h>
#include <kvplatform/storage.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const OLECHAR kCompObj[] = {1, 'C', 'o', 'm', 'p', 'O', 'b', 'j', 0};
const OLECHAR kOle[] = {1, 'O', 'l', 'e', 0};
constexpr uint32_t kUnicodeMarker = 0x71B239F4;
constexpr uint32_t kStandardFormat = 0xFFFFFFFF;
constexpr uint32_t kConvertBit = 0x4;
constexpr ULONG kMaxCompObj = 1 << 20;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void put_ansi(std::vector<uint8_t>& out, const OLECHAR* text) {
    if (!text) {
        put32(out, 0);
        return;
    }
    int units = 0;
    while (text[units]) ++units;
    int bytes = WideCharToMultiByte(CP_ACP, 0, text, units + 1, nullptr, 0, nullptr, nullptr);
    std::string ansi(size_t(bytes > 0 ? bytes : 1), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, text, units + 1, ansi.data(), bytes, nullptr, nullptr);
    put32(out, uint32_t(ansi.size()));
    out.insert(out.end(), ansi.begin(), ansi.end());
}

void put_unicode(std::vector<uint8_t>& out, const OLECHAR* text) {
    if (!text) {
        put32(out, 0);
        return;
    }
    uint32_t units = 0;
    while (text[units]) ++units;
    put32(out, units + 1);
    for (uint32_t i = 0; i <= units; ++i) {
        out.push_back(uint8_t(text[i]));
        out.push_back(uint8_t(text[i] >> 8));
    }
}

void put_format(std::vector<uint8_t>& out, CLIPFORMAT cf) {
    if (!cf) {
        put32(out, 0);
        return;
    }
    put32(out, kStandardFormat);
    put32(out, cf);
}

// A bounded reader of the stream's bytes.
struct Reader {
    const std::vector<uint8_t>& b;
    size_t at = 0;
    bool ok = true;
    bool more() const { return at < b.size(); }
    uint32_t u32() {
        if (b.size() - at < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = kvcfb::get32(b.data() + at);
        at += 4;
        return v;
    }
    void skip(size_t n) {
        if (b.size() - at < n) {
            ok = false;
            return;
        }
        at += n;
    }
    // A string with its length in front: units of `unit` bytes.
    std::u16string text(size_t unit) {
        uint32_t n = u32();
        if (!ok || n == 0) return {};
        if ((b.size() - at) / unit < n) {
            ok = false;
            return {};
        }
        std::u16string out;
        if (unit == 2) {
            for (uint32_t i = 0; i < n; ++i) out.push_back(char16_t(b[at + 2 * i] | b[at + 2 * i + 1] << 8));
        } else {
            int wide = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(b.data() + at), int(n), nullptr, 0);
            out.resize(size_t(wide > 0 ? wide : 0));
            if (wide > 0)
                MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(b.data() + at), int(n),
                                    reinterpret_cast<LPWSTR>(out.data()), wide);
        }
        at += n * unit;
        while (!out.empty() && out.back() == 0) out.pop_back();
        return out;
    }
    // A clipboard format: 0 none, a standard format's number, or the name of
    // a registered one (which this platform has no table for: 0).
    CLIPFORMAT format(size_t unit) {
        uint32_t marker = u32();
        if (!ok || marker == 0) return 0;
        if (marker == 0xFFFFFFFF || marker == 0xFFFFFFFE) return CLIPFORMAT(u32());
        at -= 4;
        text(unit);
        return 0;
    }
};

HRESULT read_stream(IStorage* stg, const OLECHAR* name, std::vector<uint8_t>* out) {
    IStream* s = nullptr;
    if (HRESULT hr = stg->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s); FAILED(hr)) return hr;
    out->clear();
    HRESULT hr = S_OK;
    uint8_t buf[4096];
    for (;;) {
        ULONG got = 0;
        if (hr = s->Read(buf, sizeof buf, &got); FAILED(hr) || got == 0) break;
        out->insert(out->end(), buf, buf + got);
        if (out->size() > kMaxCompObj) {
            hr = STG_E_DOCFILECORRUPT;
            break;
        }
    }
    s->Release();
    return hr;
}

HRESULT write_stream(IStorage* stg, const OLECHAR* name, const std::vector<uint8_t>& bytes) {
    IStream* s = nullptr;
    const DWORD mode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    if (HRESULT hr = stg->CreateStream(name, mode, 0, 0, &s); FAILED(hr)) return hr;
    ULONG put = 0;
    HRESULT hr = s->Write(bytes.data(), ULONG(bytes.size()), &put);
    if (SUCCEEDED(hr) && put != bytes.size()) hr = STG_E_MEDIUMFULL;
    s->Release();
    return hr;
}

}  // namespace

KVAPI HRESULT WriteFmtUserTypeStg(IStorage* pstg, CLIPFORMAT cf, LPOLESTR lpszUserType) try {
    if (!pstg) return E_INVALIDARG;
    STATSTG st{};
    if (HRESULT hr = pstg->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    LPOLESTR prog_id = nullptr;
    if (st.clsid != GUID{} && FAILED(ProgIDFromCLSID(st.clsid, &prog_id))) prog_id = nullptr;
    std::vector<uint8_t> out;
    put32(out, 0xFFFE0001);
    put32(out, 0x00000A03);
    put32(out, 0xFFFFFFFF);
    uint8_t id[16];
    kvcfb::put_guid(id, st.clsid);
    out.insert(out.end(), id, id + 16);
    put_ansi(out, lpszUserType);
    put_format(out, cf);
    put_ansi(out, prog_id);
    put32(out, kUnicodeMarker);
    put_unicode(out, lpszUserType);
    put_format(out, cf);
    put_unicode(out, prog_id);
    CoTaskMemFree(prog_id);
    return write_stream(pstg, kCompObj, out);
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT ReadFmtUserTypeStg(IStorage* pstg, CLIPFORMAT* pcf, LPOLESTR* lplpszUserType) try {
    if (pcf) *pcf = 0;
    if (lplpszUserType) *lplpszUserType = nullptr;
    if (!pstg) return E_INVALIDARG;
    std::vector<uint8_t> bytes;
    if (HRESULT hr = read_stream(pstg, kCompObj, &bytes); FAILED(hr)) return hr;
    Reader r{bytes};
    r.skip(28);
    std::u16string user = r.text(1);
    CLIPFORMAT cf = r.format(1);
    if (!r.ok) return STG_E_DOCFILECORRUPT;
    // The rest is optional: older writers end after the ANSI part.
    if (r.more()) {
        Reader u = r;
        u.text(1);  // the ProgID
        if (u.ok && u.more() && u.u32() == kUnicodeMarker) {
            std::u16string wide = u.text(2);
            CLIPFORMAT wide_cf = u.format(2);
            if (u.ok) {
                if (!wide.empty()) user = wide;
                if (wide_cf) cf = wide_cf;
            }
        }
    }
    if (pcf) *pcf = cf;
    if (lplpszUserType && !user.empty()) {
        auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((user.size() + 1) * sizeof(OLECHAR)));
        if (!p) return E_OUTOFMEMORY;
        std::memcpy(p, user.c_str(), (user.size() + 1) * sizeof(OLECHAR));
        *lplpszUserType = p;
    }
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT SetConvertStg(IStorage* pStg, BOOL fConvert) try {
    if (!pStg) return E_INVALIDARG;
    std::vector<uint8_t> bytes;
    HRESULT hr = read_stream(pStg, kOle, &bytes);
    if (hr == STG_E_FILENOTFOUND) {
        bytes.clear();
    } else if (FAILED(hr)) {
        return hr;
    }
    if (bytes.size() < 20) {
        bytes.resize(20, 0);
        kvcfb::put32(bytes.data(), 0x02000001);
    }
    uint32_t flags = kvcfb::get32(bytes.data() + 4);
    const uint32_t wanted = fConvert ? flags | kConvertBit : flags & ~kConvertBit;
    if (wanted == flags && hr != STG_E_FILENOTFOUND) return S_OK;
    kvcfb::put32(bytes.data() + 4, wanted);
    return write_stream(pStg, kOle, bytes);
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT GetConvertStg(IStorage* pStg) try {
    if (!pStg) return E_INVALIDARG;
    std::vector<uint8_t> bytes;
    if (HRESULT hr = read_stream(pStg, kOle, &bytes); FAILED(hr)) return hr;
    if (bytes.size() < 8) return STG_E_DOCFILECORRUPT;
    return kvcfb::get32(bytes.data() + 4) & kConvertBit ? S_OK : S_FALSE;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)
