// IPropertySetStorage and IPropertyStorage as clients use them: every value
// type through a file and back, in ANSI, UTF-8 and Unicode sets; names;
// direct and transacted sets; the shared Document Summary stream.
#include "propset_util.h"
#include "set_bytes.h"

#include <cstdlib>
#include <thread>

using namespace kvtest;

namespace {

// Values of every type other programs write, owned by the table.
struct Samples {
    std::vector<PROPVARIANT> values;
    ~Samples() { FreePropVariantArray(ULONG(values.size()), values.data()); }

    PROPVARIANT& add(VARTYPE vt) {
        values.emplace_back();
        PropVariantInit(&values.back());
        values.back().vt = vt;
        return values.back();
    }
    template <class T>
    static T* task(std::initializer_list<T> items) {
        T* p = static_cast<T*>(CoTaskMemAlloc(items.size() * sizeof(T)));
        size_t i = 0;
        for (const T& t : items) p[i++] = t;
        return p;
    }
    static char* text(const char* s) { return task_copy(s, std::strlen(s) + 1); }
    static char16_t* wide(const char16_t* s) { return task_copy(s, std::u16string(s).size() + 1); }
    template <class T>
    static T* task_copy(const T* s, size_t n) {
        T* p = static_cast<T*>(CoTaskMemAlloc(n * sizeof(T)));
        std::memcpy(p, s, n * sizeof(T));
        return p;
    }

    Samples() {
        add(VT_I1).cVal = -5;
        add(VT_UI1).bVal = 250;
        add(VT_I2).iVal = -12345;
        add(VT_UI2).uiVal = 54321;
        add(VT_I4).lVal = -123456789;
        add(VT_UI4).ulVal = 4000000000u;
        add(VT_INT).intVal = -7;
        add(VT_UINT).uintVal = 7;
        add(VT_I8).hVal.QuadPart = -1234567890123456789LL;
        add(VT_UI8).uhVal.QuadPart = 12345678901234567890ULL;
        add(VT_R4).fltVal = 3.25f;
        add(VT_R8).dblVal = -2.5e100;
        add(VT_CY).cyVal.int64 = 123456789;
        add(VT_DATE).date = 45000.75;
        add(VT_BOOL).boolVal = VARIANT_TRUE;
        add(VT_BOOL).boolVal = 1;  // the client's 16 bits, kept as they are
        add(VT_ERROR).scode = STG_E_FILENOTFOUND;
        add(VT_FILETIME).filetime = FILETIME{0x89ABCDEF, 0x01D9ABCD};
        add(VT_NULL);
        {
            PROPVARIANT& d = add(VT_DECIMAL);
            d.decVal.scale = 2;
            d.decVal.sign = DECIMAL_NEG;
            d.decVal.Hi32 = 1;
            d.decVal.Lo64 = 99;
            d.vt = VT_DECIMAL;
        }
        add(VT_CLSID).puuid = task<CLSID>({FMTID_UserDefinedProperties});
        add(VT_LPSTR).pszVal = text("Caf\xE9 au lait");  // the ANSI code page (1252 here)
        add(VT_LPSTR).pszVal = text("");
        add(VT_LPWSTR).pwszVal = wide(u"Stra\u00DFe \u65E5\u672C");
        add(VT_BSTR).bstrVal = SysAllocString(u"BSTR \u20AC text");
        {
            PROPVARIANT& b = add(VT_BLOB);
            b.blob.cbSize = 5;
            b.blob.pBlobData = task<BYTE>({1, 2, 3, 4, 5});
        }
        {
            PROPVARIANT& c = add(VT_CF);
            c.pclipdata = task<CLIPDATA>({CLIPDATA{4 + 7, -1, task<BYTE>({3, 0, 0, 0, 9, 9, 9})}});
        }
        {
            PROPVARIANT& v = add(VT_VECTOR | VT_I2);
            v.cai.cElems = 3;
            v.cai.pElems = task<SHORT>({1, -2, 3});
        }
        {
            PROPVARIANT& v = add(VT_VECTOR | VT_UI1);
            v.caub.cElems = 5;
            v.caub.pElems = task<UCHAR>({9, 8, 7, 6, 5});
        }
        {
            PROPVARIANT& v = add(VT_VECTOR | VT_R8);
            v.cadbl.cElems = 2;
            v.cadbl.pElems = task<DOUBLE>({1.5, -0.25});
        }
        {
            PROPVARIANT& v = add(VT_VECTOR | VT_LPSTR);
            v.calpstr.cElems = 3;
            v.calpstr.pElems = task<LPSTR>({text("a"), text("bcdef"), text("")});
        }
        {
            PROPVARIANT& v = add(VT_VECTOR | VT_LPWSTR);
            v.calpwstr.cElems = 2;
            v.calpwstr.pElems = task<LPWSTR>({wide(u"x"), wide(u"\u00E9t\u00E9")});
        }
        {
            PROPVARIANT& v = add(VT_VECTOR | VT_BSTR);
            v.cabstr.cElems = 2;
            v.cabstr.pElems = task<BSTR>({SysAllocString(u"one"), SysAllocString(u"three")});
        }
        {
            PROPVARIANT& v = add(VT_VECTOR | VT_CLSID);
            v.cauuid.cElems = 2;
            v.cauuid.pElems = task<CLSID>({FMTID_SummaryInformation, FMTID_DocSummaryInformation});
        }
        {
            // Heading pairs: a heading text and its count, twice.
            PROPVARIANT& v = add(VT_VECTOR | VT_VARIANT);
            v.capropvar.cElems = 4;
            v.capropvar.pElems = static_cast<PROPVARIANT*>(CoTaskMemAlloc(4 * sizeof(PROPVARIANT)));
            for (int i = 0; i < 4; ++i) PropVariantInit(&v.capropvar.pElems[i]);
            v.capropvar.pElems[0].vt = VT_LPSTR;
            v.capropvar.pElems[0].pszVal = text("Title");
            v.capropvar.pElems[1].vt = VT_I4;
            v.capropvar.pElems[1].lVal = 1;
            v.capropvar.pElems[2].vt = VT_LPSTR;
            v.capropvar.pElems[2].pszVal = text("Worksheets");
            v.capropvar.pElems[3].vt = VT_I4;
            v.capropvar.pElems[3].lVal = 3;
        }
    }
};

class PropertySets : public ::testing::Test {
protected:
    TempDir dir;
    std::u16string path = u16(dir.file("p.cfb"));

