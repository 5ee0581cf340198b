// The VarXxxFromYyy conversions and the two steps of reading a number from
// text (VarParseNumFromStr, VarNumFromParseNum).
//
// Each conversion is a thin entry point over VariantChangeTypeEx's core: it
// puts its argument in a VARIANT of the source type, converts, and takes
// the value out, so every pair of types rounds, overflows and reads text as
// VariantChangeType does. What differs is the platform's: the text of a
// boolean is its word ("True", "False"), the VAR_DATEVALUEONLY and
// VAR_TIMEVALUEONLY flags keep one part of a date, and a null object or
// text is refused.
#include <kvplatform/automation.h>
#include <kvplatform/dispatch.h>

#include "automation/number_text.h"
#include "automation/variant_ops.h"
#include "com/entry_guard.h"

#include <cmath>
#include <cstring>
#include <new>

namespace kv::automation {
namespace {

// The conversion flags that Var*FromStr and VarBstrFrom* take, as
// VariantChangeTypeEx's.
USHORT change_flags(ULONG var_flags) {
    USHORT flags = 0;
    if (var_flags & LOCALE_NOUSEROVERRIDE) flags |= VARIANT_NOUSEROVERRIDE;
    if (var_flags & VAR_LOCALBOOL) flags |= VARIANT_LOCALBOOL;
    if (var_flags & VAR_CALENDAR_HIJRI) flags |= VARIANT_CALENDAR_HIJRI;
    return flags;
}

// One part of a date, as VAR_DATEVALUEONLY and VAR_TIMEVALUEONLY ask.
DATE date_part(DATE date, ULONG var_flags) {
    if (var_flags & VAR_DATEVALUEONLY) return std::trunc(date);
    if (var_flags & VAR_TIMEVALUEONLY) return std::fabs(date - std::trunc(date));
    return date;
}

template <typename T>
void put(VARIANT& v, VARTYPE vt, const T& value) {
    VariantInit(&v);
    static_assert(sizeof(T) <= 16, "a VARIANT's value");
    std::memcpy(&v.llVal, &value, sizeof(T));
    v.vt = vt;
}

void put(VARIANT& v, VARTYPE, const DECIMAL& value) {
    v.decVal = value;
    v.vt = VT_DECIMAL;  // after the value: the DECIMAL covers the type field
}

template <typename T>
void take(VARIANT& v, T* out) {
    std::memcpy(out, &v.llVal, sizeof(T));
}

void take(VARIANT& v, DECIMAL* out) {
    *out = v.decVal;
    out->wReserved = 0;
}

template <typename In, typename Out>
HRESULT convert(VARTYPE from, const In& in, VARTYPE to, Out* out, LCID lcid = LOCALE_USER_DEFAULT,
                USHORT flags = 0) try {
    if (out == nullptr) return E_INVALIDARG;
    VARIANT source, result;
    put(source, from, in);
    HRESULT hr = change_type(source, to, lcid, flags, &result);
    if (FAILED(hr)) return hr;
    take(result, out);  // ownership of a BSTR passes to the caller
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

// Text arrives as a plain string: the conversion reads it as a BSTR.
template <typename Out>
HRESULT from_text(LPCOLESTR text, LCID lcid, ULONG var_flags, VARTYPE to, Out* out) try {
    if (text == nullptr) return DISP_E_TYPEMISMATCH;
    if (out == nullptr) return E_INVALIDARG;
    BSTR copy = SysAllocString(text);
    if (copy == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = convert(VT_BSTR, copy, to, out, lcid, change_flags(var_flags));
    SysFreeString(copy);
    return hr;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

template <typename Out>
HRESULT from_object(IDispatch* object, LCID lcid, VARTYPE to, Out* out) {
    if (object == nullptr) return DISP_E_BADVARTYPE;
    return convert(VT_DISPATCH, object, to, out, lcid);
}

template <typename In>
HRESULT to_text(VARTYPE from, const In& in, LCID lcid, ULONG var_flags, BSTR* out) {
    return convert(from, in, VT_BSTR, out, lcid, change_flags(var_flags));
}

}  // namespace
}  // namespace kv::automation

using namespace kv::automation;

// The entry points of one target type: <name>From<source> for each source.
#define KV_FROM(To, ToVt, ToType, Src, SrcVt, SrcType) \
    KVAPI HRESULT Var##To##From##Src(SrcType in, ToType* out) { return convert(SrcVt, in, ToVt, out); }
#define KV_FROM_DEC(To, ToVt, ToType) \
    KVAPI HRESULT Var##To##FromDec(const DECIMAL* in, ToType* out) { \
        if (in == nullptr) return E_INVALIDARG; \
        return convert(VT_DECIMAL, *in, ToVt, out); \
    }
#define KV_FROM_TEXT_AND_OBJECT(To, ToVt, ToType) \
    KVAPI HRESULT Var##To##FromStr(LPCOLESTR in, LCID lcid, ULONG flags, ToType* out) { \
        return from_text(in, lcid, flags, ToVt, out); \
    } \
    KVAPI HRESULT Var##To##FromDisp(IDispatch* in, LCID lcid, ToType* out) { return from_object(in, lcid, ToVt, out); }

// Every source but the target itself.
#define KV_SOURCES_EXCEPT_NOTHING(X, To, ToVt, ToType) \
    X(To, ToVt, ToType, R4, VT_R4, FLOAT) \
    X(To, ToVt, ToType, R8, VT_R8, DOUBLE) \
    X(To, ToVt, ToType, Cy, VT_CY, CY) \
    X(To, ToVt, ToType, Date, VT_DATE, DATE) \
    X(To, ToVt, ToType, Bool, VT_BOOL, VARIANT_BOOL)

#define KV_INTEGER_SOURCES(X, To, ToVt, ToType) \
    X(To, ToVt, ToType, UI1, VT_UI1, BYTE) \
    X(To, ToVt, ToType, I2, VT_I2, SHORT) \
    X(To, ToVt, ToType, I4, VT_I4, LONG) \
    X(To, ToVt, ToType, I8, VT_I8, LONG64) \
    X(To, ToVt, ToType, I1, VT_I1, CHAR) \
    X(To, ToVt, ToType, UI2, VT_UI2, USHORT) \
    X(To, ToVt, ToType, UI4, VT_UI4, ULONG) \
    X(To, ToVt, ToType, UI8, VT_UI8, ULONG64)


extern "C" {

// Integers from integers: every pair, written out where the target differs.
#define KV_INT_TARGET(To, ToVt, ToType) \
    KV_SOURCES_EXCEPT_NOTHING(KV_FROM, To, ToVt, ToType) \
    KV_FROM_DEC(To, ToVt, ToType) \
    KV_FROM_TEXT_AND_OBJECT(To, ToVt, ToType)

KV_INT_TARGET(UI1, VT_UI1, BYTE)
KV_FROM(UI1, VT_UI1, BYTE, I2, VT_I2, SHORT)
KV_FROM(UI1, VT_UI1, BYTE, I4, VT_I4, LONG)
KV_FROM(UI1, VT_UI1, BYTE, I8, VT_I8, LONG64)
KV_FROM(UI1, VT_UI1, BYTE, I1, VT_I1, CHAR)
KV_FROM(UI1, VT_UI1, BYTE, UI2, VT_UI2, USHORT)
KV_FROM(UI1, VT_UI1, BYTE, UI4, VT_UI4, ULONG)
KV_FROM(UI1, VT_UI1, BYTE, UI8, VT_UI8, ULONG64)

KV_INT_TARGET(I2, VT_I2, SHORT)
KV_FROM(I2, VT_I2, SHORT, UI1, VT_UI1, BYTE)
KV_FROM(I2, VT_I2, SHORT, I4, VT_I4, LONG)
KV_FROM(I2, VT_I2, SHORT, I8, VT_I8, LONG64)
KV_FROM(I2, VT_I2, SHORT, I1, VT_I1, CHAR)
KV_FROM(I2, VT_I2, SHORT, UI2, VT_UI2, USHORT)
KV_FROM(I2, VT_I2, SHORT, UI4, VT_UI4, ULONG)
KV_FROM(I2, VT_I2, SHORT, UI8, VT_UI8, ULONG64)

KV_INT_TARGET(I4, VT_I4, LONG)
KV_FROM(I4, VT_I4, LONG, UI1, VT_UI1, BYTE)
KV_FROM(I4, VT_I4, LONG, I2, VT_I2, SHORT)
KV_FROM(I4, VT_I4, LONG, I8, VT_I8, LONG64)
KV_FROM(I4, VT_I4, LONG, I1, VT_I1, CHAR)
KV_FROM(I4, VT_I4, LONG, UI2, VT_UI2, USHORT)
KV_FROM(I4, VT_I4, LONG, UI4, VT_UI4, ULONG)
KV_FROM(I4, VT_I4, LONG, UI8, VT_UI8, ULONG64)

KV_INT_TARGET(I8, VT_I8, LONG64)
KV_FROM(I8, VT_I8, LONG64, UI1, VT_UI1, BYTE)
KV_FROM(I8, VT_I8, LONG64, I2, VT_I2, SHORT)
KV_FROM(I8, VT_I8, LONG64, I4, VT_I4, LONG)
KV_FROM(I8, VT_I8, LONG64, I1, VT_I1, CHAR)
KV_FROM(I8, VT_I8, LONG64, UI2, VT_UI2, USHORT)
KV_FROM(I8, VT_I8, LONG64, UI4, VT_UI4, ULONG)
KV_FROM(I8, VT_I8, LONG64, UI8, VT_UI8, ULONG64)

KV_INT_TARGET(I1, VT_I1, CHAR)
KV_FROM(I1, VT_I1, CHAR, UI1, VT_UI1, BYTE)
KV_FROM(I1, VT_I1, CHAR, I2, VT_I2, SHORT)
KV_FROM(I1, VT_I1, CHAR, I4, VT_I4, LONG)
KV_FROM(I1, VT_I1, CHAR, I8, VT_I8, LONG64)
KV_FROM(I1, VT_I1, CHAR, UI2, VT_UI2, USHORT)
KV_FROM(I1, VT_I1, CHAR, UI4, VT_UI4, ULONG)
KV_FROM(I1, VT_I1, CHAR, UI8, VT_UI8, ULONG64)

KV_INT_TARGET(UI2, VT_UI2, USHORT)
KV_FROM(UI2, VT_UI2, USHORT, UI1, VT_UI1, BYTE)
KV_FROM(UI2, VT_UI2, USHORT, I2, VT_I2, SHORT)
KV_FROM(UI2, VT_UI2, USHORT, I4, VT_I4, LONG)
KV_FROM(UI2, VT_UI2, USHORT, I8, VT_I8, LONG64)
KV_FROM(UI2, VT_UI2, USHORT, I1, VT_I1, CHAR)
KV_FROM(UI2, VT_UI2, USHORT, UI4, VT_UI4, ULONG)
KV_FROM(UI2, VT_UI2, USHORT, UI8, VT_UI8, ULONG64)

KV_INT_TARGET(UI4, VT_UI4, ULONG)
KV_FROM(UI4, VT_UI4, ULONG, UI1, VT_UI1, BYTE)
KV_FROM(UI4, VT_UI4, ULONG, I2, VT_I2, SHORT)
KV_FROM(UI4, VT_UI4, ULONG, I4, VT_I4, LONG)
KV_FROM(UI4, VT_UI4, ULONG, I8, VT_I8, LONG64)
KV_FROM(UI4, VT_UI4, ULONG, I1, VT_I1, CHAR)
KV_FROM(UI4, VT_UI4, ULONG, UI2, VT_UI2, USHORT)
KV_FROM(UI4, VT_UI4, ULONG, UI8, VT_UI8, ULONG64)

KV_INT_TARGET(UI8, VT_UI8, ULONG64)
KV_FROM(UI8, VT_UI8, ULONG64, UI1, VT_UI1, BYTE)
KV_FROM(UI8, VT_UI8, ULONG64, I2, VT_I2, SHORT)
KV_FROM(UI8, VT_UI8, ULONG64, I4, VT_I4, LONG)
KV_FROM(UI8, VT_UI8, ULONG64, I8, VT_I8, LONG64)
KV_FROM(UI8, VT_UI8, ULONG64, I1, VT_I1, CHAR)
KV_FROM(UI8, VT_UI8, ULONG64, UI2, VT_UI2, USHORT)
KV_FROM(UI8, VT_UI8, ULONG64, UI4, VT_UI4, ULONG)

// The other targets take every integer source and the rest but themselves.
#define KV_OTHER_TARGET(To, ToVt, ToType) \
    KV_INTEGER_SOURCES(KV_FROM, To, ToVt, ToType) \
    KV_FROM_DEC(To, ToVt, ToType) \
    KV_FROM_TEXT_AND_OBJECT(To, ToVt, ToType)

KV_OTHER_TARGET(R4, VT_R4, FLOAT)
KV_FROM(R4, VT_R4, FLOAT, R8, VT_R8, DOUBLE)
KV_FROM(R4, VT_R4, FLOAT, Cy, VT_CY, CY)
KV_FROM(R4, VT_R4, FLOAT, Date, VT_DATE, DATE)
KV_FROM(R4, VT_R4, FLOAT, Bool, VT_BOOL, VARIANT_BOOL)

KV_OTHER_TARGET(R8, VT_R8, DOUBLE)
KV_FROM(R8, VT_R8, DOUBLE, R4, VT_R4, FLOAT)
KV_FROM(R8, VT_R8, DOUBLE, Cy, VT_CY, CY)
KV_FROM(R8, VT_R8, DOUBLE, Date, VT_DATE, DATE)
KV_FROM(R8, VT_R8, DOUBLE, Bool, VT_BOOL, VARIANT_BOOL)

KV_OTHER_TARGET(Cy, VT_CY, CY)
KV_FROM(Cy, VT_CY, CY, R4, VT_R4, FLOAT)
KV_FROM(Cy, VT_CY, CY, R8, VT_R8, DOUBLE)
KV_FROM(Cy, VT_CY, CY, Date, VT_DATE, DATE)
KV_FROM(Cy, VT_CY, CY, Bool, VT_BOOL, VARIANT_BOOL)

KV_INTEGER_SOURCES(KV_FROM, Date, VT_DATE, DATE)
KV_FROM_DEC(Date, VT_DATE, DATE)
KV_FROM(Date, VT_DATE, DATE, R4, VT_R4, FLOAT)
KV_FROM(Date, VT_DATE, DATE, R8, VT_R8, DOUBLE)
KV_FROM(Date, VT_DATE, DATE, Cy, VT_CY, CY)
KV_FROM(Date, VT_DATE, DATE, Bool, VT_BOOL, VARIANT_BOOL)

KVAPI HRESULT VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut) {
    HRESULT hr = from_text(strIn, lcid, dwFlags, VT_DATE, pdateOut);
    if (SUCCEEDED(hr)) *pdateOut = date_part(*pdateOut, dwFlags);
    return hr;
}

KVAPI HRESULT VarDateFromDisp(IDispatch* pdispIn, LCID lcid, DATE* pdateOut) {
    return from_object(pdispIn, lcid, VT_DATE, pdateOut);
}

KV_OTHER_TARGET(Bool, VT_BOOL, VARIANT_BOOL)
KV_FROM(Bool, VT_BOOL, VARIANT_BOOL, R4, VT_R4, FLOAT)
KV_FROM(Bool, VT_BOOL, VARIANT_BOOL, R8, VT_R8, DOUBLE)
KV_FROM(Bool, VT_BOOL, VARIANT_BOOL, Cy, VT_CY, CY)
KV_FROM(Bool, VT_BOOL, VARIANT_BOOL, Date, VT_DATE, DATE)

// Decimals take a DECIMAL of their own only by copy.
KV_INTEGER_SOURCES(KV_FROM, Dec, VT_DECIMAL, DECIMAL)
KV_SOURCES_EXCEPT_NOTHING(KV_FROM, Dec, VT_DECIMAL, DECIMAL)
KV_FROM_TEXT_AND_OBJECT(Dec, VT_DECIMAL, DECIMAL)

// Text of every type: a boolean is its word, a date may be one part of it.
#define KV_TEXT(Src, SrcVt, SrcType) \
    KVAPI HRESULT VarBstrFrom##Src(SrcType in, LCID lcid, ULONG flags, BSTR* out) { \
        return to_text(SrcVt, in, lcid, flags, out); \
    }
