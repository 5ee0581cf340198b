// The property caches under a double-byte ANSI code page (932): texts are
// stored in it whole and come back as they were given.
#include "properties/property_sets.h"

namespace kvtest {
namespace {

using DoubleByteSummary = PropertyTest;

TEST_F(DoubleByteSummary, TextsAreStoredAndReadBackWhole) {
    // 31 double-byte characters: 62 bytes of ANSI text.
    std::u16string title;
    for (int i = 0; i < 31; ++i) title += static_cast<char16_t>(u'\u3042' + i);
    Bstr text(title.c_str());
    ASSERT_EQ(S_OK, root->siSetTitle(text.get()));
    ASSERT_EQ(S_OK, root->dsiSetCompany(text.get()));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = text.get();
    LONG count = 0;
    ASSERT_EQ(S_OK, root->dsiUserAdd(text.get(), &value, &count));
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    ASSERT_EQ(S_OK, root->dsiSaveDocSummaryInfo());
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    Prop stored;
    Read(root.get(), FMTID_SummaryInformation, PIDSI_TITLE, &stored);
    ASSERT_EQ(VT_LPSTR, stored.v.vt);
    EXPECT_EQ(62u, strlen(stored.v.pszVal));
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));

    Ref<IkStorage> again = Reopen();
    LONG loaded = 0;
    ASSERT_EQ(S_OK, again->siOpenSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, again->dsiOpenDocSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, again->dsiOpenUserSummaryInfo(&loaded));
    Bstr back, company, name;
    ASSERT_EQ(S_OK, again->siGetTitle(back.out()));
    ASSERT_EQ(S_OK, again->dsiGetCompany(company.out()));
    ASSERT_EQ(S_OK, again->dsiUserDirectory(0, name.out()));
    EXPECT_EQ(u8(title), Utf8(back.get()));
    EXPECT_EQ(u8(title), Utf8(company.get()));
    EXPECT_EQ(u8(title), Utf8(name.get()));
    ASSERT_EQ(S_OK, again->dsiUserGet(0, &value));
    EXPECT_EQ(u8(title), Utf8(value.bstrVal));
    VariantClear(&value);
}

}  // namespace
}  // namespace kvtest
