// Test entry point on the original platform (the Linux one is
// tests/support/test_main.cpp).
//
// As there, each binary gets its own temporary folder (scripts/wine-test
// gives each one a fresh registry too) and nothing else: what a test needs of
// the platform (an apartment, registration) it sets up itself, on both.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <windows.h>

namespace {

std::filesystem::path MakeRunFolder() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        std::filesystem::path dir =
            base / ("kvtest-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt));
        std::error_code error;
        if (std::filesystem::create_directory(dir, error)) return dir;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::filesystem::path dir = MakeRunFolder();
    if (dir.empty()) return 2;
    SetEnvironmentVariableW(L"TMP", dir.c_str());
    SetEnvironmentVariableW(L"TEMP", dir.c_str());
    int rc = RUN_ALL_TESTS();

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return rc;
}
