// The Summary Information and Document Summary Information caches as a
// client sees them, and what their saves leave in the sets.
#include <thread>

#include "properties/property_sets.h"

namespace kvtest {
namespace {

using SummaryInformation = PropertyTest;

std::string RevisionAfterIncrement(IkStorage* storage) {
    EXPECT_EQ(S_OK, storage->siIncrementRevNum());
    Bstr text;
    EXPECT_EQ(S_OK, storage->siGetRevNum(text.out()));
    return Utf8(text.get());
}

TEST_F(SummaryInformation, DefaultsBeforeAnyLoadOrSetter) {
    using Getter = HRESULT (STDMETHODCALLTYPE IkStorage::*)(BSTR*);
    for (Getter get : {&IkStorage::siGetTitle, &IkStorage::siGetSubject, &IkStorage::siGetAuthor,
                       &IkStorage::siGetKeywords, &IkStorage::siGetComments, &IkStorage::siGetTemplate,
                       &IkStorage::siGetLastAuthor, &IkStorage::siGetRevNum, &IkStorage::siGetApplication,
                       &IkStorage::dsiGetCategory, &IkStorage::dsiGetPresentationTarget, &IkStorage::dsiGetManager,
                       &IkStorage::dsiGetCompany}) {
        Bstr text;
        EXPECT_EQ(S_OK, (root.get()->*get)(text.out()));
        ASSERT_NE(nullptr, text.get()) << "the default text is empty, not null";
        EXPECT_EQ(0u, SysStringLen(text.get()));
    }
    using Count = HRESULT (STDMETHODCALLTYPE IkStorage::*)(LONG*);
    for (Count get : {&IkStorage::siGetTotalEditTime, &IkStorage::siGetNumberOfPages,
                      &IkStorage::siGetNumberOfWords, &IkStorage::siGetNumberOfCharacters, &IkStorage::siGetSecurity,
                      &IkStorage::dsiGetNumBytes, &IkStorage::dsiGetNumLines, &IkStorage::dsiGetNumParagraphs,
                      &IkStorage::dsiGetNumSlides, &IkStorage::dsiGetNumNotes, &IkStorage::dsiGetNumHiddenSlides,
                      &IkStorage::dsiGetNumMMClips, &IkStorage::dsiGetScaleCrop, &IkStorage::dsiGetLinksUpToDate}) {
        LONG value = -7;
        EXPECT_EQ(S_OK, (root.get()->*get)(&value));
        EXPECT_EQ(0, value);
    }
    using Date = HRESULT (STDMETHODCALLTYPE IkStorage::*)(DATE*);
    for (Date get : {&IkStorage::siGetLastPrintDate, &IkStorage::siGetCreateDate, &IkStorage::siGetLastSaveDate}) {
        DATE value = -1;
        EXPECT_EQ(S_OK, (root.get()->*get)(&value));
        EXPECT_EQ(0.0, value);
    }
    EXPECT_EQ("1", RevisionAfterIncrement(root.get()));
}

TEST_F(SummaryInformation, RevisionNumberArithmetic) {
    ASSERT_EQ(S_OK, root->siSetRevNum(-5));
    Bstr text;
    ASSERT_EQ(S_OK, root->siGetRevNum(text.out()));
    EXPECT_EQ("-5", Utf8(text.get()));
    EXPECT_EQ("-4", RevisionAfterIncrement(root.get()));
    ASSERT_EQ(S_OK, root->siSetRevNum(2147483647));
    EXPECT_EQ("-2147483648", RevisionAfterIncrement(root.get()));

    // Texts other programs wrote: the leading number counts, wrapping in 32 bits.
    struct Case {
        const char* stored;
        const char* incremented;
    } cases[] = {{"12abc", "13"}, {"abc", "1"}, {"", "1"}, {"  +41", "42"}, {"\t-0x5", "1"},
                 {"4294967296", "1"}, {"2147483648", "-2147483647"}};
    for (const Case& c : cases) {
        Write(root.get(), FMTID_SummaryInformation, {{PIDSI_REVNUMBER, Text(c.stored)}});
        LONG loaded = 0;
        ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
        ASSERT_EQ(1, loaded);
        EXPECT_EQ(c.incremented, RevisionAfterIncrement(root.get())) << "'" << c.stored << "'";
    }
}

TEST_F(SummaryInformation, EditTimeInMinutesAndUnits) {
    ASSERT_EQ(S_OK, root->siSetTotalEditTime(90));
    LONG minutes = 0;
    ASSERT_EQ(S_OK, root->siGetTotalEditTime(&minutes));
    EXPECT_EQ(90, minutes);
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    Prop stored;
    Read(root.get(), FMTID_SummaryInformation, PIDSI_EDITTIME, &stored);
    ASSERT_EQ(VT_FILETIME, stored.v.vt);
    EXPECT_EQ(54000000000ull, (ULONGLONG(stored.v.filetime.dwHighDateTime) << 32) | stored.v.filetime.dwLowDateTime);

    ASSERT_EQ(S_OK, root->siSetTotalEditTime(-1));
    ASSERT_EQ(S_OK, root->siGetTotalEditTime(&minutes));
    EXPECT_EQ(-1, minutes);
}

TEST_F(SummaryInformation, EditTimerAddsTheWholeTimeSinceItsStartEachTime) {
    ASSERT_EQ(S_OK, root->siSetTotalEditTime(5));
    // Never started: nothing is added.
    ASSERT_EQ(S_OK, root->siAddEditTimerToTotal());
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    Prop before;
    Read(root.get(), FMTID_SummaryInformation, PIDSI_EDITTIME, &before);
    EXPECT_EQ(5 * 600000000ull, before.v.filetime.dwLowDateTime + (ULONGLONG(before.v.filetime.dwHighDateTime) << 32));

    auto total = [&] {
        EXPECT_EQ(S_OK, root->siSaveSummaryInfo());
        Prop now;
        Read(root.get(), FMTID_SummaryInformation, PIDSI_EDITTIME, &now);
        return ((ULONGLONG(now.v.filetime.dwHighDateTime) << 32) | now.v.filetime.dwLowDateTime) - 5 * 600000000ull;
    };
    ASSERT_EQ(S_OK, root->siStartEditTimer());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(S_OK, root->siAddEditTimerToTotal());
    ULONGLONG first = total();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(S_OK, root->siAddEditTimerToTotal());
    ULONGLONG second = total();
    EXPECT_GE(first, 250000u) << "at least 25 ms in 100-ns units";
    EXPECT_GE(second, 2 * first + 250000u) << "the second call adds the whole time since the start again";
}

TEST_F(SummaryInformation, NullAndEmptyTexts) {
    ASSERT_EQ(S_OK, root->siSetTitle(nullptr));
    Bstr title;
    ASSERT_EQ(S_OK, root->siGetTitle(title.out()));
    EXPECT_EQ(nullptr, title.get());
    Bstr empty(u"");
    ASSERT_EQ(S_OK, root->siSetTitle(empty.get()));
    ASSERT_EQ(S_OK, root->siGetTitle(title.out()));
    ASSERT_NE(nullptr, title.get());
    EXPECT_EQ(0u, SysStringLen(title.get()));
    // A text without text is saved as the empty text and loads as one.
    ASSERT_EQ(S_OK, root->siSetSubject(nullptr));
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    Bstr subject;
    ASSERT_EQ(S_OK, root->siGetSubject(subject.out()));
    EXPECT_EQ("", Utf8(subject.get()));
}

TEST_F(SummaryInformation, SaveAndLoadEveryProperty) {
    Bstr title(u"T\u00eftle"), subject("Subject"), author("Author"), keywords("k1 k2"), comments("Comments"),
        templ("Normal.dot"), last("Last"), app("kvStg test");
    ASSERT_EQ(S_OK, root->siSetTitle(title.get()));
    ASSERT_EQ(S_OK, root->siSetSubject(subject.get()));
    ASSERT_EQ(S_OK, root->siSetAuthor(author.get()));
    ASSERT_EQ(S_OK, root->siSetKeywords(keywords.get()));
    ASSERT_EQ(S_OK, root->siSetComments(comments.get()));
    ASSERT_EQ(S_OK, root->siSetTemplate(templ.get()));
    ASSERT_EQ(S_OK, root->siSetLastAuthor(last.get()));
    ASSERT_EQ(S_OK, root->siSetApplication(app.get()));
    ASSERT_EQ(S_OK, root->siSetRevNum(12));
    ASSERT_EQ(S_OK, root->siSetTotalEditTime(61));
    ASSERT_EQ(S_OK, root->siRecordCreateDate());
    ASSERT_EQ(S_OK, root->siRecordSaveDate());
    ASSERT_EQ(S_OK, root->siRecordPrintDate());
    ASSERT_EQ(S_OK, root->siSetNumberOfPages(5));
    ASSERT_EQ(S_OK, root->siSetNumberOfWords(-6));
    ASSERT_EQ(S_OK, root->siSetNumberOfCharacters(70000));
    ASSERT_EQ(S_OK, root->siSetSecurity(2));
    DATE created = 0;
    ASSERT_EQ(S_OK, root->siGetCreateDate(&created));
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));

