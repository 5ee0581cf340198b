// SAFEARRAY: bounds and index order, out-of-bounds access, ownership of
// strings, variants and references, deep copies, locks, resizing.
#include <gtest/gtest.h>

#include "test_objects.h"

namespace {

using kvtest::CountingObject;
using kvtest::text_of;
using kvtest::Var;

// A 3 x 2 array of LONG, first dimension 0..2, second 10..11.
struct SafeArrayGrid : testing::Test {
    SAFEARRAY* psa = nullptr;
    void SetUp() override {
        SAFEARRAYBOUND bounds[2] = {{3, 0}, {2, 10}};
        psa = SafeArrayCreate(VT_I4, 2, bounds);
        ASSERT_NE(nullptr, psa);
    }
    void TearDown() override { EXPECT_EQ(S_OK, SafeArrayDestroy(psa)); }
};

TEST_F(SafeArrayGrid, BoundsAreStoredInReverseAndTheFirstIndexVariesFastest) {
    EXPECT_EQ(2u, SafeArrayGetDim(psa));
    EXPECT_EQ(4u, SafeArrayGetElemsize(psa));
    // The descriptor keeps the last dimension first.
    EXPECT_EQ(2u, psa->rgsabound[0].cElements);
    EXPECT_EQ(10, psa->rgsabound[0].lLbound);
    EXPECT_EQ(3u, psa->rgsabound[1].cElements);
    LONG bound = 0;
    ASSERT_EQ(S_OK, SafeArrayGetUBound(psa, 1, &bound));
    EXPECT_EQ(2, bound);
    ASSERT_EQ(S_OK, SafeArrayGetLBound(psa, 2, &bound));
    EXPECT_EQ(10, bound);
    ASSERT_EQ(S_OK, SafeArrayGetUBound(psa, 2, &bound));
    EXPECT_EQ(11, bound);

    for (LONG j = 10; j <= 11; ++j)
        for (LONG i = 0; i <= 2; ++i) {
            LONG index[2] = {i, j};
            LONG value = i * 100 + j;
            ASSERT_EQ(S_OK, SafeArrayPutElement(psa, index, &value));
        }
    const LONG* data = static_cast<const LONG*>(psa->pvData);
    EXPECT_EQ(10, data[0]);
    EXPECT_EQ(110, data[1]);   // {1, 10}: one element on
    EXPECT_EQ(11, data[3]);    // {0, 11}: one row of three on
    EXPECT_EQ(211, data[5]);
    LONG index[2] = {1, 11};
    void* element = nullptr;
    ASSERT_EQ(S_OK, SafeArrayPtrOfIndex(psa, index, &element));
    EXPECT_EQ(data + 4, element);
    LONG value = 0;
    ASSERT_EQ(S_OK, SafeArrayGetElement(psa, index, &value));
    EXPECT_EQ(111, value);
}

TEST_F(SafeArrayGrid, EveryIndexOutOfBoundsIsBadIndex) {
    const LONG outside[][2] = {{-1, 10}, {3, 10}, {0, 9}, {0, 12}, {INT32_MAX, INT32_MIN}};
    for (const auto& at : outside) {
        LONG index[2] = {at[0], at[1]};
        LONG value = 1;
        void* element = &value;
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(psa, index, &value)) << at[0] << "," << at[1];
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(psa, index, &value));
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPtrOfIndex(psa, index, &element));
        EXPECT_EQ(nullptr, element);
    }
    LONG bound;
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(psa, 0, &bound));
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(psa, 3, &bound));
}

TEST(SafeArray, ReferencesAreCountedOnPutGetAndDestroy) {
    CountingObject a, b;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 1, 2);
    ASSERT_NE(nullptr, psa);
    LONG first = 1, second = 2;
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &first, a.unknown()));
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &second, a.unknown()));
    EXPECT_EQ(3u, a.refs());
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &second, b.unknown()));  // the old one is released
    EXPECT_EQ(2u, a.refs());
    EXPECT_EQ(2u, b.refs());
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &second, b.unknown()));  // the same again
    EXPECT_EQ(2u, b.refs());

    IUnknown* out = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(psa, &first, &out));
    EXPECT_EQ(a.unknown(), out);
    EXPECT_EQ(3u, a.refs());
    out->Release();

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(psa, &copy));
    EXPECT_EQ(3u, a.refs());
    EXPECT_EQ(3u, b.refs());
    ASSERT_EQ(S_OK, SafeArrayDestroy(psa));
    ASSERT_EQ(S_OK, SafeArrayDestroy(copy));
    EXPECT_EQ(1u, a.refs());
    EXPECT_EQ(1u, b.refs());
}

