// Every text setter of the three property caches under one ANSI code page
// (KVTEST_CODE_PAGE, set for the binary through KVSTG_ACP): the text is stored
// whole in that code page, with its terminator and nothing after it, and comes
// back unchanged. In UTF-8 a character takes up to four bytes, so no setter may
// size its buffer by a fixed number of bytes per character.
#include "properties/property_sets.h"

#include <cstring>

#define KVTEST_SUITE_NAME2(cp) CodePage##cp##Texts
#define KVTEST_SUITE_NAME(cp) KVTEST_SUITE_NAME2(cp)
#define KVTEST_SUITE KVTEST_SUITE_NAME(KVTEST_CODE_PAGE)

namespace kvtest {
namespace {

struct Sample {
    const char16_t* text;
    const char* ansi;  // its bytes in the code page
};

// Texts every character of which the code page holds.
#if KVTEST_CODE_PAGE == 65001
const Sample kSamples[] = {
    {u"\u2603\u2603\u2603", "\xE2\x98\x83\xE2\x98\x83\xE2\x98\x83"},
    {u"\u65E5\u672C \u2603", "\xE6\x97\xA5\xE6\x9C\xAC \xE2\x98\x83"},
    {u"\U0001F600 x", "\xF0\x9F\x98\x80 x"},  // four bytes for two UTF-16 units
};
#elif KVTEST_CODE_PAGE == 932
const Sample kSamples[] = {
    {u"\u65E5\u672C\u8A9E", "\x93\xFA\x96\x7B\x8C\xEA"},
    {u"\uFF71\uFF72 ab", "\xB1\xB2 ab"},  // half-width katakana: one byte each
};
#elif KVTEST_CODE_PAGE == 1252
const Sample kSamples[] = {
    {u"Caf\u00E9 \u2013 \u00FC", "Caf\xE9 \x96 \xFC"},
};
#else
#error "KVTEST_CODE_PAGE names the code page the binary runs under"
#endif

using Setter = HRESULT (STDMETHODCALLTYPE IkStorage::*)(BSTR);
using Getter = HRESULT (STDMETHODCALLTYPE IkStorage::*)(BSTR*);

struct TextProperty {
    const char* name;
    Setter set;
    Getter get;
    bool summary;  // else Document Summary Information
    PROPID id;
};

const TextProperty kTextProperties[] = {
    {"title", &IkStorage::siSetTitle, &IkStorage::siGetTitle, true, PIDSI_TITLE},
    {"subject", &IkStorage::siSetSubject, &IkStorage::siGetSubject, true, PIDSI_SUBJECT},
    {"author", &IkStorage::siSetAuthor, &IkStorage::siGetAuthor, true, PIDSI_AUTHOR},
    {"keywords", &IkStorage::siSetKeywords, &IkStorage::siGetKeywords, true, PIDSI_KEYWORDS},
    {"comments", &IkStorage::siSetComments, &IkStorage::siGetComments, true, PIDSI_COMMENTS},
    {"template", &IkStorage::siSetTemplate, &IkStorage::siGetTemplate, true, PIDSI_TEMPLATE},
    {"last author", &IkStorage::siSetLastAuthor, &IkStorage::siGetLastAuthor, true, PIDSI_LASTAUTHOR},
    {"application", &IkStorage::siSetApplication, &IkStorage::siGetApplication, true, PIDSI_APPNAME},
    {"category", &IkStorage::dsiSetCategory, &IkStorage::dsiGetCategory, false, PIDDSI_CATEGORY},
    {"presentation target", &IkStorage::dsiSetPresentationTarget, &IkStorage::dsiGetPresentationTarget, false,
     PIDDSI_PRESFORMAT},
    {"manager", &IkStorage::dsiSetManager, &IkStorage::dsiGetManager, false, PIDDSI_MANAGER},
    {"company", &IkStorage::dsiSetCompany, &IkStorage::dsiGetCompany, false, PIDDSI_COMPANY},
};

// Many copies of a sample: the longest text a test stores.
std::u16string Repeated(const char16_t* text, int times) {
    std::u16string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}
std::string Repeated(const char* text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class KVTEST_SUITE : public PropertyTest {
protected:
    void SetUp() override {
        ASSERT_EQ(UINT(KVTEST_CODE_PAGE), GetACP()) << "the binary runs under the wrong code page";
        PropertyTest::SetUp();
    }
    // The stored text must be exactly the expected bytes: a cut conversion
    // leaves a stray byte or none at all.
    void ExpectStored(IkStorage* storage, REFFMTID fmtid, PROPID id, const std::string& ansi, const char* what) {
        Prop stored;
        Read(storage, fmtid, id, &stored);
        ASSERT_EQ(VT_LPSTR, stored.v.vt) << what;
        ASSERT_NE(nullptr, stored.v.pszVal) << what;
        EXPECT_EQ(ansi, std::string(stored.v.pszVal)) << what;
    }
};

TEST_F(KVTEST_SUITE, EveryTextSetterStoresTheWholeTextAndReadsItBack) {
    for (const Sample& sample : kSamples) {
        for (int times : {1, 200}) {  // a short text, and one far beyond any fixed buffer
            const std::u16string text = Repeated(sample.text, times);
            const std::string ansi = Repeated(sample.ansi, times);
            SCOPED_TRACE(u8(text).substr(0, 40));
            Bstr value(text.c_str());
            for (const TextProperty& p : kTextProperties) ASSERT_EQ(S_OK, (root.get()->*p.set)(value.get())) << p.name;
            VARIANT user;
            VariantInit(&user);
            user.vt = VT_BSTR;
            user.bstrVal = value.get();
            LONG count = 0;
            ASSERT_EQ(S_OK, root->dsiUserAdd(value.get(), &user, &count));
            ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
            ASSERT_EQ(S_OK, root->dsiSaveDocSummaryInfo());
            ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
            ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));

            for (const TextProperty& p : kTextProperties)
                ExpectStored(root.get(), p.summary ? FMTID_SummaryInformation : FMTID_DocSummaryInformation, p.id,
                             ansi, p.name);
            ExpectStored(root.get(), FMTID_UserDefinedProperties, 2 + count, ansi, "user-defined value");

            Ref<IkStorage> again = Reopen();
            LONG loaded = 0;
            ASSERT_EQ(S_OK, again->siOpenSummaryInfo(&loaded));
            ASSERT_EQ(S_OK, again->dsiOpenDocSummaryInfo(&loaded));
            ASSERT_EQ(S_OK, again->dsiOpenUserSummaryInfo(&loaded));
            for (const TextProperty& p : kTextProperties) {
                Bstr back;
                ASSERT_EQ(S_OK, (again.get()->*p.get)(back.out())) << p.name;
                EXPECT_EQ(u8(text), Utf8(back.get())) << p.name;
            }
            Bstr name;
            ASSERT_EQ(S_OK, again->dsiUserDirectory(count - 1, name.out()));
            EXPECT_EQ(u8(text), Utf8(name.get()));
            VARIANT back;
            VariantInit(&back);
            ASSERT_EQ(S_OK, again->dsiUserGet(count - 1, &back));
            ASSERT_EQ(VT_BSTR, back.vt);
            EXPECT_EQ(u8(text), Utf8(back.bstrVal));
            VariantClear(&back);
            root = std::move(again);
        }
    }
}

}  // namespace
}  // namespace kvtest
