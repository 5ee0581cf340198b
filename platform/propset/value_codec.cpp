// The property value codec: one recursive reader that either measures a value
// or builds its PROPVARIANT, and one writer.
//
// Layouts (all little-endian, every value padded to 4 bytes):
//   fixed scalars      the value in 1, 2, 4, 8 or 16 bytes (VT_DECIMAL is the
//                      16-byte DECIMAL with its first two bytes zero)
//   code-page strings  byte count (terminator included; 0 for none), bytes
//   VT_LPWSTR          character count (terminator included), UTF-16 units
//   VT_BLOB            byte count, bytes
//   VT_CF              byte count (the 4-byte format tag included), format, data
//   VT_VECTOR | t      element count, elements; fixed elements packed, the
//                      whole padded; strings and clipboard data each padded;
//                      VT_VARIANT elements each a full typed value
// Padding is counted from the start of the structure it ends. Inside vectors
// (elements and the values of VT_VARIANT elements), 8-bit code-page strings
// come in two forms: padded, as the format document has it, and unpadded, as
// office programs write heading pairs and document parts and other readers
// expect. This code writes the unpadded form (in sets that are not UTF-16)
// and reads both: the padded form (whose padding must be zeros) unless only
// the unpadded one fits, or only it ends where the value's room ends.
#include "propset/value_codec.h"

#include "propset/set_text.h"

#include <kvplatform/automation.h>
#include <kvplatform/codepage.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

namespace kvprop {
namespace {

constexpr int kMaxVariantDepth = 4;
const HRESULT kBadText = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);

// Bytes of a fixed-size scalar; 0 for the types that are not fixed.
constexpr size_t fixed_size(VARTYPE t) {
    switch (t) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_FILETIME:
        return 8;
    case VT_CLSID:
        return 16;
    default:
        return 0;
    }
}

constexpr bool is_vector_element(VARTYPE t) {
    switch (t) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_BOOL: case VT_I4: case VT_UI4: case VT_ERROR:
    case VT_R4: case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_FILETIME: case VT_CLSID:
    case VT_LPSTR: case VT_BSTR: case VT_LPWSTR: case VT_CF: case VT_VARIANT:
        return true;
    default:
        return false;
    }
}

constexpr bool is_scalar(VARTYPE t) {
    switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_DECIMAL: case VT_INT: case VT_UINT: case VT_BLOB:
        return true;
    case VT_VARIANT:
        return false;
    default:
        return is_vector_element(t);
    }
}

// A counted vector of any element type, through CAC: every CA* structure has
// its layout (a count, then a pointer).
CAC& vector_of(PROPVARIANT* v) { return v->cac; }
const CAC& vector_of(const PROPVARIANT& v) { return v.cac; }

size_t element_memory_size(VARTYPE t) {
    switch (t) {
    case VT_LPSTR: case VT_LPWSTR: case VT_BSTR:
        return sizeof(void*);
    case VT_CF:
        return sizeof(CLIPDATA);
    case VT_VARIANT:
        return sizeof(PROPVARIANT);
    default:
        return fixed_size(t);
    }
}

template <class T>
T* task_alloc(size_t count) {
    return static_cast<T*>(CoTaskMemAlloc(count ? count * sizeof(T) : 1));
}

bool is_page_string(VARTYPE t) { return t == VT_LPSTR || t == VT_BSTR; }

class Decoder {
public:
    Decoder(UINT code_page, bool build, bool unpadded_strings)
        : cp_(code_page), build_(build), unpadded_(unpadded_strings) {}

    // One typed value (type, padding, value) at the reader's position;
    // `depth` 0 is a property's own value, deeper ones are vector elements.
    HRESULT typed(Reader& r, PROPVARIANT* out, int depth) {
        const size_t start = r.offset();
        uint16_t type, pad;
        if (!r.u16(&type) || !r.u16(&pad)) return STG_E_INVALIDHEADER;
        VARTYPE vt = type;
        if (vt & VT_VECTOR) {
            VARTYPE et = VARTYPE(vt & ~VT_VECTOR);
            if (!is_vector_element(et)) return STG_E_INVALIDHEADER;
            if (et == VT_VARIANT && depth >= kMaxVariantDepth) return STG_E_INVALIDHEADER;
            return vector(r, et, out, depth, start);
        }
        if (!is_scalar(vt)) return STG_E_INVALIDHEADER;
        HRESULT hr = scalar(r, vt, out);
        if (SUCCEEDED(hr) && !end_value(r, vt, depth, start)) hr = STG_E_INVALIDHEADER;
        return hr;
    }

private:
    // The padding after a value or element that began at `start`.
    bool end_value(Reader& r, VARTYPE vt, int depth, size_t start) {
        if (depth > 0 && is_page_string(vt)) return unpadded_ || r.pad_from(start, true);
        return r.pad_from(start, false);
    }