    Ref<IkStorage> again = Reopen();
    LONG loaded = 0;
    ASSERT_EQ(S_OK, again->siOpenSummaryInfo(&loaded));
    EXPECT_EQ(1, loaded);
    using Getter = HRESULT (STDMETHODCALLTYPE IkStorage::*)(BSTR*);
    std::pair<Getter, std::string> texts[] = {
        {&IkStorage::siGetTitle, "T\xc3\xaftle"}, {&IkStorage::siGetSubject, "Subject"},
        {&IkStorage::siGetAuthor, "Author"},      {&IkStorage::siGetKeywords, "k1 k2"},
        {&IkStorage::siGetComments, "Comments"},  {&IkStorage::siGetTemplate, "Normal.dot"},
        {&IkStorage::siGetLastAuthor, "Last"},    {&IkStorage::siGetApplication, "kvStg test"},
        {&IkStorage::siGetRevNum, "12"}};
    for (const auto& [get, expected] : texts) {
        Bstr text;
        EXPECT_EQ(S_OK, (again.get()->*get)(text.out()));
        EXPECT_EQ(expected, Utf8(text.get()));
    }
    LONG value = 0;
    EXPECT_EQ(S_OK, again->siGetTotalEditTime(&value));
    EXPECT_EQ(61, value);
    EXPECT_EQ(S_OK, again->siGetNumberOfPages(&value));
    EXPECT_EQ(5, value);
    EXPECT_EQ(S_OK, again->siGetNumberOfWords(&value));
    EXPECT_EQ(-6, value);
    EXPECT_EQ(S_OK, again->siGetNumberOfCharacters(&value));
    EXPECT_EQ(70000, value);
    EXPECT_EQ(S_OK, again->siGetSecurity(&value));
    EXPECT_EQ(2, value);
    DATE date = 0;
    EXPECT_EQ(S_OK, again->siGetCreateDate(&date));
    EXPECT_EQ(created, date);
    EXPECT_GT(date, 45000.0) << "a date after 2023";
    EXPECT_EQ(S_OK, again->siGetLastSaveDate(&date));
    EXPECT_NEAR(created, date, 1.0 / 24);
    EXPECT_EQ(S_OK, again->siGetLastPrintDate(&date));
    EXPECT_NEAR(created, date, 1.0 / 24);

