// Property-set storage's answers where the platform's documentation and its
// observed behaviour fix them: tables of calls and the answers expected,
// grouped by function.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "support/utf.h"

namespace {

constexpr DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

struct Root {
    kvtest::TempDir dir;
    IStorage* stg = nullptr;
    IPropertySetStorage* sets = nullptr;
    Root() {
        std::u16string name = kvtest::u16(dir.file("p.cfb"));
        EXPECT_EQ(StgCreateDocfile(name.c_str(), STGM_CREATE | kRW, 0, &stg), S_OK);
        EXPECT_EQ(stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets)), S_OK);
    }
    ~Root() {
        if (sets) sets->Release();
        if (stg) stg->Release();
    }
};

const FMTID kOwnSet = {0x8c7b4b6f, 0x1d2e, 0x4a3b, {0x9c, 0x8d, 0x7e, 0x6f, 0x5a, 0x4b, 0x3c, 0x2d}};

// IPropertySetStorage::Create opens the new set for reading and writing by
// this opening alone.
TEST(PropertySetConformance, CreateModes) {
    Root r;
    const struct {
        DWORD mode;
        HRESULT expect;
    } table[] = {
        {0, STG_E_INVALIDFLAG},
        {STGM_WRITE | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG},
        {STGM_READ | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG},
        {STGM_READWRITE, STG_E_INVALIDFLAG},
        {STGM_READWRITE | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},
        {kRW | STGM_SIMPLE, STG_E_INVALIDFLAG},
        {kRW | STGM_DIRECT_SWMR, STG_E_INVALIDFLAG},
        {kRW, S_OK},
        {kRW | STGM_CREATE, S_OK},
        {kRW | STGM_TRANSACTED, S_OK},
    };
    for (const auto& c : table) {
        IPropertyStorage* set = nullptr;
        EXPECT_EQ(r.sets->Create(kOwnSet, nullptr, PROPSETFLAG_DEFAULT, c.mode, &set), c.expect) << std::hex << c.mode;
        if (set) {
            set->Release();
            EXPECT_EQ(r.sets->Delete(kOwnSet), S_OK);
        }
    }
}