    Ptr<IStorage> create_file() {
        Ptr<IStorage> root;
        EXPECT_EQ(StgCreateDocfile(path.c_str(), kCreate, 0, root.put()), S_OK);
        return root;
    }
    Ptr<IStorage> open_file(DWORD mode = kRW) {
        Ptr<IStorage> root;
        EXPECT_EQ(StgOpenStorage(path.c_str(), nullptr, mode, nullptr, 0, root.put()), S_OK);
        return root;
    }
};

struct SetKind {
    const char* label;
    DWORD flags;
    int code_page;  // written to the new set before any value, 0 to keep its own
};

class EveryType : public PropertySets, public ::testing::WithParamInterface<SetKind> {};

TEST_P(EveryType, ValuesComeBackFromTheFile) {
    const SetKind kind = GetParam();
    Samples samples;
    const ULONG n = ULONG(samples.values.size());
    std::vector<PROPSPEC> specs;
    for (ULONG i = 0; i < n; ++i) specs.push_back(by_id(100 + i));
    const FMTID fmtid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    {
        Ptr<IStorage> root = create_file();
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(property_sets(root.get())->Create(fmtid, nullptr, kind.flags, kCreate, ps.put()), S_OK);
        if (kind.code_page) {
            PROPVARIANT cp;
            PropVariantInit(&cp);
            cp.vt = VT_I2;
            cp.iVal = SHORT(kind.code_page);
            PROPSPEC s = by_id(PID_CODEPAGE);
            ASSERT_EQ(ps->WriteMultiple(1, &s, &cp, PID_FIRST_USABLE), S_OK);
        }
        ASSERT_EQ(ps->WriteMultiple(n, specs.data(), samples.values.data(), PID_FIRST_USABLE), S_OK);
        ASSERT_EQ(ps->Commit(STGC_DEFAULT), S_OK);
    }
    Ptr<IStorage> root = open_file(STGM_READ | STGM_SHARE_EXCLUSIVE);
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Open(fmtid, STGM_READ | STGM_SHARE_EXCLUSIVE, ps.put()), S_OK);
    std::vector<PROPVARIANT> back(n);
    ASSERT_EQ(ps->ReadMultiple(n, specs.data(), back.data()), S_OK);
    for (ULONG i = 0; i < n; ++i)
        EXPECT_TRUE(same_value(samples.values[i], back[i])) << kind.label << ": value " << i << " of type "
                                                           << samples.values[i].vt;
    FreePropVariantArray(n, back.data());

    PROPSPEC cps = by_id(PID_CODEPAGE);
    Pv cp;
    ASSERT_EQ(ps->ReadMultiple(1, &cps, &cp), S_OK);
    EXPECT_EQ(cp.v.vt, VT_I2);
    int expected = kind.code_page ? kind.code_page : (kind.flags & PROPSETFLAG_ANSI) ? 1252 : 1200;
    EXPECT_EQ(USHORT(cp.v.iVal), expected);
    STATPROPSETSTG st{};
    ASSERT_EQ(ps->Stat(&st), S_OK);
    EXPECT_EQ(st.fmtid, fmtid);
    EXPECT_EQ(st.grfFlags & PROPSETFLAG_ANSI, expected == 1200 ? 0u : DWORD(PROPSETFLAG_ANSI));
}

INSTANTIATE_TEST_SUITE_P(CodePages, EveryType,
                         ::testing::Values(SetKind{"unicode", PROPSETFLAG_DEFAULT, 0},
                                           SetKind{"ansi", PROPSETFLAG_ANSI, 0},
                                           SetKind{"utf8", PROPSETFLAG_ANSI, 65001}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PropertySets, StorageAnswersWithATearOffOfItself) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    ASSERT_TRUE(pss);
    Ptr<IUnknown> a, b;
    ASSERT_EQ(root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(a.put())), S_OK);
    ASSERT_EQ(pss->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(b.put())), S_OK);
    EXPECT_EQ(a.get(), b.get());
    Ptr<IStorage> back;
    ASSERT_EQ(pss->QueryInterface(IID_IStorage, reinterpret_cast<void**>(back.put())), S_OK);
    EXPECT_EQ(back.get(), root.get());
    // The tear-off keeps its storage alive after the client's own reference goes.
    Ptr<IPropertyStorage> ps;
    root.reset();
    a.reset();
    b.reset();
    back.reset();
    EXPECT_EQ(pss->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
}

