// VariantChangeType(Ex): coercion between the Automation types.
//
// A conversion reads the source (through one VT_BYREF, and through an
// object's default member) into one of a few exact intermediate forms (a
// 128-bit integer, a double, a scaled currency integer, a decimal, a
// boolean, text) and range-checks it for the target. Fractions round half
// to even. Numbers are read and written in the locale's form (its decimal
// and thousands separators and currency symbol, number_scan.cpp); dates in
// the US-English form only. A locale this runtime has no form for, and date
// text in a locale that writes dates otherwise, convert everything but the
// text whose form depends on the locale, which they refuse with E_INVALIDARG
// rather than read "1,5" or "5/6/2024" the wrong way.
// The result is built completely before the destination is replaced, so a
// failed conversion leaves the destination alone and in-place conversion
// (destination == source) works.
#include <kvplatform/automation.h>
#include <kvplatform/dispatch.h>

#include "automation/bstr_block.h"
#include "automation/date_text.h"
#include "automation/decimal_math.h"
#include "automation/number_text.h"
#include "automation/variant_ops.h"
#include "automation/vartype.h"
#include "com/entry_guard.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace kv::automation {

namespace {

using i128 = __int128;
constexpr int kMaxDefaultValueDepth = 8;

bool is_us_date_locale(LCID lcid) {
    LANGID lang = static_cast<LANGID>(lcid & 0xFFFF);
    return lang == LANG_ENGLISH_US || lang == LOCALE_NEUTRAL || lang == LOCALE_USER_DEFAULT ||
           lang == LOCALE_SYSTEM_DEFAULT || lang == 0x007F /* invariant */;
}

struct Context {
    LCID lcid;
    USHORT flags;
    // How the locale writes numbers; null for a locale this runtime lacks.
    // Looked up where text is read or written, not for every conversion.
    const NumberForm* form() const { return number_form(lcid); }
    bool us_dates() const { return is_us_date_locale(lcid); }  // the locale writes dates as US English does
};

// Digits with at most a sign and blanks read the same in every locale.
bool is_plain_integer(BSTR s) {
    UINT length = SysStringLen(s), i = 0;
    while (i < length && s[i] == ' ') ++i;
    if (i < length && (s[i] == '-' || s[i] == '+')) ++i;
    UINT digits = 0;
    while (i < length && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    while (i < length && s[i] == ' ') ++i;
    return digits > 0 && i == length;
}


// Integers, and booleans as -1/0 or as the English words, are written the
// same in every locale; everything else needs a locale we have (and dates
// and the locale's own boolean words, one that writes them as US English).
HRESULT check_format(const Context& ctx, VARTYPE vt) {
    bool locale_free = (vt >= VT_I1 && vt <= VT_UINT) || vt == VT_I2 || vt == VT_I4 || vt == VT_EMPTY ||
                       (vt == VT_BOOL && !(ctx.flags & VARIANT_LOCALBOOL));
    if (locale_free || ctx.us_dates()) return S_OK;
    return ctx.form() != nullptr && vt != VT_DATE && vt != VT_BOOL ? S_OK : E_INVALIDARG;
}

void store_decimal(const Decimal& d, VARIANT* out) {
    out->decVal = to_decimal(d);
    out->vt = VT_DECIMAL;  // after the value: the DECIMAL covers the type field
}

// The decimal digits of a magnitude with `scale` decimal places, as parsed text.
void parsed_from_magnitude(bool negative, u128 magnitude, int scale, ParsedNumber* out) {
    *out = ParsedNumber{};
    out->negative = negative;
    char reversed[40];
    int n = 0;
    while (magnitude != 0) {
        reversed[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    }
    int zeros = 0;
    while (zeros < n && reversed[zeros] == '0') ++zeros;
    for (int i = n - 1; i >= zeros; --i) out->digits[out->count++] = reversed[i];
    out->exponent = out->count == 0 ? 0 : zeros - scale;
}

// A decimal from parsed text: as many places as the text has, up to 28,
// fewer when the mantissa would not fit 96 bits.
HRESULT decimal_from_parsed(const ParsedNumber& n, Decimal* out) {
    out->negative = n.negative;
    if (n.is_literal) {
        if (n.sticky) return DISP_E_OVERFLOW;
        out->mantissa = n.literal;
        out->scale = 0;
        return S_OK;
    }
    int scale = n.exponent < 0 ? static_cast<int>(n.exponent < -28 ? 28 : -n.exponent) : 0;
    for (;; --scale) {
        u128 m;
        if (scaled_magnitude(n, scale, &m) && m <= kDecimalMax) {
            out->mantissa = m;
            out->scale = scale;
            return S_OK;
        }
        if (scale == 0) return DISP_E_OVERFLOW;
    }
}

// Text as a number in the conversion's locale.
HRESULT parse_text(BSTR s, const Context& ctx, ParsedNumber* n) {
    const NumberForm* known = ctx.form();
    if (known == nullptr && !is_plain_integer(s)) return E_INVALIDARG;  // reading text needs the locale's form
    const NumberForm& form = known ? *known : us_number_form();  // a plain integer reads the same
    return parse_number(s, SysStringLen(s), form, n) ? S_OK : DISP_E_TYPEMISMATCH;
}

int width_of(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 8;
        case VT_I2: case VT_UI2: return 16;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: return 32;
        default: return 64;
    }
}

// The integer of parsed text for an integer target `vt` (any other reads a
// literal's bits as unsigned): a literal's bits are read in the target's
// width, signed targets taking the top bit as the sign.
HRESULT integer_from_parsed(const ParsedNumber& n, VARTYPE vt, i128* out) {
    if (n.is_literal) {
        if (n.sticky) return DISP_E_OVERFLOW;
        int width = width_of(vt);
        bool is_signed = vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_INT || vt == VT_I8;
        uint64_t bits = n.literal;
        if (width < 64 && (bits >> width) != 0) return DISP_E_OVERFLOW;
        i128 v = bits;
        if (is_signed && (bits >> (width - 1)) & 1) v -= static_cast<i128>(1) << width;
        *out = n.negative ? -v : v;
        return S_OK;
    }
    u128 m;
    if (!scaled_magnitude(n, 0, &m) || m > UINT64_MAX) return DISP_E_OVERFLOW;
    *out = n.negative ? -static_cast<i128>(m) : static_cast<i128>(m);
    return S_OK;
}

// ---- reading a source ------------------------------------------------------

HRESULT integer_from_real(double x, i128* out) {
    if (std::isnan(x)) return DISP_E_OVERFLOW;
    double r = round_half_even(x);
    if (r >= 18446744073709551616.0 || r < -9223372036854775808.0) return DISP_E_OVERFLOW;
    *out = static_cast<i128>(r);
    return S_OK;
}

// `target` is the integer type asked for, whose width a literal's bits are
// read in (any other reads them as 64 unsigned bits).
HRESULT integer_of(const VARIANT& s, const Context& ctx, i128* out, VARTYPE target = VT_UI8) {
    switch (s.vt) {
        case VT_EMPTY: *out = 0; return S_OK;
        case VT_I1: *out = s.cVal; return S_OK;
        case VT_UI1: *out = s.bVal; return S_OK;
        case VT_I2: *out = s.iVal; return S_OK;
        case VT_UI2: *out = s.uiVal; return S_OK;
        case VT_I4: case VT_INT: *out = s.lVal; return S_OK;
        case VT_UI4: case VT_UINT: *out = s.ulVal; return S_OK;
        case VT_I8: *out = s.llVal; return S_OK;
        case VT_UI8: *out = s.ullVal; return S_OK;
        case VT_BOOL: *out = s.boolVal; return S_OK;
        case VT_R4: return integer_from_real(s.fltVal, out);
        case VT_R8: return integer_from_real(s.dblVal, out);
        case VT_DATE: return integer_from_real(s.date, out);
        case VT_CY: {
            bool negative = s.cyVal.int64 < 0;
            u128 m = negative ? 0 - static_cast<uint64_t>(s.cyVal.int64) : static_cast<uint64_t>(s.cyVal.int64);
            i128 q = static_cast<i128>(divide_pow10_half_even(m, 4));
            *out = negative ? -q : q;
            return S_OK;
        }
        case VT_DECIMAL: {
            Decimal d;
            if (!read_decimal(s.decVal, &d)) return E_INVALIDARG;
            i128 q = static_cast<i128>(divide_pow10_half_even(d.mantissa, d.scale));
            *out = d.negative ? -q : q;
            return S_OK;
        }
        case VT_BSTR: {
            ParsedNumber n;
            if (HRESULT hr = parse_text(s.bstrVal, ctx, &n); FAILED(hr)) return hr;
            return integer_from_parsed(n, target, out);
        }
        default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT double_of(const VARIANT& s, const Context& ctx, double* out) {
    switch (s.vt) {
        case VT_R4: *out = s.fltVal; return S_OK;
        case VT_R8: *out = s.dblVal; return S_OK;
        case VT_DATE: *out = s.date; return S_OK;
        case VT_CY: *out = static_cast<double>(s.cyVal.int64) / 10000.0; return S_OK;
        case VT_DECIMAL: {
            Decimal d;
            if (!read_decimal(s.decVal, &d)) return E_INVALIDARG;
            ParsedNumber n;
            parsed_from_magnitude(d.negative, d.mantissa, d.scale, &n);
            return parsed_to_double(n, out) == RealResult::Ok ? S_OK : DISP_E_OVERFLOW;
        }
        case VT_BSTR: {
            ParsedNumber n;
            if (HRESULT hr = parse_text(s.bstrVal, ctx, &n); FAILED(hr)) return hr;
            return parsed_to_double(n, out) == RealResult::Ok ? S_OK : DISP_E_OVERFLOW;
        }
        case VT_UI8: *out = static_cast<double>(s.ullVal); return S_OK;
        default: {
            i128 v;
            HRESULT hr = integer_of(s, ctx, &v);
            if (SUCCEEDED(hr)) *out = static_cast<double>(v);
            return hr;
        }
    }
}

HRESULT currency_from_scaled(bool negative, u128 magnitude, LONGLONG* out) {
    if (magnitude > (negative ? static_cast<u128>(INT64_MAX) + 1 : static_cast<u128>(INT64_MAX))) return DISP_E_OVERFLOW;
    *out = negative ? static_cast<LONGLONG>(0 - static_cast<uint64_t>(magnitude)) : static_cast<LONGLONG>(magnitude);
    return S_OK;
}

// Text too small for a float's normal range is an overflow, as the platform
// reads it (a double's underflow is zero).
HRESULT float_from_parsed(const ParsedNumber& n, float* out) {
    double x;
    if (parsed_to_double(n, &x) != RealResult::Ok || std::fabs(x) > FLT_MAX) return DISP_E_OVERFLOW;
    if (x != 0 && std::fabs(x) < FLT_MIN) return DISP_E_OVERFLOW;
    return parsed_to_float(n, out) == RealResult::Ok ? S_OK : DISP_E_OVERFLOW;
}

HRESULT currency_from_parsed(const ParsedNumber& n, LONGLONG* out) {
    u128 m;
    if (!scaled_magnitude(n, 4, &m)) return DISP_E_OVERFLOW;
    return currency_from_scaled(n.negative, m, out);
}

HRESULT currency_of(const VARIANT& s, const Context& ctx, LONGLONG* out) {
    switch (s.vt) {
        case VT_CY: *out = s.cyVal.int64; return S_OK;
        case VT_R4: case VT_R8: case VT_DATE: {
            double x = s.vt == VT_R4 ? s.fltVal : s.vt == VT_R8 ? s.dblVal : s.date;
            if (std::isnan(x)) return DISP_E_OVERFLOW;
            double r = round_half_even(x * 10000.0);
            if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return DISP_E_OVERFLOW;
            *out = static_cast<LONGLONG>(r);
            return S_OK;
        }
        case VT_DECIMAL: {
            Decimal d;
            if (!read_decimal(s.decVal, &d)) return E_INVALIDARG;
            u128 m = d.scale <= 4 ? d.mantissa * pow10_u128(4 - d.scale) : divide_pow10_half_even(d.mantissa, d.scale - 4);
            return currency_from_scaled(d.negative, m, out);
        }
        case VT_BSTR: {
            ParsedNumber n;
            if (HRESULT hr = parse_text(s.bstrVal, ctx, &n); FAILED(hr)) return hr;
            return currency_from_parsed(n, out);
        }
        default: {
            i128 v;
            HRESULT hr = integer_of(s, ctx, &v);
            if (FAILED(hr)) return hr;
            bool negative = v < 0;
            return currency_from_scaled(negative, static_cast<u128>(negative ? -v : v) * 10000, out);
        }
    }
}

HRESULT decimal_from_real(double x, int digits, Decimal* out) {
    if (!std::isfinite(x)) return DISP_E_OVERFLOW;
    // The platform keeps the digits a double shows (15, or 7 for a float),
    // so 0.1 becomes 0.1 and not 0.1000000000000000055511151231257827.
    char text[64];
    int length = format_real(x, digits, text);
    OLECHAR wide[64];
    for (int i = 0; i < length; ++i) wide[i] = static_cast<OLECHAR>(text[i]);
    ParsedNumber n;
    if (!parse_number(wide, static_cast<size_t>(length), us_number_form(), &n)) return DISP_E_OVERFLOW;
    return decimal_from_parsed(n, out);
}

HRESULT decimal_of(const VARIANT& s, const Context& ctx, Decimal* out) {
    switch (s.vt) {
        case VT_DECIMAL: return read_decimal(s.decVal, out) ? S_OK : E_INVALIDARG;
        case VT_R4: return decimal_from_real(s.fltVal, 7, out);
        case VT_R8: return decimal_from_real(s.dblVal, 15, out);
        case VT_DATE: return decimal_from_real(s.date, 15, out);
        case VT_CY: {
            out->negative = s.cyVal.int64 < 0;
            out->mantissa = out->negative ? 0 - static_cast<uint64_t>(s.cyVal.int64) : static_cast<uint64_t>(s.cyVal.int64);
            out->scale = 4;
            return S_OK;
        }
        case VT_BSTR: {
            ParsedNumber n;
            if (HRESULT hr = parse_text(s.bstrVal, ctx, &n); FAILED(hr)) return hr;
            return decimal_from_parsed(n, out);
        }
        default: {
            i128 v;
            HRESULT hr = integer_of(s, ctx, &v);
            if (FAILED(hr)) return hr;
            out->negative = v < 0;
            out->mantissa = static_cast<u128>(v < 0 ? -v : v);
            out->scale = 0;
            return S_OK;
        }
    }
}

bool equals_word(BSTR s, const char* word) {
    UINT length = SysStringLen(s);
    UINT start = 0;
    while (start < length && (s[start] == ' ' || s[start] == '\t')) ++start;
    while (length > start && (s[length - 1] == ' ' || s[length - 1] == '\t')) --length;
    size_t i = 0;
    for (; start + i < length; ++i) {
        OLECHAR c = s[start + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<OLECHAR>(c - 'A' + 'a');
        if (word[i] == 0 || c != static_cast<OLECHAR>(word[i])) return false;
    }
    return word[i] == 0;
}

HRESULT bool_of(const VARIANT& s, const Context& ctx, bool* out) {
    switch (s.vt) {
        case VT_BOOL: *out = s.boolVal != 0; return S_OK;
        case VT_R4: *out = s.fltVal != 0; return S_OK;
        case VT_R8: *out = s.dblVal != 0; return S_OK;
        case VT_DATE: *out = s.date != 0; return S_OK;
        case VT_CY: *out = s.cyVal.int64 != 0; return S_OK;
        case VT_DECIMAL: {
            Decimal d;
            if (!read_decimal(s.decVal, &d)) return E_INVALIDARG;
            *out = d.mantissa != 0;
            return S_OK;
        }
        case VT_BSTR: {
            // The English words read in every locale.
            if (equals_word(s.bstrVal, "true") || equals_word(s.bstrVal, "#true#")) {
                *out = true;
                return S_OK;
            }
            if (equals_word(s.bstrVal, "false") || equals_word(s.bstrVal, "#false#")) {
                *out = false;
                return S_OK;
            }
            ParsedNumber n;
            if (HRESULT hr = parse_text(s.bstrVal, ctx, &n); FAILED(hr)) return hr;
            if (n.is_literal && n.sticky) return DISP_E_OVERFLOW;
            *out = n.is_literal ? n.literal != 0 : n.count != 0;
            return S_OK;
        }
        default: {
            i128 v;
            HRESULT hr = integer_of(s, ctx, &v);
            if (SUCCEEDED(hr)) *out = v != 0;
            return hr;
        }
    }
}

BSTR bstr_from_ascii(const char* text, int length) {
    BSTR s = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (s != nullptr)
        for (int i = 0; i < length; ++i) s[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text[i]));
    return s;
}

HRESULT string_of(const VARIANT& s, const Context& ctx, BSTR* out) {
    if (HRESULT hr = check_format(ctx, s.vt); FAILED(hr)) return hr;
    char text[64];
    int length = 0;
    switch (s.vt) {
        case VT_EMPTY: break;
        case VT_R4: length = format_real(s.fltVal, 7, text); break;
        case VT_R8: length = format_real(s.dblVal, 15, text); break;
        case VT_DATE:
            if (ctx.flags & VARIANT_CALENDAR_HIJRI) return E_INVALIDARG;
            length = format_date(s.date, text);
            if (length < 0) return E_INVALIDARG;
            break;
        case VT_CY: {
            bool negative = s.cyVal.int64 < 0;
            u128 m = negative ? 0 - static_cast<uint64_t>(s.cyVal.int64) : static_cast<uint64_t>(s.cyVal.int64);
            length = format_scaled(negative, m, 4, text);
            break;
        }
        case VT_DECIMAL: {
            Decimal d;
            if (!read_decimal(s.decVal, &d)) return E_INVALIDARG;
            length = format_scaled(d.negative, d.mantissa, d.scale, text);
            break;
        }
        case VT_BOOL: {
            bool words = (ctx.flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0;
            const char* value = s.boolVal ? (words ? "True" : "-1") : (words ? "False" : "0");
            length = static_cast<int>(std::strlen(value));
            std::memcpy(text, value, static_cast<size_t>(length));
            break;
        }
        case VT_UI8: length = format_unsigned(s.ullVal, text); break;
        default: {
            i128 v;
            HRESULT hr = integer_of(s, ctx, &v);
            if (FAILED(hr)) return hr;
            length = format_signed(static_cast<int64_t>(v), text);
            break;
        }
    }
    // Numbers with a fraction take the locale's decimal separator.
    bool fractional = s.vt == VT_R4 || s.vt == VT_R8 || s.vt == VT_CY || s.vt == VT_DECIMAL;
    const NumberForm* form = fractional ? ctx.form() : nullptr;
    if (form != nullptr && form->decimal != '.') {
        for (int i = 0; i < length; ++i)
            if (text[i] == '.') text[i] = static_cast<char>(form->decimal);
    }
    *out = bstr_from_ascii(text, length);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT date_of(const VARIANT& s, const Context& ctx, double* out) {
    if (s.vt == VT_BSTR) {
        // Day and month change places between locales.
        if (!ctx.us_dates() || (ctx.flags & VARIANT_CALENDAR_HIJRI)) return E_INVALIDARG;
        return parse_date(s.bstrVal, SysStringLen(s.bstrVal), out) ? S_OK : DISP_E_TYPEMISMATCH;
    }
    double x;
    HRESULT hr = double_of(s, ctx, &x);
    if (FAILED(hr)) return hr;
    if (!(x > -657435.0 && x < 2958466.0)) return DISP_E_OVERFLOW;
    *out = x;
    return S_OK;
}

// ---- writing a target ------------------------------------------------------

HRESULT store_integer(i128 v, bool from_bool, VARTYPE vt, VARIANT* out) {
    // A true boolean (-1) read as an unsigned type gives all bits set.
    bool is_unsigned = vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8;
    if (from_bool && is_unsigned && v == -1) v = vt == VT_UI1 ? 0xFF : vt == VT_UI2 ? 0xFFFF : vt == VT_UI8 ? UINT64_MAX : 0xFFFFFFFF;
    i128 lo, hi;
    switch (vt) {
        case VT_I1: lo = INT8_MIN; hi = INT8_MAX; break;
        case VT_UI1: lo = 0; hi = UINT8_MAX; break;
        case VT_I2: lo = INT16_MIN; hi = INT16_MAX; break;
        case VT_UI2: lo = 0; hi = UINT16_MAX; break;
        case VT_I4: case VT_INT: lo = INT32_MIN; hi = INT32_MAX; break;
        case VT_UI4: case VT_UINT: lo = 0; hi = UINT32_MAX; break;
        case VT_I8: lo = INT64_MIN; hi = INT64_MAX; break;
        case VT_UI8: lo = 0; hi = UINT64_MAX; break;
        default: return DISP_E_TYPEMISMATCH;
    }
    if (v < lo || v > hi) return DISP_E_OVERFLOW;
    out->vt = vt;
    switch (vt) {
        case VT_I1: out->cVal = static_cast<CHAR>(v); break;
        case VT_UI1: out->bVal = static_cast<BYTE>(v); break;
        case VT_I2: out->iVal = static_cast<SHORT>(v); break;
        case VT_UI2: out->uiVal = static_cast<USHORT>(v); break;
        case VT_I4: case VT_INT: out->lVal = static_cast<LONG>(v); break;
        case VT_UI4: case VT_UINT: out->ulVal = static_cast<ULONG>(v); break;
        case VT_I8: out->llVal = static_cast<LONGLONG>(v); break;
        default: out->ullVal = static_cast<ULONGLONG>(v); break;
    }
    return S_OK;
}

bool is_object(VARTYPE vt) { return vt == VT_DISPATCH || vt == VT_UNKNOWN; }

// The value of an object: its default member (DISPID_VALUE) read through
// IDispatch::Invoke.
HRESULT default_value(const VARIANT& s, const Context& ctx, VARIANT* out) {
    if (ctx.flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
    IDispatch* dispatch = nullptr;
    if (s.vt == VT_DISPATCH) {
        dispatch = s.pdispVal;
        if (dispatch != nullptr) dispatch->AddRef();
    } else if (s.punkVal != nullptr &&
               FAILED(s.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
        dispatch = nullptr;
    }
    if (dispatch == nullptr) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = dispatch->Invoke(DISPID_VALUE, IID_NULL, ctx.lcid, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                                  nullptr);
    dispatch->Release();
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    if (!is_valid_variant_type(result.vt)) return DISP_E_BADVARTYPE;
    hr = copy_dereferenced(out, &result);
    VariantClear(&result);
    return hr;
}

HRESULT to_interface(const VARIANT& s, VARTYPE vt, VARIANT* out) {
    out->vt = vt;
    out->punkVal = nullptr;
    if (s.vt == VT_EMPTY) return S_OK;
    if (!is_object(s.vt)) return DISP_E_TYPEMISMATCH;
    if (s.punkVal == nullptr) return S_OK;
    HRESULT hr = s.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                           reinterpret_cast<void**>(&out->punkVal));
    if (FAILED(hr)) {
        out->vt = VT_EMPTY;
        return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
    }
    return S_OK;
}

// Strings and byte arrays convert into one another byte for byte.
HRESULT convert_array(const VARIANT& s, VARTYPE vt, VARIANT* out) {
    if (vt == (VT_ARRAY | VT_UI1) && s.vt == VT_BSTR) {
        UINT bytes = SysStringByteLen(s.bstrVal);
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, bytes);
        if (array == nullptr) return E_OUTOFMEMORY;
        if (bytes != 0) std::memcpy(array->pvData, s.bstrVal, bytes);
        out->vt = vt;
        out->parray = array;
        return S_OK;
    }
    if (vt == VT_BSTR && s.vt == (VT_ARRAY | VT_UI1)) {
        SAFEARRAY* array = s.parray;
        if (array == nullptr || array->cDims != 1 || array->pvData == nullptr) return DISP_E_TYPEMISMATCH;
        BSTR text = SysAllocStringByteLen(static_cast<LPCSTR>(array->pvData), array->rgsabound[0].cElements);
        if (text == nullptr) return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        out->bstrVal = text;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT coerce(const VARIANT& s, VARTYPE vt, const Context& ctx, int depth, VARIANT* out) {
    VariantInit(out);
    if (vt == VT_EMPTY) return S_OK;
    if (s.vt == vt) return copy_variant_value(out, &s);
    if ((s.vt & VT_ARRAY) || (vt & VT_ARRAY)) return convert_array(s, vt, out);
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) return to_interface(s, vt, out);
    if (is_object(s.vt)) {
        if (depth >= kMaxDefaultValueDepth) return DISP_E_TYPEMISMATCH;
        VARIANT value;
        HRESULT hr = default_value(s, ctx, &value);
        if (FAILED(hr)) return hr;
        hr = coerce(value, vt, ctx, depth + 1, out);
        VariantClear(&value);
        return hr;
    }
    if (s.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (vt == VT_NULL) {
        if (s.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
        out->vt = VT_NULL;
        return S_OK;
    }
    // An error code converts only to and from the 32-bit integers it is made of.
    bool int32 = vt == VT_I4 || vt == VT_UI4 || vt == VT_INT || vt == VT_UINT;
    if (s.vt == VT_ERROR || vt == VT_ERROR) {
        bool source_int32 = s.vt == VT_I4 || s.vt == VT_UI4 || s.vt == VT_INT || s.vt == VT_UINT;
        if (!(s.vt == VT_ERROR ? int32 : source_int32)) return DISP_E_TYPEMISMATCH;
        out->vt = vt;
        out->lVal = s.lVal;
        return S_OK;
    }
    switch (vt) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
        case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: {
            i128 v;
            HRESULT hr = integer_of(s, ctx, &v, vt);
            return FAILED(hr) ? hr : store_integer(v, s.vt == VT_BOOL, vt, out);
        }
        case VT_R4: {
            float f;
            if (s.vt == VT_BSTR) {
                ParsedNumber n;
                if (HRESULT hr = parse_text(s.bstrVal, ctx, &n); FAILED(hr)) return hr;
                if (HRESULT hr = float_from_parsed(n, &f); FAILED(hr)) return hr;
            } else {
                double x;
                HRESULT hr = double_of(s, ctx, &x);
                if (FAILED(hr)) return hr;
                if (std::fabs(x) > FLT_MAX) return DISP_E_OVERFLOW;
                f = static_cast<float>(x);
            }
            out->vt = VT_R4;
            out->fltVal = f;
            return S_OK;
        }
        case VT_R8: {
            HRESULT hr = double_of(s, ctx, &out->dblVal);
            if (SUCCEEDED(hr)) out->vt = VT_R8;
            return hr;
        }
        case VT_DATE: {
            HRESULT hr = date_of(s, ctx, &out->date);
            if (SUCCEEDED(hr)) out->vt = VT_DATE;
            return hr;
        }
        case VT_CY: {
            HRESULT hr = currency_of(s, ctx, &out->cyVal.int64);
            if (SUCCEEDED(hr)) out->vt = VT_CY;
            return hr;
        }
        case VT_DECIMAL: {
            Decimal d;
            HRESULT hr = decimal_of(s, ctx, &d);
            if (SUCCEEDED(hr)) store_decimal(d, out);
            return hr;
        }
        case VT_BOOL: {
            bool b;
            HRESULT hr = bool_of(s, ctx, &b);
            if (SUCCEEDED(hr)) {
                out->vt = VT_BOOL;
                out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
            }
            return hr;
        }
        case VT_BSTR: {
            HRESULT hr = string_of(s, ctx, &out->bstrVal);
            if (SUCCEEDED(hr)) out->vt = VT_BSTR;
            return hr;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

}  // namespace

HRESULT value_from_parsed(const ParsedNumber& n, VARTYPE vt, VARIANT* out) {
    VariantInit(out);
    switch (vt) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8: {
            i128 v;
            HRESULT hr = integer_from_parsed(n, vt, &v);
            return FAILED(hr) ? hr : store_integer(v, false, vt, out);
        }
        case VT_R4: {
            HRESULT hr = float_from_parsed(n, &out->fltVal);
            if (SUCCEEDED(hr)) out->vt = VT_R4;
            return hr;
        }
        case VT_R8:
            if (parsed_to_double(n, &out->dblVal) != RealResult::Ok) return DISP_E_OVERFLOW;
            out->vt = VT_R8;
            return S_OK;
        case VT_CY: {
            HRESULT hr = currency_from_parsed(n, &out->cyVal.int64);
            if (SUCCEEDED(hr)) out->vt = VT_CY;
            return hr;
        }
        case VT_DECIMAL: {
            Decimal d;
            HRESULT hr = decimal_from_parsed(n, &d);
            if (SUCCEEDED(hr)) store_decimal(d, out);
            return hr;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT operand_value(const VARIANT& in, VARIANT* out) {
    VariantInit(out);
    VARIANT value;
    HRESULT hr = copy_dereferenced(&value, &in);
    if (FAILED(hr)) return hr;
    Context ctx{LOCALE_USER_DEFAULT, 0};
    for (int depth = 0; is_object(value.vt) && value.vt == (value.vt & VT_TYPEMASK); ++depth) {
        VARIANT inner;
        hr = depth < kMaxDefaultValueDepth ? default_value(value, ctx, &inner) : DISP_E_TYPEMISMATCH;
        VariantClear(&value);
        if (FAILED(hr)) return hr;
        value = inner;
    }
    *out = value;
    return S_OK;
}

HRESULT change_type(const VARIANT& src, VARTYPE vt, LCID lcid, USHORT flags, VARIANT* out) {
    Context ctx{lcid, flags};
    return coerce(src, vt, ctx, 0, out);
}

}  // namespace kv::automation

using namespace kv::automation;

extern "C" {

KVAPI HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                  VARTYPE vt) try {
    if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
    if (!is_valid_variant_type(pvarSrc->vt)) return DISP_E_BADVARTYPE;
    // A conversion produces a value, never a reference.
    if (!is_valid_variant_type(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
    Context ctx{lcid, wFlags};

    VARIANT dereferenced;
    const VARIANT* source = pvarSrc;
    if (pvarSrc->vt & VT_BYREF) {
        HRESULT hr = copy_dereferenced(&dereferenced, pvarSrc);
        if (FAILED(hr)) return hr;
        source = &dereferenced;
    }
    VARIANT result;
    HRESULT hr = coerce(*source, vt, ctx, 0, &result);
    if (source == &dereferenced) VariantClear(&dereferenced);
    if (FAILED(hr)) return hr;
    return replace_variant(pvargDest, &result);
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) try {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

}  // extern "C"