KV_TEXT(UI1, VT_UI1, BYTE)
KV_TEXT(I2, VT_I2, SHORT)
KV_TEXT(I4, VT_I4, LONG)
KV_TEXT(I8, VT_I8, LONG64)
KV_TEXT(R4, VT_R4, FLOAT)
KV_TEXT(R8, VT_R8, DOUBLE)
KV_TEXT(Cy, VT_CY, CY)
KV_TEXT(I1, VT_I1, CHAR)
KV_TEXT(UI2, VT_UI2, USHORT)
KV_TEXT(UI4, VT_UI4, ULONG)
KV_TEXT(UI8, VT_UI8, ULONG64)

KVAPI HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
    return to_text(VT_DATE, date_part(dateIn, dwFlags), lcid, dwFlags, pbstrOut);
}

KVAPI HRESULT VarBstrFromBool(VARIANT_BOOL boolIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
    if (pbstrOut == nullptr) return E_INVALIDARG;
    return convert(VT_BOOL, boolIn, VT_BSTR, pbstrOut, lcid,
                   static_cast<USHORT>(change_flags(dwFlags) | VARIANT_ALPHABOOL));
}

KVAPI HRESULT VarBstrFromDec(const DECIMAL* pdecIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
    if (pdecIn == nullptr) return E_INVALIDARG;
    return to_text(VT_DECIMAL, *pdecIn, lcid, dwFlags, pbstrOut);
}

