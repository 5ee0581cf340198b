// The set codec on bytes other writers make and on damaged sets: a lying
// size, count, offset or length is an error for the set, never a read past
// the stream; what this code does not understand is written back unchanged.
#include "propset/set_format.h"
#include "propset_util.h"
#include "set_bytes.h"

#include <algorithm>

using namespace kvtest;

namespace {

const FMTID kOwn = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// A sound one-section set: code page 1252, a dictionary, a text, an integer
// and a vector of texts.
ByteVec sound_set() {
    ByteVec vec;
    le32(vec, 2);
    for (const char* s : {"ab", "cdef"}) {
        ByteVec one;
        le32(one, uint32_t(std::strlen(s) + 1));
        one.insert(one.end(), s, s + std::strlen(s) + 1);
        pad4(one);
        vec.insert(vec.end(), one.begin(), one.end());
    }
    return build_set({{kOwn,
                       {{1, code_page(1252)},
                        {0, ansi_dictionary({{2, "Name"}})},
                        {2, lpstr("text")},
                        {3, i4(42)},
                        {4, typed(VT_VECTOR | VT_LPSTR, vec)}}}});
}

// The offset of property `index`'s value in the stream (the one section
// starts at 48; its table at 56).
size_t value_offset(const ByteVec& set, size_t index) {
    size_t at = 56 + index * 8 + 4;
    return 48 + (set[at] | set[at + 1] << 8 | set[at + 2] << 16 | set[at + 3] << 24);
}

void put32(ByteVec& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

HRESULT parse(const ByteVec& b) {
    kvprop::SetImage image;
    return kvprop::parse_set(b.data(), b.size(), &image);
}

TEST(SetFormat, SoundSetParsesAndSerialisesToItself) {
    ByteVec set = sound_set();
    kvprop::SetImage image;
    ASSERT_EQ(kvprop::parse_set(set.data(), set.size(), &image), S_OK);
    ASSERT_EQ(image.sections.size(), 1u);
    EXPECT_EQ(image.sections[0].code_page(), 1252u);
    ASSERT_EQ(image.sections[0].names().size(), 1u);
    EXPECT_EQ(image.sections[0].name(image.sections[0].names()[0]), u"Name");
    kvprop::Bytes out;
    ASSERT_EQ(kvprop::serialise_set(image, &out), S_OK);
    EXPECT_EQ(out, set);  // an unchanged section is written back as it was read
    image.sections[0].changed = true;
    ASSERT_EQ(kvprop::serialise_set(image, &out), S_OK);
    EXPECT_EQ(out, set);  // and rewriting it gives the same layout here
}

struct Damage {
    const char* what;
    void (*apply)(ByteVec&);
};

const Damage kDamages[] = {
    {"byte order", [](ByteVec& b) { b[0] = 0xFF; }},
    {"format version 7", [](ByteVec& b) { b[2] = 7; }},
    {"no sections", [](ByteVec& b) { put32(b, 24, 0); }},
    {"hundreds of sections", [](ByteVec& b) { put32(b, 24, 300); }},
    {"section offset past the stream", [](ByteVec& b) { put32(b, 44, uint32_t(b.size())); }},
    {"section offset inside the header", [](ByteVec& b) { put32(b, 44, 20); }},
    {"section size past the stream", [](ByteVec& b) { put32(b, 48, uint32_t(b.size())); }},
    {"section size below its header", [](ByteVec& b) { put32(b, 48, 4); }},
    {"property count past the section", [](ByteVec& b) { put32(b, 52, 0x10000000); }},
    {"property offset inside the table", [](ByteVec& b) { put32(b, 56 + 4, 8); }},
    {"property offset past the section", [](ByteVec& b) { put32(b, 56 + 4, 0x7FFFFFF0); }},
    {"two properties at one offset", [](ByteVec& b) { put32(b, 56 + 3 * 8 + 4, b[56 + 2 * 8 + 4]); }},
    {"one id twice", [](ByteVec& b) { put32(b, 56 + 3 * 8, 2); }},
    {"string longer than its value",
     [](ByteVec& b) { put32(b, value_offset(b, 2) + 4, 0x7FFFFFFF); }},
    {"string running into the next value", [](ByteVec& b) { put32(b, value_offset(b, 2) + 4, 12); }},
    {"vector count past the section", [](ByteVec& b) { put32(b, value_offset(b, 4) + 4, 0x40000000); }},
    {"vector element past the section", [](ByteVec& b) { put32(b, value_offset(b, 4) + 8, 0x1000); }},
    {"dictionary count past the section", [](ByteVec& b) { put32(b, value_offset(b, 1), 0x20000000); }},
    {"dictionary name past the section", [](ByteVec& b) { put32(b, value_offset(b, 1) + 8, 0x01000000); }},
    {"a type that is none", [](ByteVec& b) { b[value_offset(b, 3)] = 0x77; b[value_offset(b, 3) + 1] = 0x77; }},
    {"code page not a 16-bit integer", [](ByteVec& b) { b[value_offset(b, 0)] = VT_I4; }},
};

TEST(SetFormat, DamagedSetsAreRefusedAsInvalidHeaders) {
    ASSERT_EQ(parse(sound_set()), S_OK);
    for (const Damage& d : kDamages) {
        ByteVec b = sound_set();
        d.apply(b);
        EXPECT_EQ(parse(b), STG_E_INVALIDHEADER) << d.what;
    }
}

TEST(SetFormat, EveryTruncationIsRefused) {
    const ByteVec set = sound_set();
    for (size_t n = 0; n < set.size(); ++n) {
        ByteVec cut(set.begin(), set.begin() + long(n));
        EXPECT_EQ(parse(cut), STG_E_INVALIDHEADER) << "cut at " << n;
    }
}

// Some writers leave out the padding after the set's last value but count it
// in the section's size: the set reads, its last value whole; a cut into the
// value itself is still refused.
TEST(SetFormat, ASetMissingOnlyItsLastPaddingReads) {
    ByteVec set = build_set({{FMTID_SummaryInformation, {{1, code_page(1252)}, {2, lpstr("text")}}}});
    ASSERT_EQ(set.size() % 4, 0u);
    ByteVec cut(set.begin(), set.end() - 3);  // "text\0" then three bytes of padding
    Ptr<IStorage> root = memory_storage();
    put_stream_bytes(root.get(), u"\005SummaryInformation", cut);
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Open(FMTID_SummaryInformation, STGM_READ | STGM_SHARE_EXCLUSIVE, ps.put()),
              S_OK);
    PROPSPEC title = by_id(2);
    PROPVARIANT v;
    PropVariantInit(&v);
    ASSERT_EQ(ps->ReadMultiple(1, &title, &v), S_OK);
    ASSERT_EQ(v.vt, VT_LPSTR);
    EXPECT_STREQ(v.pszVal, "text");
    PropVariantClear(&v);
    ByteVec into_value(set.begin(), set.end() - 4);  // the terminator gone too
    EXPECT_EQ(parse(into_value), STG_E_INVALIDHEADER);
}

TEST(SetFormat, DamagedSetIsAnErrorThroughTheInterfaces) {
    Ptr<IStorage> root = memory_storage();
    ByteVec b = sound_set();
    put32(b, 52, 0x10000000);
    put_stream_bytes(root.get(), u"\005SummaryInformation", b);
    Ptr<IPropertyStorage> ps;
    EXPECT_EQ(property_sets(root.get())->Open(FMTID_SummaryInformation, kRW, ps.put()), STG_E_INVALIDHEADER);
    EXPECT_FALSE(ps);
}

TEST(SetFormat, UnknownValuesAndTheThumbnailSurviveAReadModifyWrite) {
    // A thumbnail (clipboard data, format -1 then a DIB), an array value this
    // code does not decode, and values in the table out of their stored order.
    ByteVec thumb;
    le32(thumb, 4 + 4 + 6);
    le32(thumb, 0xFFFFFFFF);
    le32(thumb, 8);  // CF_DIB
    for (uint8_t c : {1, 2, 3, 4, 5, 6}) thumb.push_back(c);
    const ByteVec thumbnail = typed(VT_CF, thumb);
    ByteVec arr;
    for (uint32_t v : {uint32_t(VT_I4), 1u, 2u, 0u, 7u, 8u}) le32(arr, v);
    const ByteVec array = typed(VT_ARRAY | VT_I4, arr);
    ByteVec set = build_set({{FMTID_SummaryInformation,
                              {{1, code_page(1252)}, {PIDSI_THUMBNAIL, thumbnail}, {99, array},
                               {PIDSI_TITLE, lpstr("old")}}}});
    Ptr<IStorage> root = memory_storage();
    put_stream_bytes(root.get(), u"\005SummaryInformation", set);
    {
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(property_sets(root.get())->Open(FMTID_SummaryInformation, kRW, ps.put()), S_OK);
        PROPSPEC s[2] = {by_id(PIDSI_TITLE), by_id(99)};
        PROPVARIANT v[2];
        PropVariantInit(&v[0]);
        v[0].vt = VT_LPSTR;
        v[0].pszVal = const_cast<char*>("a much longer new title");
        ASSERT_EQ(ps->WriteMultiple(1, s, v, PID_FIRST_USABLE), S_OK);
        // The array is kept but not handed out as something it is not.
        EXPECT_EQ(ps->ReadMultiple(1, &s[1], &v[1]), STG_E_UNIMPLEMENTEDFUNCTION);
        EXPECT_EQ(v[1].vt, VT_EMPTY);
    }
    const ByteVec after = stream_bytes(root.get(), u"\005SummaryInformation");
    EXPECT_NE(std::search(after.begin(), after.end(), thumbnail.begin(), thumbnail.end()), after.end());
    EXPECT_NE(std::search(after.begin(), after.end(), array.begin(), array.end()), after.end());
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Open(FMTID_SummaryInformation, kRW, ps.put()), S_OK);
    PROPSPEC s = by_id(PIDSI_THUMBNAIL);
    Pv v;
    ASSERT_EQ(ps->ReadMultiple(1, &s, &v), S_OK);
    ASSERT_EQ(v.v.vt, VT_CF);
    EXPECT_EQ(v.v.pclipdata->cbSize, 14u);
    EXPECT_EQ(v.v.pclipdata->ulClipFmt, -1);
    EXPECT_EQ(v.v.pclipdata->pClipData[0], 8);
}

