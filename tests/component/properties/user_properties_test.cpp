// The user-defined property list as a client sees it: positional entries,
// the value types, and what its saves leave in the set.
#include "properties/property_sets.h"

namespace kvtest {
namespace {

using UserProperties = PropertyTest;

VARIANT Long(LONG v) {
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_I4;
    out.lVal = v;
    return out;
}
VARIANT Short(SHORT v) {
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_I2;
    out.iVal = v;
    return out;
}
VARIANT Truth(VARIANT_BOOL v) {
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_BOOL;
    out.boolVal = v;
    return out;
}
VARIANT Date(DATE v) {
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_DATE;
    out.date = v;
    return out;
}
VARIANT Real(double v) {
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_R8;
    out.dblVal = v;
    return out;
}

LONG Add(IkStorage* storage, const char* name, VARIANT value) {
    Bstr n(name);
    LONG count = -1;
    EXPECT_EQ(S_OK, storage->dsiUserAdd(n.get(), &value, &count)) << name;
    return count;
}

std::string NameAt(IkStorage* storage, LONG id) {
    Bstr name;
    EXPECT_EQ(S_OK, storage->dsiUserDirectory(id, name.out()));
    return Utf8(name.get());
}

LONG Count(IkStorage* storage) {
    LONG count = -1;
    EXPECT_EQ(S_OK, storage->dsiUserCount(&count));
    return count;
}

LONG Load(IkStorage* storage) {
    LONG loaded = -1;
    EXPECT_EQ(S_OK, storage->dsiOpenUserSummaryInfo(&loaded));
    return loaded;
}

TEST_F(UserProperties, NewObjectHasNoListAndSavesNothing) {
    EXPECT_EQ(0, Count(root.get()));
    VARIANT value;
    EXPECT_EQ(OwnError(31001), root->dsiUserGet(0, &value));
    EXPECT_EQ(VT_EMPTY, value.vt);
    EXPECT_EQ(S_FALSE, root->dsiSaveUserSummaryInfo());
    EXPECT_EQ(nullptr, OpenSet(root.get(), FMTID_UserDefinedProperties).get());
    // A refused addition creates nothing either.
    Bstr name("Real");
    VARIANT real = Real(1.5);
    LONG count = -1;
    EXPECT_EQ(OwnError(31001), root->dsiUserAdd(name.get(), &real, &count));
    EXPECT_EQ(0, Count(root.get()));
    EXPECT_EQ(S_FALSE, root->dsiSaveUserSummaryInfo());
    TakeErrorDescription();
}

TEST_F(UserProperties, AddedEntriesAreSavedByPosition) {
    EXPECT_EQ(1, Add(root.get(), "Alpha", Long(5)));
    EXPECT_EQ(2, Add(root.get(), "Beta", Truth(VARIANT_TRUE)));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    std::map<PROPID, std::u16string> names = Names(root.get(), FMTID_UserDefinedProperties);
    EXPECT_EQ((std::map<PROPID, std::u16string>{{3, u"Alpha"}, {4, u"Beta"}}), names);
    Prop alpha, beta;
    Read(root.get(), FMTID_UserDefinedProperties, 3, &alpha);
    Read(root.get(), FMTID_UserDefinedProperties, 4, &beta);
    EXPECT_EQ(VT_I4, alpha.v.vt);
    EXPECT_EQ(5, alpha.v.lVal);
    EXPECT_EQ(VT_BOOL, beta.v.vt);
    EXPECT_EQ(VARIANT_TRUE, beta.v.boolVal);
    // Beside the Document Summary Information set, which stays readable.
    ASSERT_EQ(S_OK, root->dsiSetNumLines(3));
    ASSERT_EQ(S_OK, root->dsiSaveDocSummaryInfo());
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    Ref<IkStorage> again = Reopen();
    EXPECT_EQ(1, Load(again.get()));
    EXPECT_EQ(2, Count(again.get()));
    EXPECT_EQ("Beta", NameAt(again.get(), 1));
    LONG loaded = 0, lines = 0;
    ASSERT_EQ(S_OK, again->dsiOpenDocSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, again->dsiGetNumLines(&lines));
    EXPECT_EQ(3, lines);
}

TEST_F(UserProperties, ValueTypes) {
    Bstr empty;  // null
    VARIANT nullText;
    VariantInit(&nullText);
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    Bstr text(u"Gr\u00fc\u00dfe");
    VARIANT greeting;
    VariantInit(&greeting);
    greeting.vt = VT_BSTR;
    greeting.bstrVal = text.get();
    const DATE noon = 45000.5;  // 2023-03-15 12:00
    Add(root.get(), "short", Short(-1));
    Add(root.get(), "zero date", Date(0.0));
    Add(root.get(), "null text", nullText);
    Add(root.get(), "text", greeting);
    Add(root.get(), "date", Date(noon));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    Ref<IkStorage> again = Reopen();
    ASSERT_EQ(1, Load(again.get()));

    VARIANT value;
    ASSERT_EQ(S_OK, again->dsiUserGet(0, &value));
    EXPECT_EQ(VT_I4, value.vt);
    EXPECT_EQ(-1, value.lVal);
    ASSERT_EQ(S_OK, again->dsiUserGet(1, &value));
    EXPECT_EQ(VT_DATE, value.vt);
    EXPECT_EQ(0.0, value.date);
    ASSERT_EQ(S_OK, again->dsiUserGet(2, &value));
    ASSERT_EQ(VT_BSTR, value.vt);
    ASSERT_NE(nullptr, value.bstrVal);
    EXPECT_EQ(0u, SysStringLen(value.bstrVal));
    VariantClear(&value);
    ASSERT_EQ(S_OK, again->dsiUserGet(3, &value));
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f" "e", Utf8(value.bstrVal));
    VariantClear(&value);
    ASSERT_EQ(S_OK, again->dsiUserGet(4, &value));
    EXPECT_EQ(VT_DATE, value.vt);
    EXPECT_EQ(noon, value.date);

    std::map<PROPID, VARTYPE> types = Types(again.get(), FMTID_UserDefinedProperties);
    EXPECT_EQ(VT_I4, types[3]);
    EXPECT_EQ(VT_FILETIME, types[4]);
    EXPECT_EQ(VT_LPSTR, types[5]);
    Prop zero;
    Read(again.get(), FMTID_UserDefinedProperties, 4, &zero);
    EXPECT_EQ(0u, zero.v.filetime.dwLowDateTime | zero.v.filetime.dwHighDateTime);

    // Set keeps the new name even when it refuses the value.
    Bstr renamed("renamed");
    VARIANT real = Real(2.5);
    EXPECT_EQ(OwnError(31001), again->dsiUserSet(0, renamed.get(), &real));
    EXPECT_EQ("renamed", NameAt(again.get(), 0));
    ASSERT_EQ(S_OK, again->dsiUserGet(0, &value));
    EXPECT_EQ(-1, value.lVal);
    VARIANT bad = Date(-5.0);
    EXPECT_EQ(OwnError(30008), again->dsiUserSet(0, renamed.get(), &bad));
    VARIANT seven = Short(7);
    EXPECT_EQ(S_OK, again->dsiUserSet(0, nullptr, &seven));
    Bstr none;
    EXPECT_EQ(S_OK, again->dsiUserDirectory(0, none.out()));
    EXPECT_EQ(nullptr, none.get());
    TakeErrorDescription();
}

TEST_F(UserProperties, IndexesOutsideTheListAreRefused) {
    Add(root.get(), "one", Long(1));
    for (LONG id : std::initializer_list<LONG>{-1, 1, 0x7FFFFFFF, static_cast<LONG>(0x80000000)}) {
        Bstr name;
        EXPECT_EQ(OwnError(31001), root->dsiUserDirectory(id, name.out())) << id;
        EXPECT_EQ(nullptr, name.get());
        VARIANT value;
        EXPECT_EQ(OwnError(31001), root->dsiUserGet(id, &value)) << id;
        VARIANT v = Long(2);
        EXPECT_EQ(OwnError(31001), root->dsiUserSet(id, name.get(), &v)) << id;
        LONG count = -1;
        EXPECT_EQ(OwnError(31001), root->dsiUserDelete(id, &count)) << id;
        EXPECT_EQ(0, count);
    }
    EXPECT_EQ(1, Count(root.get()));
    TakeErrorDescription();
}

TEST_F(UserProperties, DeletingShiftsLaterEntriesDownOnePropid) {
    Add(root.get(), "first", Long(1));
    Add(root.get(), "second", Long(2));
    Add(root.get(), "third", Long(3));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    ASSERT_EQ(1, Load(root.get()));
    LONG count = 0;
    ASSERT_EQ(S_OK, root->dsiUserDelete(0, &count));
    EXPECT_EQ(2, count);
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    EXPECT_EQ((std::map<PROPID, std::u16string>{{3, u"second"}, {4, u"third"}}),
              Names(root.get(), FMTID_UserDefinedProperties));
    EXPECT_EQ(0u, Types(root.get(), FMTID_UserDefinedProperties).count(5));
    ASSERT_EQ(1, Load(root.get()));
    ASSERT_EQ(2, Count(root.get()));
    VARIANT value;
    ASSERT_EQ(S_OK, root->dsiUserGet(1, &value));
    EXPECT_EQ(3, value.lVal);
}

TEST_F(UserProperties, SavesAfterAdditionsAndDeletionsLeaveNoHiddenEntries) {
    Add(root.get(), "a", Long(1));
    Add(root.get(), "b", Long(2));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    ASSERT_EQ(1, Load(root.get()));  // stored: 2
    Add(root.get(), "c", Long(3));
    Add(root.get(), "d", Long(4));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());  // PROPIDs 3..6
    LONG count = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, root->dsiUserDelete(0, &count));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    EXPECT_EQ((std::map<PROPID, std::u16string>{{3, u"d"}}), Names(root.get(), FMTID_UserDefinedProperties));
    size_t values = 0;
    for (const auto& [id, type] : Types(root.get(), FMTID_UserDefinedProperties)) values += id >= PID_FIRST_USABLE;
    EXPECT_EQ(1u, values);
    ASSERT_EQ(1, Load(root.get()));
    EXPECT_EQ(1, Count(root.get()));
}

