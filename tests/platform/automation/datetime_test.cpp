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

// Into a DATE a day past the month's end rolls into the next month and a day
// or month of 0 back into the one before; a month past 12 and a time field
// out of range fail. The file-time conversion takes valid fields only.
TEST(DosDateTime, DaysAndMonthsRollIntoADateButNotIntoAFileTime) {
    struct Case {
        WORD day, time;
        bool ok;
        double date;
    } cases[] = {
        {dos_date(2001, 2, 29), 0, true, 36951},  // 2001-03-01
        {dos_date(2001, 2, 31), 0, true, 36953},
        {dos_date(2001, 2, 0), 0, true, 36922},   // 2001-01-31
        {dos_date(2001, 0, 1), 0, true, 36861},   // 2000-12-01
        {dos_date(1980, 1, 0), 0, true, 29220},   // 1979-12-31: rolled out of the DOS range
        {dos_date(2024, 13, 1), 0, false, 0},
        {dos_date(2024, 2, 29), static_cast<WORD>(24 << 11), false, 0},
        {dos_date(2024, 2, 29), static_cast<WORD>(60 << 5), false, 0},
        {dos_date(2024, 2, 29), 30 /* 60 seconds */, false, 0},
    };
    for (const Case& c : cases) {
        double date = -1;
        EXPECT_EQ(c.ok, DosDateTimeToVariantTime(c.day, c.time, &date) != FALSE) << c.day << " " << c.time;
        if (c.ok) {
            EXPECT_EQ(c.date, date) << c.day;
        }
    }
    FILETIME ft;
    const WORD invalid[] = {0, dos_date(2024, 13, 1), dos_date(2023, 2, 29), dos_date(2024, 4, 31)};
    for (WORD day : invalid) EXPECT_FALSE(CoDosDateTimeToFileTime(day, 0, &ft)) << day;
}

// The DOS form's year field reaches 2107; both directions convert all of it
// (the component's file-time conversions rest on that).
TEST(DosDateTime, TheWholeDosRangeConvertsBothWays) {
    const struct {
        WORD day, time;
        double date;
    } ends[] = {
        {dos_date(2100, 1, 1), 0, 73051},
        {dos_date(2107, 12, 31), dos_time(23, 59, 58), at(kLastDosDay, 23, 59, 58)},
    };
    for (const auto& e : ends) {
        double date = -1;
        ASSERT_TRUE(DosDateTimeToVariantTime(e.day, e.time, &date)) << e.day;
        EXPECT_NEAR(e.date, date, 1e-9);
        USHORT day = 0, time = 0;
        ASSERT_TRUE(VariantTimeToDosDateTime(e.date, &day, &time)) << e.date;
        EXPECT_EQ(e.day, day);
        EXPECT_EQ(e.time, time);
    }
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
}