TEST(SafeArray, StringsAndVariantsAreCopiedInAndOut) {
    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG zero = 0;
    BSTR mine = SysAllocString(u"text");
    ASSERT_EQ(S_OK, SafeArrayPutElement(strings, &zero, mine));
    BSTR stored = static_cast<BSTR*>(strings->pvData)[0];
    EXPECT_NE(mine, stored);
    SysFreeString(mine);  // the array keeps its own copy
    BSTR out = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(strings, &zero, &out));
    EXPECT_NE(stored, out);
    EXPECT_EQ(u"text", text_of(out));
    SysFreeString(out);
    ASSERT_EQ(S_OK, SafeArrayPutElement(strings, &zero, nullptr));  // a null BSTR frees the old one
    EXPECT_EQ(nullptr, static_cast<BSTR*>(strings->pvData)[0]);
    SafeArrayDestroy(strings);

    CountingObject object;
    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    Var in;
    in.vt = VT_DISPATCH;
    in.pdispVal = &object;
    object.AddRef();
    ASSERT_EQ(S_OK, SafeArrayPutElement(variants, &zero, &in));
    EXPECT_EQ(3u, object.refs());
    VARIANT got;  // uninitialised on purpose: the element is copied into it
    got.vt = 0xFFFF;
    ASSERT_EQ(S_OK, SafeArrayGetElement(variants, &zero, &got));
    EXPECT_EQ(VT_DISPATCH, got.vt);
    EXPECT_EQ(4u, object.refs());
    VariantClear(&got);
    SafeArrayDestroy(variants);
    EXPECT_EQ(2u, object.refs());
}

TEST(SafeArray, CopyIsDeepAndCopyDataNeedsTheSameShape) {
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {2, 1}};
    SAFEARRAY* source = SafeArrayCreate(VT_BSTR, 2, bounds);
    LONG index[2] = {2, 1};
    BSTR text = SysAllocString(u"deep");
    SafeArrayPutElement(source, index, text);
    SysFreeString(text);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(source, &copy));
    VARTYPE vt = 0;
    ASSERT_EQ(S_OK, SafeArrayGetVartype(copy, &vt));
    EXPECT_EQ(VT_BSTR, vt);
    BSTR* a = static_cast<BSTR*>(source->pvData);
    BSTR* b = static_cast<BSTR*>(copy->pvData);
    EXPECT_NE(a[1], b[1]);
    EXPECT_EQ(u"deep", text_of(b[1]));

    SafeArrayPutElement(source, index, kvtest::Bstr(u"changed").s);
    EXPECT_EQ(u"deep", text_of(b[1]));
    ASSERT_EQ(S_OK, SafeArrayCopyData(source, copy));
    EXPECT_EQ(u"changed", text_of(static_cast<BSTR*>(copy->pvData)[1]));

    SAFEARRAY* other = SafeArrayCreateVector(VT_BSTR, 1, 4);
    EXPECT_EQ(E_INVALIDARG, SafeArrayCopyData(source, other));
    SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
    ASSERT_EQ(S_OK, SafeArrayCopy(nullptr, &none));
    EXPECT_EQ(nullptr, none);
    SafeArrayDestroy(other);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(source);
}

TEST(SafeArray, ALockedArrayIsNotDestroyed) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I2, 0, 4);
    void* data = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(psa, &data));
    EXPECT_EQ(psa->pvData, data);
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(psa));
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroyData(psa));
    SAFEARRAYBOUND bigger = {8, 0};
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayRedim(psa, &bigger));
    Var holder;
    holder.vt = VT_ARRAY | VT_I2;
    holder.parray = psa;
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, VariantClear(&holder));
    EXPECT_EQ(VT_ARRAY | VT_I2, holder.vt);
    ASSERT_EQ(S_OK, SafeArrayUnaccessData(psa));
    EXPECT_EQ(E_UNEXPECTED, SafeArrayUnlock(psa));
    EXPECT_EQ(S_OK, VariantClear(&holder));
}

