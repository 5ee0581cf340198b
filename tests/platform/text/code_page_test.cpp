// ANSI code-page conversion on the default page (1252), explicit pages
// through iconv, UTF-8, the argument rules, and an unknown KVSTG_ACP.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <kvplatform/platform.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

std::u16string to_wide(UINT cp, const std::string& bytes, DWORD flags = 0) {
    int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    if (n > 0) {
        EXPECT_EQ(n, MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n));
    }
    return out;
}

std::string to_bytes(UINT cp, const std::u16string& text, BOOL* used_default = nullptr, const char* fallback = nullptr) {
    int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, fallback, used_default);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0) {
        EXPECT_EQ(n, WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, fallback,
                                         used_default));
    }
    return out;
}

TEST(CodePage1252, IsTheDefaultAnsiPageWithoutLeadBytes) {
    EXPECT_EQ(1252u, GetACP());
    for (int b = 0; b < 256; ++b) EXPECT_FALSE(IsDBCSLeadByte(static_cast<BYTE>(b))) << b;
    EXPECT_EQ(0, GetSystemMetrics(SM_DBCSENABLED));
}

TEST(CodePage1252, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::u16string wide = to_wide(CP_ACP, all);
    ASSERT_EQ(255u, wide.size());
    EXPECT_EQ(u'\u20AC', wide[0x80 - 1]);  // euro sign
    EXPECT_EQ(u'\u201A', wide[0x82 - 1]);
    EXPECT_EQ(u'\u0178', wide[0x9F - 1]);  // Y with diaeresis
    EXPECT_EQ(u'\u0081', wide[0x81 - 1]);  // undefined bytes keep their number
    EXPECT_EQ(u'\u00E9', wide[0xE9 - 1]);
    BOOL used = TRUE;
    EXPECT_EQ(all, to_bytes(CP_ACP, wide, &used));
    EXPECT_FALSE(used);
}

TEST(CodePage1252, CharactersWithoutAByteBecomeTheDefaultCharacter) {
    BOOL used = FALSE;
    // No best fit: A with macron is not written as A, and a surrogate pair
    // is one character.
    EXPECT_EQ("a?b?c", to_bytes(CP_ACP, u"a\u0100b\U0001F600c", &used));
    EXPECT_TRUE(used);
    EXPECT_EQ("a*b", to_bytes(1252, u"a\u0100b", &used, "*"));
    EXPECT_EQ("?", to_bytes(1252, u"\u0080"));  // the control U+0080 has no byte: 0x80 is the euro
}

TEST(CodePageCalls, LengthsTerminatorsAndBufferSizes) {
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0));  // the terminator counts
    EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0));
    OLECHAR wide[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 4));
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(wide));

    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 3));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    char narrow[4];
    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, u"abc", -1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 2, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 4, nullptr, nullptr));
    EXPECT_STREQ("abc", narrow);
}

