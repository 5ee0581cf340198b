// Conversions between DATE, DOS date and time, SYSTEMTIME and FILETIME, and
// the current time.
//
// The DOS form holds 1980-01-01 00:00:00 to 2107-12-31 23:59:58 in
// two-second steps: going into it, a fraction of a second and an odd second
// are dropped, and a date outside that range fails. Calendar fields going
// into a DATE may lie outside their ranges as the platform allows: a day of
// 0 is the last of the month before, a day past the month's end a day of the
// next, a month of 0 December of the year before, and (from SYSTEMTIME and
// UDATE) hours, minutes and seconds carry into the day; a month past 12 or a
// day past 31 fails. A DATE is read to the
// microsecond first, so a time stored as a binary fraction is not pushed
// below the second it names. Local time uses the C library's current UTC
// offset, as the platform uses its current bias.
#include <kvplatform/automation.h>
#include <kvplatform/codepage.h>
#include <kvplatform/datetime.h>

#include "automation/calendar.h"

#include <time.h>

namespace kv::automation {

namespace {

constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = kTicksPerSecond * 86400;
constexpr int64_t kUnixEpochSeconds = (days_from_civil(1970, 1, 1) - kFileTimeEpoch) * 86400;
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

uint64_t ticks_of(const FILETIME* ft) {
    return static_cast<uint64_t>(ft->dwHighDateTime) << 32 | ft->dwLowDateTime;
}

void set_ticks(FILETIME* ft, uint64_t ticks) {
    ft->dwLowDateTime = static_cast<DWORD>(ticks);
    ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

BOOL invalid() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

CivilTime civil_from_ticks(uint64_t ticks) {
    int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    int64_t ms = static_cast<int64_t>(ticks % kTicksPerDay / kTicksPerMs);
    return civil_from_parts(days + kFileTimeEpoch, ms);
}

uint64_t ticks_from_civil(const CivilTime& t) {
    uint64_t days = static_cast<uint64_t>(days_from_civil(t.year, t.month, t.day) - kFileTimeEpoch);
    uint64_t ms = ((t.hour * 60ull + t.minute) * 60ull + t.second) * 1000ull + t.millisecond;
    return days * kTicksPerDay + ms * kTicksPerMs;
}

bool dos_in_range(const CivilTime& t) { return t.year >= 1980 && t.year <= 2107; }

void to_dos(const CivilTime& t, WORD* date, WORD* time) {
    *date = static_cast<WORD>((t.year - 1980) << 9 | t.month << 5 | t.day);
    *time = static_cast<WORD>(t.hour << 11 | t.minute << 5 | t.second / 2);
}

bool from_dos(WORD date, WORD time, CivilTime* t) {
    t->year = 1980 + (date >> 9);
    t->month = (date >> 5) & 0x0F;
    t->day = date & 0x1F;
    t->hour = time >> 11;
    t->minute = (time >> 5) & 0x3F;
    t->second = (time & 0x1F) * 2;
    t->millisecond = 0;
    return valid_civil(*t);
}

// The DATE of calendar fields that may lie outside their ranges (see the
// top of this file); false past the month or day limits or outside the DATE
// range. Years 0 to 29 stand for 2000 to 2029 and 30 to 99 for 1930 to 1999.
bool date_from_loose_fields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                            int64_t second, double* out) {
    if (month > 12 || day > 31) return false;
    if (year < 30) year += 2000;
    else if (year < 100) year += 1900;
    if (year > 9999) return false;
    if (month == 0) {
        month = 12;
        --year;
    }
    int64_t days = days_from_civil(year, month, 1) + (day - 1) - kDateEpoch;
    int64_t seconds = (hour * 60 + minute) * 60 + second;
    days += seconds / 86400;
    seconds %= 86400;
    if (days < static_cast<int64_t>(kMinDate) || days >= static_cast<int64_t>(kMaxDateEnd)) return false;
    double time = static_cast<double>(seconds) / 86400.0;
    *out = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
    return true;
}

// The DOS date's fields, with the day and month rolling as above; the time's
// fields must be in range.
bool date_from_dos(WORD date, WORD time, double* out) {
    int hour = time >> 11, minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
    if (hour > 23 || minute > 59 || second > 59) return false;
    return date_from_loose_fields(1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, hour, minute, second, out);
}

// A SYSTEMTIME's fields, wDayOfWeek aside, and back. The DATE conversions
// pass 0 as the milliseconds: the platform's DATE works in whole seconds.
CivilTime civil_from_system(const SYSTEMTIME& st, int millisecond) {
    CivilTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = millisecond;
    return t;
}

SYSTEMTIME system_from_civil(const CivilTime& t, WORD millisecond) {
    return SYSTEMTIME{static_cast<WORD>(t.year), static_cast<WORD>(t.month), static_cast<WORD>(t.day_of_week),
                      static_cast<WORD>(t.day), static_cast<WORD>(t.hour), static_cast<WORD>(t.minute),
                      static_cast<WORD>(t.second), millisecond};
}

// Seconds east of UTC now, from the C library's time zone.
int64_t current_utc_offset() {
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

BOOL shift_file_time(const FILETIME* in, LPFILETIME out, int64_t seconds) {
    if (in == nullptr || out == nullptr) return invalid();
    int64_t ticks = static_cast<int64_t>(ticks_of(in));
    int64_t shift = seconds * static_cast<int64_t>(kTicksPerSecond);
    int64_t result;
    if (ticks < 0 || __builtin_add_overflow(ticks, shift, &result) || result < 0) return invalid();
    set_ticks(out, static_cast<uint64_t>(result));
    return TRUE;
}

}  // namespace

}  // namespace kv::automation

using namespace kv::automation;

extern "C" {

KVAPI INT DosDateTimeToVariantTime(USHORT wDosDate, USHORT wDosTime, DOUBLE* pvtime) {
    return pvtime != nullptr && date_from_dos(wDosDate, wDosTime, pvtime) ? TRUE : FALSE;
}

KVAPI INT VariantTimeToDosDateTime(DOUBLE vtime, USHORT* pwDosDate, USHORT* pwDosTime) {
    CivilTime t;
    if (pwDosDate == nullptr || pwDosTime == nullptr || !civil_from_date(vtime, false, &t) || !dos_in_range(t))
        return FALSE;
    to_dos(t, pwDosDate, pwDosTime);
    return TRUE;
}

KVAPI INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime) {
    if (lpSystemTime == nullptr || pvtime == nullptr) return FALSE;
    const SYSTEMTIME& st = *lpSystemTime;
    return date_from_loose_fields(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, pvtime) ? TRUE
                                                                                                          : FALSE;
}

KVAPI HRESULT VarDateFromUdateEx(UDATE* pudateIn, LCID, ULONG dwFlags, DATE* pdateOut) {
    if (pudateIn == nullptr || pdateOut == nullptr) return E_INVALIDARG;
    const SYSTEMTIME& st = pudateIn->st;
    if (dwFlags & VAR_TIMEVALUEONLY) {
        int64_t seconds = (st.wHour * 60ll + st.wMinute) * 60ll + st.wSecond;
        *pdateOut = static_cast<double>(seconds % 86400) / 86400.0;
        return S_OK;
    }
    bool date_only = (dwFlags & VAR_DATEVALUEONLY) != 0;
    double date;
    if (!date_from_loose_fields(st.wYear, st.wMonth, st.wDay, date_only ? 0 : st.wHour, date_only ? 0 : st.wMinute,
                                date_only ? 0 : st.wSecond, &date))
        return E_INVALIDARG;
    *pdateOut = date;
    return S_OK;
}

KVAPI HRESULT VarDateFromUdate(UDATE* pudateIn, ULONG dwFlags, DATE* pdateOut) {
    return VarDateFromUdateEx(pudateIn, LANG_ENGLISH_US, dwFlags, pdateOut);
}

KVAPI HRESULT VarUdateFromDate(DATE dateIn, ULONG, UDATE* pudateOut) {
    CivilTime t;
    if (pudateOut == nullptr || !civil_from_date(dateIn, true, &t)) return E_INVALIDARG;
    pudateOut->st = system_from_civil(t, 0);
    pudateOut->wDayOfYear = static_cast<USHORT>(days_from_civil(t.year, t.month, t.day) -
                                                days_from_civil(t.year, 1, 1) + 1);
    return S_OK;
}

KVAPI INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime) {
    CivilTime t;
    if (lpSystemTime == nullptr || !civil_from_date(vtime, true, &t)) return FALSE;
    *lpSystemTime = system_from_civil(t, 0);
    return TRUE;
}

