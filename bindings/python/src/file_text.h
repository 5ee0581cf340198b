// Texts between the platform and Python in the file layer: UTF-16 names and
// values both ways (unpaired surrogates kept, a leading U+FEFF kept as a
// character), and the checks and encodings that decide how a text is
// stored in a property set.
#pragma once

#include <pybind11/pybind11.h>

#include <kvplatform/platform.h>

#include <string>

namespace kvpy {

namespace py = pybind11;

py::str StrFromUtf16(const char16_t* text, size_t length);
inline py::str StrFromUtf16(const std::u16string& text) { return StrFromUtf16(text.data(), text.size()); }
std::u16string Utf16FromStr(py::handle text);

// Whether `text` survives a round trip through code page `cp` unchanged
// (1200, UTF-16, always does).
bool TextFits(UINT cp, const std::u16string& text);
// `text` in code page `cp` (characters it lacks become its default one).
std::string TextToPage(UINT cp, const std::u16string& text);
// Bytes of code page `cp` as text; false when they are not text of it.
bool TextFromPage(UINT cp, const char* data, size_t size, std::u16string* out);

}  // namespace kvpy
