// A document LibreOffice saved (fixtures/writer.doc, from writer.fodt):
// its properties through the caches, texts of its UTF-8 sets included, and
// saves that keep what the caches do not reach.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "properties/property_sets.h"

namespace kvtest {
namespace {

// The build names the fixture's folder; a run in another file system (the
// original platform's) names the source tree in KVSTG_TEST_SOURCE_DIR.
std::string Fixture(const char* name) {
    const char* tree = std::getenv("KVSTG_TEST_SOURCE_DIR");
    std::string folder = tree ? std::string(tree) + "/tests/component/properties/fixtures" : KVPROPS_FIXTURES;
    return folder + "/" + name;
}

class LibreOfficeDocument : public PropertyTest {
protected:
    void SetUp() override {
        PropertyTest::SetUp();
        root.reset();
        // A copy, so the test may change it.
        std::ifstream in(Fixture("writer.doc"), std::ios::binary);
        ASSERT_TRUE(in) << Fixture("writer.doc");
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        root = Reopen();
        ASSERT_TRUE(root);
    }

    std::string Get(HRESULT (STDMETHODCALLTYPE IkStorage::*get)(BSTR*)) {
        Bstr text;
        EXPECT_EQ(S_OK, (root.get()->*get)(text.out()));
        return Utf8(text.get());
    }
};

TEST_F(LibreOfficeDocument, SummaryInformation) {
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    ASSERT_EQ(1, loaded);
    EXPECT_EQ("Quarterly Z\xc3\xbcrich report", Get(&IkStorage::siGetTitle));
    EXPECT_EQ("Finances", Get(&IkStorage::siGetSubject));
    EXPECT_EQ("Jane Doe", Get(&IkStorage::siGetAuthor));
    EXPECT_EQ("alpha", Get(&IkStorage::siGetKeywords));
    EXPECT_EQ("John Roe", Get(&IkStorage::siGetLastAuthor));
    EXPECT_EQ("7", Get(&IkStorage::siGetRevNum));
    LONG minutes = 0;
    ASSERT_EQ(S_OK, root->siGetTotalEditTime(&minutes));
    EXPECT_EQ(90, minutes);
    DATE created = 0, saved = 0, printed = -1;
    ASSERT_EQ(S_OK, root->siGetCreateDate(&created));
    ASSERT_EQ(S_OK, root->siGetLastSaveDate(&saved));
    ASSERT_EQ(S_OK, root->siGetLastPrintDate(&printed));
    // 2021-03-04 05:06:08 and 2022-07-08 09:10:12 (UTC); never printed.
    EXPECT_NEAR(44259.0 + (5 * 3600 + 6 * 60 + 8) / 86400.0, created, 1e-9);
    EXPECT_NEAR(44750.0 + (9 * 3600 + 10 * 60 + 12) / 86400.0, saved, 1e-9);
    EXPECT_EQ(0.0, printed);
}

TEST_F(LibreOfficeDocument, TextsTheAnsiCodePageLacks) {
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    EXPECT_EQ("Comments \xe2\x98\x83 here", Get(&IkStorage::siGetComments)) << "a snowman, not in code page 1252";
}

TEST_F(LibreOfficeDocument, CustomPropertiesAndTheOneUnderPropid2) {
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->dsiOpenUserSummaryInfo(&loaded));
    ASSERT_EQ(1, loaded);
    // LibreOffice numbers them from 2: Approved (2) lies outside the list.
    LONG count = 0;
    ASSERT_EQ(S_OK, root->dsiUserCount(&count));
    ASSERT_EQ(3, count);
    const char* names[] = {"Budget", "Client", "Due"};
    for (LONG i = 0; i < 3; ++i) {
        Bstr name;
        ASSERT_EQ(S_OK, root->dsiUserDirectory(i, name.out()));
        EXPECT_EQ(names[i], Utf8(name.get()));
    }
    VARIANT value;
    EXPECT_EQ(OwnError(31001), root->dsiUserGet(0, &value)) << "a real is none of the list's types";
    TakeErrorDescription();
    ASSERT_EQ(S_OK, root->dsiUserGet(1, &value));
    EXPECT_EQ("Acme \xc3\x9cnited", Utf8(value.bstrVal));
    VariantClear(&value);
    ASSERT_EQ(S_OK, root->dsiUserGet(2, &value));
    EXPECT_EQ(VT_DATE, value.vt);
    EXPECT_EQ(44928.0, value.date);  // 2023-01-02

    // Deleting Budget and saving keeps Approved and moves the others down,
    // their texts still in the set's own code page.
    ASSERT_EQ(S_OK, root->dsiUserDelete(0, &count));
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    EXPECT_EQ((std::map<PROPID, std::u16string>{{2, u"Approved"}, {3, u"Client"}, {4, u"Due"}}),
              Names(root.get(), FMTID_UserDefinedProperties));
    Prop approved;
    Read(root.get(), FMTID_UserDefinedProperties, 2, &approved);
    EXPECT_EQ(VT_BOOL, approved.v.vt);
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    Ref<IkStorage> again = Reopen();
    ASSERT_EQ(S_OK, again->dsiOpenUserSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, again->dsiUserGet(0, &value));
    EXPECT_EQ("Acme \xc3\x9cnited", Utf8(value.bstrVal));
    VariantClear(&value);
}

TEST_F(LibreOfficeDocument, SavesKeepEveryCharacterOfItsTexts) {
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    Bstr author(u"Ren\u00e9e");
    ASSERT_EQ(S_OK, root->siSetLastAuthor(author.get()));
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    root = Reopen();
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    EXPECT_EQ("Quarterly Z\xc3\xbcrich report", Get(&IkStorage::siGetTitle));
    EXPECT_EQ("Comments \xe2\x98\x83 here", Get(&IkStorage::siGetComments));
    EXPECT_EQ("Ren\xc3\xa9" "e", Get(&IkStorage::siGetLastAuthor));
    Prop codePage;
    Read(root.get(), FMTID_SummaryInformation, PID_CODEPAGE, &codePage);
    EXPECT_EQ(65001, static_cast<USHORT>(codePage.v.iVal)) << "the set keeps its code page";
}

}  // namespace
}  // namespace kvtest
