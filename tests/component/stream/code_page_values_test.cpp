// Text through the stream object under one ANSI code page (KVTEST_CODE_PAGE,
// set for the binary through KVSTG_ACP): raw strings, typed records and text
// fields are stored in that code page and come back whole. A raw string is
// read by its count of characters, so on a multi-byte page (double-byte or
// UTF-8) the read takes whole characters and stops where the text ends.
#include <gtest/gtest.h>

#include <string>

#include "support/client.h"
#include "support/temp_dir.h"
#include "variant_values.h"

#define KVTEST_SUITE_NAME2(cp) CodePage##cp##StreamTexts
#define KVTEST_SUITE_NAME(cp) KVTEST_SUITE_NAME2(cp)
#define KVTEST_SUITE KVTEST_SUITE_NAME(KVTEST_CODE_PAGE)

namespace kvtest {
namespace {

struct Sample {
    const char* utf8;
    const char* hex;  // its bytes in the code page
};

#if KVTEST_CODE_PAGE == 65001
const Sample kSamples[] = {
    {"\xE2\x98\x83\xE2\x98\x83\xE2\x98\x83", "E2 98 83 E2 98 83 E2 98 83"},  // three snowmen
    {"a\xC3\xA9z", "61 C3 A9 7A"},
    {"\xF0\x9F\x98\x80!", "F0 9F 98 80 21"},  // two UTF-16 units in four bytes
};
#elif KVTEST_CODE_PAGE == 932
const Sample kSamples[] = {
    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "93 FA 96 7B 8C EA"},
    {"\xEF\xBD\xB1" "b", "B1 62"},  // half-width katakana: one byte
};
#elif KVTEST_CODE_PAGE == 1252
const Sample kSamples[] = {
    {"Caf\xC3\xA9 \xE2\x82\xAC", "43 61 66 E9 20 80"},
};
#else
#error "KVTEST_CODE_PAGE names the code page the binary runs under"
#endif

constexpr LONG kExclusive = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class KVTEST_SUITE : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(UINT(KVTEST_CODE_PAGE), GetACP()) << "the binary runs under the wrong code page";
        factory = CreateFactory();
        ASSERT_TRUE(factory);
        Bstr name(dir.file("texts.cfs"));
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
        Bstr sn("texts");
        ASSERT_EQ(S_OK, root->CreateStream(sn.get(), kExclusive, stream.out()));
    }
    LONG Position() {
        LONG position = -1;
        EXPECT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_CUR, &position));
        return position;
    }
    std::string Bytes() {
        LONG size = -1;
        EXPECT_EQ(S_OK, stream->GetSize(&size));
        LONG_PTR block = 0;
        EXPECT_EQ(S_OK, stream->GetBlock(0, size, &block));
        return std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(size));
    }
    void Clear() {
        ASSERT_EQ(S_OK, stream->SetSize(0));
        LONG position = -1;
        ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, &position));
    }

    TempDir dir;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
    Ref<IkStream> stream;
};

TEST_F(KVTEST_SUITE, ARawStringReadsBackByItsCharacterCount) {
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.utf8);
        Clear();
        // Two copies back to back: reading the first must stop where it ends.
        Var text = Str(s.utf8);
        ASSERT_EQ(S_OK, stream->Put(0, &text.v));
        ASSERT_EQ(S_OK, stream->Put(-1, &text.v));
        const std::string bytes = Unhex(s.hex);
        EXPECT_EQ(Hex(bytes + bytes), Hex(Bytes()));
        Var back = Str(std::string(SysStringLen(text.v.bstrVal), 'x'));  // as many units as were written
        ASSERT_EQ(S_OK, stream->Get(0, &back.v));
        EXPECT_EQ(s.utf8, Utf8(back.v.bstrVal));
        EXPECT_EQ(LONG(bytes.size()), Position());
        ASSERT_EQ(S_OK, stream->Get(-1, &back.v));
        EXPECT_EQ(s.utf8, Utf8(back.v.bstrVal));
    }
}

TEST_F(KVTEST_SUITE, TypedRecordsCountTheBytesOfTheCodePage) {
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.utf8);
        Clear();
        const std::string bytes = Unhex(s.hex);
        Var text = Str(s.utf8);
        ASSERT_EQ(S_OK, stream->VariantPut(0, &text.v));
        const char count[] = {char(bytes.size()), 0};
        EXPECT_EQ(Hex(std::string("\x08\x00", 2) + std::string(count, 2) + bytes), Hex(Bytes()));
        Var list = StrArray(1, {s.utf8, "", s.utf8});
        ASSERT_EQ(S_OK, stream->VariantPut(-1, &list.v));
        Var back;
        ASSERT_EQ(S_OK, stream->VariantGet(0, &back.v));
        ASSERT_EQ(VT_BSTR, back.v.vt);
        EXPECT_EQ(s.utf8, Utf8(back.v.bstrVal));
        Var array;
        ASSERT_EQ(S_OK, stream->VariantGet(-1, &array.v));
        std::string why;
        EXPECT_TRUE(Same(list.v, array.v, &why)) << why;
    }
}

TEST_F(KVTEST_SUITE, TextFieldsOfEveryMarkReadBackWhole) {
    const SHORT types[] = {VT_I4, VT_DATE, VT_BSTR, VT_BOOL};
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.utf8);
        Clear();
        Bstr text(s.utf8);
        for (SHORT type : types) ASSERT_EQ(S_OK, stream->PutString(text.get(), type, type != VT_BOOL));
        LONG position = -1;
        ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, &position));
        for (SHORT type : types) {
            Bstr back;
            ASSERT_EQ(S_OK, stream->GetString(back.out())) << type;
            // Only a to z change case in a truth field; no byte of another character is touched.
            std::string expected = s.utf8;
            if (type == VT_BOOL)
                for (char& c : expected)
                    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            EXPECT_EQ(expected, back.utf8()) << type;
        }
    }
}

}  // namespace
}  // namespace kvtest