TEST_F(UserProperties, PropertiesThePositionsDoNotReachAreKept) {
    // Names under 3, 4 and 6: two entries; 6 and a property under 2 stay.
    Write(root.get(), FMTID_UserDefinedProperties, {{2, I4(20)}, {3, I4(30)}, {4, I4(40)}, {6, I4(60)}});
    WriteNames(root.get(), FMTID_UserDefinedProperties, {{2, u"two"}, {3, u"three"}, {4, u"four"}, {6, u"six"}});
    ASSERT_EQ(1, Load(root.get()));
    ASSERT_EQ(2, Count(root.get()));
    EXPECT_EQ("four", NameAt(root.get(), 1));
    VARIANT v = Long(41);
    Bstr four("four");
    ASSERT_EQ(S_OK, root->dsiUserSet(1, four.get(), &v));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    EXPECT_EQ((std::map<PROPID, std::u16string>{{2, u"two"}, {3, u"three"}, {4, u"four"}, {6, u"six"}}),
              Names(root.get(), FMTID_UserDefinedProperties));
    Prop two, six, changed;
    Read(root.get(), FMTID_UserDefinedProperties, 2, &two);
    Read(root.get(), FMTID_UserDefinedProperties, 6, &six);
    Read(root.get(), FMTID_UserDefinedProperties, 4, &changed);
    EXPECT_EQ(20, two.v.lVal);
    EXPECT_EQ(60, six.v.lVal);
    EXPECT_EQ(41, changed.v.lVal);

    // An entry that takes the name of an unreached property replaces it:
    // the set never holds one name twice.
    Add(root.get(), "TWO", Long(22));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    std::map<PROPID, std::u16string> names = Names(root.get(), FMTID_UserDefinedProperties);
    EXPECT_EQ((std::map<PROPID, std::u16string>{{3, u"three"}, {4, u"four"}, {5, u"TWO"}, {6, u"six"}}), names);
    EXPECT_EQ(0u, Types(root.get(), FMTID_UserDefinedProperties).count(2));
}

