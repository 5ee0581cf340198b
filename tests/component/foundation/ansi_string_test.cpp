// The name holder and the text conversions, under the default code page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/ansi_string.h"

namespace {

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
    s = u"Gr\u00fc\u00dfe";  // representable in the default code page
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

    Bstr embedded(SysAllocStringLen(u"ab\0cd", 5));
    s = embedded.value;
    EXPECT_EQ(2, s.GetLength());
    EXPECT_STREQ("ab", s.GetText());
}

TEST(CAnsiString, UnrepresentableCharacterBecomesTheDefaultCharacter) {
    CAnsiString s;
    s = u"a\u4e2db";
    EXPECT_STREQ("a?b", s.GetText());
}

TEST(CAnsiString, ConvertsBackToBstr) {
    CAnsiString empty;
    Bstr e(empty.AllocSysString());
    ASSERT_NE(nullptr, e.value);
    EXPECT_EQ(0u, SysStringLen(e.value));

    CAnsiString s;
    s = u"Stream \u00e9";
    Bstr b(s.AllocSysString());
    ASSERT_NE(nullptr, b.value);
    EXPECT_EQ(std::u16string(u"Stream \u00e9"), std::u16string(b.value, SysStringLen(b.value)));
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
    s = u"abcdef";  // capacity 12
    const char* buffer = s.GetText();
    s = "xyz";
    EXPECT_EQ(buffer, s.GetText());
    EXPECT_STREQ("xyz", s.GetText());
    s = s.GetText() + 1;  // from its own text
    EXPECT_STREQ("yz", s.GetText());
}

TEST(TextConversion, WideToAnsiAndBack) {
    char narrow[16];
    EXPECT_STREQ("", WideToAnsi(narrow, u"", sizeof narrow));
    EXPECT_STREQ("name", WideToAnsi(narrow, u"name", sizeof narrow));
    OLECHAR wide[16];
    EXPECT_EQ(std::u16string(u"name"), std::u16string(AnsiToWide(wide, "name", 16)));

    AnsiText none(nullptr);
    EXPECT_EQ(nullptr, none.get());
    std::u16string longName(600, u'x');
    AnsiText big(longName.c_str());
    EXPECT_EQ(600u, std::strlen(big.get()));
    std::string longNarrow(700, 'y');
    WideText wideBig(longNarrow.c_str());
    EXPECT_EQ(std::u16string(700, u'y'), std::u16string(wideBig.get()));
}

}  // namespace