TEST_F(PropertySets, MissingSetIsFileNotFoundAndNamesMapToStreams) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    Ptr<IPropertyStorage> ps;
    EXPECT_EQ(pss->Open(FMTID_SummaryInformation, kRW, ps.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(pss->Open(FMTID_UserDefinedProperties, kRW, ps.put()), STG_E_FILENOTFOUND);
    ASSERT_EQ(pss->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
    ps.reset();
    EXPECT_FALSE(stream_bytes(root.get(), u"\005SummaryInformation").empty());
    ASSERT_EQ(pss->Create(FMTID_DocSummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
    ps.reset();
    // Only the first section is there: the user-defined set is still missing.
    EXPECT_EQ(pss->Open(FMTID_UserDefinedProperties, kRW, ps.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(pss->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                          ps.put()),
              STG_E_FILEALREADYEXISTS);
}

// Writes one text property and a name into a set.
void put_text(IPropertyStorage* ps, PROPID id, const char* text) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_LPSTR;
    v.pszVal = const_cast<char*>(text);
    PROPSPEC s = by_id(id);
    ASSERT_EQ(ps->WriteMultiple(1, &s, &v, PID_FIRST_USABLE), S_OK);
}

std::string get_text(IPropertyStorage* ps, PROPID id) {
    PROPSPEC s = by_id(id);
    Pv v;
    EXPECT_EQ(ps->ReadMultiple(1, &s, &v), S_OK);
    EXPECT_EQ(v.v.vt, VT_LPSTR);
    return v.v.vt == VT_LPSTR && v.v.pszVal ? v.v.pszVal : "";
}

TEST_F(PropertySets, UserDefinedSectionGoesBesideTheFirstAndKeepsIt) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(pss->Create(FMTID_DocSummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
        put_text(ps.get(), PIDDSI_COMPANY, "Acme");
    }
    const std::vector<uint8_t> first = stream_bytes(root.get(), u"\005DocumentSummaryInformation");
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(pss->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
        PROPID id = 3;
        LPOLESTR name = const_cast<LPOLESTR>(u"Alpha");
        ASSERT_EQ(ps->WritePropertyNames(1, &id, &name), S_OK);
        put_text(ps.get(), 3, "one");
    }
    const std::vector<uint8_t> both = stream_bytes(root.get(), u"\005DocumentSummaryInformation");
    ASSERT_GT(both.size(), first.size());
    EXPECT_EQ(both[24], 2);  // two sections
    // The first section's bytes sit unchanged at the new first offset (68).
    const size_t old_offset = 48, new_offset = 68;
    ASSERT_GE(both.size(), new_offset + first.size() - old_offset);
    EXPECT_TRUE(std::equal(first.begin() + old_offset, first.end(), both.begin() + new_offset));

    Ptr<IPropertyStorage> doc, user;
    ASSERT_EQ(pss->Open(FMTID_DocSummaryInformation, kRW, doc.put()), S_OK);
    EXPECT_EQ(get_text(doc.get(), PIDDSI_COMPANY), "Acme");
    doc.reset();
    ASSERT_EQ(pss->Open(FMTID_UserDefinedProperties, kRW, user.put()), S_OK);
    EXPECT_EQ(get_text(user.get(), 3), "one");
    PROPSPEC named = by_name(u"ALPHA");  // names compare without case
    Pv v;
    ASSERT_EQ(user->ReadMultiple(1, &named, &v), S_OK);
    EXPECT_STREQ(v.v.pszVal, "one");
    user.reset();

    // Rewriting the first section keeps the second as it was.
    const std::vector<uint8_t> second(both.begin() + (both[64] | both[65] << 8), both.end());
    ASSERT_EQ(pss->Open(FMTID_DocSummaryInformation, kRW, doc.put()), S_OK);
    put_text(doc.get(), PIDDSI_MANAGER, "Boss");
    doc.reset();
    const std::vector<uint8_t> after = stream_bytes(root.get(), u"\005DocumentSummaryInformation");
    const size_t second_at = after[64] | after[65] << 8;
    EXPECT_TRUE(std::equal(second.begin(), second.end(), after.begin() + second_at));

    // Deleting the user-defined set leaves the first one.
    ASSERT_EQ(pss->Delete(FMTID_UserDefinedProperties), S_OK);
    EXPECT_EQ(pss->Open(FMTID_UserDefinedProperties, kRW, user.put()), STG_E_FILENOTFOUND);
    ASSERT_EQ(pss->Open(FMTID_DocSummaryInformation, kRW, doc.put()), S_OK);
    EXPECT_EQ(get_text(doc.get(), PIDDSI_MANAGER), "Boss");
}

TEST_F(PropertySets, AUserDefinedSectionStandingAloneIsFoundAndKept) {
    // A writer that left out the first section: the user-defined set is the
    // stream's only one.
    Ptr<IStorage> root = memory_storage();
    put_stream_bytes(root.get(), u"\005DocumentSummaryInformation",
                     build_set({{FMTID_UserDefinedProperties,
                                 {{1, code_page(1252)}, {0, ansi_dictionary({{2, "Alone"}})}, {2, i4(7)}}}}));
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(pss->Open(FMTID_UserDefinedProperties, kRW, ps.put()), S_OK);
    ps.reset();
    EXPECT_EQ(pss->Open(FMTID_DocSummaryInformation, kRW, ps.put()), STG_E_FILENOTFOUND);
    // Creating the Document Summary set puts it first and keeps the other.
    ASSERT_EQ(pss->Create(FMTID_DocSummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
    put_text(ps.get(), PIDDSI_COMPANY, "Acme");
    ps.reset();
    const std::vector<uint8_t> b = stream_bytes(root.get(), u"\005DocumentSummaryInformation");
    ASSERT_GE(b.size(), 68u);
    EXPECT_EQ(b[24], 2);
    GUID second;
    std::memcpy(&second, &b[48], 16);
    EXPECT_EQ(second, FMTID_UserDefinedProperties);
    ASSERT_EQ(pss->Open(FMTID_UserDefinedProperties, kRW, ps.put()), S_OK);
    PROPSPEC alone = by_name(u"Alone");
    Pv v;
    ASSERT_EQ(ps->ReadMultiple(1, &alone, &v), S_OK);
    EXPECT_EQ(v.v.lVal, 7);
}

TEST_F(PropertySets, AStreamsFirstSectionIsTheSetTheStreamNames) {
    // A writer put the Summary Information id on the Document Summary
    // stream's first section: the stream still holds the Document Summary set.
    Ptr<IStorage> root = memory_storage();
    put_stream_bytes(root.get(), u"\005DocumentSummaryInformation",
                     build_set({{FMTID_SummaryInformation, {{1, code_page(1252)}, {PIDDSI_COMPANY, lpstr("Acme")}}},
                                {FMTID_UserDefinedProperties,
                                 {{1, code_page(1252)}, {0, ansi_dictionary({{2, "Kept"}})}, {2, i4(7)}}}}));
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    IEnumSTATPROPSETSTG* en = nullptr;
    ASSERT_EQ(pss->Enum(&en), S_OK);
    std::vector<FMTID> seen;
    STATPROPSETSTG st;
    while (en->Next(1, &st, nullptr) == S_OK) seen.push_back(st.fmtid);
    en->Release();
    EXPECT_EQ(seen, (std::vector<FMTID>{FMTID_DocSummaryInformation, FMTID_UserDefinedProperties}));

    Ptr<IPropertyStorage> ps;
    EXPECT_EQ(pss->Open(FMTID_SummaryInformation, kRW, ps.put()), STG_E_FILENOTFOUND);
    ASSERT_EQ(pss->Open(FMTID_DocSummaryInformation, kRW, ps.put()), S_OK);
    ASSERT_EQ(ps->Stat(&st), S_OK);
    EXPECT_EQ(st.fmtid, FMTID_DocSummaryInformation);
    PROPSPEC company = by_id(PIDDSI_COMPANY);
    Pv v;
    ASSERT_EQ(ps->ReadMultiple(1, &company, &v), S_OK);
    ASSERT_EQ(v.v.vt, VT_LPSTR);
    EXPECT_STREQ(v.v.pszVal, "Acme");
    // A change writes the set under the id its stream names; the other section stays.
    put_text(ps.get(), PIDDSI_MANAGER, "Ann");
    ps.reset();
    const std::vector<uint8_t> b = stream_bytes(root.get(), u"\005DocumentSummaryInformation");
    ASSERT_GE(b.size(), 68u);
    GUID first, second;
    std::memcpy(&first, &b[28], 16);
    std::memcpy(&second, &b[48], 16);
    EXPECT_EQ(first, FMTID_DocSummaryInformation);
    EXPECT_EQ(second, FMTID_UserDefinedProperties);
    ASSERT_EQ(pss->Open(FMTID_UserDefinedProperties, kRW, ps.put()), S_OK);
    PROPSPEC kept = by_name(u"Kept");
    Pv k;
    ASSERT_EQ(ps->ReadMultiple(1, &kept, &k), S_OK);
    EXPECT_EQ(k.v.lVal, 7);
}

TEST_F(PropertySets, TransactedSetWritesAtCommitAndDirectSetAtOnce) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(pss->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
    put_text(ps.get(), PIDSI_TITLE, "direct");
    ps.reset();
    ASSERT_EQ(pss->Open(FMTID_SummaryInformation, kRW | STGM_TRANSACTED, ps.put()), S_OK);
    EXPECT_EQ(get_text(ps.get(), PIDSI_TITLE), "direct");
    put_text(ps.get(), PIDSI_TITLE, "buffered");
    EXPECT_EQ(get_text(ps.get(), PIDSI_TITLE), "buffered");
    EXPECT_EQ(ps->Revert(), S_OK);
    EXPECT_EQ(get_text(ps.get(), PIDSI_TITLE), "direct");
    put_text(ps.get(), PIDSI_TITLE, "dropped");
    ps.reset();  // released without a commit
    ASSERT_EQ(pss->Open(FMTID_SummaryInformation, kRW | STGM_TRANSACTED, ps.put()), S_OK);
    EXPECT_EQ(get_text(ps.get(), PIDSI_TITLE), "direct");
    put_text(ps.get(), PIDSI_TITLE, "committed");
    ASSERT_EQ(ps->Commit(STGC_DEFAULT), S_OK);
    ps.reset();
    ASSERT_EQ(pss->Open(FMTID_SummaryInformation, kRW, ps.put()), S_OK);
    EXPECT_EQ(get_text(ps.get(), PIDSI_TITLE), "committed");
}

TEST_F(PropertySets, ReadOnlySetRefusesChanges) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(pss->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
    ps.reset();
    ASSERT_EQ(pss->Open(FMTID_SummaryInformation, STGM_READ | STGM_SHARE_EXCLUSIVE, ps.put()), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I4;
    PROPSPEC s = by_id(PIDSI_PAGECOUNT);
    EXPECT_EQ(ps->WriteMultiple(1, &s, &v, PID_FIRST_USABLE), STG_E_ACCESSDENIED);
    EXPECT_EQ(ps->DeleteMultiple(1, &s), STG_E_ACCESSDENIED);
}

TEST_F(PropertySets, AbsentPropertiesReadEmptyAndEmptyWritesDelete) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate,
                                                ps.put()),
              S_OK);
    put_text(ps.get(), PIDSI_TITLE, "t");
    PROPSPEC specs[2] = {by_id(PIDSI_TITLE), by_id(PIDSI_SUBJECT)};
    PROPVARIANT vals[2];
    ASSERT_EQ(ps->ReadMultiple(2, specs, vals), S_OK);
    EXPECT_EQ(vals[0].vt, VT_LPSTR);
    EXPECT_EQ(vals[1].vt, VT_EMPTY);
    FreePropVariantArray(2, vals);
    PROPVARIANT empty;
    PropVariantInit(&empty);
    ASSERT_EQ(ps->WriteMultiple(1, specs, &empty, PID_FIRST_USABLE), S_OK);
    ASSERT_EQ(ps->ReadMultiple(2, specs, vals), S_FALSE);  // none of them there
    EXPECT_EQ(vals[0].vt, VT_EMPTY);
    // A null text is kept as no text, apart from the empty one.
    PROPVARIANT none;
    PropVariantInit(&none);
    none.vt = VT_LPSTR;
    ASSERT_EQ(ps->WriteMultiple(1, specs, &none, PID_FIRST_USABLE), S_OK);
    Pv back;
    ASSERT_EQ(ps->ReadMultiple(1, specs, &back), S_OK);
    EXPECT_EQ(back.v.vt, VT_LPSTR);
    EXPECT_EQ(back.v.pszVal, nullptr);
}

TEST_F(PropertySets, NamesAreAllocatedLookedUpAndRenamed) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_DEFAULT, kCreate,
                                                ps.put()),
              S_OK);
    PROPSPEC specs[2] = {by_name(u"Width"), by_name(u"Height")};
    PROPVARIANT vals[2];
    PropVariantInit(&vals[0]);
    PropVariantInit(&vals[1]);
    vals[0].vt = vals[1].vt = VT_I4;
    vals[0].lVal = 640;
    vals[1].lVal = 480;
    ASSERT_EQ(ps->WriteMultiple(2, specs, vals, 1000), S_OK);
    PROPID ids[3] = {1000, 1001, 1002};
    LPOLESTR names[3];
    ASSERT_EQ(ps->ReadPropertyNames(3, ids, names), S_OK);
    EXPECT_EQ(std::u16string(names[0]), u"Width");
    EXPECT_EQ(std::u16string(names[1]), u"Height");
    EXPECT_EQ(names[2], nullptr);
    for (LPOLESTR n : names) CoTaskMemFree(n);
    // Swapping two names in one request is allowed; a name taken by another id is not.
    LPOLESTR swapped[2] = {const_cast<LPOLESTR>(u"Height"), const_cast<LPOLESTR>(u"Width")};
    ASSERT_EQ(ps->WritePropertyNames(2, ids, swapped), S_OK);
    LPOLESTR taken = const_cast<LPOLESTR>(u"height");
    EXPECT_EQ(ps->WritePropertyNames(1, &ids[2], &taken), STG_E_INVALIDPARAMETER);
    Pv w;
    PROPSPEC width = by_name(u"width");
    ASSERT_EQ(ps->ReadMultiple(1, &width, &w), S_OK);
    EXPECT_EQ(w.v.lVal, 480);
    ASSERT_EQ(ps->DeletePropertyNames(1, ids), S_OK);
    LPOLESTR gone = nullptr;
    EXPECT_EQ(ps->ReadPropertyNames(1, ids, &gone), S_FALSE);

    IEnumSTATPROPSTG* en = nullptr;
    ASSERT_EQ(ps->Enum(&en), S_OK);
    STATPROPSTG st[4];
    ULONG got = 0;
    EXPECT_EQ(en->Next(4, st, &got), S_FALSE);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(st[0].propid, 1000u);
    EXPECT_EQ(st[0].lpwstrName, nullptr);  // its name was deleted
    EXPECT_EQ(std::u16string(st[1].lpwstrName), u"Width");
    EXPECT_EQ(st[1].vt, VT_I4);
    for (ULONG i = 0; i < got; ++i) CoTaskMemFree(st[i].lpwstrName);
    en->Release();
}

// Names of an ANSI set, ASCII and not, short and long, come back as they
// were given once the set is written and read again, and are found by any
// case of their letters.
TEST_F(PropertySets, AnsiNamesOfEveryKindComeBackAfterACommit) {
    Ptr<IStorage> root = memory_storage();
    const FMTID fmtid = {0x1f2e3d4c, 0x5b6a, 0x7988, {1, 2, 3, 4, 5, 6, 7, 8}};
    const std::u16string given[] = {u"Name 1", u"abc", u"Width", u"Gr\u00f6\u00dfe", u"A much longer name than most",
                                    u"Caf\u00e9 au lait", u"Preis \u20ac"};
    constexpr ULONG kNames = 7;
    PROPID ids[kNames];
    LPOLESTR names[kNames];
    for (ULONG i = 0; i < kNames; ++i) {
        ids[i] = 2 + i;
        names[i] = const_cast<LPOLESTR>(given[i].c_str());
    }
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(property_sets(root.get())->Create(fmtid, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
        ASSERT_EQ(ps->WritePropertyNames(kNames, ids, names), S_OK);
        ASSERT_EQ(ps->Commit(STGC_DEFAULT), S_OK);
    }
    // Only the ASCII names, and then all of them: the dictionary written
    // unit for unit and through the page.
    for (ULONG count : {3u, kNames}) {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(property_sets(root.get())->Create(fmtid, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
        ASSERT_EQ(ps->WritePropertyNames(count, ids, names), S_OK);
        ASSERT_EQ(ps->Commit(STGC_DEFAULT), S_OK);
        ps.reset();
        ASSERT_EQ(property_sets(root.get())->Open(fmtid, kRW, ps.put()), S_OK);
        LPOLESTR back[kNames] = {};
        ASSERT_EQ(ps->ReadPropertyNames(count, ids, back), S_OK);
        for (ULONG i = 0; i < count; ++i) {
            ASSERT_NE(back[i], nullptr) << i;
            EXPECT_EQ(std::u16string(back[i]), given[i]) << i;
            CoTaskMemFree(back[i]);
        }
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 7;
        PROPSPEC by_upper = by_name(u"WIDTH"), by_lower = by_name(u"name 1");
        ASSERT_EQ(ps->WriteMultiple(1, &by_upper, &v, 1000), S_OK);
        Pv got;
        ASSERT_EQ(ps->ReadMultiple(1, &by_lower, &got), S_FALSE);  // a name without a value
        PROPSPEC width = by_id(4);
        ASSERT_EQ(ps->ReadMultiple(1, &width, &got), S_OK);
        EXPECT_EQ(got.v.lVal, 7);
    }
}

// A set kept open and changed thousands of times: what its changes no
// longer use is dropped as it goes, and every value and name stays right,
// first with the names as they were read, then renamed again and again.
TEST_F(PropertySets, ASetChangedThousandsOfTimesKeepsEveryValueAndName) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    const FMTID fmtid = {0x1234, 5, 6, {'c', 'h', 'a', 'n', 'g', 'e', 's', 0}};
    PROPID ids[5] = {2, 3, 4, 5, 6};
    LPOLESTR first[5] = {const_cast<LPOLESTR>(u"Zero"), const_cast<LPOLESTR>(u"One"),
                         const_cast<LPOLESTR>(u"Two"), const_cast<LPOLESTR>(u"Three"),
                         const_cast<LPOLESTR>(u"Four")};
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(pss->Create(fmtid, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
        ASSERT_EQ(ps->WritePropertyNames(5, ids, first), S_OK);
    }
    auto text_of = [](int round, int which) {
        return std::string(200, char('a' + which)) + std::to_string(round);
    };
    auto write_round = [&](IPropertyStorage* ps, int round) {
        const int which = round % 5;
        std::string text = text_of(round, which);
        PROPSPEC spec = by_id(ids[which]);
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_LPSTR;
        v.pszVal = text.data();
        return ps->WriteMultiple(1, &spec, &v, PID_FIRST_USABLE);
    };
    auto expect_values = [&](IPropertyStorage* ps, int last_round) {
        for (int which = 0; which < 5; ++which) {
            PROPSPEC spec = by_id(ids[which]);
            Pv v;
            ASSERT_EQ(ps->ReadMultiple(1, &spec, &v), S_OK);
            ASSERT_EQ(v.v.vt, VT_LPSTR);
            const int round = last_round - (last_round - which) % 5;
            EXPECT_EQ(std::string(v.v.pszVal), text_of(round, which)) << which;
        }
    };
    auto expect_names = [&](IPropertyStorage* ps, const std::vector<std::u16string>& names) {
        for (int which = 0; which < 5; ++which) {
            LPOLESTR name = nullptr;
            ASSERT_EQ(ps->ReadPropertyNames(1, &ids[which], &name), S_OK);
            EXPECT_EQ(std::u16string(name), names[size_t(which)]);
            CoTaskMemFree(name);
            PROPSPEC spec = by_name(names[size_t(which)].c_str());
            Pv v;
            EXPECT_EQ(ps->ReadMultiple(1, &spec, &v), S_OK) << which;
        }
    };
    const int kRounds = 3000;
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(pss->Open(fmtid, kRW | STGM_TRANSACTED, ps.put()), S_OK);
        for (int round = 0; round < kRounds; ++round) ASSERT_EQ(write_round(ps.get(), round), S_OK) << round;
        expect_values(ps.get(), kRounds - 1);
        ASSERT_EQ(ps->Commit(STGC_DEFAULT), S_OK);
    }
    std::vector<std::u16string> names(first, first + 5);
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(pss->Open(fmtid, kRW | STGM_TRANSACTED, ps.put()), S_OK);
        expect_values(ps.get(), kRounds - 1);
        expect_names(ps.get(), names);
        for (int round = 0; round < kRounds; ++round) {
            names[size_t(round % 5)] = u"Name of round " + std::u16string(u"0123456789").substr(size_t(round % 10), 1) +
                                       std::u16string(size_t(round % 40), u'x') + char16_t(u'A' + round % 5);
            LPOLESTR name = const_cast<LPOLESTR>(names[size_t(round % 5)].c_str());
            ASSERT_EQ(ps->WritePropertyNames(1, &ids[round % 5], &name), S_OK) << round;
            ASSERT_EQ(write_round(ps.get(), kRounds + round), S_OK) << round;
        }
        expect_names(ps.get(), names);
        ASSERT_EQ(ps->Commit(STGC_DEFAULT), S_OK);
    }
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(pss->Open(fmtid, kRW, ps.put()), S_OK);
    expect_values(ps.get(), 2 * kRounds - 1);
    expect_names(ps.get(), names);
}

TEST_F(PropertySets, CaseSensitiveSetKeepsNamesApart) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_CASE_SENSITIVE,
                                                kCreate, ps.put()),
              S_OK);
    PROPID ids[2] = {5, 6};
    LPOLESTR names[2] = {const_cast<LPOLESTR>(u"Name"), const_cast<LPOLESTR>(u"NAME")};
    ASSERT_EQ(ps->WritePropertyNames(2, ids, names), S_OK);
    STATPROPSETSTG st{};
    ASSERT_EQ(ps->Stat(&st), S_OK);
    EXPECT_TRUE(st.grfFlags & PROPSETFLAG_CASE_SENSITIVE);
}