TEST_F(UserProperties, OnlyPropid2LoadsAsAnEmptyList) {
    Write(root.get(), FMTID_UserDefinedProperties, {{2, I4(1)}});
    WriteNames(root.get(), FMTID_UserDefinedProperties, {{2, u"office"}});
    EXPECT_EQ(1, Load(root.get()));
    EXPECT_EQ(0, Count(root.get()));
    EXPECT_EQ(S_FALSE, root->dsiSaveUserSummaryInfo()) << "an empty load creates no list";
}

TEST_F(UserProperties, LoadWithoutTheSetKeepsTheList) {
    Add(root.get(), "mine", Long(1));
    LONG loaded = -1;
    EXPECT_EQ(S_OK, root->dsiOpenUserSummaryInfo(&loaded));
    EXPECT_EQ(0, loaded);
    EXPECT_EQ(1, Count(root.get()));
    EXPECT_EQ("mine", NameAt(root.get(), 0));
}

TEST_F(UserProperties, StoredTypesOutsideTheTableAreRefusedAndKept) {
    PROPVARIANT currency;
    PropVariantInit(&currency);
    currency.vt = VT_CY;
    currency.cyVal.int64 = 12345;
    Write(root.get(), FMTID_UserDefinedProperties,
          {{3, R8(1250.5)}, {4, WideText(OLESTR("wide"))}, {5, I2(-9)}, {6, currency}, {7, Blob(0, nullptr)},
           {8, Text("narrow")}});
    WriteNames(root.get(), FMTID_UserDefinedProperties,
               {{3, u"real"}, {4, u"wide"}, {5, u"short"}, {6, u"currency"}, {7, u"blob"}, {8, u"text"}});
    ASSERT_EQ(1, Load(root.get()));
    ASSERT_EQ(6, Count(root.get()));
    for (LONG id = 0; id < 5; ++id) {
        VARIANT value;
        EXPECT_EQ(OwnError(31001), root->dsiUserGet(id, &value)) << NameAt(root.get(), id);
        EXPECT_EQ(VT_EMPTY, value.vt);
        EXPECT_EQ("The index value does not correspond to an existing item.  Check that you are not using a value "
                  "greater than the number of elements.",
                  TakeErrorDescription());
    }
    VARIANT value;
    ASSERT_EQ(S_OK, root->dsiUserGet(5, &value));
    EXPECT_EQ("narrow", Utf8(value.bstrVal));
    VariantClear(&value);
    // Saved back as they were stored.
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    std::map<PROPID, VARTYPE> types = Types(root.get(), FMTID_UserDefinedProperties);
    const std::pair<PROPID, VARTYPE> stored[] = {{3, VT_R8}, {4, VT_LPWSTR}, {5, VT_I2}, {6, VT_CY}, {7, VT_BLOB},
                                                 {8, VT_LPSTR}};
    for (const auto& [id, vt] : stored) EXPECT_EQ(vt, types[id]) << id;
    Prop real;
    Read(root.get(), FMTID_UserDefinedProperties, 3, &real);
    EXPECT_EQ(1250.5, real.v.dblVal);
}