    // The stored types are the standard ones.
    std::map<PROPID, VARTYPE> types = Types(again.get(), FMTID_SummaryInformation);
    for (PROPID id : {PIDSI_TITLE, PIDSI_AUTHOR, PIDSI_REVNUMBER, PIDSI_APPNAME}) EXPECT_EQ(VT_LPSTR, types[id]) << id;
    for (PROPID id : {PIDSI_EDITTIME, PIDSI_CREATE_DTM, PIDSI_LASTSAVE_DTM}) EXPECT_EQ(VT_FILETIME, types[id]) << id;
    for (PROPID id : {PIDSI_PAGECOUNT, PIDSI_WORDCOUNT, PIDSI_DOC_SECURITY}) EXPECT_EQ(VT_I4, types[id]) << id;
}

TEST_F(SummaryInformation, GettersConvertOtherTypesAndNeverReinterpretThem) {
    Write(root.get(), FMTID_SummaryInformation,
          {{PIDSI_TITLE, WideText(OLESTR("Wide \u20ac title"))},
           {PIDSI_SUBJECT, I4(12)},
           {PIDSI_PAGECOUNT, I2(-3)},
           {PIDSI_WORDCOUNT, R8(2.0)},
           {PIDSI_CHARCOUNT, R8(2.5)},
           {PIDSI_DOC_SECURITY, Text("7")},
           {PIDSI_CREATE_DTM, I4(5)}});
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    Bstr title, subject;
    ASSERT_EQ(S_OK, root->siGetTitle(title.out()));
    EXPECT_EQ("Wide \xe2\x82\xac title", Utf8(title.get()));
    ASSERT_EQ(S_OK, root->siGetSubject(subject.out()));
    EXPECT_EQ(nullptr, subject.get()) << "a number is no text";
    LONG value = 99;
    EXPECT_EQ(S_OK, root->siGetNumberOfPages(&value));
    EXPECT_EQ(-3, value);
    EXPECT_EQ(S_OK, root->siGetNumberOfWords(&value));
    EXPECT_EQ(2, value);
    EXPECT_EQ(S_OK, root->siGetNumberOfCharacters(&value));
    EXPECT_EQ(0, value) << "2.5 is no count";
    EXPECT_EQ(S_OK, root->siGetSecurity(&value));
    EXPECT_EQ(0, value) << "a text is no number";
    DATE date = -1;
    EXPECT_EQ(S_OK, root->siGetCreateDate(&date));
    EXPECT_EQ(0.0, date);
    // What a load brought is written back as it came.
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    std::map<PROPID, VARTYPE> types = Types(root.get(), FMTID_SummaryInformation);
    EXPECT_EQ(VT_LPWSTR, types[PIDSI_TITLE]);
    EXPECT_EQ(VT_I2, types[PIDSI_PAGECOUNT]);
    EXPECT_EQ(VT_R8, types[PIDSI_CHARCOUNT]);
}

