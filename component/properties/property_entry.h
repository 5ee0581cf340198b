// The property entry of the three caches: a PROPVARIANT the cache owns.
//
// Invariants: every text an entry points to was allocated with the task
// allocator (by a setter here or by the platform's ReadMultiple), so
// PropVariantClear frees it -- except the shared empty text, the default of
// text entries, which no entry owns and ClearEntry never frees. Setters store
// VT_LPSTR in the ANSI code page; a load may leave any type the set holds,
// and every reader below converts what is representable and never
// reinterprets the bytes of another type. Texts cross the platform in the
// ANSI code page (VT_LPSTR) or in UTF-16 (VT_LPWSTR): the platform converts
// them from and to the code page of the set.
#pragma once

#include <string>
#include <vector>

#include "foundation/platform.h"

namespace kvprops {

// Frees what the entry owns and leaves it VT_EMPTY.
void ClearEntry(PROPVARIANT& entry);
// Clears the entry and makes it the empty text.
void SetEmptyText(PROPVARIANT& entry);
// The construction defaults of a fixed cache: the empty text for VT_LPSTR
// entries, 0 of the tag's type for the others.
void SetDefaults(PROPVARIANT* entries, const VARTYPE* tags, ULONG count);
// The entry becomes VT_LPSTR holding `wide` converted to the ANSI code page
// (up to its first NUL); a null BSTR leaves it without text. E_OUTOFMEMORY
// leaves the entry as it was.
HRESULT StoreText(PROPVARIANT& entry, const OLECHAR* wide);
// The entry becomes VT_LPSTR holding a copy of `narrow` (ANSI code page).
HRESULT StoreNarrowText(PROPVARIANT& entry, const char* narrow);

// Readers of what a load or a setter left. A text entry without text gives
// the null BSTR; a text of another type (VT_LPWSTR, VT_BSTR) converts.
HRESULT ReadText(const PROPVARIANT& entry, BSTR* text);
// The entry's text as wide characters (empty for no text or another type).
std::u16string TextOf(const PROPVARIANT& entry);
// A 32-bit integer from any integer or whole real that fits; false (and 0)
// for VT_EMPTY and for what does not fit or is no number.
bool ReadInteger(const PROPVARIANT& entry, LONG* value);
// A 16-bit flag from VT_BOOL or an integer that fits in 16 bits.
bool ReadFlag(const PROPVARIANT& entry, SHORT* value);
// The 64-bit count of a VT_FILETIME entry (0 for any other type).
ULONGLONG ReadFileTime(const PROPVARIANT& entry);
// The getter and setter of a 32-bit count: 0 for what does not convert.
HRESULT ReadLong(const PROPVARIANT& entry, LONG* retval);
HRESULT StoreLong(PROPVARIANT& entry, LONG value);
void StoreFileTime(PROPVARIANT& entry, ULONGLONG value);

// The values a save hands to WriteMultiple: shallow views of the cache's
// entries in which an entry without text is written as the empty text (a
// null text is no value every reader accepts). The views point into the
// cache; they own nothing.
std::vector<PROPVARIANT> WritableValues(const PROPVARIANT* entries, ULONG count);

// PROPSPECs naming `ids` by PROPID.
std::vector<PROPSPEC> SpecsOf(const PROPID* ids, ULONG count);

}  // namespace kvprops
