// VARIANT lifetime: clear, deep copy, copy through references.
#include <gtest/gtest.h>

#include "test_objects.h"

#include <cstring>

namespace {

using kvtest::CountingObject;
using kvtest::text_of;
using kvtest::Var;

TEST(Variant, ClearReleasesWhatItOwnsAndNothingElse) {
    CountingObject object;
    Var v;
    v.vt = VT_DISPATCH;
    v.pdispVal = &object;
    object.AddRef();
    EXPECT_EQ(S_OK, VariantClear(&v));
    EXPECT_EQ(VT_EMPTY, v.vt);
    EXPECT_EQ(1u, object.refs());

    IUnknown* unknown = object.unknown();
    v.vt = VT_UNKNOWN | VT_BYREF;  // a reference owns nothing
    v.ppunkVal = &unknown;
    EXPECT_EQ(S_OK, VariantClear(&v));
    EXPECT_EQ(1u, object.refs());
}

// Which types clear, copy and copy through a reference accept, as the
// platform answers: the value's pointers are null (a reference points at
// zeroed memory), so nothing is owned.
TEST(Variant, TypesTheLifetimeCallsAccept) {
    constexpr HRESULT ok = S_OK, bad = DISP_E_BADVARTYPE, arg = E_INVALIDARG;
    struct Case {
        VARTYPE vt;
        HRESULT clear, copy, copy_ind;
    } cases[] = {
        {VT_EMPTY, ok, ok, ok},
        {VT_NULL, ok, ok, ok},
        {VT_DECIMAL, ok, ok, ok},
        {15, bad, bad, bad},
        {VT_VARIANT, ok, ok, ok},
        {VT_UINT, ok, ok, ok},
        {VT_VOID, bad, bad, bad},
        {VT_LPWSTR, bad, bad, bad},
        {VT_RECORD, ok, ok, ok},
        {VT_FILETIME, bad, bad, bad},
        {VT_CLSID, ok, bad, bad},  // clearing leaves the value alone
        {0x7F, bad, bad, bad},
        {VT_ARRAY | VT_EMPTY, bad, bad, bad},
        {VT_ARRAY | VT_NULL, bad, bad, bad},
        {VT_ARRAY | VT_I2, ok, ok, ok},
        {VT_ARRAY | VT_VARIANT, ok, ok, ok},
        {VT_ARRAY | VT_RECORD, ok, ok, ok},
        {VT_ARRAY | VT_CLSID, ok, bad, bad},
        {VT_ARRAY | VT_VOID, bad, bad, bad},
        {VT_BYREF | VT_EMPTY, bad, bad, arg},
        {VT_BYREF | VT_NULL, bad, bad, arg},
        {VT_BYREF | VT_I4, ok, ok, ok},
        {VT_BYREF | VT_VARIANT, ok, ok, ok},
        {VT_BYREF | VT_CLSID, ok, bad, arg},
        {VT_BYREF | VT_VOID, bad, bad, arg},
        {VT_BYREF | VT_RECORD, ok, ok, arg},  // an instance without a description
        {VT_BYREF | VT_ARRAY | VT_I4, ok, ok, ok},
        {VT_BYREF | VT_ARRAY | VT_NULL, bad, bad, ok},  // through a reference any array copies
        {VT_BYREF | VT_ARRAY | VT_VOID, bad, bad, ok},
        {VT_VECTOR | VT_I4, bad, bad, bad},
        {VT_VECTOR | VT_BYREF | VT_I4, bad, bad, arg},
        {VT_RESERVED | VT_I4, bad, bad, bad},
        {VT_RESERVED | VT_BYREF | VT_I4, bad, bad, arg},
        {VT_ILLEGAL, bad, bad, arg},
    };
    for (const Case& c : cases) {
        alignas(16) unsigned char target[32] = {};
        VARIANT v;
        std::memset(&v, 0, sizeof v);
        v.vt = c.vt;
        if (c.vt & VT_BYREF) v.byref = target;
        VARIANT cleared = v;
        EXPECT_EQ(c.clear, VariantClear(&cleared)) << std::hex << c.vt;
        EXPECT_EQ(c.clear == S_OK ? VARTYPE(VT_EMPTY) : c.vt, cleared.vt) << std::hex << c.vt;  // a refusal changes nothing
        Var copy;
        EXPECT_EQ(c.copy, VariantCopy(&copy, &v)) << std::hex << c.vt;
        Var dereferenced;
        EXPECT_EQ(c.copy_ind, VariantCopyInd(&dereferenced, &v)) << std::hex << c.vt;
        if (FAILED(c.copy_ind)) {
            EXPECT_EQ(VT_EMPTY, dereferenced.vt);
        }
    }
}

TEST(Variant, RecordsAreCopiedAndClearedThroughTheirDescription) {
    kvtest::PairRecord record;
    kvtest::Pair pair = {SysAllocString(u"first"), 7};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_RECORD;
    v.pvRecord = &pair;
    v.pRecInfo = &record;

    Var copy;
    ASSERT_EQ(S_OK, VariantCopy(&copy, &v));
    ASSERT_EQ(VT_RECORD, copy.vt);
    EXPECT_EQ(&record, copy.pRecInfo);
    EXPECT_EQ(2u, record.refs());
    ASSERT_NE(&pair, copy.pvRecord);
    auto* copied = static_cast<kvtest::Pair*>(copy.pvRecord);
    EXPECT_EQ(u"first", text_of(copied->name));
    EXPECT_NE(pair.name, copied->name);
    EXPECT_EQ(7, copied->number);

    // Through a reference: the same fields name the instance, the copy is a value.
    Var byref_copy;
    v.vt = VT_RECORD | VT_BYREF;
    ASSERT_EQ(S_OK, VariantCopyInd(&byref_copy, &v));
    EXPECT_EQ(VT_RECORD, byref_copy.vt);
    EXPECT_EQ(3u, record.refs());
    EXPECT_EQ(S_OK, VariantClear(&v));  // a reference owns nothing
    EXPECT_EQ(3u, record.refs());

    int clears = record.clears;
    ASSERT_EQ(S_OK, VariantClear(&copy));
    EXPECT_EQ(clears + 1, record.clears);
    EXPECT_EQ(2u, record.refs());
    ASSERT_EQ(S_OK, VariantClear(&byref_copy));
    EXPECT_EQ(1u, record.refs());

    // An instance needs its description to be copied.
    VARIANT orphan;
    std::memset(&orphan, 0, sizeof orphan);
    orphan.vt = VT_RECORD;
    orphan.pvRecord = &pair;
    Var none;
    EXPECT_EQ(E_INVALIDARG, VariantCopy(&none, &orphan));
    EXPECT_EQ(VT_EMPTY, none.vt);
    SysFreeString(pair.name);
}

TEST(Variant, CopyIsDeep) {
    const OLECHAR text[] = {u'a', 0, u'b'};
    Var source;
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocStringLen(text, 3);
    Var copy;
    ASSERT_EQ(S_OK, VariantCopy(&copy, &source));
    ASSERT_EQ(VT_BSTR, copy.vt);
    EXPECT_NE(source.bstrVal, copy.bstrVal);
    EXPECT_EQ(text_of(source.bstrVal), text_of(copy.bstrVal));

    CountingObject object;
    Var reference;
    reference.vt = VT_UNKNOWN;
    reference.punkVal = object.unknown();
    object.AddRef();
    ASSERT_EQ(S_OK, VariantCopy(&copy, &reference));  // the old string is freed
    EXPECT_EQ(3u, object.refs());
    EXPECT_EQ(S_OK, VariantCopy(&copy, &copy));  // onto itself: nothing changes
    EXPECT_EQ(3u, object.refs());

    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG index = 0;
    ASSERT_EQ(S_OK, SafeArrayPutElement(array, &index, source.bstrVal));
    Var holder;
    holder.vt = VT_ARRAY | VT_BSTR;
    holder.parray = array;
    ASSERT_EQ(S_OK, VariantCopy(&copy, &holder));
    EXPECT_EQ(2u, object.refs());
    ASSERT_NE(array, copy.parray);
    BSTR* inner = static_cast<BSTR*>(copy.parray->pvData);
    EXPECT_NE(static_cast<BSTR*>(array->pvData)[0], inner[0]);
    EXPECT_EQ(text_of(source.bstrVal), text_of(inner[0]));
}

TEST(Variant, CopyIndFollowsOneReference) {
    LONG number = 7;
    BSTR text = SysAllocString(u"seven");
    DECIMAL decimal = {};
    decimal.scale = 1;
    decimal.Lo64 = 75;  // 7.5
    CountingObject object;
    IDispatch* dispatch = &object;

    Var copy;
    Var ref;
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &number;
    ASSERT_EQ(S_OK, VariantCopyInd(&copy, &ref));
    EXPECT_EQ(VT_I4, copy.vt);
    EXPECT_EQ(7, copy.lVal);

    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &text;
    ASSERT_EQ(S_OK, VariantCopyInd(&copy, &ref));
    EXPECT_EQ(VT_BSTR, copy.vt);
    EXPECT_NE(text, copy.bstrVal);
    EXPECT_EQ(u"seven", text_of(copy.bstrVal));

    ref.vt = VT_DECIMAL | VT_BYREF;
    ref.pdecVal = &decimal;
    ASSERT_EQ(S_OK, VariantCopyInd(&copy, &ref));
    EXPECT_EQ(VT_DECIMAL, copy.vt);
    EXPECT_EQ(1, copy.decVal.scale);
    EXPECT_EQ(75u, copy.decVal.Lo64);

    ref.vt = VT_DISPATCH | VT_BYREF;
    ref.ppdispVal = &dispatch;
    ASSERT_EQ(S_OK, VariantCopyInd(&copy, &ref));
    EXPECT_EQ(2u, object.refs());

    // A reference to a VARIANT that itself refers on: both levels followed.
    VARIANT middle;
    middle.vt = VT_I4 | VT_BYREF;
    middle.plVal = &number;
    ref.vt = VT_VARIANT | VT_BYREF;
    ref.pvarVal = &middle;
    ASSERT_EQ(S_OK, VariantCopyInd(&copy, &ref));
    EXPECT_EQ(1u, object.refs());
    EXPECT_EQ(VT_I4, copy.vt);
    EXPECT_EQ(7, copy.lVal);

    // In place: the reference is replaced by the value.
    ASSERT_EQ(S_OK, VariantCopyInd(&middle, &middle));
    EXPECT_EQ(VT_I4, middle.vt);
    EXPECT_EQ(7, middle.lVal);

    VARIANT loop;
    loop.vt = VT_VARIANT | VT_BYREF;
    loop.pvarVal = &loop;
    ref.pvarVal = &loop;
    EXPECT_EQ(E_INVALIDARG, VariantCopyInd(&copy, &ref));
    SysFreeString(text);
}

}  // namespace
