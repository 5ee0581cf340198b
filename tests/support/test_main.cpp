// Test entry point: each test binary gets its own registry file and
// temporary folder, so tests never touch the user's registry and binaries
// run in parallel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string dir = (std::filesystem::temp_directory_path() / "kvtest-run-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 2;
    if (!std::getenv("KVSTG_REGISTRY")) setenv("KVSTG_REGISTRY", (dir + "/registry").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return rc;
}
