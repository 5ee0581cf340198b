// VARIANT lifetime: clear, deep copy, copy through references.
#include <gtest/gtest.h>

#include "test_objects.h"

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

TEST(Variant, ClearRefusesUnknownTypesAndLeavesThem) {
    const VARTYPE bad[] = {15, 0x7F, VT_VARIANT, VT_VECTOR | VT_I4, VT_BYREF | VT_EMPTY, VT_ARRAY | VT_NULL, VT_RESERVED | VT_I4};
    for (VARTYPE vt : bad) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v)) << vt;
        EXPECT_EQ(vt, v.vt);
        Var copy;
        EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&copy, &v)) << vt;
        EXPECT_EQ(VT_EMPTY, copy.vt);
    }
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
