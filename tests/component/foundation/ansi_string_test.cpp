// The name holder and the text conversions, under the default code page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/ansi_string.h"

namespace {

// Wide text in the platform's units (char16_t here, wchar_t on the original platform).
using OleString = std::basic_string<OLECHAR>;

struct Bstr {
    BSTR value;
    explicit Bstr(BSTR b) : value(b) {}
    ~Bstr() { SysFreeString(value); }
};

TEST(CAnsiString, StartsEmptyAndAssignsNarrowAndWideText) {
    CAnsiString s;
    EXPECT_EQ(0, s.GetLength());
    EXPECT_STREQ("", s.GetText());
    s = "abc";
    EXPECT_EQ(3, s.GetLength());
    EXPECT_STREQ("abc", s.GetText());
    s = OLESTR("Gr\u00fc\u00dfe");  // representable in the default code page
    EXPECT_EQ(5, s.GetLength());
    EXPECT_STREQ("Gr\xfc\xdf" "e", s.GetText());
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(0, s.GetLength());
}

TEST(CAnsiString, NullBstrEmptiesAndEmbeddedNullEndsTheText) {
    CAnsiString s;
    s = "abc";
    s = static_cast<BSTR>(nullptr);
    EXPECT_EQ(0, s.GetLength());
    EXPECT_STREQ("", s.GetText());

    Bstr embedded(SysAllocStringLen(OLESTR("ab\0cd"), 5));
    s = embedded.value;
    EXPECT_EQ(2, s.GetLength());
    EXPECT_STREQ("ab", s.GetText());
}

TEST(CAnsiString, UnrepresentableCharacterBecomesTheDefaultCharacter) {
    CAnsiString s;
    s = OLESTR("a\u4e2db");
    EXPECT_STREQ("a?b", s.GetText());
}

TEST(CAnsiString, ConvertsBackToBstr) {
    CAnsiString empty;
    Bstr e(empty.AllocSysString());
    ASSERT_NE(nullptr, e.value);
    EXPECT_EQ(0u, SysStringLen(e.value));

    CAnsiString s;
    s = OLESTR("Stream \u00e9");
    Bstr b(s.AllocSysString());
    ASSERT_NE(nullptr, b.value);
    EXPECT_EQ(OleString(OLESTR("Stream \u00e9")), OleString(b.value, SysStringLen(b.value)));
}

TEST(CAnsiString, AppendGrowsAndCopiesSharedBuffers) {
    CAnsiString s;
    for (char c : std::string("field")) s += c;
    EXPECT_STREQ("field", s.GetText());
    EXPECT_EQ(5, s.GetLength());

    CAnsiString shared(s);
    EXPECT_EQ(s.GetText(), shared.GetText());  // one buffer, two holders
    shared += '!';
    EXPECT_STREQ("field!", shared.GetText());
    EXPECT_STREQ("field", s.GetText());  // the other holder is untouched
    s = "x";
    EXPECT_STREQ("field!", shared.GetText());
}

TEST(CAnsiString, ReusesAPrivateBufferThatIsLargeEnough) {
    CAnsiString s;
    s = OLESTR("abcdef");  // capacity 12
    const char* buffer = s.GetText();
    s = "xyz";
    EXPECT_EQ(buffer, s.GetText());
    EXPECT_STREQ("xyz", s.GetText());
    s = s.GetText() + 1;  // from its own text
    EXPECT_STREQ("yz", s.GetText());
}

TEST(TextConversion, WideToAnsiAndBack) {
    char narrow[16];
    EXPECT_STREQ("", WideToAnsi(narrow, OLESTR(""), sizeof narrow));
    EXPECT_STREQ("name", WideToAnsi(narrow, OLESTR("name"), sizeof narrow));
    OLECHAR wide[16];
    EXPECT_EQ(OleString(OLESTR("name")), OleString(AnsiToWide(wide, "name", 16)));

    AnsiText none(nullptr);
    EXPECT_EQ(nullptr, none.get());
    OleString longName(600, OLECHAR('x'));
    AnsiText big(longName.c_str());
    EXPECT_EQ(600u, std::strlen(big.get()));
    std::string longNarrow(700, 'y');
    WideText wideBig(longNarrow.c_str());
    EXPECT_EQ(OleString(700, OLECHAR('y')), OleString(wideBig.get()));
}

}  // namespace
