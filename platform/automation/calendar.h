// Calendar arithmetic shared by the date conversions and date text.
//
// Days are counted in the proleptic Gregorian calendar. A DATE's whole part
// is the day relative to 1899-12-30 and its fraction the time of day counted
// forward from that day's midnight, also when the DATE is negative: -1.25
// is 1899-12-29 06:00, not 1899-12-28 18:00.
#pragma once

#include <cmath>
#include <cstdint>

namespace kv::automation {

constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct CivilDate {
    int64_t year;
    int month;
    int day;
};

constexpr CivilDate civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int days_in_month(int64_t y, int m) {
    constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Day numbers of the two epochs.
constexpr int64_t kDateEpoch = days_from_civil(1899, 12, 30);
constexpr int64_t kFileTimeEpoch = days_from_civil(1601, 1, 1);
constexpr int64_t kMsPerDay = 86400000;

// The DATE range: 0100-01-01 to 9999-12-31 23:59:59.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDateEnd = 2958466.0;

struct CivilTime {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    int day_of_week = 0;  // 0 is Sunday
};

constexpr bool valid_civil(const CivilTime& t) {
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days_in_month(t.year, t.month) && t.hour >= 0 &&
           t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59 &&
           t.millisecond >= 0 && t.millisecond <= 999;
}

// Fills the fields of the day `days` (since 1970-01-01) and `ms` into it.
constexpr CivilTime civil_from_parts(int64_t days, int64_t ms) {
    CivilDate d = civil_from_days(days);
    CivilTime t;
    t.year = d.year;
    t.month = d.month;
    t.day = d.day;
    t.hour = static_cast<int>(ms / 3600000);
    t.minute = static_cast<int>(ms / 60000 % 60);
    t.second = static_cast<int>(ms / 1000 % 60);
    t.millisecond = static_cast<int>(ms % 1000);
    int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
    t.day_of_week = static_cast<int>(wd < 0 ? wd + 7 : wd);
    return t;
}

// A DATE as calendar fields, rounded to the second, or to the microsecond
// (which only undoes the binary fraction's error) with what is below the
// millisecond dropped. False outside the DATE range or for a value that is
// not a number.
inline bool civil_from_date(double date, bool whole_seconds, CivilTime* out) {
    // Below 0100-01-01 the whole part leaves the calendar (a fraction of a
    // day before it still counts forward from day -657434).
    if (!(date > kMinDate - 1.0 && date < kMaxDateEnd)) return false;
    double whole = std::trunc(date);
    double fraction = std::fabs(date - whole);
    int64_t day = static_cast<int64_t>(whole);
    int64_t ms = whole_seconds ? std::llround(fraction * 86400.0) * 1000 : std::llround(fraction * 86400e6) / 1000;
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        ++day;  // the time runs forward into the next calendar day
    }
    *out = civil_from_parts(day + kDateEpoch, ms);
    return out->year <= 9999;
}

// Calendar fields as a DATE (the milliseconds count).
inline double date_from_civil(const CivilTime& t) {
    int64_t day = days_from_civil(t.year, t.month, t.day) - kDateEpoch;
    double time = ((t.hour * 60.0 + t.minute) * 60.0 + t.second + t.millisecond / 1000.0) / 86400.0;
    return day >= 0 ? static_cast<double>(day) + time : static_cast<double>(day) - time;
}

}  // namespace kv::automation