TEST_F(PropertySets, EnumListsEverySetOfTheStorage) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    const FMTID own = {0xCAFEBABE, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (const FMTID* f : {&FMTID_SummaryInformation, &FMTID_UserDefinedProperties, &own}) {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(pss->Create(*f, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
    }
    put_stream_bytes(root.get(), u"plain", {1, 2, 3});
    IEnumSTATPROPSETSTG* en = nullptr;
    ASSERT_EQ(pss->Enum(&en), S_OK);
    std::vector<FMTID> seen;
    STATPROPSETSTG st;
    while (en->Next(1, &st, nullptr) == S_OK) seen.push_back(st.fmtid);
    en->Release();
    auto has = [&](const FMTID& f) { return std::find(seen.begin(), seen.end(), f) != seen.end(); };
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_TRUE(has(FMTID_SummaryInformation));
    EXPECT_TRUE(has(FMTID_DocSummaryInformation));
    EXPECT_TRUE(has(FMTID_UserDefinedProperties));
    EXPECT_TRUE(has(own));
}

TEST_F(PropertySets, SetsWorkInTransactedStoragesUntilTheStorageCommits) {
    {
        Ptr<IStorage> root = create_file();
    }
    {
        Ptr<IStorage> root = open_file(kRW | STGM_TRANSACTED);
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(property_sets(root.get())->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate,
                                                    ps.put()),
                  S_OK);
        put_text(ps.get(), PIDSI_AUTHOR, "me");
        ASSERT_EQ(ps->Commit(STGC_DEFAULT), S_OK);
        // The storage is released without its own commit.
    }
    {
        Ptr<IStorage> root = open_file();
        Ptr<IPropertyStorage> ps;
        EXPECT_EQ(property_sets(root.get())->Open(FMTID_SummaryInformation, kRW, ps.put()), STG_E_FILENOTFOUND);
    }
    Ptr<IStorage> root = open_file(kRW | STGM_TRANSACTED);
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(property_sets(root.get())->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate,
                                                    ps.put()),
                  S_OK);
        put_text(ps.get(), PIDSI_AUTHOR, "me");
    }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    root = open_file();
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Open(FMTID_SummaryInformation, kRW, ps.put()), S_OK);
    EXPECT_EQ(get_text(ps.get(), PIDSI_AUTHOR), "me");
}