KVAPI HRESULT VarBstrFromDisp(IDispatch* pdispIn, LCID lcid, ULONG, BSTR* pbstrOut) {
    return from_object(pdispIn, lcid, VT_BSTR, pbstrOut);
}

// Numbers read from text in two steps -------------------------------------

KVAPI HRESULT VarParseNumFromStr(LPCOLESTR strIn, LCID lcid, ULONG, NUMPARSE* pnumprs, BYTE* rgbDig) {
    if (strIn == nullptr || pnumprs == nullptr || (rgbDig == nullptr && pnumprs->cDig > 0)) return E_INVALIDARG;
    const NumberForm* form = number_form(lcid);
    if (form == nullptr) return E_INVALIDARG;  // a locale this runtime has no number form for
    size_t length = 0;
    while (strIn[length] != 0) ++length;
    return scan_number(strIn, length, *form, pnumprs, rgbDig);
}

KVAPI HRESULT VarNumFromParseNum(NUMPARSE* pnumprs, BYTE* rgbDig, ULONG dwVtBits, VARIANT* pvar) try {
    if (pnumprs == nullptr || rgbDig == nullptr || pvar == nullptr || pnumprs->cDig < 0) return E_INVALIDARG;
    ParsedNumber n;
    parsed_from_scan(*pnumprs, rgbDig, &n);
    // Whole: the smallest integer type; scaled_magnitude says whether the
    // digits reach below the point.
    bool whole = n.is_literal || n.count == 0 || n.exponent >= 0;
    static const VARTYPE kIntegers[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8};
    static const VARTYPE kOthers[] = {VT_R4, VT_R8, VT_CY, VT_DECIMAL};
    VARIANT value;
    auto first_fit = [&](const VARTYPE* types, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (!(dwVtBits & (1u << types[i]))) continue;
            if (SUCCEEDED(value_from_parsed(n, types[i], &value))) return true;
        }
        return false;
    };
    if ((whole && first_fit(kIntegers, 8)) || first_fit(kOthers, 4) || (!whole && first_fit(kIntegers, 8))) {
        VariantInit(pvar);
        std::memcpy(pvar, &value, sizeof(VARIANT));
        return S_OK;
    }
    return DISP_E_OVERFLOW;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

}  // extern "C"
