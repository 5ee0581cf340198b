// DispCallFunc: calls through an object's table of operations with argument
// lists built at run time, checked against an object that records what
// arrived.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <string>

namespace {

// Slots 3 onwards, after IUnknown's three.
struct ICalls : IUnknown {
    STDMETHOD(Mixed)(SHORT a, LONG b, DOUBLE c, BSTR d, FLOAT e, LONGLONG f, BYTE g, VARIANT_BOOL h) PURE;
    STDMETHOD(Many)(LONG a, DOUBLE b, LONG c, DOUBLE d, LONG e, DOUBLE f, LONG g, DOUBLE h, LONG i, DOUBLE j,
                    LONG k, DOUBLE l, LONG m, DOUBLE n, LONG o, DOUBLE p, LONG q, DOUBLE r) PURE;
    STDMETHOD(ByValue)(VARIANT v, CY cy, LONG* seen) PURE;
    STDMETHOD(WriteBack)(LONG in, BSTR* text, VARIANT* value) PURE;
    STDMETHOD_(DOUBLE, Half)(DOUBLE x) PURE;
    STDMETHOD_(SHORT, Negate)(SHORT x) PURE;
    STDMETHOD_(void, Touch)() PURE;
    STDMETHOD(Fail)() PURE;
    STDMETHOD_(BYTE, Integers)(signed char a, USHORT b, VARIANT_BOOL c, ULONG d, LONGLONG e) PURE;
};

class Calls final : public ICalls {
public:
    STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(Mixed)(SHORT a, LONG b, DOUBLE c, BSTR d, FLOAT e, LONGLONG f, BYTE g, VARIANT_BOOL h) override {
        seen = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
               std::to_string(SysStringLen(d)) + " " + std::to_string(e) + " " + std::to_string(f) + " " +
               std::to_string(g) + " " + std::to_string(h);
        return S_OK;
    }
    STDMETHOD(Many)(LONG a, DOUBLE b, LONG c, DOUBLE d, LONG e, DOUBLE f, LONG g, DOUBLE h, LONG i, DOUBLE j,
                    LONG k, DOUBLE l, LONG m, DOUBLE n, LONG o, DOUBLE p, LONG q, DOUBLE r) override {
        total = a + b + c + d + e + f + g + h + i + j + k + l + m + n + o + p + q + r;
        return static_cast<HRESULT>(q);
    }
    STDMETHOD(ByValue)(VARIANT v, CY cy, LONG* seen_value) override {
        *seen_value = (v.vt == VT_I4 ? v.lVal : -1) + static_cast<LONG>(cy.int64);
        return S_OK;
    }
    STDMETHOD(WriteBack)(LONG in, BSTR* text, VARIANT* value) override {
        SysFreeString(*text);
        *text = SysAllocString(u"written");
        VariantClear(value);
        value->vt = VT_I4;
        value->lVal = in * 2;
        return S_FALSE;
    }
    STDMETHOD_(DOUBLE, Half)(DOUBLE x) override { return x / 2; }
    STDMETHOD_(SHORT, Negate)(SHORT x) override { return static_cast<SHORT>(-x); }
    STDMETHOD_(void, Touch)() override { ++touched; }
    STDMETHOD(Fail)() override { return E_ACCESSDENIED; }
    STDMETHOD_(BYTE, Integers)(signed char a, USHORT b, VARIANT_BOOL c, ULONG d, LONGLONG e) override {
        seen = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d) +
               " " + std::to_string(e);
        return 0xFE;
    }

    std::string seen;
    double total = 0;
    int touched = 0;
};

constexpr ULONG_PTR Slot(int n) { return static_cast<ULONG_PTR>(n) * sizeof(void*); }

