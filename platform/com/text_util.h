// Text and file-name helpers shared inside the platform layer.
//
// Native file names are bytes (UTF-8 by convention); the platform's "A" calls
// take ANSI text in the process code page, so names cross through UTF-16.
// Pure-ASCII text is passed through unchanged without touching the code page.
#pragma once

#include <kvplatform/types.h>

#include <string>
#include <string_view>

namespace kv {

// UTF-8 <-> UTF-16. Invalid UTF-8 bytes become U+FFFD; lone surrogates are
// written as three-byte sequences so that no unit is dropped.
std::u16string utf16_from_utf8(std::string_view text);
std::string utf8_from_utf16(std::u16string_view text);

// ANSI text in the process code page <-> UTF-16.
std::u16string utf16_from_ansi(std::string_view text);
std::string ansi_from_utf16(std::u16string_view text);

// ANSI file names <-> native (UTF-8) file names.
std::string native_from_ansi(std::string_view ansi);
std::string ansi_from_native(std::string_view native);

// Upper-cases ASCII letters only (names compare without regard to ASCII case).
std::u16string ascii_upper(std::u16string_view text);
bool equal_ascii_nocase(std::u16string_view a, std::u16string_view b);

// The system error number for an errno value of a file operation.
DWORD win32_from_errno(int err);

size_t wide_length(const char16_t* text);

}  // namespace kv