TEST_F(SummaryInformation, DatesOutsideTheDosRange) {
    // 1601-01-01 00:00:01 and 2200-01-01: stored by other programs, outside 1980 to 2107.
    const ULONGLONG early = 10000000ull, late = 189393984000000000ull;
    Write(root.get(), FMTID_SummaryInformation,
          {{PIDSI_LASTPRINTED, Time(early)}, {PIDSI_CREATE_DTM, Time(late)}, {PIDSI_LASTSAVE_DTM, Time(early)}});
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    using Date = HRESULT (STDMETHODCALLTYPE IkStorage::*)(DATE*);
    for (Date get : {&IkStorage::siGetCreateDate, &IkStorage::siGetLastSaveDate}) {
        DATE date = -1;
        EXPECT_EQ(OwnError(30008), (root.get()->*get)(&date));
        EXPECT_EQ(-1, date) << "the result is not written";
        EXPECT_EQ("There is not enough memory in the system available to complete the action.",
                  TakeErrorDescription());
    }
    DATE printed = -1;
    EXPECT_EQ(S_FALSE, root->siGetLastPrintDate(&printed));
    EXPECT_EQ(-1, printed);
}

TEST_F(SummaryInformation, LoadFromAStorageWithoutTheSetKeepsTheCache) {
    Bstr title("kept");
    ASSERT_EQ(S_OK, root->siSetTitle(title.get()));
    ASSERT_EQ(S_OK, root->dsiSetNumLines(4));
    LONG loaded = -1;
    EXPECT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    EXPECT_EQ(0, loaded);
    EXPECT_EQ(S_OK, root->dsiOpenDocSummaryInfo(&loaded));
    EXPECT_EQ(0, loaded);
    Bstr now;
    ASSERT_EQ(S_OK, root->siGetTitle(now.out()));
    EXPECT_EQ("kept", Utf8(now.get()));
    LONG lines = 0;
    ASSERT_EQ(S_OK, root->dsiGetNumLines(&lines));
    EXPECT_EQ(4, lines);
}

TEST_F(SummaryInformation, AbsentPropertiesLoadAsDefaultsAndSaveTheirNewValues) {
    Write(root.get(), FMTID_SummaryInformation, {{PIDSI_TITLE, Text("only a title")}});
    Write(root.get(), FMTID_DocSummaryInformation, {{PIDDSI_COMPANY, Text("only a company")}});
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    ASSERT_EQ(S_OK, root->dsiOpenDocSummaryInfo(&loaded));
    LONG value = -1;
    ASSERT_EQ(S_OK, root->siGetNumberOfPages(&value));
    EXPECT_EQ(0, value);
    ASSERT_EQ(S_OK, root->siSetNumberOfPages(5));
    ASSERT_EQ(S_OK, root->dsiSetNumLines(7));
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    ASSERT_EQ(S_OK, root->dsiSaveDocSummaryInfo());
    Prop pages, lines, company;
    Read(root.get(), FMTID_SummaryInformation, PIDSI_PAGECOUNT, &pages);
    Read(root.get(), FMTID_DocSummaryInformation, PIDDSI_LINECOUNT, &lines);
    Read(root.get(), FMTID_DocSummaryInformation, PIDDSI_COMPANY, &company);
    EXPECT_EQ(VT_I4, pages.v.vt);
    EXPECT_EQ(5, pages.v.lVal);
    EXPECT_EQ(VT_I4, lines.v.vt);
    EXPECT_EQ(7, lines.v.lVal);
    ASSERT_EQ(VT_LPSTR, company.v.vt);
    EXPECT_STREQ("only a company", company.v.pszVal);
}

