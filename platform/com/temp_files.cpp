// The temporary files of GetTempFileNameA (see temp_files.h).
#include "com/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace kv {

namespace {

struct TempFile {
    int fd;
    bool unnamed;  // hidden: its name is removed while the engine holds it
    std::string prefix;
};

std::mutex g_mutex;
std::map<std::string, TempFile>& table() {
    static std::map<std::string, TempFile> files;
    return files;
}

// "<prefix><1 to 4 hex digits>.tmp": the names GetTempFileNameA makes.
bool is_temp_name(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size() + 5 || name.size() > prefix.size() + 8) return false;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    for (size_t i = prefix.size(); i < name.size() - 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Removes the empty temporary files of `prefix` in `folder` that no process
// holds: what a process killed before it used one left.
void remove_left_over(const std::string& folder, const std::string& prefix) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        if (!is_temp_name(e->d_name, prefix)) continue;
        std::string path = folder + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlink(path.c_str());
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

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool same_file(int fd, const std::string& path) {
    struct stat mine, named;
    return fstat(fd, &mine) == 0 && stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
           mine.st_ino == named.st_ino;
}

// Links the hidden file of entry `it` to `target` (under g_mutex).
// `durable`: the file's data and its new name are flushed. A name that a
// rename replaces at once needs neither (the caller flushes around the
// rename), and the moment it is on the disk is the one moment a killed
// process could leave the file behind under it.
int link_entry(std::map<std::string, TempFile>::iterator it, const std::string& target, bool durable) {
    if (durable && fsync(it->second.fd) != 0) return errno;
    if (linkat(AT_FDCWD, proc_path(it->second.fd).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    if (durable) sync_folder(target);
    return 0;
}

}  // namespace

int make_temp_file(const std::string& folder, const std::string& prefix, std::string* name, unsigned* unique) {
    remove_left_over(folder, prefix);
    // Numbers are tried from one that differs between processes and calls,
    // as the platform's start from the clock.
    static unsigned s_next = 0;
    unsigned start;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (!s_next) s_next = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
        start = s_next++;
    }
    for (unsigned k = 0; k < 0x10000; ++k) {
        unsigned n = (start + k) & 0xFFFF;
        if (!n) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", n);
        std::string path = folder + "/" + prefix + hex + ".tmp";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        flock(fd, LOCK_EX | LOCK_NB);  // held while this process has the file
        std::lock_guard<std::mutex> g(g_mutex);
        table()[path] = TempFile{fd, false, prefix};
        *name = path;
        *unique = n;
        return 0;
    }
    return EEXIST;
}

bool temp_file_unnamed(const std::string& name) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    return it != table().end() && it->second.unnamed;
}

std::string temp_file_path(const std::string& name) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    return it != table().end() && it->second.unnamed ? proc_path(it->second.fd) : name;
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

int link_temp_file(const std::string& name, const std::string& target) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    if (it == table().end() || !it->second.unnamed) return EINVAL;
    if (int error = link_entry(it, target, true); error != 0) return error;
    close(it->second.fd);
    table().erase(it);
    return 0;
}

int name_temp_file_in(const std::string& name, const std::string& folder, std::string* linked) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    if (it == table().end() || !it->second.unnamed) return EINVAL;
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(reinterpret_cast<uintptr_t>(linked));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string six;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 1103515245u + 12345u + unsigned(attempt);
            six += kDigits[(seed >> 16) % 62];
        }
        std::string candidate = folder + "/" + it->second.prefix + six + ".tmp";
        int error = link_entry(it, candidate, false);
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

int take_temp_file_unnamed(const std::string& name, int* fd) {
    *fd = -1;
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    if (it == table().end() || it->second.unnamed) return ENOENT;
    // Only the empty file this process made, still under its name.
    struct stat st;
    if (!same_file(it->second.fd, name) || fstat(it->second.fd, &st) != 0 || st.st_size != 0) return EBUSY;
    const size_t slash = name.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    // A file made without a name can be given one later; a removed one cannot.
    int unnamed = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed < 0) return errno;
    struct stat probe;
    int kept = dup(unnamed);
    if (kept < 0 || fchmod(unnamed, st.st_mode & 07777) != 0 || stat(proc_path(kept).c_str(), &probe) != 0 ||
        unlink(name.c_str()) != 0) {
        int error = errno ? errno : EIO;
        if (kept >= 0) close(kept);
        close(unnamed);
        return error;
    }
    close(it->second.fd);
    it->second.fd = kept;
    it->second.unnamed = true;
    *fd = unnamed;
    return 0;
}

void restore_temp_file(const std::string& name) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = table().find(name);
    if (it == table().end() || !it->second.unnamed) return;
    // A name taken meanwhile is left to its file: this one stays hidden.
    if (link_entry(it, name, true) == 0) it->second.unnamed = false;
}

}  // namespace kv