    HRESULT scalar(Reader& r, VARTYPE vt, PROPVARIANT* out) {
        if (out) out->vt = vt;
        switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return S_OK;
        case VT_DECIMAL: {
            uint8_t raw[16];
            if (!r.take(raw, 16)) return STG_E_INVALIDHEADER;
            if (out) {
                std::memcpy(&out->decVal, raw, 16);
                out->vt = VT_DECIMAL;
            }
            return S_OK;
        }
        case VT_LPSTR: {
            if (!out) return ansi_string(r, nullptr, nullptr);
            bool lossy = false;
            HRESULT hr = ansi_string(r, &out->pszVal, &lossy);
            if (lossy) out->vt = VT_LPWSTR;  // pszVal holds the UTF-16 text then
            return hr;
        }
        case VT_BSTR:
            return bstr(r, out ? &out->bstrVal : nullptr);
        case VT_LPWSTR:
            return wide_string(r, out ? &out->pwszVal : nullptr);
        case VT_BLOB:
            return blob(r, out ? &out->blob : nullptr);
        case VT_CF: {
            if (!out) return clipdata(r, nullptr);
            CLIPDATA* cd = task_alloc<CLIPDATA>(1);
            if (!cd) return STG_E_INSUFFICIENTMEMORY;
            *cd = CLIPDATA{};
            out->pclipdata = cd;
            return clipdata(r, cd);
        }
        case VT_CLSID: {
            GUID g;
            if (!r.guid(&g)) return STG_E_INVALIDHEADER;
            if (!out) return S_OK;
            out->puuid = task_alloc<CLSID>(1);
            if (!out->puuid) return STG_E_INSUFFICIENTMEMORY;
            *out->puuid = g;
            return S_OK;
        }
        default:
            return fixed(r, vt, out ? &out->lVal : nullptr);
        }
    }

    // A fixed scalar into `dest` (null when measuring).
    HRESULT fixed(Reader& r, VARTYPE vt, void* dest) {
        size_t n = fixed_size(vt);
        if (vt == VT_CLSID) {
            GUID g;
            if (!r.guid(&g)) return STG_E_INVALIDHEADER;
            if (dest) std::memcpy(dest, &g, 16);
            return S_OK;
        }
        uint8_t raw[8] = {};
        if (!n || n > r.remaining()) return STG_E_INVALIDHEADER;
        copy_small(raw, r.here(), n);
        r.skip(n);
        if (dest) copy_small(dest, raw, n);  // the host is little-endian, as the format
        return S_OK;
    }

    // The stored bytes of a code-page string: its count, then that many bytes.
    bool counted_bytes(Reader& r, const uint8_t** p, uint32_t* n) {
        if (!r.u32(n) || *n > r.remaining()) return false;
        *p = r.here();
        return r.skip(*n);
    }

    // Characters of a code-page string up to its terminator (or its end).
    HRESULT page_text(const uint8_t* p, uint32_t n, std::u16string* text, size_t* keep) {
        size_t unit = cp_ == kCodePageUnicode ? 2 : 1;
        if (n % unit) return STG_E_INVALIDHEADER;
        size_t len = 0;
        while (len + unit <= n && !(p[len] == 0 && (unit == 1 || p[len + 1] == 0))) len += unit;
        *keep = len;
        if (!text) return S_OK;
        return text_from_page(cp_, p, len, text) ? S_OK : kBadText;
    }

    // With `lossy` given, a text that the ANSI code page cannot hold whole is
    // handed out in UTF-16 instead (as an LPWSTR in *dest, *lossy set), so a
    // read-modify-write never turns characters into '?'.
    HRESULT ansi_string(Reader& r, LPSTR* dest, bool* lossy) {
        const uint8_t* p;
        uint32_t n;
        if (!counted_bytes(r, &p, &n)) return STG_E_INVALIDHEADER;
        size_t len;
        if (HRESULT hr = page_text(p, n, nullptr, &len); FAILED(hr)) return hr;
        if (!build_ || !dest) return S_OK;
        if (n == 0) {
            *dest = nullptr;
            return S_OK;
        }
        std::string ansi;
        const bool wide_element = !lossy && wide_lpstr_vectors_;
        if (cp_ == GetACP() && !wide_element) {
            *dest = task_alloc<char>(len + 1);
            if (!*dest) return STG_E_INSUFFICIENTMEMORY;
            copy_bytes(*dest, p, len);
            (*dest)[len] = 0;
            return S_OK;
        } else {
            std::u16string wide, again;
            if (HRESULT hr = page_text(p, n, &wide, &len); FAILED(hr)) return hr;
            if (!text_to_ansi(wide, &ansi)) return kBadText;
            bool whole = text_from_ansi(ansi, &again) && again == wide;
            if (!whole && !lossy) lossy_seen_ = true;
            if ((!whole && lossy) || wide_element) {
                auto* w = task_alloc<WCHAR>(wide.size() + 1);
                if (!w) return STG_E_INSUFFICIENTMEMORY;
                std::memcpy(w, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
                *dest = reinterpret_cast<LPSTR>(w);
                if (lossy) *lossy = true;
                return S_OK;
            }
        }
        *dest = task_alloc<char>(ansi.size() + 1);
        if (!*dest) return STG_E_INSUFFICIENTMEMORY;
        std::memcpy(*dest, ansi.c_str(), ansi.size() + 1);
        return S_OK;
    }

    HRESULT bstr(Reader& r, BSTR* dest) {
        const uint8_t* p;
        uint32_t n;
        if (!counted_bytes(r, &p, &n)) return STG_E_INVALIDHEADER;
        size_t unit = cp_ == kCodePageUnicode ? 2 : 1;
        if (n % unit) return STG_E_INVALIDHEADER;
        if (!build_ || !dest) return S_OK;
        if (n == 0) {
            *dest = nullptr;
            return S_OK;
        }
        // A BSTR may hold null characters: only the final terminator is dropped.
        size_t len = n;
        if (len >= unit && p[len - 1] == 0 && (unit == 1 || p[len - 2] == 0)) len -= unit;
        std::u16string wide;
        if (!text_from_page(cp_, p, len, &wide)) return kBadText;
        *dest = SysAllocStringLen(wide.data(), UINT(wide.size()));
        return *dest ? S_OK : STG_E_INSUFFICIENTMEMORY;
    }

    HRESULT wide_string(Reader& r, LPWSTR* dest) {
        uint32_t count;
        if (!r.u32(&count) || count > r.remaining() / 2) return STG_E_INVALIDHEADER;
        const uint8_t* p = r.here();
        if (!r.skip(size_t(count) * 2)) return STG_E_INVALIDHEADER;
        if (!build_ || !dest) return S_OK;
        if (count == 0) {
            *dest = nullptr;
            return S_OK;
        }
        size_t len = 0;
        while (len < count && (p[2 * len] | p[2 * len + 1])) ++len;
        *dest = task_alloc<WCHAR>(len + 1);
        if (!*dest) return STG_E_INSUFFICIENTMEMORY;
        for (size_t i = 0; i < len; ++i) (*dest)[i] = WCHAR(p[2 * i] | p[2 * i + 1] << 8);
        (*dest)[len] = 0;
        return S_OK;
    }

    HRESULT blob(Reader& r, BLOB* dest) {
        const uint8_t* p;
        uint32_t n;
        if (!counted_bytes(r, &p, &n)) return STG_E_INVALIDHEADER;
        if (!build_ || !dest) return S_OK;
        dest->cbSize = n;
        dest->pBlobData = nullptr;
        if (n == 0) return S_OK;
        dest->pBlobData = task_alloc<BYTE>(n);
        if (!dest->pBlobData) return STG_E_INSUFFICIENTMEMORY;
        std::memcpy(dest->pBlobData, p, n);
        return S_OK;
    }

    HRESULT clipdata(Reader& r, CLIPDATA* dest) {
        uint32_t n, format;
        if (!r.u32(&n) || n < 4 || n > r.remaining() || !r.u32(&format)) return STG_E_INVALIDHEADER;
        const uint8_t* p = r.here();
        if (!r.skip(n - 4)) return STG_E_INVALIDHEADER;
        if (!build_ || !dest) return S_OK;
        dest->cbSize = n;
        dest->ulClipFmt = LONG(format);
        dest->pClipData = task_alloc<BYTE>(n - 4);
        if (!dest->pClipData) return STG_E_INSUFFICIENTMEMORY;
        std::memcpy(dest->pClipData, p, n - 4);
        return S_OK;
    }

    HRESULT vector(Reader& r, VARTYPE et, PROPVARIANT* out, int depth, size_t start) {
        uint32_t count;
        if (!r.u32(&count)) return STG_E_INVALIDHEADER;
        size_t least = fixed_size(et) ? fixed_size(et) : 4;
        if (count > r.remaining() / least) return STG_E_INVALIDHEADER;
        CAC* vec = nullptr;
        if (out && build_) {
            out->vt = VARTYPE(VT_VECTOR | (et == VT_LPSTR && wide_lpstr_vectors_ ? VARTYPE(VT_LPWSTR) : et));
            vec = &vector_of(out);
            vec->cElems = 0;
            vec->pElems = static_cast<CHAR*>(CoTaskMemAlloc(count ? size_t(count) * element_memory_size(et) : 1));
            if (!vec->pElems) return STG_E_INSUFFICIENTMEMORY;
            std::memset(vec->pElems, 0, count ? size_t(count) * element_memory_size(et) : 1);
        }
        char* base = vec ? vec->pElems : nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            void* slot = base ? base + size_t(i) * element_memory_size(et) : nullptr;
            // The slot is zeroed, so counting it first lets a failure free what it got.
            if (vec) vec->cElems = i + 1;
            if (HRESULT hr = element(r, et, slot, depth); FAILED(hr)) return hr;
        }
        return r.pad_from(start, false) ? S_OK : STG_E_INVALIDHEADER;
    }

    HRESULT element(Reader& r, VARTYPE et, void* slot, int depth) {
        const size_t start = r.offset();
        HRESULT hr;
        switch (et) {
        case VT_LPSTR:
            hr = ansi_string(r, static_cast<LPSTR*>(slot), nullptr);
            break;
        case VT_BSTR:
            hr = bstr(r, static_cast<BSTR*>(slot));
            break;
        case VT_LPWSTR:
            hr = wide_string(r, static_cast<LPWSTR*>(slot));
            break;
        case VT_CF:
            hr = clipdata(r, static_cast<CLIPDATA*>(slot));
            break;
        case VT_VARIANT:
            return typed(r, static_cast<PROPVARIANT*>(slot), depth + 1);
        default:
            return fixed(r, et, slot);
        }
        if (SUCCEEDED(hr) && !end_value(r, et, depth + 1, start)) hr = STG_E_INVALIDHEADER;
        return hr;
    }

