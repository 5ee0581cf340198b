// Date conversions between file times and Automation dates. Both go through
// the DOS date and time form, so they hold 1980-01-01 to 2107-12-31 in
// two-second steps and change no clock: a file time is read in the clock it
// is stored in.
#pragma once

#include "foundation/platform.h"

// False when the file time lies outside the DOS range (a zero file time
// among them) or a platform step fails.
bool FileTimeToDate(const FILETIME& fileTime, DATE* date);
// False when the date lies outside the DOS range (0.0 and every negative
// date among them) or a platform step fails.
bool DateToFileTime(DATE date, FILETIME* fileTime);
