// Temporary files that stay unnamed until they are complete (see temp_files.h).
#include "com/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kv {

namespace {

struct TempFile {
    int fd;
    bool unnamed;
    std::string prefix;
};

std::mutex g_mutex;
std::map<std::string, TempFile>& table() {
    static std::map<std::string, TempFile> files;
    return files;
}

// "<prefix>XXXXXX.tmp": the names this file hands out where it must name them.
bool is_temp_name(const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + 10 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// Removes the temporary files of `prefix` in `folder` whose process is gone
// (nobody holds their lock).
void remove_left_over(const std::string& folder, const std::string& prefix) {
    if (prefix.empty()) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        if (!is_temp_name(e->d_name, prefix)) continue;
        std::string path = folder + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
        close(fd);
    }
    closedir(dir);
}

void sync_folder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

int make_temp_file(const std::string& folder, const std::string& prefix, std::string* name) {
    remove_left_over(folder, prefix);
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    bool unnamed = fd >= 0;
    std::string path;
    if (unnamed) {
        path = "/proc/self/fd/" + std::to_string(fd);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {  // no /proc: the name would reach nothing
            close(fd);
            fd = -1;
            unnamed = false;
        }
    }
    if (fd < 0) {
        path = folder + "/" + prefix + "XXXXXX.tmp";
        fd = mkostemps(path.data(), 4, O_CLOEXEC);
        if (fd < 0) return errno;
    }
    flock(fd, LOCK_EX | LOCK_NB);  // held while this process has the file
    std::lock_guard<std::mutex> g(g_mutex);
    table()[path] = TempFile{fd, unnamed, prefix};
    *name = path;
    return 0;
}

int temp_file_descriptor(const std::string& name) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    return it == table().end() ? -1 : it->second.fd;
}

bool temp_file_unnamed(const std::string& name) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    return it != table().end() && it->second.unnamed;
}

bool drop_temp_file(const std::string& name) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    if (it == table().end()) return false;
    if (!it->second.unnamed) unlink(name.c_str());
    close(it->second.fd);
    table().erase(it);
    return true;
}

namespace {
// `final`: the name is the file's own (made durable with its folder, and the
// file forgotten); else a temporary name for a rename that follows at once,
// whose own folder flush makes both durable. Nothing slow may come between
// that link and the rename: a process killed there leaves the name behind.
int link_unnamed(const std::string& name, const std::string& target, bool final) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    if (it == table().end() || !it->second.unnamed) return EINVAL;
    if (fsync(it->second.fd) != 0) return errno;
    if (linkat(AT_FDCWD, name.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    if (final) {
        sync_folder(target);
        close(it->second.fd);
        table().erase(it);
    }
    return 0;
}
}  // namespace

int link_temp_file(const std::string& name, const std::string& target) { return link_unnamed(name, target, true); }

int name_temp_file_in(const std::string& name, const std::string& folder, std::string* linked) {
    std::string prefix;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = table().find(name);
        if (it == table().end()) return EINVAL;
        prefix = it->second.prefix;
    }
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(reinterpret_cast<uintptr_t>(linked));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string six;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 1103515245u + 12345u + unsigned(attempt);
            six += kDigits[(seed >> 16) % 62];
        }
        std::string candidate = folder + "/" + prefix + six + ".tmp";
        int error = link_unnamed(name, candidate, false);
        if (error == 0) {
            *linked = candidate;
            return 0;
        }
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

void forget_temp_file(const std::string& name) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    if (it == table().end()) return;
    close(it->second.fd);
    table().erase(it);
}

}  // namespace kv
