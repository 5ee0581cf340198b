#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <kvplatform/codepage.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#if defined(_WIN32)
#include <random>
#include <system_error>

namespace {
// The original platform's C library has no mkdtemp: the same contract, by
// trying random names until one can be created.
char* mkdtemp(char* pattern) {
    std::string text(pattern);
    size_t x = text.rfind("XXXXXX");
    if (x == std::string::npos || x + 6 != text.size()) return nullptr;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = 0; i < 6; ++i) text[x + i] = "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
        std::error_code error;
        if (std::filesystem::create_directory(text, error)) {
            text.copy(pattern, text.size());
            return pattern;
        }
    }
    return nullptr;
}
}  // namespace
#endif

namespace kvtest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::u16string u16(const std::string& s) {
    if (s.empty()) return {};
    int size = static_cast<int>(s.size());
    int units = MultiByteToWideChar(CP_UTF8, 0, s.data(), size, nullptr, 0);
    std::u16string out(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), size, reinterpret_cast<LPWSTR>(out.data()), units);
    return out;
}

std::string u8(const std::u16string& s) {
    if (s.empty()) return {};
    auto wide = reinterpret_cast<LPCWSTR>(s.data());
    int units = static_cast<int>(s.size());
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, units, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string u8(const char16_t* s) { return s ? u8(std::u16string(s)) : std::string(); }

#if defined(_WIN32)
std::string u8(const std::wstring& s) { return u8(std::u16string(s.begin(), s.end())); }
std::string u8(const wchar_t* s) { return s ? u8(std::wstring(s)) : std::string(); }
#endif

}  // namespace kvtest
