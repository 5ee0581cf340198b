// Dates as text in the US-English form (M/d/yyyy h:mm:ss AM).
#pragma once

#include <kvplatform/automation.h>

#include <cstddef>

namespace kv::automation {

// Writes the date into `buffer` (at least 64 bytes) and returns its length,
// or -1 when the DATE is outside 0100-01-01 to 9999-12-31. The day
// 1899-12-30 shows the time alone, midnight shows the date alone.
int format_date(double date, char* buffer);

// Reads a date, a time, or both: month/day/year (or year-month-day, or a
// month name with day and year), then hours:minutes[:seconds] with an
// optional AM/PM, in either order. A date without a year takes the current
// one; two-digit years 00-29 are 2000-2029, 30-99 are 1930-1999.
bool parse_date(const OLECHAR* text, size_t length, double* out);

}  // namespace kv::automation
