// Variant arithmetic: VarAdd, VarSub, VarMul, VarDiv, VarIdiv, VarMod,
// VarPow, VarNeg, VarAbs, VarFix, VarInt, VarRound.
//
// The result type comes from the two operands' classes by the platform's
// promotion tables (below, one function per operator). VT_NULL gives
// VT_NULL; VT_EMPTY counts as 0 of the other operand's type (as "" beside a
// string in VarAdd, which then concatenates); text is read in the user's
// locale; a boolean is -1 or 0 and promotes as VT_I2. The value is computed
// exactly: integers in 128 bits, currency in scaled 64-bit units, decimals
// exactly (decimal_math.h). An integer result that overflows its type moves
// on to the next one (UI1, I2, I4, then R8; I8 also to R8), a single that
// overflows to a double; currency, decimal and date results that overflow,
// and a double that leaves the finite range, are DISP_E_OVERFLOW. The
// result is built before *pvarResult is written, so it may be an operand.
#include "automation/var_operands.h"

#include "automation/decimal_math.h"
#include "automation/variant_ops.h"
#include "com/entry_guard.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace kv::automation {

Cls class_of(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY: return Cls::Empty;
        case VT_NULL: return Cls::Null;
        case VT_I2: return Cls::I2;
        case VT_I4: return Cls::I4;
        case VT_R4: return Cls::R4;
        case VT_R8: return Cls::R8;
        case VT_CY: return Cls::Cy;
        case VT_DATE: return Cls::Date;
        case VT_BSTR: return Cls::Str;
        case VT_ERROR: return Cls::Error;
        case VT_BOOL: return Cls::Bool;
        case VT_DECIMAL: return Cls::Dec;
        case VT_UI1: return Cls::UI1;
        case VT_I8: return Cls::I8;
        case VT_I1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_INT: case VT_UINT: return Cls::Other;
        default: return Cls::Bad;
    }
}

HRESULT Operand::fetch(const VARIANT* in) {
    if (in == nullptr) return E_INVALIDARG;
    VARTYPE vt = in->vt;
    bool fetched = (vt & VT_BYREF) || vt == VT_DISPATCH || vt == VT_UNKNOWN;
    if (fetched) {
        if (HRESULT hr = operand_value(*in, &v_); FAILED(hr)) return hr;
        owned_ = true;
    } else {
        std::memcpy(&v_, in, sizeof(VARIANT));
    }
    cls_ = class_of(v_.vt);
    if (cls_ == Cls::Bad) return (v_.vt & VT_ARRAY) ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
    return S_OK;
}

HRESULT operand_as(const Operand& op, VARTYPE vt, VARIANT* out) {
    return change_type(op.value(), vt, LOCALE_USER_DEFAULT, 0, out);
}

HRESULT operand_integer(const Operand& op, VARTYPE vt, LONGLONG* out) {
    VARIANT v;
    HRESULT hr = operand_as(op, vt == VT_BOOL ? VT_BOOL : VT_I8, &v);
    if (hr == DISP_E_TYPEMISMATCH && op.cls() == Cls::Str) hr = operand_as(op, VT_BOOL, &v);  // True and False
    if (FAILED(hr)) return hr;
    *out = v.vt == VT_BOOL ? v.boolVal : v.llVal;
    if (v.vt == VT_BOOL || vt == VT_BOOL || vt == VT_I8) return S_OK;
    // In the range of the target, as a conversion would check it.
    VARIANT ranged, source;
    VariantInit(&source);
    source.vt = VT_I8;
    source.llVal = *out;
    return change_type(source, vt, LOCALE_USER_DEFAULT, 0, &ranged);
}

void put_integer(VARIANT* out, VARTYPE vt, LONGLONG value) {
    VariantInit(out);
    out->vt = vt;
    switch (vt) {
        case VT_I1: out->cVal = static_cast<CHAR>(value); break;
        case VT_UI1: out->bVal = static_cast<BYTE>(value); break;
        case VT_I2: out->iVal = static_cast<SHORT>(value); break;
        case VT_UI2: out->uiVal = static_cast<USHORT>(value); break;
        case VT_BOOL: out->boolVal = static_cast<VARIANT_BOOL>(value); break;
        case VT_I4: case VT_INT: out->lVal = static_cast<LONG>(value); break;
        case VT_UI4: case VT_UINT: out->ulVal = static_cast<ULONG>(value); break;
        default: out->llVal = value; break;
    }
}