public:
    // A vector of texts was met that the ANSI code page cannot hold whole.
    bool lossy_seen() const { return lossy_seen_; }
    // Vectors of VT_LPSTR are then decoded as VT_VECTOR | VT_LPWSTR.
    void decode_lpstr_vectors_wide() { wide_lpstr_vectors_ = true; }

private:
    UINT cp_;
    bool build_;
    bool unpadded_;
    bool wide_lpstr_vectors_ = false;
    bool lossy_seen_ = false;
};

// ---- Writing ----------------------------------------------------------------

class Encoder {
public:
    Encoder(UINT code_page, Bytes* out)
        : cp_(code_page), out_(out), w_(out), unpadded_(code_page != kCodePageUnicode) {}

    HRESULT typed(const PROPVARIANT& v, int depth) {
        const size_t start = w_.size();
        w_.u16(v.vt);
        w_.u16(0);
        if (v.vt & VT_VECTOR) {
            VARTYPE et = VARTYPE(v.vt & ~VT_VECTOR);
            if (!is_vector_element(et) || (et == VT_VARIANT && depth >= kMaxVariantDepth))
                return STG_E_INVALIDPARAMETER;
            const CAC& vec = vector_of(v);
            if (vec.cElems && !vec.pElems) return STG_E_INVALIDPARAMETER;
            w_.u32(vec.cElems);
            const char* base = vec.pElems;
            for (ULONG i = 0; i < vec.cElems; ++i) {
                if (HRESULT hr = element(et, base + size_t(i) * element_memory_size(et), depth); FAILED(hr))
                    return hr;
            }
            w_.pad4(start);
            return S_OK;
        }
        if (!is_scalar(v.vt)) return STG_E_INVALIDPARAMETER;
        HRESULT hr = scalar(v);
        end_value(v.vt, depth, start);
        return hr;
    }

private:
    void end_value(VARTYPE vt, int depth, size_t start) {
        if (!(depth > 0 && is_page_string(vt) && unpadded_)) w_.pad4(start);
    }

