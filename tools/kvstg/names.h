// Element names and paths as the tool reads and prints them: '/' separates
// names and %HH stands for the character with that hex code, so a name that
// holds a control character, '%' or '/' can be typed and printed
// (%05SummaryInformation).
#pragma once

#include <string>
#include <vector>

namespace kvstg {

// "A/B%2FC" -> {"A", "B/C"} as UTF-16; empty elements are skipped, so "/"
// and "" name the root. Throws Failure on a malformed escape and on %00.
std::vector<std::u16string> SplitPath(const std::string& path);
// One name for printing: UTF-8, with %HH for controls, '%' and '/'.
std::string PrintName(const std::u16string& name);
// A whole path for printing ("A/B"); the root prints as "/".
std::string PrintPath(const std::vector<std::u16string>& path);
// UTF-8 <-> UTF-16 for file names and text; Utf16 throws Failure on bytes
// that are not UTF-8.
std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& utf16);
// UTF-8 text as a JSON string: quoted, with '"', '\\' and controls escaped.
std::string JsonString(const std::string& utf8);
// The columns UTF-8 text takes on a terminal (wide characters two, combining
// marks none), for aligning columns of names outside ASCII.
size_t DisplayWidth(const std::string& utf8);
// `utf8` followed by spaces up to `width` columns.
std::string PadTo(const std::string& utf8, size_t width);

}  // namespace kvstg
