// DATE, DOS date and time, SYSTEMTIME and FILETIME conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include <kvplatform/platform.h>

namespace {

WORD dos_date(int year, int month, int day) { return static_cast<WORD>((year - 1980) << 9 | month << 5 | day); }
WORD dos_time(int hour, int minute, int second) { return static_cast<WORD>(hour << 11 | minute << 5 | second / 2); }
double at(double day, int hour, int minute, double second) { return day + ((hour * 60 + minute) * 60 + second) / 86400.0; }

uint64_t ticks(const FILETIME& ft) { return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }
FILETIME file_time(uint64_t t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; }

// 1980-01-01 is day 29221 of the DATE count and this many 100 ns after 1601.
constexpr double kDosEpoch = 29221.0;
constexpr uint64_t kDosEpochTicks = 119600064000000000ull;
constexpr double kLastDosDay = 75971.0;  // 2107-12-31

TEST(DosDateTime, TheDosEpochIsDay29221) {
    double date = -1;
    ASSERT_TRUE(DosDateTimeToVariantTime(dos_date(1980, 1, 1), 0, &date));
    EXPECT_EQ(kDosEpoch, date);
    FILETIME ft = {};
    ASSERT_TRUE(CoDosDateTimeToFileTime(dos_date(1980, 1, 1), 0, &ft));
    EXPECT_EQ(kDosEpochTicks, ticks(ft));
}

TEST(DosDateTime, DatesIntoTheDosForm) {
    struct Case {
        double date;
        bool ok;
        WORD day, time;
    } cases[] = {
        {0.0, false, 0, 0},                                    // 1899-12-30
        {-5.5, false, 0, 0},
        {kDosEpoch - 1.0 / 86400, false, 0, 0},                // 1979-12-31 23:59:59
        {kDosEpoch, true, dos_date(1980, 1, 1), 0},
        {at(kLastDosDay, 23, 59, 58), true, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
        {at(kLastDosDay, 23, 59, 59), true, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
        {at(kLastDosDay, 23, 59, 59.9996), true, dos_date(2107, 12, 31), dos_time(23, 59, 58)},  // not up to 2108
        {kLastDosDay + 1, false, 0, 0},                        // 2108-01-01
        {kLastDosDay + 200, false, 0, 0},                      // later in 2108
        {at(45429, 10, 20, 31), true, dos_date(2024, 5, 17), dos_time(10, 20, 30)},  // odd second dropped
        {at(45429, 10, 20, 30), true, dos_date(2024, 5, 17), dos_time(10, 20, 30)},  // not pushed below
        {at(45429, 10, 20, 30.999), true, dos_date(2024, 5, 17), dos_time(10, 20, 30)},
    };
    for (const Case& c : cases) {
        USHORT day = 0xFFFF, time = 0xFFFF;
        EXPECT_EQ(c.ok, VariantTimeToDosDateTime(c.date, &day, &time) != FALSE) << c.date;
        if (c.ok) {
            EXPECT_EQ(c.day, day) << c.date;
            EXPECT_EQ(c.time, time) << c.date;
        }
    }
}

TEST(DosDateTime, InvalidFieldsFail) {
    double date;
    FILETIME ft;
    const WORD days[] = {0, dos_date(2024, 13, 1), dos_date(2023, 2, 29), dos_date(2024, 4, 31)};
    for (WORD day : days) {
        EXPECT_FALSE(DosDateTimeToVariantTime(day, 0, &date)) << day;
        EXPECT_FALSE(CoDosDateTimeToFileTime(day, 0, &ft)) << day;
    }
    const WORD times[] = {static_cast<WORD>(24 << 11), static_cast<WORD>(60 << 5), 30 /* 60 seconds */};
    for (WORD time : times) EXPECT_FALSE(DosDateTimeToVariantTime(dos_date(2024, 2, 29), time, &date)) << time;
}

TEST(DosDateTime, FileTimesGoThroughTheDosForm) {
    WORD day = 0, time = 0;
    FILETIME zero = {0, 0};
    EXPECT_FALSE(CoFileTimeToDosDateTime(&zero, &day, &time));

    // 2024-05-17 10:20:31.7 comes back at 10:20:30.
    SYSTEMTIME st = {2024, 5, 0, 17, 10, 20, 31, 700};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    ASSERT_TRUE(CoFileTimeToDosDateTime(&ft, &day, &time));
    EXPECT_EQ(dos_date(2024, 5, 17), day);
    EXPECT_EQ(dos_time(10, 20, 30), time);
    FILETIME back;
    ASSERT_TRUE(CoDosDateTimeToFileTime(day, time, &back));
    EXPECT_EQ(ticks(ft) - 17000000, ticks(back));

    FILETIME late = file_time(kDosEpochTicks + 128ull * 366 * 86400 * 10000000);  // beyond 2107
    EXPECT_FALSE(CoFileTimeToDosDateTime(&late, &day, &time));
}

TEST(SystemTime, NegativeDatesCountTheTimeForward) {
    struct Case {
        double date;
        WORD year, month, day, hour, minute, second;
    } cases[] = {
        {-1.25, 1899, 12, 29, 6, 0, 0},
        {-0.25, 1899, 12, 30, 6, 0, 0},
        {-1.0, 1899, 12, 29, 0, 0, 0},
        {-657434.5, 100, 1, 1, 12, 0, 0},
        {2958465.999994, 9999, 12, 31, 23, 59, 59},  // rounded to the second, not up to 10000
        {at(45429, 10, 20, 30.4), 2024, 5, 17, 10, 20, 30},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st = {};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        EXPECT_EQ(c.year, st.wYear) << c.date;
        EXPECT_EQ(c.month, st.wMonth) << c.date;
        EXPECT_EQ(c.day, st.wDay) << c.date;
        EXPECT_EQ(c.hour, st.wHour) << c.date;
        EXPECT_EQ(c.minute, st.wMinute) << c.date;
        EXPECT_EQ(c.second, st.wSecond) << c.date;
    }
    SYSTEMTIME st = {1899, 12, 0, 29, 6, 0, 0, 0};
    double date = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
    EXPECT_EQ(-1.25, date);

    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(std::nan(""), &st));
    SYSTEMTIME bad = {2024, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &date));
}

TEST(SystemTime, FileTimesKeepMillisecondsAndTheWeekday) {
    SYSTEMTIME st = {2024, 5, 0, 17, 23, 59, 59, 999};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    SYSTEMTIME back = {};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(999, back.wMilliseconds);
    EXPECT_EQ(5, back.wDayOfWeek);  // a Friday
    EXPECT_EQ(17, back.wDay);

    FILETIME first = file_time(0);
    ASSERT_TRUE(FileTimeToSystemTime(&first, &back));
    EXPECT_EQ(1601, back.wYear);
    EXPECT_EQ(1, back.wDayOfWeek);  // 1601-01-01 was a Monday

    SetLastError(0);
    FILETIME negative = file_time(0x8000000000000000ull);
    EXPECT_FALSE(FileTimeToSystemTime(&negative, &back));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    const SYSTEMTIME invalid[] = {{1600, 12, 0, 31, 0, 0, 0, 0}, {2024, 5, 0, 17, 24, 0, 0, 0}, {2024, 5, 0, 17, 0, 0, 0, 1000}};
    for (const SYSTEMTIME& s : invalid) EXPECT_FALSE(SystemTimeToFileTime(&s, &ft));
}

TEST(SystemTime, LocalTimeUsesTheCurrentOffset) {
    const char* saved = std::getenv("TZ");
    std::string previous = saved ? saved : "";
    setenv("TZ", "XST-2", 1);  // two hours east of UTC, no daylight saving
    FILETIME utc = file_time(kDosEpochTicks), local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(kDosEpochTicks + 2ull * 3600 * 10000000, ticks(local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(kDosEpochTicks, ticks(back));
    FILETIME start = file_time(0);
    EXPECT_FALSE(LocalFileTimeToFileTime(&start, &back));  // before 1601
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SystemTime, NowIsNow) {
    FILETIME ft;
    ASSERT_EQ(S_OK, CoFileTimeNow(&ft));
    int64_t unix_seconds = static_cast<int64_t>(ticks(ft) / 10000000) - 11644473600ll;
    EXPECT_LE(std::llabs(unix_seconds - static_cast<int64_t>(time(nullptr))), 2);
    EXPECT_EQ(E_INVALIDARG, CoFileTimeNow(nullptr));
}

}  // namespace