std::string read_ansi(IStorage* root, PROPID id, VARTYPE* vt = nullptr) {
    Ptr<IPropertyStorage> ps;
    EXPECT_EQ(property_sets(root)->Open(FMTID_SummaryInformation, kRW, ps.put()), S_OK);
    if (!ps) return {};
    PROPSPEC s = by_id(id);
    Pv v;
    EXPECT_EQ(ps->ReadMultiple(1, &s, &v), S_OK);
    if (vt) *vt = v.v.vt;
    if (v.v.vt == VT_LPWSTR) {
        std::u16string w(v.v.pwszVal);
        return std::string(w.begin(), w.end());  // only the low bytes, enough to compare
    }
    return v.v.vt == VT_LPSTR && v.v.pszVal ? v.v.pszVal : "";
}

TEST(SetFormat, Utf8SetTextsReadInTheAnsiCodePageOrWholeAsWideText) {
    Ptr<IStorage> root = memory_storage();
    put_stream_bytes(root.get(), u"\005SummaryInformation",
                     build_set({{FMTID_SummaryInformation,
                                 {{1, code_page(65001)},
                                  {PIDSI_TITLE, lpstr("Caf\xC3\xA9")},
                                  {PIDSI_SUBJECT, lpstr("snow \xE2\x98\x83")}}}}));
    VARTYPE vt;
    EXPECT_EQ(read_ansi(root.get(), PIDSI_TITLE, &vt), "Caf\xE9");
    EXPECT_EQ(vt, VT_LPSTR);
    read_ansi(root.get(), PIDSI_SUBJECT, &vt);
    EXPECT_EQ(vt, VT_LPWSTR);
    Ptr<IPropertyStorage> ps;
    ASSERT_EQ(property_sets(root.get())->Open(FMTID_SummaryInformation, kRW, ps.put()), S_OK);
    PROPSPEC s = by_id(PIDSI_SUBJECT);
    Pv v;
    ASSERT_EQ(ps->ReadMultiple(1, &s, &v), S_OK);
    EXPECT_EQ(std::u16string(v.v.pwszVal), u"snow \u2603");
    ps.reset();

    // A vector with one such text comes whole as a vector of wide texts.
    ByteVec parts;
    le32(parts, 2);
    for (const char* t : {"plain", "snow \xE2\x98\x83"}) {
        le32(parts, uint32_t(std::strlen(t) + 1));
        parts.insert(parts.end(), t, t + std::strlen(t) + 1);
    }
    put_stream_bytes(root.get(), u"\005DocumentSummaryInformation",
                     build_set({{FMTID_DocSummaryInformation,
                                 {{1, code_page(65001)}, {PIDDSI_DOCPARTS, typed(VT_VECTOR | VT_LPSTR, parts)}}}}));
    ASSERT_EQ(property_sets(root.get())->Open(FMTID_DocSummaryInformation, kRW, ps.put()), S_OK);
    s = by_id(PIDDSI_DOCPARTS);
    Pv vec;
    ASSERT_EQ(ps->ReadMultiple(1, &s, &vec), S_OK);
    ASSERT_EQ(vec.v.vt, VT_VECTOR | VT_LPWSTR);
    ASSERT_EQ(vec.v.calpwstr.cElems, 2u);
    EXPECT_EQ(std::u16string(vec.v.calpwstr.pElems[0]), u"plain");
    EXPECT_EQ(std::u16string(vec.v.calpwstr.pElems[1]), u"snow \u2603");
}

