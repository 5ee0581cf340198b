// Variant logic, concatenation and comparison: VarAnd, VarOr, VarXor,
// VarEqv, VarImp, VarNot, VarCat, VarCmp, VarBstrCat, VarBstrCmp.
//
// The logical operators work bit by bit on integers: both operands are
// rounded to the result type the promotion table gives (two booleans, or
// text beside a boolean, give a boolean; text reads as a number, else as
// True or False). VT_NULL is an unknown value: Null And False is False, Null
// Or True is True, and so on, else Null. Comparison orders every number
// below every text; texts compare as the locale sorts them (case, then
// letters, as words sort: "abc" before "ABC" before "abd"), numbers by value
// in the most exact type both have.
#include "automation/var_operands.h"

#include "automation/decimal_math.h"
#include "automation/variant_ops.h"
#include "com/entry_guard.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace kv::automation {
namespace {

enum class Logic { And, Or, Xor, Eqv, Imp };

bool either(Cls l, Cls r, Cls c) { return l == c || r == c; }

// The result type of a logical operator for two operand classes (neither
// Null nor Error).
VARTYPE logic_type(Logic op, Cls l, Cls r) {
    bool words = op != Logic::Xor && op != Logic::Eqv;  // text counts as a boolean in And, Or and Imp
    auto boolean = [&](Cls c) { return c == Cls::Bool || (words && c == Cls::Str); };
    auto small = [&](Cls c) { return c == Cls::Empty || c == Cls::I2 || c == Cls::UI1 || boolean(c); };
    if (either(l, r, Cls::I8)) return VT_I8;
    if (boolean(l) && boolean(r)) return VT_BOOL;
    if (l == Cls::UI1 && r == Cls::UI1) return VT_UI1;
    return small(l) && small(r) ? VT_I2 : VT_I4;
}

LONGLONG all_ones(VARTYPE vt) { return vt == VT_UI1 ? 0xFF : -1; }

LONGLONG apply(Logic op, LONGLONG a, LONGLONG b) {
    switch (op) {
        case Logic::And: return a & b;
        case Logic::Or: return a | b;
        case Logic::Xor: return a ^ b;
        case Logic::Eqv: return ~(a ^ b);
        case Logic::Imp: return ~a | b;
    }
    return 0;
}

HRESULT logic(Logic op, LPVARIANT left, LPVARIANT right, LPVARIANT result) try {
    if (result == nullptr) return E_INVALIDARG;
    Operand l, r;
    if (HRESULT hr = l.fetch(left); FAILED(hr)) return hr;
    if (HRESULT hr = r.fetch(right); FAILED(hr)) return hr;
    Cls a = l.cls(), b = r.cls();
    // Errors first, as the platform checks them.
    if (either(a, b, Cls::Error)) {
        switch (op) {
            case Logic::Xor: case Logic::Eqv: return DISP_E_BADVARTYPE;
            case Logic::Imp: return DISP_E_TYPEMISMATCH;
            case Logic::And:
                if (a == Cls::Error && b == Cls::Error) return DISP_E_BADVARTYPE;
                if (!either(a, b, Cls::Null)) return DISP_E_TYPEMISMATCH;
                break;  // Null And an error is Null
            case Logic::Or: {
                Cls other = a == Cls::Error ? b : a;
                return other == Cls::Empty || other == Cls::Null ? DISP_E_BADVARTYPE : DISP_E_TYPEMISMATCH;
            }
        }
    }
    VARIANT value;
    VariantInit(&value);
    if (either(a, b, Cls::Null)) {
        value.vt = VT_NULL;
        bool both = a == Cls::Null && b == Cls::Null;
        if (both || op == Logic::Xor || op == Logic::Eqv || either(a, b, Cls::Error)) {
            std::memcpy(result, &value, sizeof(VARIANT));
            return S_OK;
        }
        // One operand is known: its value alone may decide.
        bool null_left = a == Cls::Null;
        const Operand& known = null_left ? r : l;
        VARTYPE vt = logic_type(op, known.cls(), known.cls());
        LONGLONG k;
        if (HRESULT hr = operand_integer(known, vt, &k); FAILED(hr)) return hr;
        bool decided;
        LONGLONG v = k;
        switch (op) {
            case Logic::And: decided = k == 0; break;            // Null And 0 is 0
            case Logic::Or: decided = k != 0; break;             // Null Or x is x
            default:
                if (null_left) {
                    decided = k != 0;  // Null Imp x is x where x has bits set
                } else {
                    v = ~k & all_ones(vt);  // x Imp Null is Not x where that has bits set
                    decided = v != 0;
                }
                break;
        }
        if (decided) put_integer(&value, vt, v);
        std::memcpy(result, &value, sizeof(VARIANT));
        return S_OK;
    }
    VARTYPE vt = logic_type(op, a, b);
    LONGLONG x, y;
    if (HRESULT hr = operand_integer(l, vt, &x); FAILED(hr)) return hr;
    if (HRESULT hr = operand_integer(r, vt, &y); FAILED(hr)) return hr;
    LONGLONG v = apply(op, x, y);
    if (vt == VT_UI1) v &= 0xFF;
    put_integer(&value, vt, v);
    std::memcpy(result, &value, sizeof(VARIANT));
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

// ---- text ------------------------------------------------------------------

OLECHAR fold_case(OLECHAR c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<OLECHAR>(c - 0x20);
    if (c >= 0x0100 && c <= 0x017F && (c & 1)) return static_cast<OLECHAR>(c - 1);  // Latin Extended-A pairs
    if (c >= 0x0430 && c <= 0x044F) return static_cast<OLECHAR>(c - 0x20);        // Cyrillic
    if (c >= 0x03B1 && c <= 0x03C9 && c != 0x03C2) return static_cast<OLECHAR>(c - 0x20);  // Greek
    return c;
}

bool is_lower(OLECHAR c) { return fold_case(c) != c; }

// The units a comparison looks at, with the flags' folds applied (case
// excepted: it is compared last).
OLECHAR comparable(OLECHAR c, ULONG flags) {
    if ((flags & NORM_IGNOREWIDTH) && c >= 0xFF01 && c <= 0xFF5E) c = static_cast<OLECHAR>(c - 0xFF01 + 0x21);
    return c;
}

bool skipped(OLECHAR c, ULONG flags) {
    if ((flags & NORM_IGNORENONSPACE) && c >= 0x0300 && c <= 0x036F) return true;  // combining marks
    if (flags & NORM_IGNORESYMBOLS) {
        bool letter_or_digit = (c >= '0' && c <= '9') || fold_case(c) != c || (c >= 'A' && c <= 'Z') ||
                               (c >= 0xC0 && c != 0xD7 && c != 0xF7);
        return !letter_or_digit;
    }
    return false;
}

HRESULT compare_text(const OLECHAR* a, UINT la, const OLECHAR* b, UINT lb, ULONG flags) {
    // First without regard to case; then, unless the flags ignore it, the
    // first difference in case decides: lower case sorts first.
    int case_order = 0;
    UINT i = 0, j = 0;
    for (;;) {
        while (i < la && skipped(a[i], flags)) ++i;
        while (j < lb && skipped(b[j], flags)) ++j;
        if (i == la || j == lb) break;
        OLECHAR x = comparable(a[i], flags), y = comparable(b[j], flags);
        OLECHAR fx = fold_case(x), fy = fold_case(y);
        if (fx != fy) return fx < fy ? VARCMP_LT : VARCMP_GT;
        if (case_order == 0 && x != y) case_order = is_lower(x) ? -1 : 1;
        ++i;
        ++j;
    }
    bool a_left = i < la, b_left = j < lb;
    if (a_left != b_left) return a_left ? VARCMP_GT : VARCMP_LT;
    if (!(flags & NORM_IGNORECASE) && case_order != 0) return case_order < 0 ? VARCMP_LT : VARCMP_GT;
    return VARCMP_EQ;
}

HRESULT text_of(const Operand& op, BSTR* out) {
    if (op.cls() == Cls::Null || op.cls() == Cls::Empty) {
        *out = nullptr;
        return S_OK;
    }
    if (op.cls() == Cls::Str) {
        *out = op.value().bstrVal;
        return S_OK;
    }
    VARIANT v;
    // Booleans are their words here.
    HRESULT hr = change_type(op.value(), VT_BSTR, LOCALE_USER_DEFAULT, VARIANT_ALPHABOOL, &v);
    if (SUCCEEDED(hr)) *out = v.bstrVal;
    return hr;
}

// ---- numbers ---------------------------------------------------------------

int sign_of_difference(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

HRESULT compare_numbers(const Operand& l, const Operand& r, int* order) {
    Cls a = l.cls(), b = r.cls();
    auto real = [](Cls c) { return c == Cls::R4 || c == Cls::R8 || c == Cls::Date; };
    VARIANT x, y;
    if (either(a, b, Cls::Dec)) {
        Decimal p, q;
        if (SUCCEEDED(operand_as(l, VT_DECIMAL, &x)) && SUCCEEDED(operand_as(r, VT_DECIMAL, &y)) &&
            read_decimal(x.decVal, &p) && read_decimal(y.decVal, &q)) {
            *order = decimal_compare(p, q);
            return S_OK;
        }
    }
    if (real(a) || real(b) || either(a, b, Cls::Dec)) {
        // A single beside a double compares at the single's precision.
        VARTYPE vt = (a == Cls::R4 && b == Cls::R8) || (a == Cls::R8 && b == Cls::R4) ? VT_R4 : VT_R8;
        if (HRESULT hr = operand_as(l, vt, &x); FAILED(hr)) return hr;
        if (HRESULT hr = operand_as(r, vt, &y); FAILED(hr)) return hr;
        *order = vt == VT_R4 ? sign_of_difference(x.fltVal, y.fltVal) : sign_of_difference(x.dblVal, y.dblVal);
        return S_OK;
    }
    // Integers and currency: exactly, in ten-thousandths where currency takes part.
    auto scaled = [&](const Operand& op, __int128* out) -> HRESULT {
        VARIANT v;
        if (op.cls() == Cls::Cy) {
            if (HRESULT hr = operand_as(op, VT_CY, &v); FAILED(hr)) return hr;
            *out = v.cyVal.int64;
            return S_OK;
        }
        LONGLONG n;
        if (HRESULT hr = operand_integer(op, VT_I8, &n); FAILED(hr)) return hr;
        *out = either(a, b, Cls::Cy) ? static_cast<__int128>(n) * 10000 : n;
        return S_OK;
    };
    __int128 p, q;
    if (HRESULT hr = scaled(l, &p); FAILED(hr)) return hr;
    if (HRESULT hr = scaled(r, &q); FAILED(hr)) return hr;
    *order = p < q ? -1 : p > q ? 1 : 0;
    return S_OK;
}

}  // namespace
}  // namespace kv::automation

using namespace kv::automation;

extern "C" {

KVAPI HRESULT VarAnd(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return logic(Logic::And, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarOr(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return logic(Logic::Or, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarXor(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return logic(Logic::Xor, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarEqv(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return logic(Logic::Eqv, pvarLeft, pvarRight, pvarResult);
}
KVAPI HRESULT VarImp(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) {
    return logic(Logic::Imp, pvarLeft, pvarRight, pvarResult);
}

KVAPI HRESULT VarNot(LPVARIANT pvarIn, LPVARIANT pvarResult) try {
    if (pvarResult == nullptr) return E_INVALIDARG;
    Operand x;
    if (HRESULT hr = x.fetch(pvarIn); FAILED(hr)) return hr;
    VARIANT value;
    VariantInit(&value);
    VARTYPE vt;
    switch (x.cls()) {
        case Cls::Null:
            value.vt = VT_NULL;
            std::memcpy(pvarResult, &value, sizeof(VARIANT));
            return S_OK;
        case Cls::Error: return DISP_E_TYPEMISMATCH;
        case Cls::Empty: case Cls::I2: vt = VT_I2; break;
        case Cls::Bool: vt = VT_BOOL; break;
        case Cls::UI1: vt = VT_UI1; break;
        case Cls::I8: vt = VT_I8; break;
        default: vt = VT_I4; break;
    }
    if (x.cls() == Cls::Str) {
        VARIANT number;
        if (operand_as(x, VT_I4, &number) == DISP_E_TYPEMISMATCH) vt = VT_BOOL;  // True and False stay booleans
    }
    LONGLONG n;
    if (HRESULT hr = operand_integer(x, vt, &n); FAILED(hr)) return hr;
    put_integer(&value, vt, vt == VT_UI1 ? ~n & 0xFF : ~n);
    std::memcpy(pvarResult, &value, sizeof(VARIANT));
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, LPBSTR pbstrResult) {
    if (pbstrResult == nullptr) return E_INVALIDARG;
    *pbstrResult = nullptr;
    UINT a = SysStringByteLen(bstrLeft), b = SysStringByteLen(bstrRight);
    if (a > 0xFFFFFFFFu - b) return E_OUTOFMEMORY;
    BSTR joined = SysAllocStringByteLen(nullptr, a + b);
    if (joined == nullptr) return E_OUTOFMEMORY;
    if (a) std::memcpy(joined, bstrLeft, a);
    if (b) std::memcpy(reinterpret_cast<BYTE*>(joined) + a, bstrRight, b);
    *pbstrResult = joined;
    return S_OK;
}

KVAPI HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID, ULONG dwFlags) {
    return compare_text(bstrLeft, SysStringLen(bstrLeft), bstrRight, SysStringLen(bstrRight), dwFlags);
}

KVAPI HRESULT VarCat(LPVARIANT pvarLeft, LPVARIANT pvarRight, LPVARIANT pvarResult) try {
    if (pvarResult == nullptr) return E_INVALIDARG;
    Operand l, r;
    if (HRESULT hr = l.fetch(pvarLeft); FAILED(hr)) return hr;
    if (HRESULT hr = r.fetch(pvarRight); FAILED(hr)) return hr;
    if (l.cls() == Cls::Error || r.cls() == Cls::Error) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    VariantInit(&value);
    if (l.cls() == Cls::Null && r.cls() == Cls::Null) {
        value.vt = VT_NULL;
        std::memcpy(pvarResult, &value, sizeof(VARIANT));
        return S_OK;
    }
    BSTR a = nullptr, b = nullptr;
    HRESULT hr = text_of(l, &a);
    if (SUCCEEDED(hr)) hr = text_of(r, &b);
    BSTR joined = nullptr;
    if (SUCCEEDED(hr)) hr = VarBstrCat(a, b, &joined);
    if (l.cls() != Cls::Str) SysFreeString(a);
    if (r.cls() != Cls::Str) SysFreeString(b);
    if (FAILED(hr)) return hr;
    value.vt = VT_BSTR;
    value.bstrVal = joined;
    std::memcpy(pvarResult, &value, sizeof(VARIANT));
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT VarCmp(LPVARIANT pvarLeft, LPVARIANT pvarRight, LCID lcid, ULONG dwFlags) try {
    Operand l, r;
    if (HRESULT hr = l.fetch(pvarLeft); FAILED(hr)) return hr;
    if (HRESULT hr = r.fetch(pvarRight); FAILED(hr)) return hr;
    VARTYPE lv = l.value().vt, rv = r.value().vt;
    // The types the platform's comparison refuses (VT_INT only on the right)
    // and those it cannot compare; errors compare only with errors, all
    // alike.
    if (rv == VT_UI8 || rv == VT_UINT || rv == VT_INT || lv == VT_UINT) return DISP_E_BADVARTYPE;
    for (VARTYPE vt : {lv, rv})
        if (vt == VT_I1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8) return DISP_E_TYPEMISMATCH;
    Cls a = l.cls(), b = r.cls();
    if (a == Cls::Error || b == Cls::Error) return a == b ? VARCMP_EQ : DISP_E_TYPEMISMATCH;
    if (a == Cls::Null || b == Cls::Null) return VARCMP_NULL;
    bool text_left = a == Cls::Str || (a == Cls::Empty && b == Cls::Str);
    bool text_right = b == Cls::Str || (b == Cls::Empty && a == Cls::Str);
    if (text_left && text_right) {
        BSTR x = a == Cls::Str ? l.value().bstrVal : nullptr, y = b == Cls::Str ? r.value().bstrVal : nullptr;
        (void)lcid;
        return compare_text(x, SysStringLen(x), y, SysStringLen(y), dwFlags);
    }
    if (text_left != text_right) return text_left ? VARCMP_GT : VARCMP_LT;  // numbers sort below text
    int order = 0;
    if (HRESULT hr = compare_numbers(l, r, &order); FAILED(hr)) return hr;
    return order < 0 ? VARCMP_LT : order > 0 ? VARCMP_GT : VARCMP_EQ;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

}  // extern "C"
