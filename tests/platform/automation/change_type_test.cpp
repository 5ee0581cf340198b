// VariantChangeType(Ex): the conversion table, its errors, and how the
// destination, references, locales and objects are treated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "test_objects.h"

namespace {

using kvtest::CountingObject;
using kvtest::text_of;
using kvtest::Var;

// ---- building sources -------------------------------------------------------

struct Source {
    VARIANT v;
};

Source make(VARTYPE vt) {
    Source s;
    VariantInit(&s.v);
    s.v.vt = vt;
    return s;
}
Source I1(int v) { Source s = make(VT_I1); s.v.cVal = static_cast<CHAR>(v); return s; }
Source I4(LONG v) { Source s = make(VT_I4); s.v.lVal = v; return s; }
Source UI4(ULONG v) { Source s = make(VT_UI4); s.v.ulVal = v; return s; }
Source I8(LONGLONG v) { Source s = make(VT_I8); s.v.llVal = v; return s; }
Source UI8(ULONGLONG v) { Source s = make(VT_UI8); s.v.ullVal = v; return s; }
Source R4(float v) { Source s = make(VT_R4); s.v.fltVal = v; return s; }
Source R8(double v) { Source s = make(VT_R8); s.v.dblVal = v; return s; }
Source Date(double v) { Source s = make(VT_DATE); s.v.date = v; return s; }
Source Cy(LONGLONG scaled) { Source s = make(VT_CY); s.v.cyVal.int64 = scaled; return s; }
Source Bool(bool v) { Source s = make(VT_BOOL); s.v.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return s; }
Source Err(SCODE v) { Source s = make(VT_ERROR); s.v.scode = v; return s; }
Source Str(const char16_t* text) { Source s = make(VT_BSTR); s.v.bstrVal = SysAllocString(text); return s; }
Source Dec(bool negative, ULONGLONG mantissa, int scale) {
    Source s = make(VT_EMPTY);
    s.v.decVal.scale = static_cast<BYTE>(scale);
    s.v.decVal.sign = negative ? DECIMAL_NEG : 0;
    s.v.decVal.Hi32 = 0;
    s.v.decVal.Lo64 = mantissa;
    s.v.vt = VT_DECIMAL;
    return s;
}

// ---- describing results (independently of the code under test) -------------

std::string describe(const VARIANT& v) {
    char buffer[96];
    switch (v.vt) {
        case VT_EMPTY: return "EMPTY";
        case VT_NULL: return "NULL";
        case VT_I1: std::snprintf(buffer, sizeof buffer, "I1:%d", v.cVal); break;
        case VT_UI1: std::snprintf(buffer, sizeof buffer, "UI1:%u", v.bVal); break;
        case VT_I2: std::snprintf(buffer, sizeof buffer, "I2:%d", v.iVal); break;
        case VT_UI2: std::snprintf(buffer, sizeof buffer, "UI2:%u", v.uiVal); break;
        case VT_I4: std::snprintf(buffer, sizeof buffer, "I4:%d", v.lVal); break;
        case VT_UI4: std::snprintf(buffer, sizeof buffer, "UI4:%u", v.ulVal); break;
        case VT_I8: std::snprintf(buffer, sizeof buffer, "I8:%lld", static_cast<long long>(v.llVal)); break;
        case VT_UI8: std::snprintf(buffer, sizeof buffer, "UI8:%llu", static_cast<unsigned long long>(v.ullVal)); break;
        case VT_R4: std::snprintf(buffer, sizeof buffer, "R4:%.9g", v.fltVal); break;
        case VT_R8: std::snprintf(buffer, sizeof buffer, "R8:%.17g", v.dblVal); break;
        case VT_DATE: std::snprintf(buffer, sizeof buffer, "DATE:%.17g", v.date); break;
        case VT_CY: std::snprintf(buffer, sizeof buffer, "CY:%lld", static_cast<long long>(v.cyVal.int64)); break;
        case VT_BOOL: std::snprintf(buffer, sizeof buffer, "BOOL:%d", v.boolVal); break;
        case VT_ERROR: std::snprintf(buffer, sizeof buffer, "ERROR:%d", v.scode); break;
        case VT_BSTR: return "BSTR:" + kvtest::u8(text_of(v.bstrVal));
        case VT_DECIMAL: {
            unsigned __int128 m = static_cast<unsigned __int128>(v.decVal.Hi32) << 64 | v.decVal.Lo64;
            std::string digits;
            do {
                digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
                m /= 10;
            } while (m != 0);
            return std::string("DEC:") + ((v.decVal.sign & DECIMAL_NEG) ? "-" : "") + digits + "e-" +
                   std::to_string(v.decVal.scale);
        }
        default: std::snprintf(buffer, sizeof buffer, "vt %u", v.vt); break;
    }
    return buffer;
}

struct Case {
    Source source;
    VARTYPE target;
    HRESULT hr;
    const char* expected;  // when the conversion succeeds
    USHORT flags = 0;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Case> conversion_table() {
    return {
        // Integers: ranges.
        {I4(300), VT_UI1, DISP_E_OVERFLOW, ""},
        {I4(255), VT_UI1, S_OK, "UI1:255"},
        {I4(-1), VT_UI4, DISP_E_OVERFLOW, ""},
        {I4(-129), VT_I1, DISP_E_OVERFLOW, ""},
        {I4(-128), VT_I1, S_OK, "I1:-128"},
        {UI4(4000000000u), VT_I4, DISP_E_OVERFLOW, ""},
        {UI4(4000000000u), VT_I8, S_OK, "I8:4000000000"},
        {UI8(UINT64_MAX), VT_I8, DISP_E_OVERFLOW, ""},
        {I8(INT64_MIN), VT_UI8, DISP_E_OVERFLOW, ""},
        {I8(INT64_MIN), VT_R8, S_OK, "R8:-9.2233720368547758e+18"},
        // Fractions round half to even.
        {R8(2.5), VT_I4, S_OK, "I4:2"},
        {R8(3.5), VT_I4, S_OK, "I4:4"},
        {R8(-2.5), VT_I2, S_OK, "I2:-2"},
        {R8(-2.51), VT_I2, S_OK, "I2:-3"},
        {R4(0.5f), VT_UI1, S_OK, "UI1:0"},
        {R8(2147483646.5), VT_I4, S_OK, "I4:2147483646"},
        {R8(2147483647.5), VT_I4, DISP_E_OVERFLOW, ""},
        {R8(-2147483648.5), VT_I4, S_OK, "I4:-2147483648"},
        {R8(kNaN), VT_I4, DISP_E_OVERFLOW, ""},
        {R8(1e300), VT_R4, DISP_E_OVERFLOW, ""},
        {R8(0.1), VT_R4, S_OK, "R4:0.100000001"},
        {Cy(25000), VT_I4, S_OK, "I4:2"},
        {Cy(35000), VT_I4, S_OK, "I4:4"},
        {Cy(-15000), VT_I4, S_OK, "I4:-2"},
        {Dec(false, 25, 1), VT_I4, S_OK, "I4:2"},
        {Dec(true, 35, 1), VT_I8, S_OK, "I8:-4"},
        {Date(45429.5), VT_I4, S_OK, "I4:45430"},
        {Date(45430.5), VT_I4, S_OK, "I4:45430"},
        // Currency: four places.
        {R8(1.23456), VT_CY, S_OK, "CY:12346"},
        {R8(1e15), VT_CY, DISP_E_OVERFLOW, ""},
        {I4(5), VT_CY, S_OK, "CY:50000"},
        {I8(INT64_MAX), VT_CY, DISP_E_OVERFLOW, ""},
        {Str(u"0.00025"), VT_CY, S_OK, "CY:2"},
        {Str(u"0.00035"), VT_CY, S_OK, "CY:4"},
        {Str(u"$1,234.56"), VT_CY, S_OK, "CY:12345600"},
        {Str(u"922337203685477.5807"), VT_CY, S_OK, "CY:9223372036854775807"},
        {Str(u"922337203685477.5808"), VT_CY, DISP_E_OVERFLOW, ""},
        {Dec(false, 123456, 5), VT_CY, S_OK, "CY:12346"},
        {Bool(true), VT_CY, S_OK, "CY:-10000"},
        {Cy(15000), VT_R8, S_OK, "R8:1.5"},
        // Decimal: 96 bits, up to 28 places.
        {Str(u"79228162514264337593543950335"), VT_DECIMAL, S_OK, "DEC:79228162514264337593543950335e-0"},
        {Str(u"79228162514264337593543950336"), VT_DECIMAL, DISP_E_OVERFLOW, ""},
        {Str(u"-1.50"), VT_DECIMAL, S_OK, "DEC:-15e-1"},
        {Str(u"0.1"), VT_DECIMAL, S_OK, "DEC:1e-1"},
        {R8(0.1), VT_DECIMAL, S_OK, "DEC:1e-1"},
        {R8(1e30), VT_DECIMAL, DISP_E_OVERFLOW, ""},
        {Cy(15000), VT_DECIMAL, S_OK, "DEC:15000e-4"},
        {I8(-5), VT_DECIMAL, S_OK, "DEC:-5e-0"},
        {Dec(false, 150, 2), VT_BSTR, S_OK, "BSTR:1.5"},
        {Dec(true, 5, 3), VT_BSTR, S_OK, "BSTR:-0.005"},
        {Dec(false, 15, 1), VT_R8, S_OK, "R8:1.5"},
        // Text to numbers.
        {Str(u" 1,234.5 "), VT_R8, S_OK, "R8:1234.5"},
        {Str(u"0.1"), VT_R8, S_OK, "R8:0.10000000000000001"},
        {Str(u"2.5"), VT_I4, S_OK, "I4:2"},
        {Str(u"1.5e3"), VT_I4, S_OK, "I4:1500"},
        {Str(u"(5)"), VT_I4, S_OK, "I4:-5"},
        {Str(u"5-"), VT_I4, S_OK, "I4:-5"},
        {Str(u"&HFFFF"), VT_I2, S_OK, "I2:-1"},
        {Str(u"&HFFFF"), VT_I4, S_OK, "I4:65535"},  // a literal's bits, in the target's width
        {Str(u"&HFFFFFFFF"), VT_I4, S_OK, "I4:-1"},
        {Str(u"&HFFFFFFFF"), VT_I8, S_OK, "I8:4294967295"},
        {Str(u"&H80"), VT_I1, S_OK, "I1:-128"},
        {Str(u"&H10000"), VT_I2, DISP_E_OVERFLOW, ""},
        {Str(u"&H1FFFFFFFFFFFFFFFF"), VT_R8, DISP_E_OVERFLOW, ""},
        {Str(u"1d3"), VT_R8, DISP_E_TYPEMISMATCH, ""},
        {Str(u"12$"), VT_I4, S_OK, "I4:12"},
        {Str(u"(-1)"), VT_I4, S_OK, "I4:-1"},
        {Str(u"&H10000"), VT_I4, S_OK, "I4:65536"},
        {Str(u"&O17"), VT_UI1, S_OK, "UI1:15"},
        {Str(u"99999"), VT_I2, DISP_E_OVERFLOW, ""},
        {Str(u"1e400"), VT_R8, DISP_E_OVERFLOW, ""},
        {Str(u"3.5e38"), VT_R4, DISP_E_OVERFLOW, ""},
        {Str(u"1e-400"), VT_R8, S_OK, "R8:0"},
        {Str(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {Str(u""), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {Str(u"1.2.3"), VT_R8, DISP_E_TYPEMISMATCH, ""},
        {Str(u"--5"), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {Str(u",5"), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {Str(u"True"), VT_I4, DISP_E_TYPEMISMATCH, ""},
        // Booleans: -1 and 0, words only on request; both forms parse.
        {Str(u"True"), VT_BOOL, S_OK, "BOOL:-1"},
        {Str(u"#TRUE#"), VT_BOOL, S_OK, "BOOL:-1"},
        {Str(u" false "), VT_BOOL, S_OK, "BOOL:0"},
        {Str(u"-1"), VT_BOOL, S_OK, "BOOL:-1"},
        {Str(u"0"), VT_BOOL, S_OK, "BOOL:0"},
        {Str(u"0.5"), VT_BOOL, S_OK, "BOOL:-1"},
        {Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, ""},
        {Bool(true), VT_BSTR, S_OK, "BSTR:-1"},
        {Bool(false), VT_BSTR, S_OK, "BSTR:0"},
        {Bool(true), VT_BSTR, S_OK, "BSTR:True", VARIANT_ALPHABOOL},
        {Bool(false), VT_BSTR, S_OK, "BSTR:False", VARIANT_ALPHABOOL},
        {Bool(true), VT_I4, S_OK, "I4:-1"},
        {Bool(true), VT_UI1, S_OK, "UI1:255"},
        {Bool(true), VT_R8, S_OK, "R8:-1"},
        {R8(kNaN), VT_BOOL, S_OK, "BOOL:-1"},
        {I4(2), VT_BOOL, S_OK, "BOOL:-1"},
        // Numbers to text.
        {R8(0.1), VT_BSTR, S_OK, "BSTR:0.1"},
        {R8(1.0 / 3), VT_BSTR, S_OK, "BSTR:0.333333333333333"},
        {R8(1e20), VT_BSTR, S_OK, "BSTR:1E+20"},
        {R8(0.00001), VT_BSTR, S_OK, "BSTR:1E-05"},
        {R8(123456789012345678.0), VT_BSTR, S_OK, "BSTR:1.23456789012346E+17"},
        {R8(-0.0), VT_BSTR, S_OK, "BSTR:0"},
        {R8(-2.5), VT_BSTR, S_OK, "BSTR:-2.5"},
        {R4(0.1f), VT_BSTR, S_OK, "BSTR:0.1"},
        {R4(16777216.0f), VT_BSTR, S_OK, "BSTR:1.677722E+07"},
        {Cy(12345), VT_BSTR, S_OK, "BSTR:1.2345"},
        {Cy(15000), VT_BSTR, S_OK, "BSTR:1.5"},
        {Cy(-5000), VT_BSTR, S_OK, "BSTR:-0.5"},
        {Cy(INT64_MIN), VT_BSTR, S_OK, "BSTR:-922337203685477.5808"},
        {I1(-5), VT_BSTR, S_OK, "BSTR:-5"},
        {UI8(UINT64_MAX), VT_BSTR, S_OK, "BSTR:18446744073709551615"},
        // Dates and text.
        {Date(29221.0), VT_BSTR, S_OK, "BSTR:1/1/1980"},
        {Date(0.0), VT_BSTR, S_OK, "BSTR:12:00:00 AM"},
        {Date(0.75), VT_BSTR, S_OK, "BSTR:6:00:00 PM"},
        {Date(-1.25), VT_BSTR, S_OK, "BSTR:12/29/1899 6:00:00 AM"},
        {Date(45429.5), VT_BSTR, S_OK, "BSTR:5/17/2024 12:00:00 PM"},
        {Date(3000000.0), VT_BSTR, E_INVALIDARG, ""},
        {Str(u"5/17/2024"), VT_DATE, S_OK, "DATE:45429"},
        {Str(u"2024-05-17"), VT_DATE, S_OK, "DATE:45429"},
        {Str(u"May 17, 2024"), VT_DATE, S_OK, "DATE:45429"},
        {Str(u"17 May 2024"), VT_DATE, S_OK, "DATE:45429"},
        {Str(u"Friday, May 17, 2024"), VT_DATE, S_OK, "DATE:45429"},
        {Str(u"5/17/2024 6:00 PM"), VT_DATE, S_OK, "DATE:45429.75"},
        {Str(u"2024-05-17T18:00:00"), VT_DATE, S_OK, "DATE:45429.75"},
        {Str(u"18:00"), VT_DATE, S_OK, "DATE:0.75"},
        {Str(u"12:00 AM"), VT_DATE, S_OK, "DATE:0"},
        {Str(u"1/1/29"), VT_DATE, S_OK, "DATE:47119"},
        {Str(u"1/1/30"), VT_DATE, S_OK, "DATE:10959"},
        {Str(u"2/30/2024"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
        {Str(u"13/1/2024"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
        {Str(u"25:00"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
        {Str(u"42"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
        {Str(u"hello"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
        {I4(3000000), VT_DATE, DISP_E_OVERFLOW, ""},
        {R8(2958465.5), VT_DATE, S_OK, "DATE:2958465.5"},
        {R8(2958466.0), VT_DATE, DISP_E_OVERFLOW, ""},
        {R8(-657434.5), VT_DATE, S_OK, "DATE:-657434.5"},
        {R8(-657435.0), VT_DATE, DISP_E_OVERFLOW, ""},
        {Bool(true), VT_DATE, S_OK, "DATE:-1"},
        // Empty, null, error codes.
        {make(VT_EMPTY), VT_I4, S_OK, "I4:0"},
        {make(VT_EMPTY), VT_BSTR, S_OK, "BSTR:"},
        {make(VT_EMPTY), VT_BOOL, S_OK, "BOOL:0"},
        {make(VT_EMPTY), VT_DATE, S_OK, "DATE:0"},
        {make(VT_EMPTY), VT_NULL, S_OK, "NULL"},
        {make(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {make(VT_NULL), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
        {make(VT_NULL), VT_NULL, S_OK, "NULL"},
        {I4(5), VT_NULL, DISP_E_TYPEMISMATCH, ""},
        {Str(u"x"), VT_EMPTY, S_OK, "EMPTY"},
        {Err(static_cast<SCODE>(0x80020004)), VT_I4, S_OK, "I4:-2147352572"},
        {Err(static_cast<SCODE>(0x80020004)), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
        {Err(static_cast<SCODE>(0x80020004)), VT_R8, DISP_E_TYPEMISMATCH, ""},
        {I4(5), VT_ERROR, S_OK, "ERROR:5"},
        {R8(5), VT_ERROR, DISP_E_TYPEMISMATCH, ""},
        // Types that are not types, and types no conversion produces.
        {make(15), VT_I4, DISP_E_BADVARTYPE, ""},
        {I4(1), 15, DISP_E_BADVARTYPE, ""},
        {I4(1), VT_VARIANT, DISP_E_BADVARTYPE, ""},
        {I4(1), VT_I4 | VT_BYREF, DISP_E_BADVARTYPE, ""},
        {I4(1), VT_DISPATCH, DISP_E_TYPEMISMATCH, ""},
        {I4(1), VT_ARRAY | VT_I4, DISP_E_TYPEMISMATCH, ""},
    };
}

TEST(ChangeType, ConversionTable) {
    for (Case& c : conversion_table()) {
        std::string name = describe(c.source.v) + " -> vt " + std::to_string(c.target);
        Var dest;
        HRESULT hr = VariantChangeType(&dest, &c.source.v, c.flags, c.target);
        EXPECT_EQ(c.hr, hr) << name;
        if (SUCCEEDED(hr) && SUCCEEDED(c.hr)) {
            EXPECT_EQ(c.expected, describe(dest)) << name;
        } else {
            EXPECT_EQ(VT_EMPTY, dest.vt) << name;
        }
        if (c.source.v.vt != 15) VariantClear(&c.source.v);
    }
}

TEST(ChangeType, EmptyBecomesAnEmptyStringNotANullOne) {
    Var empty, dest;
    ASSERT_EQ(S_OK, VariantChangeType(&dest, &empty, 0, VT_BSTR));
    EXPECT_NE(nullptr, dest.bstrVal);
    EXPECT_EQ(0u, SysStringLen(dest.bstrVal));
}

TEST(ChangeType, InPlaceReplacesTheValueWithoutLeaking) {
    Var v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u" 42 ");
    ASSERT_EQ(S_OK, VariantChangeType(&v, &v, 0, VT_I4));
    EXPECT_EQ(VT_I4, v.vt);
    EXPECT_EQ(42, v.lVal);
    ASSERT_EQ(S_OK, VariantChangeType(&v, &v, 0, VT_BSTR));
    EXPECT_EQ(u"42", text_of(v.bstrVal));
    ASSERT_EQ(S_OK, VariantChangeType(&v, &v, 0, VT_BSTR));  // same type: a copy onto itself
    EXPECT_EQ(u"42", text_of(v.bstrVal));
}

TEST(ChangeType, AFailedConversionLeavesTheDestination) {
    Var dest;
    dest.vt = VT_BSTR;
    dest.bstrVal = SysAllocString(u"keep");
    Var source;
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocString(u"not a number");
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&dest, &source, 0, VT_I4));
    ASSERT_EQ(VT_BSTR, dest.vt);
    EXPECT_EQ(u"keep", text_of(dest.bstrVal));
}

TEST(ChangeType, ReadsThroughAReference) {
    double value = 2.5;
    Var ref;
    ref.vt = VT_R8 | VT_BYREF;
    ref.pdblVal = &value;
    Var dest;
    ASSERT_EQ(S_OK, VariantChangeType(&dest, &ref, 0, VT_BSTR));
    EXPECT_EQ(u"2.5", text_of(dest.bstrVal));
    // In place, the reference itself becomes the value.
    ASSERT_EQ(S_OK, VariantChangeType(&ref, &ref, 0, VT_I4));
    EXPECT_EQ(VT_I4, ref.vt);
    EXPECT_EQ(2, ref.lVal);
    EXPECT_EQ(2.5, value);
}

// Numbers are read and written in the locale's form; where this runtime has
// no form for a locale (or, for dates, only the US one), the text whose
// reading depends on the locale is refused rather than misread.
TEST(ChangeType, NumbersTakeTheLocalesForm) {
    const LCID german = 0x0407, french = 0x040C, british = 0x0809, japanese = 0x0411, hindi = 0x0439;
    const struct {
        const char16_t* text;
        LCID lcid;
        HRESULT hr;
        double value;
    } reads[] = {
        {u"1,5", german, S_OK, 1.5},
        {u"1.5", german, S_OK, 15},  // the point groups thousands there
        {u"1.234,5", german, S_OK, 1234.5},
        {u"12 €", german, S_OK, 12},
        {u"$12", german, DISP_E_TYPEMISMATCH, 0},
        {u"1 000,5", french, S_OK, 1000.5},
        {u"1 000,5", french, S_OK, 1000.5},
        {u"1,5", british, S_OK, 15},
        {u"1.5", japanese, S_OK, 1.5},
        {u"1,5", hindi, E_INVALIDARG, 0},
        {u" -42 ", hindi, S_OK, -42},  // a plain integer reads the same everywhere
        {u"1,5", LANG_ENGLISH_US, S_OK, 15},
        {u"1,5", LOCALE_NEUTRAL, S_OK, 15},
        {u"1,5", LOCALE_SYSTEM_DEFAULT, S_OK, 15},
        {u"1,5", LOCALE_USER_DEFAULT, S_OK, 15},
    };
    for (const auto& r : reads) {
        Var text, dest;
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocString(r.text);
        EXPECT_EQ(r.hr, VariantChangeTypeEx(&dest, &text, r.lcid, 0, VT_R8)) << r.lcid;
        if (r.hr == S_OK) {
            EXPECT_EQ(r.value, dest.dblVal) << r.lcid;
        }
    }
    const struct {
        Source source;
        LCID lcid;
        HRESULT hr;
        const char16_t* text;
    } writes[] = {
        {R8(1.5), german, S_OK, u"1,5"},
        {R8(1234567.5), german, S_OK, u"1234567,5"},
        {Cy(15000), french, S_OK, u"1,5"},
        {Dec(true, 25, 1), german, S_OK, u"-2,5"},
        {I4(7), hindi, S_OK, u"7"},
        {R8(1.5), hindi, E_INVALIDARG, u""},
        {R8(1.5), british, S_OK, u"1.5"},
        {Date(45429.75), german, E_INVALIDARG, u""},  // dates only in the US form
        {Bool(true), german, S_OK, u"-1"},
    };
    for (const auto& w : writes) {
        Var dest;
        EXPECT_EQ(w.hr, VariantChangeTypeEx(&dest, &w.source.v, w.lcid, 0, VT_BSTR)) << w.lcid;
        if (w.hr == S_OK) {
            EXPECT_EQ(w.text, text_of(dest.bstrVal)) << w.lcid;
        }
    }
    Var date, dest;
    date.vt = VT_BSTR;
    date.bstrVal = SysAllocString(u"5/6/2024");
    EXPECT_EQ(E_INVALIDARG, VariantChangeTypeEx(&dest, &date, british, 0, VT_DATE));
    EXPECT_EQ(E_INVALIDARG, VariantChangeTypeEx(&dest, &date, german, 0, VT_DATE));
}

TEST(ChangeType, ObjectsConvertThroughTheirDefaultMember) {
    CountingObject object;
    Var source;
    source.vt = VT_DISPATCH;
    source.pdispVal = &object;
    object.AddRef();

    Var dest;
    ASSERT_EQ(S_OK, VariantChangeType(&dest, &source, 0, VT_BSTR));
    EXPECT_EQ(u"42", text_of(dest.bstrVal));
    ASSERT_EQ(S_OK, VariantChangeType(&dest, &source, 0, VT_R8));
    EXPECT_EQ(42.0, dest.dblVal);
    EXPECT_EQ(2, object.invokes());
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&dest, &source, VARIANT_NOVALUEPROP, VT_I4));
    EXPECT_EQ(2, object.invokes());

    // The default member's own value is converted in turn.
    Var text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"not a number");
    object.set_value(text);
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&dest, &source, 0, VT_I4));
    EXPECT_EQ(2u, object.refs());

    // IDispatch <-> IUnknown by QueryInterface.
    ASSERT_EQ(S_OK, VariantChangeType(&dest, &source, 0, VT_UNKNOWN));
    EXPECT_EQ(VT_UNKNOWN, dest.vt);
    EXPECT_EQ(object.unknown(), dest.punkVal);
    EXPECT_EQ(3u, object.refs());
    VariantClear(&dest);
    EXPECT_EQ(2u, object.refs());
    VariantClear(&source);
    EXPECT_EQ(1u, object.refs());
}

TEST(ChangeType, AnObjectWithoutIDispatchHasNoValue) {
    CountingObject bare(false);
    Var source;
    source.vt = VT_UNKNOWN;
    source.punkVal = bare.unknown();
    bare.AddRef();
    Var dest;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&dest, &source, 0, VT_DISPATCH));
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&dest, &source, 0, VT_I4));
    EXPECT_EQ(VT_EMPTY, dest.vt);
    VariantClear(&source);
    EXPECT_EQ(1u, bare.refs());

    Var nothing;
    nothing.vt = VT_DISPATCH;
    nothing.pdispVal = nullptr;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&dest, &nothing, 0, VT_I4));
    ASSERT_EQ(S_OK, VariantChangeType(&dest, &nothing, 0, VT_UNKNOWN));
    EXPECT_EQ(nullptr, dest.punkVal);
}

TEST(ChangeType, StringsAndByteArraysConvertByteForByte) {
    Var text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringByteLen("abc", 3);
    Var bytes;
    ASSERT_EQ(S_OK, VariantChangeType(&bytes, &text, 0, VT_ARRAY | VT_UI1));
    ASSERT_EQ(VT_ARRAY | VT_UI1, bytes.vt);
    LONG upper = -1;
    ASSERT_EQ(S_OK, SafeArrayGetUBound(bytes.parray, 1, &upper));
    EXPECT_EQ(2, upper);
    EXPECT_EQ('c', static_cast<char*>(bytes.parray->pvData)[2]);

    Var back;
    ASSERT_EQ(S_OK, VariantChangeType(&back, &bytes, 0, VT_BSTR));
    EXPECT_EQ(3u, SysStringByteLen(back.bstrVal));
    EXPECT_EQ(0, std::memcmp(back.bstrVal, "abc", 3));
}

}  // namespace
