// The property caches under a double-byte ANSI code page (932): texts are
// stored in it whole and come back as they were given.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "properties/property_sets.h"

namespace kvtest {
namespace {

class DoubleByteSummary : public PropertyTest {
protected:
    // 31 double-byte characters: 62 bytes of ANSI text.
    static std::u16string Text31() {
        std::u16string text;
        for (int i = 0; i < 31; ++i) text += static_cast<char16_t>(u'\u3042' + i);
        return text;
    }
};

TEST_F(DoubleByteSummary, SummaryTextsAreStoredAndReadBackWhole) {
    Bstr text(Text31().c_str());
    ASSERT_EQ(S_OK, root->siSetTitle(text.get()));
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    Prop stored;
    Read(root.get(), FMTID_SummaryInformation, PIDSI_TITLE, &stored);
    ASSERT_EQ(VT_LPSTR, stored.v.vt);
    EXPECT_EQ(62u, strlen(stored.v.pszVal));
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    Ref<IkStorage> again = Reopen();
    LONG loaded = 0;
    ASSERT_EQ(S_OK, again->siOpenSummaryInfo(&loaded));
    Bstr back;
    ASSERT_EQ(S_OK, again->siGetTitle(back.out()));
    EXPECT_EQ(u8(Text31()), Utf8(back.get()));
}

TEST_F(DoubleByteSummary, DocumentSummaryAndUserDefinedTextsAreStoredAndReadBackWhole) {
    Bstr text(Text31().c_str());
    ASSERT_EQ(S_OK, root->dsiSetCompany(text.get()));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = text.get();
    LONG count = 0;
    ASSERT_EQ(S_OK, root->dsiUserAdd(text.get(), &value, &count));
    ASSERT_EQ(S_OK, root->dsiSaveDocSummaryInfo());
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    Ref<IkStorage> again = Reopen();
    LONG loaded = 0;
    ASSERT_EQ(S_OK, again->dsiOpenDocSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, again->dsiOpenUserSummaryInfo(&loaded));
    Bstr company, name;
    ASSERT_EQ(S_OK, again->dsiGetCompany(company.out()));
    ASSERT_EQ(S_OK, again->dsiUserDirectory(0, name.out()));
    EXPECT_EQ(u8(Text31()), Utf8(company.get()));
    EXPECT_EQ(u8(Text31()), Utf8(name.get()));
    ASSERT_EQ(S_OK, again->dsiUserGet(0, &value));
    EXPECT_EQ(u8(Text31()), Utf8(value.bstrVal));
    VariantClear(&value);
}

// A text of a set in another code page that 932 cannot hold (an U with
// diaeresis of LibreOffice's UTF-8 user-defined set) is still a text.
TEST_F(DoubleByteSummary, UserDefinedTextsThe932PageLacksAreTexts) {
    const char* tree = std::getenv("KVSTG_TEST_SOURCE_DIR");
    std::string fixture = std::string(tree ? std::string(tree) + "/tests/component/properties/fixtures" : KVPROPS_FIXTURES) +
                          "/writer.doc";
    std::ifstream in(fixture, std::ios::binary);
    ASSERT_TRUE(in) << fixture;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    root.reset();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    root = Reopen();
    ASSERT_TRUE(root);
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->dsiOpenUserSummaryInfo(&loaded));
    Bstr name;
    ASSERT_EQ(S_OK, root->dsiUserDirectory(1, name.out()));
    ASSERT_EQ("Client", Utf8(name.get()));
    VARIANT value;
    ASSERT_EQ(S_OK, root->dsiUserGet(1, &value));
    ASSERT_EQ(VT_BSTR, value.vt);
    EXPECT_EQ("Acme \xc3\x9cnited", Utf8(value.bstrVal));
    VariantClear(&value);
}

}  // namespace
}  // namespace kvtest
