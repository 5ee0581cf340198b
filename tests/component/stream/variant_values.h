// VARIANTs for the stream value tests: an owning holder, builders for every
// stored type, deep comparison, and bytes written as hexadecimal text.
// Platform names only, so the tests build for the original platform too.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform.h"
#include "support/utf.h"

namespace kvtest {

// Owns one VARIANT (cleared on destruction).
class Var {
public:
    Var() { VariantInit(&v); }
    Var(const Var& other) {
        VariantInit(&v);
        EXPECT_EQ(S_OK, VariantCopy(&v, const_cast<VARIANT*>(&other.v)));
    }
    Var& operator=(Var other) {
        std::swap(v, other.v);
        return *this;
    }
    ~Var() { VariantClear(&v); }
    VARIANT v;
};

inline Var Scalar(VARTYPE vt, const void* value, size_t width) {
    Var x;
    x.v.vt = vt;
    std::memcpy(&x.v.llVal, value, width);
    return x;
}
inline Var I2(SHORT n) { return Scalar(VT_I2, &n, 2); }
inline Var I4(LONG n) { return Scalar(VT_I4, &n, 4); }
inline Var UI1(BYTE n) { return Scalar(VT_UI1, &n, 1); }
inline Var R4(float n) { return Scalar(VT_R4, &n, 4); }
inline Var R8(double n) { return Scalar(VT_R8, &n, 8); }
inline Var Cy(LONGLONG n) { return Scalar(VT_CY, &n, 8); }
inline Var Date(double n) { return Scalar(VT_DATE, &n, 8); }
inline Var Error(LONG n) { return Scalar(VT_ERROR, &n, 4); }
inline Var Bool(VARIANT_BOOL n) { return Scalar(VT_BOOL, &n, 2); }
inline Var Null() {
    Var x;
    x.v.vt = VT_NULL;
    return x;
}

// A string from UTF-8 text.
inline BSTR NewBstr(const std::string& utf8) {
    std::u16string w = u16(utf8);
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
}
inline Var Str(const std::string& utf8) {
    Var x;
    x.v.vt = VT_BSTR;
    x.v.bstrVal = NewBstr(utf8);
    return x;
}
inline Var NullStr() {
    Var x;
    x.v.vt = VT_BSTR;
    x.v.bstrVal = nullptr;
    return x;
}
inline std::string Utf8(BSTR b) {
    return b ? u8(std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b))) : std::string();
}

// A one-dimensional array of `vt` with the given lower bound.
template <class T>
Var Array(VARTYPE vt, LONG lower, std::initializer_list<T> values) {
    Var x;
    SAFEARRAY* a = SafeArrayCreateVector(vt, lower, static_cast<ULONG>(values.size()));
    EXPECT_NE(nullptr, a);
    void* data = nullptr;
    EXPECT_EQ(S_OK, SafeArrayAccessData(a, &data));
    size_t i = 0;
    for (const T& value : values) std::memcpy(static_cast<char*>(data) + i++ * sizeof(T), &value, sizeof(T));
    SafeArrayUnaccessData(a);
    x.v.vt = VT_ARRAY | vt;
    x.v.parray = a;
    return x;
}
inline Var StrArray(LONG lower, std::initializer_list<std::string> values) {
    Var x;
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, lower, static_cast<ULONG>(values.size()));
    LONG i = lower;
    for (const std::string& s : values) {
        BSTR b = NewBstr(s);
        EXPECT_EQ(S_OK, SafeArrayPutElement(a, &i, b));
        SysFreeString(b);
        ++i;
    }
    x.v.vt = VT_ARRAY | VT_BSTR;
    x.v.parray = a;
    return x;
}
inline Var VarArray(LONG lower, const std::vector<Var>& values) {
    Var x;
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, lower, static_cast<ULONG>(values.size()));
    LONG i = lower;
    for (const Var& e : values) {
        EXPECT_EQ(S_OK, SafeArrayPutElement(a, &i, const_cast<VARIANT*>(&e.v)));
        ++i;
    }
    x.v.vt = VT_ARRAY | VT_VARIANT;
    x.v.parray = a;
    return x;
}

inline ULONG WidthOf(VARTYPE vt) {
    switch (vt) {
    case VT_UI1: return 1;
    case VT_I2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    default: return 0;
    }
}

// Deep equality: type, bytes of scalars, string units, array bounds and
// elements. `why` says where they differ. With `emptyAsNull`, an Empty in `a`
// matches a Null in `b` (what a typed record gives back for Empty).
inline bool Same(const VARIANT& a, const VARIANT& b, std::string* why, bool emptyAsNull = false) {
    auto differ = [&](const std::string& what) {
        *why = what;
        return false;
    };
    if (emptyAsNull && a.vt == VT_EMPTY && b.vt == VT_NULL) return true;
    if (a.vt != b.vt) return differ("vt " + std::to_string(a.vt) + " vs " + std::to_string(b.vt));
    const VARTYPE vt = a.vt;
    if (vt == VT_EMPTY || vt == VT_NULL) return true;
    if (ULONG w = WidthOf(vt)) return std::memcmp(&a.llVal, &b.llVal, w) == 0 || differ("value bytes");
    if (vt == VT_BSTR) {
        UINT n = SysStringLen(a.bstrVal);
        if (n != SysStringLen(b.bstrVal)) return differ("string length");
        return n == 0 || std::memcmp(a.bstrVal, b.bstrVal, n * sizeof(OLECHAR)) == 0 || differ("string text");
    }
    if (!(vt & VT_ARRAY)) return differ("unexpected type");
    SAFEARRAY* x = a.parray;
    SAFEARRAY* y = b.parray;
    if (SafeArrayGetDim(x) != 1 || SafeArrayGetDim(y) != 1) return differ("dimensions");
    LONG xl = 0, xu = 0, yl = 0, yu = 0;
    SafeArrayGetLBound(x, 1, &xl);
    SafeArrayGetUBound(x, 1, &xu);
    SafeArrayGetLBound(y, 1, &yl);
    SafeArrayGetUBound(y, 1, &yu);
    if (xl != yl || xu != yu) return differ("bounds");
    const VARTYPE base = vt & VT_TYPEMASK;
    for (LONG i = xl; i <= xu; ++i) {
        Var ex, ey;
        if (base == VT_VARIANT) {
            SafeArrayGetElement(x, &i, &ex.v);
            SafeArrayGetElement(y, &i, &ey.v);
        } else {
            ex.v.vt = ey.v.vt = base;
            SafeArrayGetElement(x, &i, &ex.v.llVal);
            SafeArrayGetElement(y, &i, &ey.v.llVal);
        }
        if (!Same(ex.v, ey.v, why, emptyAsNull)) {
            *why = "element " + std::to_string(i) + ": " + *why;
            return false;
        }
    }
    return true;
}

// Bytes as "03 00 01 00".
inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
// "03 00 01 00" as bytes.
inline std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

}  // namespace kvtest