// IEnumSTATPROPSETSTG: Next at the end answers S_FALSE with nothing fetched,
// and may leave out the count whatever it asks for; Skip past the end skips
// what is left and answers S_OK, as the platform's does.
TEST(PropertySetConformance, SetEnumeratorAtTheEnd) {
    Root r;
    IEnumSTATPROPSETSTG* en = nullptr;
    ASSERT_EQ(r.sets->Enum(&en), S_OK);
    STATPROPSETSTG st[4];
    ULONG n = 7;
    EXPECT_EQ(en->Next(1, st, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(en->Skip(1), S_OK);
    en->Release();

    IPropertyStorage* set = nullptr;
    ASSERT_EQ(r.sets->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_DEFAULT, kRW, &set), S_OK);
    set->Release();
    ASSERT_EQ(r.sets->Enum(&en), S_OK);
    const std::pair<const char*, HRESULT> steps[] = {
        {"Next 1", en->Next(1, st, &n)},          {"Next 1 at the end", en->Next(1, st, &n)},
        {"Skip 1 at the end", en->Skip(1)},       {"Reset", en->Reset()},
        {"Skip 2", en->Skip(2)},                  {"Reset", en->Reset()},
        {"Next 4 without a count", en->Next(4, st, nullptr)},
        {"Next 1 at the end without a count", en->Next(1, st, nullptr)},
    };
    const HRESULT expected[] = {S_OK, S_FALSE, S_OK, S_OK, S_OK, S_OK, S_FALSE, S_FALSE};
    for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(steps[i].second, expected[i]) << steps[i].first;
    EXPECT_EQ(st[0].fmtid, FMTID_SummaryInformation);
    en->Release();
}

// FmtIdToPropStgName and PropStgNameToFmtId.
TEST(PropertySetConformance, NamesOfFormatIds) {
    const FMTID discardable = {0xD5CDD503, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};
    const FMTID global_info = {0x56616F00, 0xC154, 0x11CE, {0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B}};
    const struct {
        const FMTID* fmtid;
        const char16_t* name;
        const FMTID* back;
    } table[] = {
        {&FMTID_SummaryInformation, u"\005SummaryInformation", &FMTID_SummaryInformation},
        {&FMTID_DocSummaryInformation, u"\005DocumentSummaryInformation", &FMTID_DocSummaryInformation},
        // The user-defined set is the second section of the same stream.
        {&FMTID_UserDefinedProperties, u"\005DocumentSummaryInformation", &FMTID_DocSummaryInformation},
        {&global_info, u"\005GlobalInfo", &global_info},
        {&discardable, u"\005Div12kttOzgarj4sIaawcwe5Of", &discardable},
    };
    for (const auto& c : table) {
        OLECHAR name[CCH_MAX_PROPSTG_NAME + 1] = {};
        ASSERT_EQ(FmtIdToPropStgName(c.fmtid, name), S_OK);
        EXPECT_EQ(std::u16string(name), c.name);
        FMTID back{};
        EXPECT_EQ(PropStgNameToFmtId(name, &back), S_OK);
        EXPECT_EQ(back, *c.back) << kvtest::u8(c.name + 1);
    }
    FMTID f;
    OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
    const std::pair<const char*, HRESULT> errors[] = {
        {"PropStgNameToFmtId(NULL, &f)", PropStgNameToFmtId(nullptr, &f)},
        {"PropStgNameToFmtId(\"\\005abc\", &f)", PropStgNameToFmtId(const_cast<LPOLESTR>(u"\005abc"), &f)},
        {"PropStgNameToFmtId without \\005", PropStgNameToFmtId(const_cast<LPOLESTR>(u"SummaryInformation"), &f)},
        {"PropStgNameToFmtId(name, NULL)", PropStgNameToFmtId(const_cast<LPOLESTR>(u"\005SummaryInformation"), nullptr)},
        {"FmtIdToPropStgName(NULL, name)", FmtIdToPropStgName(nullptr, name)},
        {"FmtIdToPropStgName(id, NULL)", FmtIdToPropStgName(&FMTID_SummaryInformation, nullptr)},
    };
    const HRESULT expected[] = {STG_E_INVALIDNAME, STG_E_INVALIDNAME, STG_E_INVALIDNAME,
                                E_INVALIDARG,      E_INVALIDARG,      E_INVALIDARG};
    for (size_t i = 0; i < std::size(errors); ++i) EXPECT_EQ(errors[i].second, expected[i]) << errors[i].first;
}

// The IPropertyStorage methods answer E_INVALIDARG for a missing array or
// out argument; with nothing to do they succeed.
TEST(PropertySetConformance, NullArgumentsOfPropertyStorage) {
    Root r;
    IPropertyStorage* set = nullptr;
    ASSERT_EQ(r.sets->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_DEFAULT, kRW, &set), S_OK);
    PROPSPEC spec{};
    spec.ulKind = PRSPEC_PROPID;
    spec.propid = PIDSI_TITLE;
    PROPVARIANT v;
    PropVariantInit(&v);
    PROPID id = PIDSI_TITLE;
    LPOLESTR name = nullptr;
    const std::pair<const char*, HRESULT> table[] = {
        {"ReadMultiple(1, NULL, v)", set->ReadMultiple(1, nullptr, &v)},
        {"ReadMultiple(1, spec, NULL)", set->ReadMultiple(1, &spec, nullptr)},
        {"WriteMultiple(1, NULL, v)", set->WriteMultiple(1, nullptr, &v, PID_FIRST_USABLE)},
        {"WriteMultiple(1, spec, NULL)", set->WriteMultiple(1, &spec, nullptr, PID_FIRST_USABLE)},
        {"DeleteMultiple(1, NULL)", set->DeleteMultiple(1, nullptr)},
        {"ReadPropertyNames(1, NULL, name)", set->ReadPropertyNames(1, nullptr, &name)},
        {"ReadPropertyNames(1, id, NULL)", set->ReadPropertyNames(1, &id, nullptr)},
        {"WritePropertyNames(1, NULL, name)", set->WritePropertyNames(1, nullptr, &name)},
        {"WritePropertyNames(1, id, NULL)", set->WritePropertyNames(1, &id, nullptr)},
        {"DeletePropertyNames(1, NULL)", set->DeletePropertyNames(1, nullptr)},
        {"Enum(NULL)", set->Enum(nullptr)},
        {"Stat(NULL)", set->Stat(nullptr)},
    };
    for (const auto& [what, hr] : table) EXPECT_EQ(hr, E_INVALIDARG) << what;
    EXPECT_EQ(set->ReadMultiple(0, nullptr, nullptr), S_FALSE);
    EXPECT_EQ(set->WriteMultiple(0, nullptr, nullptr, PID_FIRST_USABLE), S_OK);
    EXPECT_EQ(set->DeleteMultiple(0, nullptr), S_OK);
    set->Release();
}

