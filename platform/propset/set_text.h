// Text of a property set: strings and dictionary names are stored in the
// set's code page (1200 means UTF-16LE); in memory VT_LPSTR texts are in the
// process's ANSI code page and names, VT_LPWSTR and VT_BSTR texts in UTF-16.
#pragma once

#include "propset/bytes.h"

#include <kvplatform/types.h>

#include <string>
#include <string_view>

namespace kvprop {

constexpr UINT kCodePageUnicode = 1200;

// Bytes in code page `cp` (no terminator) to UTF-16. False when the page is
// one the platform cannot convert or the bytes are not text of it.
bool text_from_page(UINT cp, const uint8_t* data, size_t size, std::u16string* out);
// UTF-16 to bytes of code page `cp` (no terminator); characters the page
// lacks become its default character.
bool text_to_page(UINT cp, std::u16string_view text, Bytes* out);
// The same, appending to what `out` holds (which stays as it was on failure).
bool append_text_from_page(UINT cp, const uint8_t* data, size_t size, std::u16string* out);
bool append_text_to_page(UINT cp, std::u16string_view text, Bytes* out);
// Whether the page's first 128 bytes are ASCII, one byte a character (a
// text of ASCII alone converts unit for unit).
bool ascii_compatible(UINT cp);

// The process's ANSI code page and UTF-16.
bool text_from_ansi(std::string_view text, std::u16string* out);
bool text_to_ansi(std::u16string_view text, std::string* out);

}  // namespace kvprop