TEST_F(UserProperties, NamesTheDictionaryCannotHoldLeaveTheirEntriesUnnamed) {
    Add(root.get(), "Alpha", Long(1));
    Add(root.get(), "beta", Long(2));
    Add(root.get(), "ALPHA", Long(3));  // the name of an earlier entry
    Add(root.get(), "", Long(4));
    Add(root.get(), "gamma", Long(5));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    EXPECT_EQ((std::map<PROPID, std::u16string>{{3, u"Alpha"}, {4, u"beta"}, {7, u"gamma"}}),
              Names(root.get(), FMTID_UserDefinedProperties));
    std::map<PROPID, VARTYPE> types = Types(root.get(), FMTID_UserDefinedProperties);
    for (PROPID id = 3; id <= 7; ++id) EXPECT_EQ(VT_I4, types[id]) << "every value is saved: " << id;
    EXPECT_EQ(1, Load(root.get()));
    EXPECT_EQ(2, Count(root.get()));

    // A name given up goes with its entry's next save, so another entry may take it.
    VARIANT one = Long(1);
    Bstr alpha("Alpha");
    ASSERT_EQ(S_OK, root->dsiUserSet(0, nullptr, &one));
    ASSERT_EQ(S_OK, root->dsiUserSet(1, alpha.get(), &one));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    EXPECT_EQ((std::map<PROPID, std::u16string>{{4, u"Alpha"}, {7, u"gamma"}}),
              Names(root.get(), FMTID_UserDefinedProperties));
}

}  // namespace
}  // namespace kvtest