VARIANT Of(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

TEST(DispCallFunc, PassesEachTypeInItsPlace) {
    Calls calls;
    VARIANT a = Of(VT_I2), b = Of(VT_I4), c = Of(VT_R8), d = Of(VT_BSTR), e = Of(VT_R4), f = Of(VT_I8),
            g = Of(VT_UI1), h = Of(VT_BOOL);
    a.iVal = -7;
    b.lVal = 100000;
    c.dblVal = 2.5;
    d.bstrVal = SysAllocString(u"four");
    e.fltVal = 0.25f;
    f.llVal = 1LL << 40;
    g.bVal = 200;
    h.boolVal = VARIANT_TRUE;
    VARTYPE types[] = {VT_I2, VT_I4, VT_R8, VT_BSTR, VT_R4, VT_I8, VT_UI1, VT_BOOL};
    VARIANTARG* args[] = {&a, &b, &c, &d, &e, &f, &g, &h};
    VARIANT result;
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(3), CC_STDCALL, VT_HRESULT, 8, types, args, &result));
    EXPECT_EQ("-7 100000 2.500000 4 0.250000 1099511627776 200 -1", calls.seen);
    EXPECT_EQ(VT_ERROR, result.vt);
    EXPECT_EQ(S_OK, result.scode);
    VariantClear(&d);
}

TEST(DispCallFunc, PassesArgumentsBeyondTheRegisters) {
    Calls calls;
    VARIANT values[18];
    VARTYPE types[18];
    VARIANTARG* args[18];
    double expected = 0;
    for (int i = 0; i < 18; ++i) {
        values[i] = Of(i % 2 ? VT_R8 : VT_I4);
        if (i % 2) values[i].dblVal = i + 0.5;
        else values[i].lVal = i;
        expected += i % 2 ? i + 0.5 : i;
        types[i] = values[i].vt;
        args[i] = &values[i];
    }
    VARIANT result;
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(4), CC_CDECL, VT_HRESULT, 18, types, args, &result));
    EXPECT_DOUBLE_EQ(expected, calls.total);
    EXPECT_EQ(16, result.scode);  // the 17th argument, returned
}

TEST(DispCallFunc, PassesAggregatesByValueAndReferencesAsPointers) {
    Calls calls;
    VARIANT v = Of(VT_I4), cy = Of(VT_CY), out = Of(VT_BYREF | VT_I4);
    v.lVal = 40;
    cy.cyVal.int64 = 2;
    LONG seen = 0;
    out.plVal = &seen;
    VARTYPE types[] = {VT_VARIANT, VT_CY, VT_BYREF | VT_I4};
    VARIANTARG* args[] = {&v, &cy, &out};
    VARIANT result;
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(5), CC_STDCALL, VT_HRESULT, 3, types, args, &result));
    EXPECT_EQ(42, seen);

    BSTR text = SysAllocString(u"old");
    VARIANT inner = Of(VT_BSTR);
    inner.bstrVal = SysAllocString(u"replaced");
    VARIANT in = Of(VT_I4), textRef = Of(VT_BYREF | VT_BSTR), valueRef = Of(VT_BYREF | VT_VARIANT);
    in.lVal = 21;
    textRef.pbstrVal = &text;
    valueRef.pvarVal = &inner;
    VARTYPE refTypes[] = {VT_I4, VT_BYREF | VT_BSTR, VT_BYREF | VT_VARIANT};
    VARIANTARG* refArgs[] = {&in, &textRef, &valueRef};
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(6), CC_STDCALL, VT_HRESULT, 3, refTypes, refArgs, &result));
    EXPECT_EQ(S_FALSE, result.scode);
    EXPECT_EQ(std::u16string(u"written"), std::u16string(reinterpret_cast<char16_t*>(text)));
    EXPECT_EQ(VT_I4, inner.vt);
    EXPECT_EQ(42, inner.lVal);
    SysFreeString(text);
}