TEST(SetFormat, UnicodeDictionariesWithAndWithoutEntryPaddingAreRead) {
    for (bool padded : {true, false}) {
        ByteVec dict;
        le32(dict, 2);
        for (auto [id, name] : {std::pair<uint32_t, std::u16string>{2, u"Odd"}, {3, u"Even"}}) {
            le32(dict, id);
            le32(dict, uint32_t(name.size() + 1));
            for (char16_t c : name) le16(dict, c);
            le16(dict, 0);
            if (padded) pad4(dict);
        }
        pad4(dict);
        ByteVec set = build_set({{kOwn, {{1, code_page(1200)}, {0, dict}, {2, i4(1)}, {3, i4(2)}}}});
        kvprop::SetImage image;
        ASSERT_EQ(kvprop::parse_set(set.data(), set.size(), &image), S_OK) << padded;
        ASSERT_EQ(image.sections[0].names().size(), 2u);
        EXPECT_EQ(image.sections[0].name(image.sections[0].names()[0]), u"Odd");
        EXPECT_EQ(image.sections[0].name(image.sections[0].names()[1]), u"Even");
    }
}

// Heading pairs and document parts as office programs write them (strings
// in vectors unpadded) and as the format document has them (padded): both
// read, and this code writes the office form in 8-bit sets.
TEST(SetFormat, VectorStringsAreReadPaddedOrNotAndWrittenUnpadded) {
    for (bool padded : {true, false}) {
        auto str = [&](const std::string& text) {
            ByteVec b;
            le32(b, uint32_t(text.size() + 1));
            b.insert(b.end(), text.begin(), text.end());
            b.push_back(0);
            if (padded) pad4(b);
            return b;
        };
        ByteVec pairs, parts;
        le32(pairs, 4);
        for (auto [text, count] : {std::pair<std::string, int>{"Title", 1}, {"Worksheets", 3}}) {
            le16(pairs, VT_LPSTR);
            le16(pairs, 0);
            ByteVec s1 = str(text);
            pairs.insert(pairs.end(), s1.begin(), s1.end());
            ByteVec n = i4(count);
            pairs.insert(pairs.end(), n.begin(), n.end());
        }
        le32(parts, 3);
        for (const char* p : {"Doc", "Sheet1", "Sheet22"}) {
            ByteVec s1 = str(p);
            parts.insert(parts.end(), s1.begin(), s1.end());
        }
        Ptr<IStorage> root = memory_storage();
        put_stream_bytes(root.get(), u"\005DocumentSummaryInformation",
                         build_set({{FMTID_DocSummaryInformation,
                                     {{1, code_page(1252)},
                                      {PIDDSI_HEADINGPAIR, typed(VT_VECTOR | VT_VARIANT, pairs)},
                                      {PIDDSI_DOCPARTS, typed(VT_VECTOR | VT_LPSTR, parts)}}}}));
        Ptr<IPropertyStorage> ps;
        ASSERT_EQ(property_sets(root.get())->Open(FMTID_DocSummaryInformation, kRW, ps.put()), S_OK) << padded;
        PROPSPEC specs[2] = {by_id(PIDDSI_HEADINGPAIR), by_id(PIDDSI_DOCPARTS)};
        PROPVARIANT v[2];
        ASSERT_EQ(ps->ReadMultiple(2, specs, v), S_OK);
        ASSERT_EQ(v[0].vt, VT_VECTOR | VT_VARIANT);
        ASSERT_EQ(v[0].capropvar.cElems, 4u);
        EXPECT_STREQ(v[0].capropvar.pElems[2].pszVal, "Worksheets");
        EXPECT_EQ(v[0].capropvar.pElems[3].lVal, 3);
        ASSERT_EQ(v[1].vt, VT_VECTOR | VT_LPSTR);
        ASSERT_EQ(v[1].calpstr.cElems, 3u);
        EXPECT_STREQ(v[1].calpstr.pElems[2], "Sheet22");
        // Written back (here as a new value), the office form comes out.
        PROPSPEC again[2] = {by_id(100), by_id(101)};
        ASSERT_EQ(ps->WriteMultiple(2, again, v, PID_FIRST_USABLE), S_OK);
        FreePropVariantArray(2, v);
        ps.reset();
        const ByteVec after = stream_bytes(root.get(), u"\005DocumentSummaryInformation");
        ByteVec office = typed(VT_VECTOR | VT_LPSTR, {});
        office.resize(4);
        le32(office, 3);
        for (const char* p : {"Doc", "Sheet1", "Sheet22"}) {
            le32(office, uint32_t(std::strlen(p) + 1));
            office.insert(office.end(), p, p + std::strlen(p) + 1);
        }
        EXPECT_NE(std::search(after.begin(), after.end(), office.begin(), office.end()), after.end()) << padded;
    }
}

