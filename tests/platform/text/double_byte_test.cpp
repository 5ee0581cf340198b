// The ANSI code page set to 932 (the binary runs with KVSTG_ACP=932).
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <string>

namespace {

std::string narrow(const std::u16string& text, BOOL* used = nullptr, const char* fallback = nullptr) {
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, fallback, used);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, fallback, used);
    return out;
}

std::u16string wide(const std::string& bytes, int length = -2) {
    int count = length == -2 ? static_cast<int>(bytes.size()) : length;
    int n = MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), count, nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), count, out.data(), n);
    return out;
}

TEST(CodePage932, LeadBytesFollowTheAnsiPage) {
    EXPECT_EQ(932u, GetACP());
    EXPECT_TRUE(IsDBCSLeadByte(0x82));
    EXPECT_TRUE(IsDBCSLeadByte(0xE0));
    EXPECT_FALSE(IsDBCSLeadByte('A'));
    EXPECT_FALSE(IsDBCSLeadByte(0xB1));  // half-width katakana is one byte
    EXPECT_EQ(1, GetSystemMetrics(SM_DBCSENABLED));
    EXPECT_EQ(0, GetSystemMetrics(0));  // no other metric is kept
}

TEST(CodePage932, ThirtyOneDoubleByteCharactersAreSixtyTwoBytesAndBack) {
    std::u16string name(31, u'\u3042');  // HIRAGANA LETTER A
    std::string bytes = narrow(name);
    ASSERT_EQ(62u, bytes.size());
    EXPECT_EQ("\x82\xA0", bytes.substr(0, 2));
    EXPECT_EQ(name, wide(bytes));
    EXPECT_EQ(32, MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), -1, nullptr, 0));
}

TEST(CodePage932, MixedWidthsAndDefaults) {
    EXPECT_EQ("a\x82\xA0\xB1", narrow(u"a\u3042\uFF71"));
    BOOL used = FALSE;
    EXPECT_EQ("x?", narrow(u"x\u00E9", &used));  // no e-acute in 932
    EXPECT_TRUE(used);
    EXPECT_EQ("x\x81\x48", narrow(u"x\u00E9", &used, "\x81\x48"));  // a double-byte default
    char one[1];
    SetLastError(0);
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, u"\u3042", 1, one, 1, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(CodePage932, ABrokenLeadByteNeverSwallowsADelimiterOrTheTerminator) {
    EXPECT_EQ(u"\uFFFD/x", wide("\x82/x"));
    EXPECT_EQ(u"a\uFFFD", wide("a\x82"));
    std::u16string with_terminator = wide("\x82", -1);
    ASSERT_EQ(2u, with_terminator.size());
    EXPECT_EQ(u'\uFFFD', with_terminator[0]);
    EXPECT_EQ(u'\0', with_terminator[1]);
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "\x82/", 2, nullptr, 0));
}

}  // namespace
