#include "foundation/dates.h"

bool FileTimeToDate(const FILETIME& fileTime, DATE* date) {
    FILETIME copy = fileTime;
    WORD dosDate = 0, dosTime = 0;
    if (!CoFileTimeToDosDateTime(&copy, &dosDate, &dosTime)) return false;
    DOUBLE value = 0;
    if (!DosDateTimeToVariantTime(dosDate, dosTime, &value)) return false;
    *date = value;
    return true;
}

bool DateToFileTime(DATE date, FILETIME* fileTime) {
    USHORT dosDate = 0, dosTime = 0;
    if (!VariantTimeToDosDateTime(date, &dosDate, &dosTime)) return false;
    return CoDosDateTimeToFileTime(dosDate, dosTime, fileTime) != FALSE;
}