// Fields out of range roll over into a DATE, through SYSTEMTIME and UDATE
// alike; a month past 12, a day past 31 and a year past 9999 fail.
TEST(SystemTime, FieldsOutOfRangeRollOver) {
    struct Case {
        WORD year, month, day, hour, minute, second;
        bool ok;
        double date;
    } cases[] = {
        {2001, 2, 29, 0, 0, 0, true, 36951},            // 2001-03-01
        {2001, 2, 0, 0, 0, 0, true, 36922},             // 2001-01-31
        {2001, 1, 0, 0, 0, 0, true, 36891},             // 2000-12-31
        {2001, 0, 1, 0, 0, 0, true, 36861},             // 2000-12-01
        {2001, 4, 31, 0, 0, 0, true, 37012},            // 2001-05-01
        {2001, 2, 1, 24, 0, 0, true, 36924},            // the next day
        {2001, 2, 1, 25, 0, 0, true, 36924 + 1.0 / 24},
        {2001, 2, 1, 0, 60, 0, true, 36923 + 1.0 / 24},
        {2001, 2, 1, 0, 0, 60, true, 36923 + 1.0 / 1440},
        {2001, 2, 1, 100, 0, 0, true, 36927 + 4.0 / 24},
        {99, 1, 1, 0, 0, 0, true, 36161},               // 1999
        {29, 1, 1, 0, 0, 0, true, 47119},               // 2029
        {0, 1, 1, 0, 0, 0, true, 36526},                // 2000
        {100, 1, 1, 0, 0, 0, true, -657434},
        {2001, 13, 1, 0, 0, 0, false, 0},
        {2001, 2, 32, 0, 0, 0, false, 0},
        {10000, 1, 1, 0, 0, 0, false, 0},
        {9999, 12, 31, 24, 0, 0, false, 0},              // past the last DATE
    };
    for (const Case& c : cases) {
        SYSTEMTIME st = {c.year, c.month, 0, c.day, c.hour, c.minute, c.second, 999};
        double date = -1;
        EXPECT_EQ(c.ok, SystemTimeToVariantTime(&st, &date) != FALSE) << c.year << "-" << c.month << "-" << c.day;
        if (c.ok) {
            EXPECT_NEAR(c.date, date, 1e-9) << c.year << "-" << c.month << "-" << c.day;
        }
        UDATE ud = {st, 0};
        date = -1;
        EXPECT_EQ(c.ok ? S_OK : E_INVALIDARG, VarDateFromUdate(&ud, 0, &date)) << c.year << "-" << c.month;
        if (c.ok) {
            EXPECT_NEAR(c.date, date, 1e-9);
        }
    }
}

TEST(SystemTime, UnpackedDates) {
    struct Case {
        double date;
        WORD year, month, day, weekday, hour, minute, second, day_of_year;
    } cases[] = {
        {0, 1899, 12, 30, 6, 0, 0, 0, 364},
        {-1.25, 1899, 12, 29, 5, 6, 0, 0, 363},
        {36922.5, 2001, 1, 31, 3, 12, 0, 0, 31},
        {36922.12345678, 2001, 1, 31, 3, 2, 57, 47, 31},  // to the nearest second
        {36950, 2001, 2, 28, 3, 0, 0, 0, 59},
        {-657434, 100, 1, 1, 5, 0, 0, 0, 1},
        {2958465.5, 9999, 12, 31, 5, 12, 0, 0, 365},
    };
    for (const Case& c : cases) {
        UDATE ud = {};
        ASSERT_EQ(S_OK, VarUdateFromDate(c.date, 0, &ud)) << c.date;
        EXPECT_EQ(c.year, ud.st.wYear) << c.date;
        EXPECT_EQ(c.month, ud.st.wMonth) << c.date;
        EXPECT_EQ(c.day, ud.st.wDay) << c.date;
        EXPECT_EQ(c.weekday, ud.st.wDayOfWeek) << c.date;
        EXPECT_EQ(c.hour, ud.st.wHour) << c.date;
        EXPECT_EQ(c.minute, ud.st.wMinute) << c.date;
        EXPECT_EQ(c.second, ud.st.wSecond) << c.date;
        EXPECT_EQ(0, ud.st.wMilliseconds);
        EXPECT_EQ(c.day_of_year, ud.wDayOfYear) << c.date;
        double back = -1;
        ASSERT_EQ(S_OK, VarDateFromUdate(&ud, 0, &back));
        EXPECT_NEAR(c.date, back, 0.5 / 86400) << c.date;
    }
    UDATE ud = {};
    EXPECT_EQ(E_INVALIDARG, VarUdateFromDate(-657435, 0, &ud));
    EXPECT_EQ(E_INVALIDARG, VarUdateFromDate(2958466, 0, &ud));
    EXPECT_EQ(E_INVALIDARG, VarUdateFromDate(1, 0, nullptr));
    ASSERT_EQ(S_OK, VarUdateFromDate(36922.75, 0, &ud));
    double part = -1;
    ASSERT_EQ(S_OK, VarDateFromUdate(&ud, VAR_TIMEVALUEONLY, &part));
    EXPECT_EQ(0.75, part);
    ASSERT_EQ(S_OK, VarDateFromUdate(&ud, VAR_DATEVALUEONLY, &part));
    EXPECT_EQ(36922, part);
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