TEST_F(SummaryInformation, SavesKeepThumbnailHeadingPairsAndDocumentParts) {
    BYTE thumb[] = {1, 2, 3, 4, 5};
    BYTE pairs[] = {9, 8, 7};
    Write(root.get(), FMTID_SummaryInformation, {{PIDSI_TITLE, Text("old")}, {PIDSI_THUMBNAIL, Blob(5, thumb)}});
    Write(root.get(), FMTID_DocSummaryInformation,
          {{PIDDSI_HEADINGPAIR, Blob(3, pairs)}, {PIDDSI_DOCPARTS, Text("parts")}, {PIDDSI_COMPANY, Text("old")}});
    // No load first: the cached defaults overwrite the stored values.
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    ASSERT_EQ(S_OK, root->dsiSaveDocSummaryInfo());

    Prop title, thumbnail, headings, parts, company;
    Read(root.get(), FMTID_SummaryInformation, PIDSI_TITLE, &title);
    Read(root.get(), FMTID_SummaryInformation, PIDSI_THUMBNAIL, &thumbnail);
    Read(root.get(), FMTID_DocSummaryInformation, PIDDSI_HEADINGPAIR, &headings);
    Read(root.get(), FMTID_DocSummaryInformation, PIDDSI_DOCPARTS, &parts);
    Read(root.get(), FMTID_DocSummaryInformation, PIDDSI_COMPANY, &company);
    ASSERT_EQ(VT_LPSTR, title.v.vt);
    EXPECT_STREQ("", title.v.pszVal);
    ASSERT_EQ(VT_LPSTR, company.v.vt);
    EXPECT_STREQ("", company.v.pszVal);
    ASSERT_EQ(VT_BLOB, thumbnail.v.vt);
    ASSERT_EQ(5u, thumbnail.v.blob.cbSize);
    EXPECT_EQ(0, memcmp(thumb, thumbnail.v.blob.pBlobData, 5));
    ASSERT_EQ(VT_BLOB, headings.v.vt);
    EXPECT_EQ(3u, headings.v.blob.cbSize);
    ASSERT_EQ(VT_LPSTR, parts.v.vt);
    EXPECT_STREQ("parts", parts.v.pszVal);
}

TEST_F(SummaryInformation, FlagsKeepTheLow16BitsAsGiven) {
    struct Case {
        LONG given, read;
    } cases[] = {{-1, -1}, {1, 1}, {65536, 0}, {0x12345, 0x2345}, {0x8000, -32768}};
    for (const Case& c : cases) {
        ASSERT_EQ(S_OK, root->dsiSetScaleCrop(c.given));
        ASSERT_EQ(S_OK, root->dsiSetLinksUpToDate(c.given));
        LONG scale = 0, links = 0;
        ASSERT_EQ(S_OK, root->dsiGetScaleCrop(&scale));
        ASSERT_EQ(S_OK, root->dsiGetLinksUpToDate(&links));
        EXPECT_EQ(c.read, scale) << c.given;
        EXPECT_EQ(c.read, links) << c.given;
    }
    ASSERT_EQ(S_OK, root->dsiSetLinksUpToDate(-1));
    ASSERT_EQ(S_OK, root->dsiSaveDocSummaryInfo());
    Prop stored;
    Read(root.get(), FMTID_DocSummaryInformation, PIDDSI_LINKSDIRTY, &stored);
    ASSERT_EQ(VT_BOOL, stored.v.vt);
    EXPECT_EQ(-1, stored.v.boolVal) << "nothing is inverted";
}

