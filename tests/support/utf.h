// UTF-8 and UTF-16 text for tests, through the platform's conversion.
// Header-only, so helper programs that do not link the test support (the
// fuzz target, the interop tools) use the same conversion.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <kvplatform/codepage.h>
#endif

namespace kvtest {

// UTF-16 text from UTF-8.
inline std::u16string u16(const std::string& s) {
    if (s.empty()) return {};
    int size = static_cast<int>(s.size());
    int units = MultiByteToWideChar(CP_UTF8, 0, s.data(), size, nullptr, 0);
    std::u16string out(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), size, reinterpret_cast<LPWSTR>(out.data()), units);
    return out;
}

// UTF-8 text from UTF-16.
inline std::string u8(const std::u16string& s) {
    if (s.empty()) return {};
    auto wide = reinterpret_cast<LPCWSTR>(s.data());
    int units = static_cast<int>(s.size());
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, units, out.data(), bytes, nullptr, nullptr);
    return out;
}

inline std::string u8(const char16_t* s) { return s ? u8(std::u16string(s)) : std::string(); }

}  // namespace kvtest