KVAPI BOOL CoFileTimeToDosDateTime(FILETIME* lpFileTime, WORD* lpDosDate, WORD* lpDosTime) {
    if (lpFileTime == nullptr || lpDosDate == nullptr || lpDosTime == nullptr) return FALSE;
    CivilTime t = civil_from_ticks(ticks_of(lpFileTime));
    if (!dos_in_range(t)) return FALSE;
    to_dos(t, lpDosDate, lpDosTime);
    return TRUE;
}

KVAPI BOOL CoDosDateTimeToFileTime(WORD nDosDate, WORD nDosTime, FILETIME* lpFileTime) {
    CivilTime t;
    if (lpFileTime == nullptr || !from_dos(nDosDate, nDosTime, &t)) return FALSE;
    set_ticks(lpFileTime, ticks_from_civil(t));
    return TRUE;
}

KVAPI BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr) return invalid();
    uint64_t ticks = ticks_of(lpFileTime);
    if (ticks > kMaxFileTime) return invalid();
    CivilTime t = civil_from_ticks(ticks);
    *lpSystemTime = system_from_civil(t, static_cast<WORD>(t.millisecond));
    return TRUE;
}

KVAPI BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (lpSystemTime == nullptr || lpFileTime == nullptr) return invalid();
    CivilTime t = civil_from_system(*lpSystemTime, lpSystemTime->wMilliseconds);
    if (t.year < 1601 || t.year > 30827 || !valid_civil(t)) return invalid();
    set_ticks(lpFileTime, ticks_from_civil(t));
    return TRUE;
}

KVAPI void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    if (lpSystemTimeAsFileTime == nullptr) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t ticks = static_cast<uint64_t>(now.tv_sec + kUnixEpochSeconds) * kTicksPerSecond +
                     static_cast<uint64_t>(now.tv_nsec) / 100;
    set_ticks(lpSystemTimeAsFileTime, ticks);
}

KVAPI HRESULT CoFileTimeNow(FILETIME* lpFileTime) {
    if (lpFileTime == nullptr) return E_INVALIDARG;
    GetSystemTimeAsFileTime(lpFileTime);
    return S_OK;
}

KVAPI BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    return shift_file_time(lpFileTime, lpLocalFileTime, current_utc_offset());
}

KVAPI BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
    return shift_file_time(lpLocalFileTime, lpFileTime, -current_utc_offset());
}

}  // extern "C"