TEST(CodePageCalls, BadArgumentsFail) {
    OLECHAR w[8];
    char n[8];
    struct Case {
        const char* what;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"null source", [&] { return MultiByteToWideChar(CP_ACP, 0, nullptr, 3, w, 8); }, ERROR_INVALID_PARAMETER},
        {"zero length", [&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 8); }, ERROR_INVALID_PARAMETER},
        {"length -2", [&] { return MultiByteToWideChar(CP_ACP, 0, "abc", -2, w, 8); }, ERROR_INVALID_PARAMETER},
        {"null destination", [&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 8); }, ERROR_INVALID_PARAMETER},
        {"negative size", [&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 3, w, -1); }, ERROR_INVALID_PARAMETER},
        {"unknown page", [&] { return MultiByteToWideChar(12345, 0, "abc", 3, w, 8); }, ERROR_INVALID_PARAMETER},
        {"unknown flag", [&] { return MultiByteToWideChar(CP_ACP, 0x100, "abc", 3, w, 8); }, ERROR_INVALID_FLAGS},
        {"UTF-8 flag", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, w, 8); }, ERROR_INVALID_FLAGS},
        {"wide null source", [&] { return WideCharToMultiByte(CP_ACP, 0, nullptr, 3, n, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wide zero length", [&] { return WideCharToMultiByte(CP_ACP, 0, u"abc", 0, n, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"strict flag off UTF-8",
         [&] { return WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, u"abc", 3, n, 8, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {"UTF-8 default", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, n, 8, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wide unknown page", [&] { return WideCharToMultiByte(99, 0, u"abc", 3, n, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(0, c.call()) << c.what;
        EXPECT_EQ(c.error, GetLastError()) << c.what;
    }
    EXPECT_FALSE(IsDBCSLeadByteEx(12345, 0x81));
}

TEST(CodePageCalls, LeadBytesAreThoseOfEachPage) {
    struct Case {
        UINT cp;
        BYTE byte;
        bool lead;
    } cases[] = {
        {932, 0x81, true},  {932, 0x9F, true},  {932, 0xA0, false}, {932, 0xA1, false}, {932, 0xE0, true},
        {932, 0xFC, true},  {932, 0xFD, false}, {936, 0x80, false}, {936, 0x81, true},  {936, 0xFE, true},
        {949, 0xB0, true},  {950, 0xA4, true},  {950, 0xFF, false}, {1252, 0x81, false}, {CP_UTF8, 0xE3, false},
        {932, 0x41, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.lead, IsDBCSLeadByteEx(c.cp, c.byte) != FALSE) << c.cp << " " << int(c.byte);
}

TEST(SingleBytePages, ConvertThroughTheirOwnTables) {
    EXPECT_EQ(u"\u041F\u0440\u0438\u0432\u0435\u0442", to_wide(1251, "\xCF\xF0\xE8\xE2\xE5\xF2"));
    EXPECT_EQ("\xCF\xF0\xE8\xE2\xE5\xF2", to_bytes(1251, u"\u041F\u0440\u0438\u0432\u0435\u0442"));
    EXPECT_EQ(u"\u20AC", to_wide(28605, "\xA4"));
    EXPECT_EQ(u"\u2591", to_wide(437, "\xB0"));
    // 1253 leaves 0xAA undefined.
    EXPECT_EQ(u"a\uFFFDb", to_wide(1253, "a\xAA" "b"));
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(1253, MB_ERR_INVALID_CHARS, "a\xAA", 2, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
}

TEST(Utf8, ConvertsEveryCharacterAndMarksBrokenInput) {
    std::string smile = "\xF0\x9F\x98\x80";
    EXPECT_EQ(u"\U0001F600", to_wide(CP_UTF8, smile));
    EXPECT_EQ(smile, to_bytes(CP_UTF8, u"\U0001F600"));
    EXPECT_EQ(u"\uFFFD(", to_wide(CP_UTF8, "\xC3("));
    EXPECT_EQ(u"a\uFFFD", to_wide(CP_UTF8, "a\xE2\x82"));  // one mark for a truncated sequence
    EXPECT_EQ("a\xEF\xBF\xBD" "b", to_bytes(CP_UTF8, u"a\xD800" "b"));  // a lone surrogate

    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3(", 2, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    const OLECHAR lone[] = {u'a', 0xDC00};
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, nullptr, 0, nullptr, nullptr));

    // Longer than the converter's working buffer.
    std::u16string long_text(1000, u'\u00E9');
    std::string bytes = to_bytes(CP_UTF8, long_text);
    EXPECT_EQ(2000u, bytes.size());
    EXPECT_EQ(long_text, to_wide(CP_UTF8, bytes));
    char small[3];
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"\u00E9\u00E9", 2, small, 3, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

// Counts the refusals in what a child wrote to standard error.
int refusals(const std::string& err) {
    int n = 0;
    for (size_t at = err.find("KVSTG_ACP="); at != std::string::npos; at = err.find("KVSTG_ACP=", at + 1)) ++n;
    return n;
}

// Runs in a fresh process: the ANSI code page is chosen once per process.
[[noreturn]] void convert_with_acp(const char* value) {
    setenv("KVSTG_ACP", value, 1);
    OLECHAR wide[8];
    char narrow[8];
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
        SetLastError(0);
        failures += MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 8) == 0 && GetLastError() == ERROR_INVALID_PARAMETER;
        SetLastError(0);
        failures += WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 8, nullptr, nullptr) == 0 &&
                    GetLastError() == ERROR_INVALID_PARAMETER;
    }
    // Explicit pages still work; only the ANSI page is refused.
    bool explicit_ok = MultiByteToWideChar(1252, 0, "abc", -1, wide, 8) == 4;
    std::exit(failures == 6 && explicit_ok ? 0 : 1);
}

TEST(AnsiCodePageDeathTest, AnUnknownNumberIsRefusedOnceAndConversionsFail) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto once = testing::Truly([](const std::string& err) {
        return refusals(err) == 1 && err.find("not a supported code page") != std::string::npos;
    });
    EXPECT_EXIT(convert_with_acp("1234"), testing::ExitedWithCode(0), once);
    EXPECT_EXIT(convert_with_acp("cp1252"), testing::ExitedWithCode(0), once);
}

}  // namespace