    HRESULT scalar(const PROPVARIANT& v) {
        switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return S_OK;
        case VT_DECIMAL: {
            DECIMAL d = v.decVal;
            d.wReserved = 0;
            w_.bytes(&d, 16);
            return S_OK;
        }
        case VT_LPSTR:
            return ansi_string(v.pszVal);
        case VT_BSTR:
            return bstr(v.bstrVal);
        case VT_LPWSTR:
            return wide_string(v.pwszVal);
        case VT_BLOB:
            if (v.blob.cbSize && !v.blob.pBlobData) return STG_E_INVALIDPARAMETER;
            w_.u32(v.blob.cbSize);
            w_.bytes(v.blob.pBlobData, v.blob.cbSize);
            return S_OK;
        case VT_CF:
            return clipdata(v.pclipdata);
        case VT_CLSID:
            if (!v.puuid) return STG_E_INVALIDPARAMETER;
            w_.guid(*v.puuid);
            return S_OK;
        default:
            copy_small(w_.extend(fixed_size(v.vt)), &v.lVal, fixed_size(v.vt));
            return S_OK;
        }
    }

    HRESULT element(VARTYPE et, const void* slot, int depth) {
        const size_t start = w_.size();
        HRESULT hr;
        switch (et) {
        case VT_LPSTR:
            hr = ansi_string(*static_cast<const LPSTR*>(slot));
            break;
        case VT_BSTR:
            hr = bstr(*static_cast<const BSTR*>(slot));
            break;
        case VT_LPWSTR:
            hr = wide_string(*static_cast<const LPWSTR*>(slot));
            break;
        case VT_CF:
            hr = clipdata(static_cast<const CLIPDATA*>(slot));
            break;
        case VT_VARIANT:
            return typed(*static_cast<const PROPVARIANT*>(slot), depth + 1);
        case VT_CLSID:
            w_.guid(*static_cast<const GUID*>(slot));
            return S_OK;
        default:
            copy_small(w_.extend(fixed_size(et)), slot, fixed_size(et));
            return S_OK;
        }
        end_value(et, depth + 1, start);
        return hr;
    }

    // A code-page string: count (terminator included), bytes, terminator,
    // the text converted straight into the output.
    HRESULT page_string(std::u16string_view text) {
        const size_t count_at = w_.size();
        w_.u32(0);
        if (!append_text_to_page(cp_, text, out_)) return kBadText;
        const size_t term = cp_ == kCodePageUnicode ? 2 : 1;
        w_.patch_u32(count_at, uint32_t(w_.size() - count_at - 4 + term));
        w_.extend(term);
        return S_OK;
    }

    HRESULT ansi_string(LPCSTR s) {
        if (!s) {
            w_.u32(0);
            return S_OK;
        }
        const size_t len = std::strlen(s);
        if (cp_ == GetACP()) {
            const size_t term = cp_ == kCodePageUnicode ? 2 : 1;
            w_.u32(uint32_t(len + term));
            w_.bytes(s, len);
            w_.extend(term);
            return S_OK;
        }
        std::u16string wide;
        if (!text_from_ansi(std::string_view(s, len), &wide)) return kBadText;
        return page_string(wide);
    }

    HRESULT bstr(BSTR s) {
        if (!s) {
            w_.u32(0);
            return S_OK;
        }
        return page_string(std::u16string_view(s, SysStringLen(s)));
    }

    HRESULT wide_string(LPCWSTR s) {
        if (!s) {
            w_.u32(0);
            return S_OK;
        }
        size_t len = 0;
        while (s[len]) ++len;
        w_.u32(uint32_t(len + 1));
        for (size_t i = 0; i <= len; ++i) w_.u16(s[i]);
        return S_OK;
    }

    HRESULT clipdata(const CLIPDATA* cd) {
        if (!cd || cd->cbSize < 4 || (cd->cbSize > 4 && !cd->pClipData)) return STG_E_INVALIDPARAMETER;
        w_.u32(cd->cbSize);
        w_.u32(uint32_t(cd->ulClipFmt));
        w_.bytes(cd->pClipData, cd->cbSize - 4);
        return S_OK;
    }

    UINT cp_;
    Bytes* out_;
    Writer w_;
    bool unpadded_;
};

}  // namespace

