// BSTR allocation: lengths, embedded nulls, terminators, null strings.
#include <gtest/gtest.h>

#include <cstring>

#include "test_objects.h"

namespace {

uint32_t length_prefix(BSTR s) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<char*>(s) - 4, 4);
    return n;
}

TEST(Bstr, EmbeddedNullsCountInTheLength) {
    const OLECHAR text[] = {u'a', 0, u'b', u'c'};
    BSTR s = SysAllocStringLen(text, 4);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(4u, SysStringLen(s));
    EXPECT_EQ(8u, SysStringByteLen(s));
    EXPECT_EQ(8u, length_prefix(s));
    EXPECT_EQ(0, std::memcmp(text, s, sizeof(text)));
    EXPECT_EQ(0, s[4]);  // terminator after the counted units

    BSTR copy = SysAllocString(s);  // stops at the first null
    EXPECT_EQ(1u, SysStringLen(copy));
    SysFreeString(copy);
    SysFreeString(s);
}

TEST(Bstr, OddByteLengthEndsWithANullByteAndANullUnit) {
    BSTR s = SysAllocStringByteLen("xyz", 3);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u, SysStringByteLen(s));
    EXPECT_EQ(1u, SysStringLen(s));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s);
    EXPECT_EQ(0, std::memcmp(bytes, "xyz", 3));
    EXPECT_EQ(0, bytes[3]);
    EXPECT_EQ(0, bytes[4]);
    EXPECT_EQ(0, bytes[5]);
    SysFreeString(s);

    BSTR blank = SysAllocStringByteLen(nullptr, 5);  // zeroed, not garbage
    ASSERT_NE(nullptr, blank);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0, reinterpret_cast<const unsigned char*>(blank)[i]);
    SysFreeString(blank);
}

TEST(Bstr, NullIsTheEmptyText) {
    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    EXPECT_EQ(0u, SysStringByteLen(nullptr));
    SysFreeString(nullptr);

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, SysStringLen(empty));
    EXPECT_EQ(0, empty[0]);
    SysFreeString(empty);

    BSTR s = SysAllocString(u"abc");
    EXPECT_TRUE(SysReAllocString(&s, nullptr));
    EXPECT_EQ(nullptr, s);
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, ReallocationMayReadFromTheOldString) {
    BSTR s = SysAllocString(u"hello world");
    ASSERT_TRUE(SysReAllocString(&s, s + 6));
    EXPECT_EQ(u"world", kvtest::text_of(s));
    ASSERT_TRUE(SysReAllocStringLen(&s, s, 3));
    EXPECT_EQ(u"wor", kvtest::text_of(s));
    ASSERT_TRUE(SysReAllocStringLen(&s, nullptr, 2));
    EXPECT_EQ(2u, SysStringLen(s));
    SysFreeString(s);
}

TEST(Bstr, ALengthThatCannotBeStoredGivesNull) {
    EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0x80000000u));
    EXPECT_EQ(nullptr, SysAllocStringByteLen(nullptr, 0xFFFFFFFFu));
}

}  // namespace
