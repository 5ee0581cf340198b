// Date conversions through the DOS form.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/dates.h"

namespace {

FILETIME FileTimeOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME st = {year, month, 0, day, hour, minute, second, 0};
    FILETIME ft = {};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

TEST(Dates, FileTimeOfTheDosEpochIsDay29221) {
    DATE date = -1;
    ASSERT_TRUE(FileTimeToDate(FileTimeOf(1980, 1, 1, 0, 0, 0), &date));
    EXPECT_EQ(29221.0, date);
}

TEST(Dates, ZeroFileTimeAndDatesOutsideTheDosRangeFail) {
    DATE date = 123;
    EXPECT_FALSE(FileTimeToDate(FILETIME{0, 0}, &date));
    EXPECT_EQ(123, date);
    FILETIME ft = {};
    EXPECT_FALSE(DateToFileTime(0.0, &ft));
    EXPECT_FALSE(DateToFileTime(-5.5, &ft));
    EXPECT_FALSE(DateToFileTime(29220.0, &ft));     // 1979-12-31
    EXPECT_FALSE(DateToFileTime(76702.0, &ft));     // 2109-12-31
    EXPECT_FALSE(DateToFileTime(75981.0, &ft));     // 2108-01-10
    EXPECT_TRUE(DateToFileTime(75971.0 + (23 * 3600 + 59 * 60 + 58) / 86400.0, &ft));  // 2107-12-31 23:59:58
}

TEST(Dates, OddSecondsComeBackEven) {
    // 2024-05-17 10:20:31
    DATE odd = 45429.0 + (10 * 3600 + 20 * 60 + 31) / 86400.0;
    FILETIME ft = {};
    ASSERT_TRUE(DateToFileTime(odd, &ft));
    DATE back = 0;
    ASSERT_TRUE(FileTimeToDate(ft, &back));
    double seconds = std::round((back - 45429.0) * 86400.0);
    EXPECT_EQ(10 * 3600 + 20 * 60 + 30, seconds);
}

TEST(Dates, DateSurvivesTheRoundTripInTwoSecondSteps) {
    DATE even = 45429.0 + (23 * 3600 + 59 * 60 + 58) / 86400.0;
    FILETIME ft = {};
    ASSERT_TRUE(DateToFileTime(even, &ft));
    DATE back = 0;
    ASSERT_TRUE(FileTimeToDate(ft, &back));
    EXPECT_NEAR(even, back, 1e-9);
}

}  // namespace