namespace {

constexpr KnownTypeTable known_types() {
    KnownTypeTable k{};
    for (unsigned t = 0; t < 128; ++t) {
        k.rows[0][t] = is_scalar(VARTYPE(t));
        k.rows[1][t] = is_vector_element(VARTYPE(t));
        k.scalar_bytes[t] = t == VT_CLSID ? 0 : uint8_t(fixed_size(VARTYPE(t)));
    }
    return k;
}
// Every type either one knows lies below 128.
static_assert(!is_scalar(128) && !is_vector_element(128) && !is_scalar(VT_ARRAY | VT_I4));

}  // namespace

constexpr KnownTypeTable kKnownTypes = known_types();

namespace {

// Which string form a value at `data` with `size` bytes of room is read in
// (see the top of this file); false when it is well formed in neither.
bool choose_form(const uint8_t* data, size_t size, UINT code_page, bool* unpadded, size_t* used) {
    size_t used_form[2] = {0, 0};
    bool fits[2] = {false, false};
    // The forms differ only inside vectors.
    const bool vector = size >= 2 && (data[1] << 8 & VT_VECTOR);
    for (int form = 0; form < (vector ? 2 : 1); ++form) {
        Reader r(data, size);
        Decoder d(code_page, false, form == 1);
        fits[form] = SUCCEEDED(d.typed(r, nullptr, 0));
        used_form[form] = r.offset();
    }
    auto ends_room = [&](int form) { return (used_form[form] + 3) / 4 * 4 >= size; };
    int form;
    if (fits[0] && fits[1]) form = (!ends_room(0) && ends_room(1)) ? 1 : 0;
    else if (fits[0] || fits[1]) form = fits[0] ? 0 : 1;
    else return false;
    *unpadded = form == 1;
    *used = used_form[form];
    return true;
}

}  // namespace