TEST_F(PropertySets, ReadOnlyStorageRefusesWritableSets) {
    {
        Ptr<IStorage> root = create_file();
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(property_sets(root.get())->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate,
                                                    ps.put()),
                  S_OK);
        put_text(ps.get(), PIDSI_TITLE, "kept");
    }
    Ptr<IStorage> root = open_file(STGM_READ | STGM_SHARE_EXCLUSIVE);
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    Ptr<IPropertyStorage> ps;
    EXPECT_EQ(pss->Open(FMTID_SummaryInformation, kRW, ps.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(pss->Create(FMTID_DocSummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()),
              STG_E_ACCESSDENIED);
    ASSERT_EQ(pss->Open(FMTID_SummaryInformation, STGM_READ | STGM_SHARE_EXCLUSIVE, ps.put()), S_OK);
    EXPECT_EQ(get_text(ps.get(), PIDSI_TITLE), "kept");
}

TEST_F(PropertySets, ReservedIdsTakeOnlyTheirOwnValues) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_ANSI, kCreate,
                                                ps.put()),
              S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = 0x0409;
    PROPSPEC locale = by_id(PID_LOCALE);
    EXPECT_EQ(ps->WriteMultiple(1, &locale, &v, PID_FIRST_USABLE), S_OK);
    Pv back;
    ASSERT_EQ(ps->ReadMultiple(1, &locale, &back), S_OK);
    EXPECT_EQ(back.v.ulVal, 0x0409u);
    v.vt = VT_I4;
    EXPECT_EQ(ps->WriteMultiple(1, &locale, &v, PID_FIRST_USABLE), STG_E_INVALIDPARAMETER);
    for (PROPID id : {PROPID(PID_DICTIONARY), PROPID(PID_MODIFY_TIME), PROPID(PID_SECURITY), PROPID(PID_ILLEGAL)}) {
        PROPSPEC s = by_id(id);
        EXPECT_EQ(ps->WriteMultiple(1, &s, &v, PID_FIRST_USABLE), STG_E_INVALIDPARAMETER) << id;
    }
    // The code page changes only while nothing depends on it.
    PROPSPEC cp = by_id(PID_CODEPAGE);
    PROPVARIANT page;
    PropVariantInit(&page);
    page.vt = VT_I2;
    page.iVal = SHORT(65001);
    EXPECT_EQ(ps->WriteMultiple(1, &cp, &page, PID_FIRST_USABLE), S_OK);
    put_text(ps.get(), 2, "text");
    page.iVal = 1252;
    EXPECT_EQ(ps->WriteMultiple(1, &cp, &page, PID_FIRST_USABLE), STG_E_INVALIDPARAMETER);
}

