// Several processes change one registry file at once.
#include "registry_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <set>

extern char** environ;

namespace {

using RegistryProcesses = RegistryTest;

pid_t spawn_writer(const std::string& registry, const char* prefix, int count) {
    std::string n = std::to_string(count);
    const char* argv[] = {KV_REGISTRY_WRITER, registry.c_str(), prefix, n.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, KV_REGISTRY_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

int exit_code(pid_t pid, bool* done) {
    int status = 0;
    pid_t r = waitpid(pid, &status, *done ? 0 : WNOHANG);
    if (r == 0) return -1;
    *done = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RegistryProcesses, ConcurrentWritersAllLandAndReadersNeverSeeATornFile) {
    constexpr int kCount = 60;
    pid_t a = spawn_writer(path_, "first", kCount);
    pid_t b = spawn_writer(path_, "second", kCount);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    bool a_done = false, b_done = false;
    int a_rc = -1, b_rc = -1;
    int polls = 0, last_seen = 0;
    while (!a_done || !b_done) {
        if (!a_done) a_rc = exit_code(a, &a_done);
        if (!b_done) b_rc = exit_code(b, &b_done);
        // The raw bytes: either nothing yet or a whole file.
        std::string text = file_text();
        if (!text.empty()) {
            ASSERT_EQ(text.back(), '\n');
            ASSERT_NE(text.find("kvstg-registry 1\n"), std::string::npos);
        }
        // Through the calls: the file always parses, and keys only accumulate.
        HKEY proc;
        LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, "Proc\\first", 0, KEY_READ, &proc);
        ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc << " " << KvGetRegistryMessage();
        if (rc == ERROR_SUCCESS) {
            int seen = 0;
            char name[32];
            DWORD cch = sizeof name;
            while (RegEnumKeyExA(proc, DWORD(seen), name, &cch, nullptr, nullptr, nullptr, nullptr) == 0) {
                ++seen;
                cch = sizeof name;
            }
            RegCloseKey(proc);
            EXPECT_GE(seen, last_seen);
            last_seen = seen;
        }
        ++polls;
    }
    EXPECT_EQ(a_rc, 0);
    EXPECT_EQ(b_rc, 0);
    EXPECT_GT(polls, 1);

    for (const char* prefix : {"first", "second"}) {
        for (int i = 0; i < kCount; ++i) {
            std::string key = std::string("Proc\\") + prefix + "\\" + std::to_string(i);
            ASSERT_EQ(query(key.c_str()), std::string(prefix) + "-" + std::to_string(i)) << key;
        }
    }
}

}  // namespace