TEST(SetNames, FormatIdsMapToNamesAndBack) {
    OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
    ASSERT_EQ(FmtIdToPropStgName(&FMTID_SummaryInformation, name), S_OK);
    EXPECT_EQ(std::u16string(name), u"\005SummaryInformation");
    ASSERT_EQ(FmtIdToPropStgName(&FMTID_UserDefinedProperties, name), S_OK);
    EXPECT_EQ(std::u16string(name), u"\005DocumentSummaryInformation");
    FMTID back;
    ASSERT_EQ(PropStgNameToFmtId(name, &back), S_OK);
    EXPECT_EQ(back, FMTID_DocSummaryInformation);

    // Derived names: \005 and 26 characters of a-z, 0-5, every eighth one a
    // capital; the last holds the id's final three bits only.
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
        FMTID f;
        uint8_t* raw = reinterpret_cast<uint8_t*>(&f);
        for (int i = 0; i < 16; ++i) raw[i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
        ASSERT_EQ(FmtIdToPropStgName(&f, name), S_OK);
        std::u16string n(name);
        ASSERT_EQ(n.size(), 27u);
        EXPECT_EQ(n[0], 5);
        EXPECT_TRUE(n[26] >= 'a' && n[26] <= 'h');
        for (size_t i = 1; i < n.size(); ++i) {
            const char16_t low = (i - 1) % 8 == 0 ? 'A' : 'a';
            EXPECT_TRUE((n[i] >= low && n[i] <= low + 25) || (n[i] >= '0' && n[i] <= '5'));
        }
        ASSERT_EQ(PropStgNameToFmtId(name, &back), S_OK);
        EXPECT_EQ(back, f);
        for (char16_t& c : n) if (c >= 'a' && c <= 'z') c = char16_t(c - 32);
        ASSERT_EQ(PropStgNameToFmtId(n.data(), &back), S_OK);  // element names ignore case
        EXPECT_EQ(back, f);
    }
    // The first bit of the id is the lowest bit of the first character.
    FMTID one{};
    one.Data1 = 1;
    ASSERT_EQ(FmtIdToPropStgName(&one, name), S_OK);
    EXPECT_EQ(std::u16string(name), u"\005BaaaaaaaAaaaaaaaAaaaaaaaAa");
    const FMTID discardable = {0xD5CDD503, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};
    ASSERT_EQ(FmtIdToPropStgName(&discardable, name), S_OK);
    EXPECT_EQ(std::u16string(name), u"\005Div12kttOzgarj4sIaawcwe5Of");
    for (const char16_t* bad : {u"\005Summary", u"plain", u"\005aaaaaaaaaaaaaaaaaaaaaaaaai", u"\005aaaaaaaaaaaaaaaaaaaaaaaa!a"})
        EXPECT_EQ(PropStgNameToFmtId(const_cast<LPOLESTR>(bad), &back), STG_E_INVALIDNAME) << std::string(bad, bad + 3);
}