TEST(SafeArray, RedimKeepsElementsAndReleasesTheDropped) {
    CountingObject object;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_DISPATCH, 0, 2);
    for (LONG i = 0; i < 2; ++i) SafeArrayPutElement(psa, &i, static_cast<IDispatch*>(&object));
    EXPECT_EQ(3u, object.refs());
    SAFEARRAYBOUND bounds = {5, -1};
    ASSERT_EQ(S_OK, SafeArrayRedim(psa, &bounds));
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(psa, 1, &lower);
    SafeArrayGetUBound(psa, 1, &upper);
    EXPECT_EQ(-1, lower);
    EXPECT_EQ(3, upper);
    IDispatch** data = static_cast<IDispatch**>(psa->pvData);
    EXPECT_EQ(&object, data[0]);
    EXPECT_EQ(&object, data[1]);
    EXPECT_EQ(nullptr, data[4]);  // new elements start empty
    bounds = {1, 0};
    ASSERT_EQ(S_OK, SafeArrayRedim(psa, &bounds));
    EXPECT_EQ(2u, object.refs());
    SafeArrayDestroy(psa);
    EXPECT_EQ(1u, object.refs());
}

TEST(SafeArray, DestroyDataReleasesElementsAndTheArrayStaysUsable) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG one = 1;
    SafeArrayPutElement(psa, &one, kvtest::Bstr(u"first").s);
    ASSERT_EQ(S_OK, SafeArrayDestroyData(psa));
    ASSERT_NE(nullptr, psa->pvData);
    EXPECT_EQ(nullptr, static_cast<BSTR*>(psa->pvData)[1]);
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &one, kvtest::Bstr(u"again").s));
    EXPECT_EQ(u"again", text_of(static_cast<BSTR*>(psa->pvData)[1]));
    SafeArrayDestroy(psa);
}

TEST(SafeArray, DescriptorsAndTheCallersOwnData) {
    SAFEARRAY* psa = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAllocDescriptorEx(VT_VARIANT, 1, &psa));
    EXPECT_EQ(sizeof(VARIANT), psa->cbElements);
    EXPECT_TRUE(psa->fFeatures & FADF_VARIANT);
    EXPECT_TRUE(psa->fFeatures & FADF_HAVEVARTYPE);
    VARTYPE vt = 0;
    ASSERT_EQ(S_OK, SafeArrayGetVartype(psa, &vt));
    EXPECT_EQ(VT_VARIANT, vt);

    // Data the caller owns: elements are released, the memory is left alone.
    VARIANT storage[2];
    VariantInit(&storage[0]);
    storage[1].vt = VT_BSTR;
    storage[1].bstrVal = SysAllocString(u"owned by the array");
    psa->rgsabound[0] = {2, 0};
    psa->pvData = storage;
    psa->fFeatures |= FADF_STATIC;
    ASSERT_EQ(S_OK, SafeArrayDestroyData(psa));
    EXPECT_EQ(VT_EMPTY, storage[1].vt);
    psa->fFeatures &= static_cast<USHORT>(~FADF_STATIC);
    psa->pvData = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAllocData(psa));
    EXPECT_NE(nullptr, psa->pvData);
    EXPECT_EQ(S_OK, SafeArrayDestroy(psa));

    ASSERT_EQ(S_OK, SafeArrayAllocDescriptorEx(VT_DISPATCH, 1, &psa));
    ASSERT_EQ(S_OK, SafeArrayGetVartype(psa, &vt));
    EXPECT_EQ(VT_DISPATCH, vt);
    EXPECT_TRUE(psa->fFeatures & FADF_HAVEIID);
    EXPECT_EQ(S_OK, SafeArrayDestroyDescriptor(psa));

    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_EMPTY, 0, 1));
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_I4, 0, nullptr));
    EXPECT_EQ(E_INVALIDARG, SafeArrayAllocDescriptor(0, &psa));
}