TEST_F(SummaryInformation, DocumentSummaryRoundTrip) {
    Bstr category("Reports"), target("On-screen Show"), manager("M. Anager"), company("ACME");
    ASSERT_EQ(S_OK, root->dsiSetCategory(category.get()));
    ASSERT_EQ(S_OK, root->dsiSetPresentationTarget(target.get()));
    ASSERT_EQ(S_OK, root->dsiSetManager(manager.get()));
    ASSERT_EQ(S_OK, root->dsiSetCompany(company.get()));
    using Setter = HRESULT (STDMETHODCALLTYPE IkStorage::*)(LONG);
    using Getter = HRESULT (STDMETHODCALLTYPE IkStorage::*)(LONG*);
    struct Count {
        Setter set;
        Getter get;
        LONG value;
    } counts[] = {{&IkStorage::dsiSetNumBytes, &IkStorage::dsiGetNumBytes, 123456},
                  {&IkStorage::dsiSetNumLines, &IkStorage::dsiGetNumLines, 40},
                  {&IkStorage::dsiSetNumParagraphs, &IkStorage::dsiGetNumParagraphs, 9},
                  {&IkStorage::dsiSetNumSlides, &IkStorage::dsiGetNumSlides, 12},
                  {&IkStorage::dsiSetNumNotes, &IkStorage::dsiGetNumNotes, 3},
                  {&IkStorage::dsiSetNumHiddenSlides, &IkStorage::dsiGetNumHiddenSlides, 1},
                  {&IkStorage::dsiSetNumMMClips, &IkStorage::dsiGetNumMMClips, -2},
                  {&IkStorage::dsiSetScaleCrop, &IkStorage::dsiGetScaleCrop, -1}};
    for (const Count& c : counts) ASSERT_EQ(S_OK, (root.get()->*c.set)(c.value));
    ASSERT_EQ(S_OK, root->dsiSaveDocSummaryInfo());
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));

    Ref<IkStorage> again = Reopen();
    LONG loaded = 0;
    ASSERT_EQ(S_OK, again->dsiOpenDocSummaryInfo(&loaded));
    EXPECT_EQ(1, loaded);
    for (const Count& c : counts) {
        LONG value = 0;
        EXPECT_EQ(S_OK, (again.get()->*c.get)(&value));
        EXPECT_EQ(c.value, value);
    }
    Bstr text;
    ASSERT_EQ(S_OK, again->dsiGetPresentationTarget(text.out()));
    EXPECT_EQ("On-screen Show", Utf8(text.get()));
    ASSERT_EQ(S_OK, again->dsiGetCompany(text.out()));
    EXPECT_EQ("ACME", Utf8(text.get()));
    // The Summary Information set was neither loaded nor written.
    EXPECT_TRUE(Types(again.get(), FMTID_SummaryInformation).empty());
}

TEST_F(SummaryInformation, ReadOnlyStorages) {
    Write(root.get(), FMTID_SummaryInformation, {{PIDSI_TITLE, Text("stored")}});
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    Ref<IkStorage> reader = Reopen(STGM_READ | STGM_SHARE_DENY_WRITE);
    ASSERT_TRUE(reader);
    Bstr title("cached");
    ASSERT_EQ(S_OK, reader->siSetTitle(title.get()));
    LONG loaded = -1;
    HRESULT hr = reader->siOpenSummaryInfo(&loaded);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(0, loaded);
    Bstr now;
    ASSERT_EQ(S_OK, reader->siGetTitle(now.out()));
    EXPECT_EQ("cached", Utf8(now.get()));
    EXPECT_TRUE(FAILED(reader->siSaveSummaryInfo()));
    EXPECT_TRUE(FAILED(reader->dsiSaveDocSummaryInfo()));
    VARIANT one;
    VariantInit(&one);
    one.vt = VT_I4;
    one.lVal = 1;
    LONG count = 0;
    ASSERT_EQ(S_OK, reader->dsiUserAdd(title.get(), &one, &count));
    EXPECT_TRUE(FAILED(reader->dsiSaveUserSummaryInfo()));
}

