#include "support/temp_dir.h"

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

#if defined(_WIN32)
std::string u8(const std::wstring& s) { return u8(std::u16string(s.begin(), s.end())); }
std::string u8(const wchar_t* s) { return s ? u8(std::wstring(s)) : std::string(); }
#endif

}  // namespace kvtest