// A descriptor is made for any element type; one without a size of its own
// cannot get data until the caller gives it one.
TEST(SafeArray, DescriptorsForAnyTypeAndTheirMarks) {
    EXPECT_EQ(E_POINTER, SafeArrayAllocDescriptor(1, nullptr));
    EXPECT_EQ(E_POINTER, SafeArrayAllocDescriptorEx(VT_I4, 1, nullptr));
    struct Case {
        VARTYPE vt;
        ULONG size;
        USHORT marks;
    } cases[] = {
        {VT_I2, 2, FADF_HAVEVARTYPE},
        {VT_BSTR, sizeof(BSTR), FADF_HAVEVARTYPE | FADF_BSTR},
        {VT_UNKNOWN, sizeof(void*), FADF_HAVEIID | FADF_UNKNOWN},
        {VT_RECORD, 0, FADF_RECORD},
        {VT_EMPTY, 0, FADF_HAVEVARTYPE},
        {VT_CLSID, 0, FADF_HAVEVARTYPE},
        {0xFFFF, 0, FADF_HAVEVARTYPE},
    };
    for (const Case& c : cases) {
        SAFEARRAY* psa = nullptr;
        ASSERT_EQ(S_OK, SafeArrayAllocDescriptorEx(c.vt, 1, &psa)) << c.vt;
        EXPECT_EQ(c.size, psa->cbElements) << c.vt;
        EXPECT_EQ(c.marks, psa->fFeatures) << c.vt;
        VARTYPE vt = 0;
        ASSERT_EQ(S_OK, SafeArrayGetVartype(psa, &vt));
        EXPECT_EQ(c.vt, vt);
        psa->rgsabound[0].cElements = 1;
        if (c.size == 0) {
            EXPECT_EQ(E_INVALIDARG, SafeArrayAllocData(psa)) << c.vt;
        }
        EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
    }
}

// A copy is an ordinary array in memory of its own, whatever the source's
// memory marks said; marks no array may carry are refused.
TEST(SafeArray, CopiesDropTheMarksOfTheSourcesMemory) {
    SAFEARRAYBOUND bound = {2, 0};
    const USHORT dropped[] = {FADF_FIXEDSIZE, FADF_AUTO, FADF_STATIC, FADF_EMBEDDED};
    for (USHORT mark : dropped) {
        SAFEARRAY* psa = SafeArrayCreate(VT_I4, 1, &bound);
        USHORT own = psa->fFeatures;
        psa->fFeatures |= mark;
        SAFEARRAY* copy = nullptr;
        ASSERT_EQ(S_OK, SafeArrayCopy(psa, &copy)) << mark;
        EXPECT_EQ(own, copy->fFeatures) << mark;
        psa->fFeatures = own;
        SafeArrayDestroy(psa);
        SafeArrayDestroy(copy);
    }
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 1, &bound);
    psa->fFeatures |= 0x1000;
    SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(E_INVALIDARG, SafeArrayCopy(psa, &copy));
    EXPECT_EQ(nullptr, copy);
    psa->fFeatures &= static_cast<USHORT>(~0x1000);
    SafeArrayDestroy(psa);

    // A vector carries the platform's vector mark; its copy does not.
    constexpr USHORT kVector = 0x2000;
    SAFEARRAY* vector = SafeArrayCreateVector(VT_I4, 5, 3);
    EXPECT_EQ(kVector | FADF_HAVEVARTYPE, vector->fFeatures);
    ASSERT_EQ(S_OK, SafeArrayCopy(vector, &copy));
    EXPECT_EQ(FADF_HAVEVARTYPE, copy->fFeatures);
    EXPECT_EQ(3u, copy->rgsabound[0].cElements);
    EXPECT_EQ(5, copy->rgsabound[0].lLbound);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(vector);
}

TEST(SafeArray, DestroyDataFreesTheBlockOfAnArrayAndKeepsAVectorsAndTheCallers) {
    SAFEARRAYBOUND bound = {2, 0};
    SAFEARRAY* psa = SafeArrayCreate(VT_BSTR, 1, &bound);
    LONG one = 1;
    SafeArrayPutElement(psa, &one, kvtest::Bstr(u"gone").s);
    ASSERT_EQ(S_OK, SafeArrayDestroyData(psa));
    EXPECT_EQ(nullptr, psa->pvData);
    EXPECT_EQ(E_UNEXPECTED, SafeArrayPutElement(psa, &one, kvtest::Bstr(u"nowhere").s));
    ASSERT_EQ(S_OK, SafeArrayAllocData(psa));
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &one, kvtest::Bstr(u"again").s));
    EXPECT_EQ(S_OK, SafeArrayDestroy(psa));

    LONG own[2] = {1, 2};
    psa = SafeArrayCreate(VT_I4, 1, &bound);
    void* block = psa->pvData;
    psa->pvData = own;
    psa->fFeatures |= FADF_STATIC;
    ASSERT_EQ(S_OK, SafeArrayDestroyData(psa));
    EXPECT_EQ(own, psa->pvData);
    psa->pvData = block;
    psa->fFeatures &= static_cast<USHORT>(~FADF_STATIC);
    EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
}

