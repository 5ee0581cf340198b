// Dates and times: the Automation DATE, DOS date and time, FILETIME.
//
// DATE counts days from 1899-12-30 00:00 with the time of day as the
// fraction. The DOS form covers 1980-01-01 00:00:00 to 2107-12-31 23:59:58 in
// two-second steps; conversions through it fail outside that range. Going
// into a DATE, DOS and SYSTEMTIME fields may lie outside their ranges: a day
// of 0 is the last of the month before, a day past the month's end a day of
// the next, a month of 0 December of the year before; SYSTEMTIME hours,
// minutes and seconds carry into the day and its years 0-29 and 30-99 stand
// for 2000-2029 and 1930-1999. A month past 12, a day past 31 or (DOS) a
// time field out of range fails. No call here changes the clock except the
// local-time conversions.
#pragma once

#include <kvplatform/types.h>
#include <kvplatform/hresult.h>

// Each answers TRUE on success, FALSE when the input is out of range.
KVAPI INT DosDateTimeToVariantTime(USHORT wDosDate, USHORT wDosTime, DOUBLE* pvtime);
KVAPI INT VariantTimeToDosDateTime(DOUBLE vtime, USHORT* pwDosDate, USHORT* pwDosTime);
KVAPI INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime);
KVAPI INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);
KVAPI BOOL CoFileTimeToDosDateTime(FILETIME* lpFileTime, WORD* lpDosDate, WORD* lpDosTime);
KVAPI BOOL CoDosDateTimeToFileTime(WORD nDosDate, WORD nDosTime, FILETIME* lpFileTime);
KVAPI BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
KVAPI BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);

// The current time, UTC.
KVAPI HRESULT CoFileTimeNow(FILETIME* lpFileTime);
KVAPI void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// UTC to local time and back, with the system's current offset.
KVAPI BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
KVAPI BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