// The type of the value at `data` when it is a fixed-size scalar other than
// a class id (held by pointer), else VT_ILLEGAL; its size in *n.
VARTYPE fixed_scalar(const uint8_t* data, size_t size, size_t* n) {
    if (size < 4) return VT_ILLEGAL;
    const VARTYPE vt = VARTYPE(data[0] | data[1] << 8);
    *n = fixed_scalar_bytes(vt);
    return *n ? vt : VARTYPE(VT_ILLEGAL);
}

// measure_value for the commonest scalars without the decoder: a fixed
// scalar, or a text (its count, then its bytes), padded as far as the room
// goes. -1 for a value of another kind, else whether it is well formed.
int measure_scalar(const uint8_t* data, size_t size, UINT code_page, size_t* used) {
    size_t n;
    if (fixed_scalar(data, size, &n) != VT_ILLEGAL) {
        if (size < 4 + n) return 0;
        *used = std::min(size, (4 + n + 3) / 4 * 4);
        return 1;
    }
    if (size < 8) return -1;
    const VARTYPE vt = VARTYPE(data[0] | data[1] << 8);
    if (vt != VT_LPSTR && vt != VT_BSTR && vt != VT_LPWSTR) return -1;
    const uint32_t count = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 |
                           uint32_t(data[7]) << 24;
    const size_t unit = vt == VT_LPWSTR || code_page == kCodePageUnicode ? 2 : 1;
    if (vt == VT_LPWSTR ? count > (size - 8) / 2 : count > size - 8 || count % unit) return 0;
    const size_t bytes = vt == VT_LPWSTR ? 2 * size_t(count) : count;
    *used = std::min(size, (8 + bytes + 3) / 4 * 4);
    return 1;
}

bool measure_value(const uint8_t* data, size_t size, UINT code_page, size_t* used) {
    bool unpadded;
    if (const int fits = measure_scalar(data, size, code_page, used); fits >= 0) {
#ifndef NDEBUG
        size_t decoded = 0;
        const bool decodes = choose_form(data, size, code_page, &unpadded, &decoded);
        assert(decodes == bool(fits) && (!decodes || decoded == *used));
#endif
        return fits;
    }
    return choose_form(data, size, code_page, &unpadded, used);
}

