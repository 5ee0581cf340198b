// Where the benchmarks put their files: KVSTG_BENCH_DIR, or the temporary
// folder where it is not set.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace kvbench {

inline std::filesystem::path bench_base() {
    const char* env = std::getenv("KVSTG_BENCH_DIR");
    return env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
}

// A fresh folder in bench_base() (named prefix-XXXXXX), one a program (the
// first call names it), removed with what it holds when the program exits.
inline const std::string& bench_dir(const char* prefix) {
    static const std::string dir = [prefix] {
        std::string pattern = (bench_base() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    // Registered once the name is made, so that it runs before the name is
    // destroyed at exit (a handler registered inside the initialiser would run
    // after, and leave the folder and its files behind).
    static const bool removed_at_exit = [] {
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        return true;
    }();
    (void)removed_at_exit;
    return dir;
}

}  // namespace kvbench