namespace {

using i128 = __int128;

enum class Op { Add, Sub, Mul, Div, Idiv, Mod, Pow };

bool either(Cls l, Cls r, Cls c) { return l == c || r == c; }
bool in(Cls c, std::initializer_list<Cls> set) {
    for (Cls s : set)
        if (s == c) return true;
    return false;
}

// The integer result of two integer-like classes: the wider of the two, a
// boolean counting as VT_I2 and an empty operand as the other's type.
VARTYPE integer_type(Cls l, Cls r) {
    if (either(l, r, Cls::I8)) return VT_I8;
    if (either(l, r, Cls::I4)) return VT_I4;
    if (either(l, r, Cls::I2) || either(l, r, Cls::Bool)) return VT_I2;
    if (either(l, r, Cls::UI1)) return VT_UI1;
    return VT_I2;  // both empty
}

// A single only beside the small integers (and booleans, empty and the
// other integer types in a quotient); a double beside anything else.
bool single_fits(Cls other, bool quotient) {
    if (in(other, {Cls::R4, Cls::I2, Cls::UI1, Cls::Bool, Cls::Empty})) return true;
    return quotient && other == Cls::Other;
}

// The result type of Add, Sub and Mul; VT_BSTR for VarAdd's concatenation.
HRESULT additive_type(Op op, Cls l, Cls r, VARTYPE* vt) {
    if (either(l, r, Cls::Other)) return DISP_E_BADVARTYPE;
    if (either(l, r, Cls::Error)) return op == Op::Sub ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
    if (either(l, r, Cls::Null)) return *vt = VT_NULL, S_OK;
    if (op == Op::Add && in(l, {Cls::Str, Cls::Empty}) && in(r, {Cls::Str, Cls::Empty}) &&
        either(l, r, Cls::Str))
        return *vt = VT_BSTR, S_OK;
    if (either(l, r, Cls::Dec)) return *vt = VT_DECIMAL, S_OK;
    bool r4 = either(l, r, Cls::R4) && single_fits(l == Cls::R4 ? r : l, false);
    if (op == Op::Mul) {
        if (either(l, r, Cls::Date) || either(l, r, Cls::Str) || either(l, r, Cls::R8)) return *vt = VT_R8, S_OK;
        if (either(l, r, Cls::R4)) return *vt = r4 ? VT_R4 : VT_R8, S_OK;
        if (either(l, r, Cls::Cy)) return *vt = VT_CY, S_OK;
        return *vt = integer_type(l, r), S_OK;
    }
    if (op == Op::Sub && l == Cls::Date && r == Cls::Date) return *vt = VT_R8, S_OK;  // days between
    if (either(l, r, Cls::Date)) return *vt = VT_DATE, S_OK;
    if (either(l, r, Cls::Cy)) return *vt = VT_CY, S_OK;
    if (either(l, r, Cls::Str) || either(l, r, Cls::R8)) return *vt = VT_R8, S_OK;
    if (either(l, r, Cls::R4)) return *vt = r4 ? VT_R4 : VT_R8, S_OK;
    return *vt = integer_type(l, r), S_OK;
}

HRESULT quotient_type(Cls l, Cls r, VARTYPE* vt) {
    if (either(l, r, Cls::Null)) return *vt = VT_NULL, S_OK;
    if (r == Cls::Empty) return DISP_E_BADVARTYPE;
    if (either(l, r, Cls::Error)) return DISP_E_TYPEMISMATCH;
    if (either(l, r, Cls::Dec)) return *vt = VT_DECIMAL, S_OK;
    bool r4 = either(l, r, Cls::R4) && single_fits(l == Cls::R4 ? r : l, true);
    return *vt = r4 ? VT_R4 : VT_R8, S_OK;
}

// The integer type of Idiv and Mod.
VARTYPE whole_type(Cls l, Cls r) {
    if (either(l, r, Cls::I8)) return VT_I8;
    if (l == Cls::UI1 && r == Cls::UI1) return VT_UI1;
    auto small = [](Cls c) { return in(c, {Cls::I2, Cls::Bool, Cls::UI1, Cls::Empty}); };
    return small(l) && small(r) ? VT_I2 : VT_I4;
}

HRESULT idiv_type(Cls l, Cls r, VARTYPE* vt) {
    if (either(l, r, Cls::Null)) return *vt = VT_NULL, S_OK;
    if (r == Cls::Empty) return DISP_E_BADVARTYPE;
    if (l == Cls::Error && r == Cls::Error) return DISP_E_BADVARTYPE;
    if (either(l, r, Cls::Error)) return DISP_E_TYPEMISMATCH;
    return *vt = whole_type(l, r), S_OK;
}

HRESULT mod_type(Cls l, Cls r, VARTYPE* vt) {
    if (either(l, r, Cls::Error)) return DISP_E_TYPEMISMATCH;
    if (either(l, r, Cls::Null)) return *vt = VT_NULL, S_OK;
    if (r == Cls::Empty) return DISP_E_DIVBYZERO;
    if (l == Cls::Empty) return *vt = VT_I4, S_OK;
    return *vt = whole_type(l, r), S_OK;
}

HRESULT power_type(Cls l, Cls r, VARTYPE* vt) {
    if (either(l, r, Cls::Null)) return *vt = VT_NULL, S_OK;
    if (either(l, r, Cls::Error)) return DISP_E_BADVARTYPE;
    return *vt = VT_R8, S_OK;
}

bool fits(i128 v, VARTYPE vt) {
    switch (vt) {
        case VT_UI1: return v >= 0 && v <= UINT8_MAX;
        case VT_I2: return v >= INT16_MIN && v <= INT16_MAX;
        case VT_I4: return v >= INT32_MIN && v <= INT32_MAX;
        default: return v >= INT64_MIN && v <= INT64_MAX;
    }
}

bool fits_integer(i128 v, VARTYPE vt) {
    switch (vt) {
        case VT_I1: return v >= INT8_MIN && v <= INT8_MAX;
        case VT_UI2: return v >= 0 && v <= UINT16_MAX;
        case VT_UI4: case VT_UINT: return v >= 0 && v <= UINT32_MAX;
        case VT_INT: return v >= INT32_MIN && v <= INT32_MAX;
        default: return fits(v, vt);
    }
}

HRESULT store_double(double x, VARIANT* out) {
    if (!std::isfinite(x)) return std::isnan(x) ? E_INVALIDARG : DISP_E_OVERFLOW;
    VariantInit(out);
    out->vt = VT_R8;
    out->dblVal = x;
    return S_OK;
}

// An exact integer result in `vt`, or in the next type that holds it.
HRESULT store_whole(i128 v, VARTYPE vt, VARIANT* out) {
    while (!fits(v, vt)) {
        switch (vt) {
            case VT_UI1: vt = VT_I2; break;
            case VT_I2: vt = VT_I4; break;
            default: return store_double(static_cast<double>(v), out);  // I4 and I8 go on to R8
        }
    }
    put_integer(out, vt, static_cast<LONGLONG>(v));
    return S_OK;
}

HRESULT read_double(const Operand& op, double* out) {
    VARIANT v;
    HRESULT hr = operand_as(op, VT_R8, &v);
    if (SUCCEEDED(hr)) *out = v.dblVal;
    return hr;
}

HRESULT read_decimal_operand(const Operand& op, Decimal* out) {
    VARIANT v;
    HRESULT hr = operand_as(op, VT_DECIMAL, &v);
    if (FAILED(hr)) return hr;
    return read_decimal(v.decVal, out) ? S_OK : E_INVALIDARG;
}

HRESULT store_decimal_result(HRESULT hr, const Decimal& d, VARIANT* out) {
    if (FAILED(hr)) return hr;
    out->decVal = to_decimal(d);
    out->vt = VT_DECIMAL;
    return S_OK;
}

i128 divide_half_even(i128 a, i128 b) {
    i128 q = a / b, r = a % b;
    i128 twice = (r < 0 ? -r : r) * 2, divisor = b < 0 ? -b : b;
    if (twice > divisor || (twice == divisor && (q & 1))) q += ((a < 0) != (b < 0)) ? -1 : 1;
    return q;
}

HRESULT concatenate(const Operand& l, const Operand& r, VARIANT* out) {
    BSTR a = l.cls() == Cls::Str ? l.value().bstrVal : nullptr;
    BSTR b = r.cls() == Cls::Str ? r.value().bstrVal : nullptr;
    BSTR joined = nullptr;
    HRESULT hr = VarBstrCat(a, b, &joined);
    if (FAILED(hr)) return hr;
    VariantInit(out);
    out->vt = VT_BSTR;
    out->bstrVal = joined;
    return S_OK;
}

HRESULT compute(Op op, VARTYPE vt, const Operand& l, const Operand& r, VARIANT* out) {
    switch (vt) {
        case VT_NULL:
            VariantInit(out);
            out->vt = VT_NULL;
            return S_OK;
        case VT_BSTR:
            return concatenate(l, r, out);
        case VT_UI1: case VT_I2: case VT_I4: case VT_I8: {
            LONGLONG a, b;
            if (HRESULT hr = operand_integer(l, VT_I8, &a); FAILED(hr)) return hr;
            if (HRESULT hr = operand_integer(r, VT_I8, &b); FAILED(hr)) return hr;
            i128 x = a, y = b;
            switch (op) {
                case Op::Add: return store_whole(x + y, vt, out);
                case Op::Sub: return store_whole(x - y, vt, out);
                default: return store_whole(x * y, vt, out);
            }
        }
        case VT_R4: case VT_R8: case VT_DATE: {
            double a, b;
            if (HRESULT hr = read_double(l, &a); FAILED(hr)) return hr;
            if (HRESULT hr = read_double(r, &b); FAILED(hr)) return hr;
            double x = op == Op::Add ? a + b : op == Op::Sub ? a - b : a * b;
            if (vt == VT_R4) {
                if (std::fabs(x) <= FLT_MAX) {  // a single that overflows becomes a double
                    VariantInit(out);
                    out->vt = VT_R4;
                    out->fltVal = static_cast<float>(x);
                    return S_OK;
                }
                return store_double(x, out);
            }
            if (vt == VT_DATE) {
                if (!(x > -657435.0 && x < 2958466.0)) return DISP_E_OVERFLOW;
                VariantInit(out);
                out->vt = VT_DATE;
                out->date = x;
                return S_OK;
            }
            return store_double(x, out);
        }
        case VT_CY: {
            VARIANT a, b;
            if (HRESULT hr = operand_as(l, VT_CY, &a); FAILED(hr)) return hr;
            if (HRESULT hr = operand_as(r, VT_CY, &b); FAILED(hr)) return hr;
            i128 x = a.cyVal.int64, y = b.cyVal.int64;
            i128 v = op == Op::Add ? x + y : op == Op::Sub ? x - y : divide_half_even(x * y, 10000);
            if (v < INT64_MIN || v > INT64_MAX) return DISP_E_OVERFLOW;
            VariantInit(out);
            out->vt = VT_CY;
            out->cyVal.int64 = static_cast<LONGLONG>(v);
            return S_OK;
        }
        case VT_DECIMAL: {
            Decimal a, b, d;
            if (HRESULT hr = read_decimal_operand(l, &a); FAILED(hr)) return hr;
            if (HRESULT hr = read_decimal_operand(r, &b); FAILED(hr)) return hr;
            HRESULT hr = op == Op::Add ? decimal_add(a, b, &d) : op == Op::Sub ? decimal_sub(a, b, &d)
                                                                               : decimal_mul(a, b, &d);
            return store_decimal_result(hr, d, out);
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT divide(VARTYPE vt, const Operand& l, const Operand& r, VARIANT* out) {
    if (vt == VT_NULL) return compute(Op::Add, VT_NULL, l, r, out);
    if (vt == VT_DECIMAL) {
        Decimal a, b, d;
        if (HRESULT hr = read_decimal_operand(l, &a); FAILED(hr)) return hr;
        if (HRESULT hr = read_decimal_operand(r, &b); FAILED(hr)) return hr;
        return store_decimal_result(decimal_div(a, b, &d), d, out);
    }
    double a, b;
    if (HRESULT hr = read_double(l, &a); FAILED(hr)) return hr;
    if (HRESULT hr = read_double(r, &b); FAILED(hr)) return hr;
    if (b == 0) return a == 0 ? DISP_E_OVERFLOW : DISP_E_DIVBYZERO;
    double x = a / b;
    if (vt == VT_R4 && std::fabs(x) <= FLT_MAX) {
        VariantInit(out);
        out->vt = VT_R4;
        out->fltVal = static_cast<float>(x);
        return S_OK;
    }
    return store_double(x, out);
}

// Idiv and Mod: both operands are rounded to the result's integer type first.
HRESULT whole_divide(bool remainder, VARTYPE vt, const Operand& l, const Operand& r, VARIANT* out) {
    if (vt == VT_NULL) return compute(Op::Add, VT_NULL, l, r, out);
    LONGLONG a, b;
    if (HRESULT hr = operand_integer(l, vt, &a); FAILED(hr)) return hr;
    if (HRESULT hr = operand_integer(r, vt, &b); FAILED(hr)) return hr;
    if (b == 0) return DISP_E_DIVBYZERO;
    i128 x = a, y = b;
    i128 v = remainder ? x % y : x / y;
    if (vt == VT_I8 && !fits(v, VT_I8)) return DISP_E_OVERFLOW;
    if (!fits(v, vt)) vt = vt == VT_I2 ? VT_I4 : VT_I8;  // the most negative one divided by -1
    put_integer(out, vt, static_cast<LONGLONG>(v));
    return S_OK;
}

HRESULT binary(Op op, LPVARIANT left, LPVARIANT right, LPVARIANT result) try {
    if (result == nullptr) return E_INVALIDARG;
    Operand l, r;
    if (HRESULT hr = l.fetch(left); FAILED(hr)) return hr;
    if (HRESULT hr = r.fetch(right); FAILED(hr)) return hr;
    VARTYPE vt = VT_EMPTY;
    HRESULT hr;
    switch (op) {
        case Op::Div: hr = quotient_type(l.cls(), r.cls(), &vt); break;
        case Op::Idiv: hr = idiv_type(l.cls(), r.cls(), &vt); break;
        case Op::Mod: hr = mod_type(l.cls(), r.cls(), &vt); break;
        case Op::Pow: hr = power_type(l.cls(), r.cls(), &vt); break;
        default: hr = additive_type(op, l.cls(), r.cls(), &vt); break;
    }
    if (FAILED(hr)) return hr;
    VARIANT value;
    VariantInit(&value);
    switch (op) {
        case Op::Div: hr = divide(vt, l, r, &value); break;
        case Op::Idiv: hr = whole_divide(false, vt, l, r, &value); break;
        case Op::Mod: hr = whole_divide(true, vt, l, r, &value); break;
        case Op::Pow:
            if (vt == VT_NULL) {
                hr = compute(Op::Add, VT_NULL, l, r, &value);
            } else {
                double a, b;
                hr = read_double(l, &a);
                if (SUCCEEDED(hr)) hr = read_double(r, &b);
                if (SUCCEEDED(hr)) hr = store_double(std::pow(a, b), &value);
            }
            break;
        default: hr = compute(op, vt, l, r, &value); break;
    }
    if (FAILED(hr)) return hr;
    std::memcpy(result, &value, sizeof(VARIANT));
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

enum class Unary { Neg, Abs, Fix, Int, Round };

// The result type of a unary operator; VT_EMPTY's is VT_I2 and a boolean's
// VT_I2, text gives VT_R8.
HRESULT unary_type(Unary op, Cls c, VARTYPE vt, VARTYPE* out) {
    switch (c) {
        case Cls::Null: return *out = VT_NULL, S_OK;
        case Cls::Error: return op == Unary::Round ? DISP_E_BADVARTYPE : DISP_E_TYPEMISMATCH;
        case Cls::Other:
            if (op == Unary::Abs) return *out = vt, S_OK;
            return op == Unary::Round ? DISP_E_BADVARTYPE : DISP_E_TYPEMISMATCH;
        case Cls::I8:
            if (op == Unary::Round) return DISP_E_BADVARTYPE;
            return *out = VT_I8, S_OK;
        case Cls::Empty: case Cls::Bool: return *out = VT_I2, S_OK;
        case Cls::Str: return *out = VT_R8, S_OK;
        case Cls::UI1: return *out = op == Unary::Neg ? VT_I2 : VT_UI1, S_OK;
        default: return *out = vt, S_OK;
    }
}

// Rounds a double half to even at `places`, on its exact decimal value.
double round_double(double x, int places) {
    if (!std::isfinite(x) || places > 300) return x;
    char buffer[400];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, places).ptr;
    double rounded = x;
    std::from_chars(buffer, end, rounded);
    return rounded == 0 ? 0 * x : rounded;  // keep the sign of a zero
}

HRESULT unary(Unary op, LPVARIANT in, int places, LPVARIANT result) try {
    if (result == nullptr) return E_INVALIDARG;
    Operand x;
    if (HRESULT hr = x.fetch(in); FAILED(hr)) return hr;
    VARTYPE vt;
    if (HRESULT hr = unary_type(op, x.cls(), x.value().vt, &vt); FAILED(hr)) return hr;
    VARIANT value;
    VariantInit(&value);
    if (vt == VT_NULL) {
        value.vt = VT_NULL;
    } else if (vt == VT_DECIMAL) {
        Decimal d;
        if (HRESULT hr = read_decimal_operand(x, &d); FAILED(hr)) return hr;
        switch (op) {
            case Unary::Neg: d.negative = !d.negative && d.mantissa != 0; break;
            case Unary::Abs: d.negative = false; break;
            case Unary::Fix: d = decimal_fix(d); break;
            case Unary::Int: d = decimal_floor(d); break;
            case Unary::Round: d = decimal_round(d, places > kDecimalMaxScale ? kDecimalMaxScale : places); break;
        }
        store_decimal_result(S_OK, d, &value);
    } else if (vt == VT_CY) {
        VARIANT c;
        if (HRESULT hr = operand_as(x, VT_CY, &c); FAILED(hr)) return hr;
        i128 v = c.cyVal.int64;
        switch (op) {
            case Unary::Neg: v = -v; break;
            case Unary::Abs: v = v < 0 ? -v : v; break;
            case Unary::Fix: v = v / 10000 * 10000; break;
            case Unary::Int: v = (v >= 0 || v % 10000 == 0) ? v / 10000 * 10000 : (v / 10000 - 1) * 10000; break;
            case Unary::Round:
                if (places < 4) {
                    i128 unit = 1;
                    for (int i = places; i < 4; ++i) unit *= 10;
                    v = divide_half_even(v, unit) * unit;
                }
                break;
        }
        if (v < INT64_MIN || v > INT64_MAX) return DISP_E_OVERFLOW;
        value.vt = VT_CY;
        value.cyVal.int64 = static_cast<LONGLONG>(v);
    } else if (vt == VT_R4 || vt == VT_R8 || vt == VT_DATE) {
        double v;
        if (HRESULT hr = read_double(x, &v); FAILED(hr)) return hr;
        switch (op) {
            case Unary::Neg: v = -v; break;
            case Unary::Abs: v = std::fabs(v); break;
            case Unary::Fix: v = std::trunc(v); break;
            case Unary::Int: v = std::floor(v); break;
            case Unary::Round: v = round_double(v, places); break;
        }
        if (vt == VT_DATE && !(v > -657435.0 && v < 2958466.0)) return DISP_E_OVERFLOW;
        value.vt = vt;
        if (vt == VT_R4) value.fltVal = static_cast<float>(v);
        else value.dblVal = v;
    } else if (vt == VT_UI8) {
        value = x.value();  // the only unsigned type here whose values pass 63 bits: its own absolute value
    } else {
        LONGLONG n;
        if (HRESULT hr = operand_integer(x, VT_I8, &n); FAILED(hr)) return hr;
        i128 v = n;
        if (op == Unary::Neg) return store_whole(-v, vt, result);  // moves on to the next type
        if (op == Unary::Abs && v < 0) v = -v;
        if (!fits_integer(v, vt)) return DISP_E_OVERFLOW;  // the most negative one has no absolute value
        put_integer(&value, vt, static_cast<LONGLONG>(v));
    }
    std::memcpy(result, &value, sizeof(VARIANT));
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

}  // namespace
}  // namespace kv::automation

using namespace kv::automation;

extern "C" {

KVAPI HRESULT VarAdd(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return binary(Op::Add, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarSub(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return binary(Op::Sub, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarMul(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return binary(Op::Mul, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarDiv(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return binary(Op::Div, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarIdiv(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return binary(Op::Idiv, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarMod(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return binary(Op::Mod, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarPow(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return binary(Op::Pow, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarNeg(LPVARIANT pvarIn, LPVARIANT pvarResult) { return unary(Unary::Neg, pvarIn, 0, pvarResult); }
KVAPI HRESULT VarAbs(LPVARIANT pvarIn, LPVARIANT pvarResult) { return unary(Unary::Abs, pvarIn, 0, pvarResult); }
KVAPI HRESULT VarFix(LPVARIANT pvarIn, LPVARIANT pvarResult) { return unary(Unary::Fix, pvarIn, 0, pvarResult); }
KVAPI HRESULT VarInt(LPVARIANT pvarIn, LPVARIANT pvarResult) { return unary(Unary::Int, pvarIn, 0, pvarResult); }
KVAPI HRESULT VarRound(LPVARIANT pvarIn, int cDecimals, LPVARIANT pvarResult) {
    if (cDecimals < 0) return E_INVALIDARG;
    return unary(Unary::Round, pvarIn, cDecimals, pvarResult);
}

}  // extern "C"