TEST(DispCallFunc, ReturnsEachResultType) {
    Calls calls;
    VARIANT x = Of(VT_R8), result;
    x.dblVal = 5;
    VARTYPE r8 = VT_R8;
    VARIANTARG* args[] = {&x};
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(7), CC_STDCALL, VT_R8, 1, &r8, args, &result));
    EXPECT_EQ(VT_R8, result.vt);
    EXPECT_DOUBLE_EQ(2.5, result.dblVal);

    VARIANT s = Of(VT_I2);
    s.iVal = 300;
    VARTYPE i2 = VT_I2;
    args[0] = &s;
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(8), CC_STDCALL, VT_I2, 1, &i2, args, &result));
    EXPECT_EQ(VT_I2, result.vt);
    EXPECT_EQ(-300, result.iVal);

    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(9), CC_STDCALL, VT_VOID, 0, nullptr, nullptr, &result));
    EXPECT_EQ(VT_EMPTY, result.vt);
    EXPECT_EQ(1, calls.touched);

    // A failing member is a successful call: its result is the member's.
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(10), CC_STDCALL, VT_HRESULT, 0, nullptr, nullptr, &result));
    EXPECT_EQ(E_ACCESSDENIED, result.scode);
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(10), CC_STDCALL, VT_HRESULT, 0, nullptr, nullptr, nullptr));
}

// Integers only: each arrives with its own width and sign, and a narrow
// result comes back widened by its type alone.
TEST(DispCallFunc, PassesIntegersWithTheirWidthAndSign) {
    Calls calls;
    VARIANT a = Of(VT_I1), b = Of(VT_UI2), c = Of(VT_BOOL), d = Of(VT_UI4), e = Of(VT_I8), result;
    a.llVal = -1;  // every byte of the value set: only the argument's own may count
    a.cVal = -5;
    b.llVal = -1;
    b.uiVal = 65535;
    c.llVal = 0;
    c.boolVal = VARIANT_TRUE;
    d.ulVal = 4000000000u;
    e.llVal = -(LONGLONG(1) << 40);
    VARTYPE types[] = {VT_I1, VT_UI2, VT_BOOL, VT_UI4, VT_I8};
    VARIANTARG* args[] = {&a, &b, &c, &d, &e};
    ASSERT_EQ(S_OK, DispCallFunc(&calls, Slot(11), CC_STDCALL, VT_UI1, 5, types, args, &result));
    EXPECT_EQ("-5 65535 -1 4000000000 -1099511627776", calls.seen);
    EXPECT_EQ(VT_UI1, result.vt);
    EXPECT_EQ(0xFE, result.bVal);
}

LONG STDAPICALLTYPE Add(LONG a, LONG b) { return a + b; }

TEST(DispCallFunc, CallsAFunctionByAddressWithoutAnInstance) {
    VARIANT a = Of(VT_I4), b = Of(VT_I4), result;
    a.lVal = 2;
    b.lVal = 3;
    VARTYPE types[] = {VT_I4, VT_I4};
    VARIANTARG* args[] = {&a, &b};
    ASSERT_EQ(S_OK, DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Add), CC_STDCALL, VT_I4, 2, types, args,
                                 &result));
    EXPECT_EQ(VT_I4, result.vt);
    EXPECT_EQ(5, result.lVal);
}

TEST(DispCallFunc, RefusesWhatItCannotPass) {
    Calls calls;
    VARIANT a = Of(VT_EMPTY), result;
    VARTYPE types[] = {VT_NULL};
    VARIANTARG* args[] = {&a};
    EXPECT_EQ(E_INVALIDARG, DispCallFunc(&calls, Slot(9), CC_STDCALL, VT_VOID, 1, types, args, &result));
    EXPECT_EQ(E_INVALIDARG, DispCallFunc(&calls, Slot(9), CC_MAX, VT_VOID, 0, nullptr, nullptr, &result));
    EXPECT_EQ(E_INVALIDARG, DispCallFunc(&calls, Slot(9), CC_STDCALL, VT_RECORD, 0, nullptr, nullptr, &result));
    EXPECT_EQ(E_INVALIDARG, DispCallFunc(&calls, Slot(9) + 1, CC_STDCALL, VT_VOID, 0, nullptr, nullptr, &result));
    EXPECT_EQ(0, calls.touched);
}

}  // namespace