TEST_F(SummaryInformation, ASetThatCannotBeReadIsReportedAndKeptAtSave) {
    // A set stream that does not parse (its section lies past the end) may
    // still hold what another program wrote: a save reports the failure and
    // leaves the stream as it was, instead of making a new set over it.
    const std::string damaged = std::string("\xFE\xFF\x00\x00\x06\x00\x02\x00", 8) + std::string(16, '\0') +
                                std::string("\x01\x00\x00\x00", 4) + std::string(16, '\x11') +
                                std::string("\x00\x10\x00\x00", 4) + "kept";
    struct Case {
        const char16_t* stream;
        HRESULT (STDMETHODCALLTYPE IkStorage::*save)();
    } cases[] = {
        {u"\005SummaryInformation", &IkStorage::siSaveSummaryInfo},
        {u"\005DocumentSummaryInformation", &IkStorage::dsiSaveDocSummaryInfo},
        {u"\005DocumentSummaryInformation", &IkStorage::dsiSaveUserSummaryInfo},
    };
    VARIANT one;
    VariantInit(&one);
    one.vt = VT_I4;
    one.lVal = 1;
    Bstr name("Added");
    LONG count = 0;
    ASSERT_EQ(S_OK, root->dsiUserAdd(name.get(), &one, &count));
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.stream));
        IStorage* storage = PlatformStorage(root.get());
        Ref<IStream> stream;
        ASSERT_EQ(S_OK, storage->CreateStream(reinterpret_cast<const OLECHAR*>(c.stream),
                                              STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.out()));
        ULONG written = 0;
        ASSERT_EQ(S_OK, stream->Write(damaged.data(), ULONG(damaged.size()), &written));
        stream.reset();

        HRESULT hr = (root.get()->*c.save)();
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        ASSERT_EQ(S_OK, storage->OpenStream(reinterpret_cast<const OLECHAR*>(c.stream), nullptr,
                                            STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.out()));
        std::string now(damaged.size() + 8, '\0');
        ULONG got = 0;
        ASSERT_EQ(S_OK, stream->Read(now.data(), ULONG(now.size()), &got));
        EXPECT_EQ(damaged, now.substr(0, got));
        stream.reset();
        ASSERT_EQ(S_OK, storage->DestroyElement(reinterpret_cast<const OLECHAR*>(c.stream)));
    }
    // Where there is no set, a save still makes one.
    ASSERT_EQ(S_OK, root->siSaveSummaryInfo());
    ASSERT_EQ(S_OK, root->dsiSaveUserSummaryInfo());
    EXPECT_EQ(1u, Names(root.get(), FMTID_UserDefinedProperties).size());
}

TEST_F(SummaryInformation, ObjectThatIsNotValid) {
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(OLESTR("kStorage.kStorage"), &clsid));
    Ref<IkStorage> loose;
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkStorage, loose.out_void()));
    LONG loaded = -1;
    EXPECT_EQ(OwnError(31002), loose->siOpenSummaryInfo(&loaded));
    EXPECT_EQ(OwnError(31002), loose->siSaveSummaryInfo());
    EXPECT_EQ(OwnError(31002), loose->dsiOpenDocSummaryInfo(&loaded));
    EXPECT_EQ(OwnError(31002), loose->dsiSaveDocSummaryInfo());
    EXPECT_EQ(OwnError(31002), loose->dsiOpenUserSummaryInfo(&loaded));
    Bstr author("works anyway");
    EXPECT_EQ(S_OK, loose->siSetAuthor(author.get()));
    Bstr back;
    EXPECT_EQ(S_OK, loose->siGetAuthor(back.out()));
    EXPECT_EQ("works anyway", Utf8(back.get()));
    TakeErrorDescription();
}

TEST_F(SummaryInformation, NewSubStorageStartsWithDefaults) {
    Bstr title("root title");
    ASSERT_EQ(S_OK, root->siSetTitle(title.get()));
    Ref<IkStorage> child;
    Bstr name("Child");
    ASSERT_EQ(S_OK, root->CreateStorage(name.get(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, child.out()));
    ASSERT_EQ(S_OK, child->siSetAuthor(title.get()));
    ASSERT_EQ(S_OK, child->siSaveSummaryInfo());
    LONG loaded = 0;
    ASSERT_EQ(S_OK, root->siOpenSummaryInfo(&loaded));
    EXPECT_EQ(0, loaded) << "the child's set is its own";
    Bstr childTitle;
    ASSERT_EQ(S_OK, child->siGetTitle(childTitle.out()));
    EXPECT_EQ("", Utf8(childTitle.get()));
}

}  // namespace
}  // namespace kvtest