TEST(SafeArray, InterfaceIdsOfInterfaceArrays) {
    SAFEARRAYBOUND bound = {1, 0};
    SAFEARRAY* unknowns = SafeArrayCreate(VT_UNKNOWN, 1, &bound);
    GUID iid = {};
    ASSERT_EQ(S_OK, SafeArrayGetIID(unknowns, &iid));
    EXPECT_EQ(IID_IUnknown, iid);
    const GUID mine = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(S_OK, SafeArraySetIID(unknowns, mine));
    ASSERT_EQ(S_OK, SafeArrayGetIID(unknowns, &iid));
    EXPECT_EQ(mine, iid);
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(unknowns, &copy));
    ASSERT_EQ(S_OK, SafeArrayGetIID(copy, &iid));
    EXPECT_EQ(mine, iid);
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetIID(unknowns, nullptr));
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetIID(nullptr, &iid));
    SafeArrayDestroy(copy);
    SafeArrayDestroy(unknowns);

    SAFEARRAY* dispatches = SafeArrayCreateEx(VT_DISPATCH, 1, &bound, const_cast<GUID*>(&mine));
    ASSERT_NE(nullptr, dispatches);
    ASSERT_EQ(S_OK, SafeArrayGetIID(dispatches, &iid));
    EXPECT_EQ(mine, iid);
    EXPECT_EQ(FADF_HAVEIID | FADF_DISPATCH, dispatches->fFeatures);
    SafeArrayDestroy(dispatches);

    SAFEARRAY* numbers = SafeArrayCreateEx(VT_I4, 1, &bound, const_cast<GUID*>(&mine));  // the extra is ignored
    ASSERT_NE(nullptr, numbers);
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetIID(numbers, &iid));
    EXPECT_EQ(E_INVALIDARG, SafeArraySetIID(numbers, mine));
    IRecordInfo* record = nullptr;
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetRecordInfo(numbers, &record));
    EXPECT_EQ(E_INVALIDARG, SafeArraySetRecordInfo(numbers, nullptr));
    SafeArrayDestroy(numbers);
}

TEST(SafeArray, RecordArraysCopyAndClearThroughTheirDescription) {
    kvtest::PairRecord record;
    SAFEARRAYBOUND bound = {2, 0};
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_RECORD, 1, &bound));  // no description, no size
    EXPECT_EQ(nullptr, SafeArrayCreateEx(VT_RECORD, 1, &bound, nullptr));
    SAFEARRAY* psa = SafeArrayCreateEx(VT_RECORD, 1, &bound, static_cast<IRecordInfo*>(&record));
    ASSERT_NE(nullptr, psa);
    EXPECT_EQ(sizeof(kvtest::Pair), psa->cbElements);
    EXPECT_EQ(FADF_RECORD, psa->fFeatures);
    EXPECT_EQ(2u, record.refs());
    VARTYPE vt = 0;
    ASSERT_EQ(S_OK, SafeArrayGetVartype(psa, &vt));
    EXPECT_EQ(VT_RECORD, vt);
    IRecordInfo* got = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetRecordInfo(psa, &got));
    EXPECT_EQ(&record, got);
    EXPECT_EQ(3u, record.refs());
    got->Release();

    kvtest::Pair in = {SysAllocString(u"kept"), 5};
    LONG one = 1;
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &one, &in));
    SysFreeString(in.name);
    kvtest::Pair out = {};
    ASSERT_EQ(S_OK, SafeArrayGetElement(psa, &one, &out));
    EXPECT_EQ(u"kept", text_of(out.name));
    EXPECT_EQ(5, out.number);
    SysFreeString(out.name);

    Var holder;
    holder.vt = VT_ARRAY | VT_RECORD;
    holder.parray = psa;
    Var copy;
    ASSERT_EQ(S_OK, VariantCopy(&copy, &holder));
    EXPECT_EQ(3u, record.refs());
    auto* copied = static_cast<kvtest::Pair*>(copy.parray->pvData);
    EXPECT_EQ(u"kept", text_of(copied[1].name));
    EXPECT_NE(static_cast<kvtest::Pair*>(psa->pvData)[1].name, copied[1].name);
    ASSERT_EQ(S_OK, VariantClear(&copy));
    EXPECT_EQ(2u, record.refs());

    int clears = record.clears;
    ASSERT_EQ(S_OK, SafeArrayDestroyData(psa));
    EXPECT_EQ(clears + 2, record.clears);
    EXPECT_EQ(nullptr, psa->pvData);
    ASSERT_EQ(S_OK, VariantClear(&holder));
    EXPECT_EQ(1u, record.refs());
}

}  // namespace