TEST(PropVariants, CopyIsDeepAndClearFreesIt) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_VECTOR | VT_VARIANT;
    v.capropvar.cElems = 2;
    v.capropvar.pElems = static_cast<PROPVARIANT*>(CoTaskMemAlloc(2 * sizeof(PROPVARIANT)));
    PropVariantInit(&v.capropvar.pElems[0]);
    PropVariantInit(&v.capropvar.pElems[1]);
    v.capropvar.pElems[0].vt = VT_LPSTR;
    v.capropvar.pElems[0].pszVal = static_cast<char*>(CoTaskMemAlloc(4));
    std::memcpy(v.capropvar.pElems[0].pszVal, "abc", 4);
    v.capropvar.pElems[1].vt = VT_BSTR;
    v.capropvar.pElems[1].bstrVal = SysAllocString(u"wide");
    PROPVARIANT copy;
    ASSERT_EQ(PropVariantCopy(&copy, &v), S_OK);
    EXPECT_TRUE(same_value(v, copy));
    EXPECT_NE(copy.capropvar.pElems, v.capropvar.pElems);
    EXPECT_NE(copy.capropvar.pElems[0].pszVal, v.capropvar.pElems[0].pszVal);
    ASSERT_EQ(PropVariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_STREQ(copy.capropvar.pElems[0].pszVal, "abc");  // the copy owns its own
    ASSERT_EQ(FreePropVariantArray(1, &copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    PROPVARIANT bad;
    PropVariantInit(&bad);
    bad.vt = 0x7777;
    EXPECT_EQ(PropVariantClear(&bad), STG_E_INVALIDPARAMETER);
}

}  // namespace