TEST_F(PropertySets, SeveralThreadsWorkOnSetsOfOneFileReleasedInAnyOrder) {
    Ptr<IStorage> root = create_file();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    constexpr int kThreads = 4, kProps = 200;
    std::vector<Ptr<IPropertyStorage>> kept(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const FMTID f = {0xABCD0000u + unsigned(t), 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
            Ptr<IPropertyStorage> ps;
            if (pss->Create(f, nullptr, PROPSETFLAG_DEFAULT, kCreate, ps.put()) != S_OK) {
                ++failures[t];
                return;
            }
            for (int i = 0; i < kProps; ++i) {
                PROPVARIANT v;
                PropVariantInit(&v);
                v.vt = VT_I4;
                v.lVal = t * 1000 + i;
                PROPSPEC s = by_id(PROPID(2 + i));
                if (ps->WriteMultiple(1, &s, &v, PID_FIRST_USABLE) != S_OK) ++failures[t];
                Pv back;
                if (ps->ReadMultiple(1, &s, &back) != S_OK || back.v.lVal != t * 1000 + i) ++failures[t];
            }
            kept[t] = std::move(ps);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
    // The storage and its property-set storage go first; the sets after them.
    pss.reset();
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    for (auto& k : kept) k.reset();
    root = open_file();
    pss = property_sets(root.get());
    for (int t = 0; t < kThreads; ++t) {
        const FMTID f = {0xABCD0000u + unsigned(t), 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(pss->Open(f, kRW, ps.put()), S_OK);
        PROPSPEC s = by_id(PROPID(2 + kProps - 1));
        Pv back;
        ASSERT_EQ(ps->ReadMultiple(1, &s, &back), S_OK);
        EXPECT_EQ(back.v.lVal, t * 1000 + kProps - 1);
    }
}

TEST_F(PropertySets, NonSimpleSetLivesInAStorageOfItsName) {
    const FMTID own = {0x0FEDCBA9, 7, 8, {9, 10, 11, 12, 13, 14, 15, 16}};
    OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
    ASSERT_EQ(FmtIdToPropStgName(&own, name), S_OK);
    {
        Ptr<IStorage> root = create_file();
        Ptr<IPropertySetStorage> pss = property_sets(root.get());
        Ptr<IPropertyStorage> ps;
        EXPECT_EQ(pss->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_NONSIMPLE, kCreate, ps.put()),
                  STG_E_INVALIDFLAG);
        ASSERT_EQ(pss->Create(own, &FMTID_SummaryInformation, PROPSETFLAG_NONSIMPLE | PROPSETFLAG_ANSI, kCreate,
                              ps.put()),
                  S_OK);
        put_text(ps.get(), 2, "in a storage");
        ASSERT_EQ(ps->Commit(STGC_DEFAULT), S_OK);
    }
    Ptr<IStorage> root = open_file();
    Ptr<IStorage> holder;
    ASSERT_EQ(root->OpenStorage(name, nullptr, kRW, nullptr, 0, holder.put()), S_OK);
    EXPECT_FALSE(stream_bytes(holder.get(), u"CONTENTS").empty());
    holder.reset();
    Ptr<IPropertySetStorage> pss = property_sets(root.get());
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(pss->Open(own, kRW, ps.put()), S_OK);
        EXPECT_EQ(get_text(ps.get(), 2), "in a storage");
        STATPROPSETSTG st{};
        ASSERT_EQ(ps->Stat(&st), S_OK);
        EXPECT_TRUE(st.grfFlags & PROPSETFLAG_NONSIMPLE);
        EXPECT_EQ(st.clsid, FMTID_SummaryInformation);
    }
    IEnumSTATPROPSETSTG* en = nullptr;
    ASSERT_EQ(pss->Enum(&en), S_OK);
    STATPROPSETSTG st;
    ASSERT_EQ(en->Next(1, &st, nullptr), S_OK);
    EXPECT_EQ(st.fmtid, own);
    EXPECT_TRUE(st.grfFlags & PROPSETFLAG_NONSIMPLE);
    en->Release();
    ASSERT_EQ(pss->Delete(own), S_OK);
    Ptr<IPropertyStorage> ps;
    EXPECT_EQ(pss->Open(own, kRW, ps.put()), STG_E_FILENOTFOUND);
}

TEST(PropertySetStorage, CreatePropSetStgWorksOverAStorage) {
    Ptr<IStorage> root = memory_storage();
    Ptr<IPropertySetStorage> pss;
    ASSERT_EQ(StgCreatePropSetStg(root.get(), 0, pss.put()), S_OK);
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(pss->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, ps.put()), S_OK);
    put_text(ps.get(), PIDSI_TITLE, "over any storage");
    ps.reset();
    ASSERT_EQ(property_sets(root.get())->Open(FMTID_SummaryInformation, kRW, ps.put()), S_OK);
    EXPECT_EQ(get_text(ps.get(), PIDSI_TITLE), "over any storage");
}

}  // namespace