// The types a PROPVARIANT may hold are the platform's table: plain values,
// counted vectors (VT_VECTOR) and SAFEARRAYs (VT_ARRAY) of the types listed,
// never a value by reference. PropVariantClear of any other type answers
// STG_E_INVALIDPARAMETER and zeroes the value; PropVariantCopy answers
// DISP_E_BADVARTYPE and leaves the destination as it was.
TEST(PropertySetConformance, ValidTypesOfPropVariants) {
    const std::set<int> plain = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0d,
                                 0x0e, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x1e, 0x1f, 0x40, 0x41,
                                 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49};
    const std::set<int> vector = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0a, 0x0b, 0x0c, 0x10,
                                  0x11, 0x12, 0x13, 0x14, 0x15, 0x1e, 0x1f, 0x40, 0x47, 0x48};
    const std::set<int> array = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                                 0x0c, 0x0d, 0x0e, 0x10, 0x11, 0x12, 0x13, 0x16, 0x17};
    const struct {
        int form;
        const std::set<int>* valid;
    } forms[] = {{0, &plain},   {VT_VECTOR, &vector}, {VT_ARRAY, &array}, {VT_BYREF, nullptr},
                 {VT_VECTOR | VT_ARRAY, nullptr}, {VT_BYREF | VT_ARRAY, nullptr}, {VT_BYREF | VT_VECTOR, nullptr},
                 {0x8000, nullptr}};
    int mismatches = 0;
    for (const auto& f : forms) {
        for (int t = 0; t < 0x1000; ++t) {
            const VARTYPE vt = VARTYPE(t | f.form);
            const bool valid = f.valid && f.valid->count(t);
            PROPVARIANT v;
            std::memset(&v, 0, sizeof v);
            v.vt = vt;
            v.wReserved1 = 0x1234;
            HRESULT clear = PropVariantClear(&v);
            PROPVARIANT zero;
            std::memset(&zero, 0, sizeof zero);
            const bool zeroed = std::memcmp(&v, &zero, sizeof v) == 0;
            PROPVARIANT src;
            std::memset(&src, 0, sizeof src);
            src.vt = vt;
            CLSID id{};
            CLIPDATA clip{};
            clip.cbSize = 4;
            if (vt == VT_CLSID) src.puuid = &id;
            if (vt == VT_CF) src.pclipdata = &clip;
            PROPVARIANT dest;
            std::memset(&dest, 0xAB, sizeof dest);
            PROPVARIANT before = dest;
            HRESULT copy = PropVariantCopy(&dest, &src);
            const bool dest_kept = std::memcmp(&dest, &before, sizeof dest) == 0;
            if (copy == S_OK) PropVariantClear(&dest);
            const bool ok = valid ? clear == S_OK && zeroed && copy == S_OK
                                  : clear == STG_E_INVALIDPARAMETER && zeroed && copy == DISP_E_BADVARTYPE && dest_kept;
            if (!ok && ++mismatches <= 10) {
                ADD_FAILURE() << std::hex << "vt 0x" << vt << (valid ? " valid" : " invalid") << ": clear 0x" << clear
                              << (zeroed ? " zeroed" : " kept") << ", copy 0x" << copy
                              << (dest_kept ? " kept the destination" : " wrote the destination");
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// An allocator that counts what it hands out and takes back.
class CountingAllocator : public PMemoryAllocator {
public:
    int live = 0;
    void* Allocate(ULONG cb) override {
        ++live;
        return std::malloc(cb);
    }
    void Free(void* pv) override {
        if (pv) --live;
        std::free(pv);
    }
};

// StgConvertVariantToProperty serializes a value as a set stores it, sizes
// it when asked, and refuses what a set cannot hold; StgConvertPropertyToVariant
// reads it back, its memory from the caller's allocator.
TEST(PropertySetConformance, SerializedValues) {
    PROPVARIANT i4;
    PropVariantInit(&i4);
    i4.vt = VT_I4;
    i4.lVal = 0x01020304;
    ULONG cb = 0;
    EXPECT_EQ(StgConvertVariantToProperty(&i4, 1252, nullptr, &cb, PID_FIRST_USABLE, FALSE, nullptr), nullptr);
    EXPECT_EQ(cb, 8u);
    alignas(8) BYTE buf[256] = {};
    auto* prop = reinterpret_cast<SERIALIZEDPROPERTYVALUE*>(buf);
    cb = 4;  // too small: the size it needs
    EXPECT_EQ(StgConvertVariantToProperty(&i4, 1252, prop, &cb, PID_FIRST_USABLE, FALSE, nullptr), nullptr);
    EXPECT_EQ(cb, 8u);
    cb = sizeof buf;
    ULONG indirect = 7;
    EXPECT_EQ(StgConvertVariantToProperty(&i4, 1252, prop, &cb, PID_FIRST_USABLE, FALSE, &indirect), prop);
    EXPECT_EQ(cb, 8u);
    EXPECT_EQ(indirect, 0u);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 8), (std::vector<BYTE>{0x03, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}));

    PROPVARIANT text;
    PropVariantInit(&text);
    text.vt = VT_LPSTR;
    char abc[] = "abc";
    text.pszVal = abc;
    cb = sizeof buf;
    ASSERT_EQ(StgConvertVariantToProperty(&text, 1252, prop, &cb, PID_FIRST_USABLE, FALSE, nullptr), prop);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + cb), (std::vector<BYTE>{0x1e, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}));
    cb = sizeof buf;
    ASSERT_EQ(StgConvertVariantToProperty(&text, 1200, prop, &cb, PID_FIRST_USABLE, FALSE, nullptr), prop);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + cb),
              (std::vector<BYTE>{0x1e, 0, 0, 0, 8, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}));  // bytes counted

    // Back, with the caller's allocator: the text is its memory.
    CountingAllocator alloc;
    PROPVARIANT back;
    EXPECT_EQ(StgConvertPropertyToVariant(prop, 1200, &back, &alloc), FALSE);
    ASSERT_EQ(back.vt, VT_LPSTR);
    EXPECT_STREQ(back.pszVal, "abc");
    EXPECT_EQ(alloc.live, 1);
    alloc.Free(back.pszVal);

    // A vector of texts, round trip through the task allocator.
    char one[] = "one", two[] = "two";
    LPSTR items[] = {one, two};
    PROPVARIANT vec;
    PropVariantInit(&vec);
    vec.vt = VT_VECTOR | VT_LPSTR;
    vec.calpstr.cElems = 2;
    vec.calpstr.pElems = items;
    cb = sizeof buf;
    ASSERT_EQ(StgConvertVariantToProperty(&vec, 1252, prop, &cb, PID_FIRST_USABLE, FALSE, nullptr), prop);
    EXPECT_EQ(StgConvertPropertyToVariant(prop, 1252, &back, nullptr), FALSE);
    ASSERT_EQ(back.vt, VT_VECTOR | VT_LPSTR);
    ASSERT_EQ(back.calpstr.cElems, 2u);
    EXPECT_STREQ(back.calpstr.pElems[1], "two");
    EXPECT_EQ(PropVariantClear(&back), S_OK);

    // What a set cannot hold is no serialized value.
    PROPVARIANT byref;
    PropVariantInit(&byref);
    byref.vt = VT_BYREF | VT_I4;
    cb = sizeof buf;
    EXPECT_EQ(StgConvertVariantToProperty(&byref, 1252, prop, &cb, PID_FIRST_USABLE, FALSE, nullptr), nullptr);
    EXPECT_EQ(cb, 0u);
    cb = sizeof buf;
    EXPECT_EQ(StgConvertVariantToProperty(nullptr, 1252, prop, &cb, PID_FIRST_USABLE, FALSE, nullptr), nullptr);
    EXPECT_EQ(StgConvertPropertyToVariant(nullptr, 1252, &back, nullptr), FALSE);
    EXPECT_EQ(back.vt, VT_EMPTY);

    // An indirect property holds the name of its element: TRUE, and the name.
    const BYTE stream_value[] = {0x42, 0, 0, 0, 5, 0, 0, 0, 'p', 'r', 'o', 'p', 0, 0, 0, 0};
    EXPECT_EQ(StgConvertPropertyToVariant(reinterpret_cast<const SERIALIZEDPROPERTYVALUE*>(stream_value), 1252,
                                          &back, &alloc),
              TRUE);
    EXPECT_EQ(back.vt, VT_STREAM);
    EXPECT_EQ(std::u16string(back.pwszVal), u"prop");
    alloc.Free(back.pwszVal);
    EXPECT_EQ(alloc.live, 0);
}

}  // namespace