HRESULT decode_value(const uint8_t* data, size_t size, UINT code_page, PROPVARIANT* out) {
    PropVariantInit(out);
    bool unpadded;
    size_t used;
    if (!choose_form(data, size, code_page, &unpadded, &used)) return STG_E_INVALIDHEADER;
    Reader r(data, size);
    Decoder d(code_page, true, unpadded);
    HRESULT hr = d.typed(r, out, 0);
    if (SUCCEEDED(hr) && d.lossy_seen() && out->vt == (VT_VECTOR | VT_LPSTR)) {
        // A vector of texts the ANSI code page cannot hold whole: all of it in UTF-16.
        PropVariantClear(out);
        Reader again(data, size);
        Decoder wide(code_page, true, unpadded);
        wide.decode_lpstr_vectors_wide();
        hr = wide.typed(again, out, 0);
    }
    if (FAILED(hr)) {
        PropVariantClear(out);
        PropVariantInit(out);
    }
    return hr;
}

HRESULT decode_stored_value(const uint8_t* data, size_t size, UINT code_page, PROPVARIANT* out) {
    // Only vectors have two forms to choose from.
    if (size >= 2 && (data[1] << 8 & VT_VECTOR)) return decode_value(data, size, code_page, out);
    PropVariantInit(out);
    size_t n;
    if (const VARTYPE vt = fixed_scalar(data, size, &n); vt != VT_ILLEGAL && size >= 4 + n) {
        out->vt = vt;
        copy_small(&out->lVal, data + 4, n);  // the host is little-endian, as the format
        return S_OK;
    }
    // An ANSI text in a set of the ANSI page: its bytes up to the terminator.
    if (size >= 8 && (data[0] | data[1] << 8) == VT_LPSTR && code_page == GetACP() && code_page != kCodePageUnicode) {
        const uint32_t count = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 |
                               uint32_t(data[7]) << 24;
        if (count <= size - 8) {
            out->vt = VT_LPSTR;
            if (count == 0) return S_OK;
            const uint8_t* text = data + 8;
            const uint8_t* end = static_cast<const uint8_t*>(std::memchr(text, 0, count));
            const size_t len = end ? size_t(end - text) : count;
            char* copy = static_cast<char*>(CoTaskMemAlloc(len + 1));
            if (!copy) {
                out->vt = VT_EMPTY;
                return STG_E_INSUFFICIENTMEMORY;
            }
            copy_bytes(copy, text, len);
            copy[len] = 0;
            out->pszVal = copy;
            return S_OK;
        }
    }
    Reader r(data, size);
    Decoder d(code_page, true, false);
    HRESULT hr = d.typed(r, out, 0);
    if (FAILED(hr)) {
        PropVariantClear(out);
        PropVariantInit(out);
    }
    return hr;
}

HRESULT append_value(const PROPVARIANT& value, UINT code_page, Bytes* out) {
    const size_t at = out->size();
    // The commonest values in one step: a fixed scalar, an ANSI text in a
    // set of the ANSI page (the type, padding, value, zeros to 4 bytes).
    const VARTYPE vt = value.vt;
    if (const size_t n = fixed_size(vt); n && vt != VT_CLSID) {
        out->resize(at + 4 + (n + 3) / 4 * 4);
        uint8_t* p = out->data() + at;
        Writer::store_u16(p, vt);
        copy_small(p + 4, &value.lVal, n);
        return S_OK;
    }
    if (vt == VT_LPSTR && value.pszVal && code_page == GetACP() && code_page != kCodePageUnicode &&
        std::strlen(value.pszVal) < UINT32_MAX) {
        const size_t len = std::strlen(value.pszVal);
        out->resize(at + 8 + (len + 1 + 3) / 4 * 4);
        uint8_t* p = out->data() + at;
        Writer::store_u16(p, vt);
        Writer::store_u32(p + 4, uint32_t(len + 1));
        copy_bytes(p + 8, value.pszVal, len);
        return S_OK;
    }
    Encoder e(code_page, out);
    HRESULT hr = e.typed(value, 0);
    if (FAILED(hr)) out->resize(at);
    return hr;
}

HRESULT encode_value(const PROPVARIANT& value, UINT code_page, Bytes* out) {
    out->clear();
    return append_value(value, code_page, out);
}

}  // namespace kvprop
