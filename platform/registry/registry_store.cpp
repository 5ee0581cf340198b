// The registry file: where it is, reading it into a snapshot, and changing it
// atomically under the cross-process write lock (see registry_store.h).
//
// Invariants: the registry file is only ever replaced by rename(2) of a
// complete, fsynced temporary file in the same folder, and only by a process
// holding the exclusive flock on "<registry>.lock" after re-reading the file
// under that lock. A file that fails to read or parse is reported and left
// exactly as it is.
#include "registry/registry_store.h"

#include <kvplatform/codepage.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace kv::reg {

namespace {

// Identity of one version of the file.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct Cache {
    std::string path;
    bool exists = false;
    FileStamp stamp;
    LONG status = ERROR_SUCCESS;
    std::string message;
    std::shared_ptr<const Key> root;
};

std::mutex g_cache_mutex;
Cache g_cache;            // guarded by g_cache_mutex
// Counts the changes of what readers see (generation()).
std::atomic<unsigned long> g_generation{0};

void set_cache(Cache cache) {
    g_cache = std::move(cache);
    g_generation.fetch_add(1, std::memory_order_release);
}
std::mutex g_write_mutex;  // one writer per process at a time; flock orders processes

thread_local std::string t_message;

std::string errno_text(int err) { return std::strerror(err); }

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool make_folders(const std::string& dir, std::string* error) {
    if (dir.empty() || dir == "." || dir == "/") return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *error = dir + " is not a folder";
        return false;
    }
    if (!make_folders(parent_of(dir), error)) return false;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create folder " + dir + ": " + errno_text(errno);
        return false;
    }
    return true;
}

bool read_all(int fd, std::string* out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out->append(buf, size_t(n));
    }
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Loads the file at `path` into the cache unless the cache already holds that
// very version. Call with g_cache_mutex held.
void refresh_locked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            if (g_cache.path != path || g_cache.exists || !g_cache.root || g_cache.status != ERROR_SUCCESS) {
                set_cache(Cache{path, false, {}, ERROR_SUCCESS, {}, std::make_shared<const Key>()});
            }
            return;
        }
        set_cache(Cache{path, true, {}, ERROR_CANTREAD,
                        "registry file " + path + ": cannot be read: " + errno_text(err), nullptr});
        return;
    }
    struct stat st;
    bool stat_ok = fstat(fd, &st) == 0;
    if (!stat_ok || !S_ISREG(st.st_mode)) {
        std::string why = !stat_ok ? "cannot be read: " + errno_text(errno) : "is not a regular file";
        ::close(fd);
        set_cache(Cache{path, true, {}, ERROR_CANTREAD, "registry file " + path + ": " + why, nullptr});
        return;
    }
    FileStamp stamp = stamp_of(st);
    if (g_cache.path == path && g_cache.exists && g_cache.stamp == stamp) {
        ::close(fd);
        return;
    }
    std::string text;
    bool ok = read_all(fd, &text);
    int err = errno;
    ::close(fd);
    if (!ok) {
        set_cache(Cache{path, true, stamp, ERROR_CANTREAD,
                        "registry file " + path + ": cannot be read: " + errno_text(err), nullptr});
        return;
    }
    auto root = std::make_shared<Key>();
    std::string error;
    if (!parse(text, root.get(), &error)) {
        set_cache(Cache{path, true, stamp, ERROR_BADDB, "registry file " + path + ": " + error, nullptr});
        return;
    }
    set_cache(Cache{path, true, stamp, ERROR_SUCCESS, {}, std::move(root)});
}

Snapshot snapshot_locked() {
    if (g_cache.status != ERROR_SUCCESS) {
        report(g_cache.status, g_cache.message);
        return Snapshot{g_cache.status, nullptr};
    }
    return Snapshot{ERROR_SUCCESS, g_cache.root};
}

// Writes `text` as the new registry file, atomically. Returns false with a
// message on failure; the old file is then untouched.
bool replace_file(const std::string& path, const std::string& text, struct stat* written, std::string* error) {
    static std::atomic<unsigned> counter{0};
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    mode_t mode = 0644;
    struct stat old;
    if (stat(path.c_str(), &old) == 0) mode = old.st_mode & 0777;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = "cannot create " + tmp + ": " + errno_text(errno);
        return false;
    }
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    int err = errno;
    ok = ok && fstat(fd, written) == 0;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        if (ok) err = errno;
        ::unlink(tmp.c_str());
        *error = "cannot write " + path + ": " + errno_text(err);
        return false;
    }
    // The rename itself must reach the disk too.
    int dir = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

std::string registry_path() {
    if (const char* explicit_path = std::getenv("KVSTG_REGISTRY"); explicit_path && explicit_path[0])
        return explicit_path;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return std::string(data) + "/kvstg/registry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0]) {
        home = h;
    } else if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty()) return std::string();
    return home + "/.local/share/kvstg/registry";
}

LONG report(LONG status, const std::string& message) {
    t_message = message;
    // Each distinct problem reaches standard error once: the Reg* calls
    // themselves can only return a number.
    static std::mutex mutex;
    static std::set<std::string>* told = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    if (told->insert(message).second) std::fprintf(stderr, "kvplatform: %s\n", message.c_str());
    return status;
}

void clear_message() { t_message.clear(); }

const std::string& message() { return t_message; }

HRESULT hresult_for(LONG status, HRESULT otherwise) {
    if (status == ERROR_BADDB || status == ERROR_CANTREAD) return REGDB_E_READREGDB;
    return otherwise;
}

unsigned long generation() { return g_generation.load(std::memory_order_acquire); }

Snapshot read() {
    std::string path = registry_path();
    if (path.empty()) {
        report(ERROR_CANTREAD, "no registry file: set KVSTG_REGISTRY, XDG_DATA_HOME or HOME");
        return Snapshot{ERROR_CANTREAD, nullptr};
    }
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    refresh_locked(path);
    return snapshot_locked();
}

LONG modify(const std::function<LONG(Key& root, bool* changed)>& change) {
    std::string path = registry_path();
    if (path.empty()) return report(ERROR_CANTWRITE, "no registry file: set KVSTG_REGISTRY, XDG_DATA_HOME or HOME");
    std::lock_guard<std::mutex> writer(g_write_mutex);
    std::string error;
    if (!make_folders(parent_of(path), &error)) return report(ERROR_CANTWRITE, "registry: " + error);
    std::string lock_path = path + ".lock";
    // Closing the lock file releases the lock, on every way out (a failed
    // allocation below throws).
    struct LockFile {
        int fd;
        ~LockFile() {
            if (fd >= 0) ::close(fd);
        }
    } lock_file{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (lock_file.fd < 0) return report(ERROR_CANTWRITE, "cannot open lock file " + lock_path + ": " + errno_text(errno));
    while (flock(lock_file.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            return report(ERROR_CANTWRITE, "cannot lock " + lock_path + ": " + errno_text(err));
        }
    }
    LONG status;
    {
        std::unique_ptr<Key> copy;
        {
            std::lock_guard<std::mutex> lock(g_cache_mutex);
            refresh_locked(path);
            Snapshot snap = snapshot_locked();
            status = snap.status;
            if (status == ERROR_SUCCESS) {
                try {
                    copy = std::make_unique<Key>(*snap.root);
                } catch (...) {
                    status = ERROR_OUTOFMEMORY;
                }
            }
        }
        bool changed = false;
        if (status == ERROR_SUCCESS) {
            try {
                status = change(*copy, &changed);
            } catch (...) {
                status = ERROR_OUTOFMEMORY;
            }
        }
        if (status == ERROR_SUCCESS && changed) {
            std::string text = serialize(*copy);
            struct stat written;
            if (!replace_file(path, text, &written, &error)) {
                status = report(ERROR_CANTWRITE, "registry: " + error);
            } else {
                g_generation.fetch_add(1, std::memory_order_release);
                std::lock_guard<std::mutex> lock(g_cache_mutex);
                struct stat now;
                bool same = stat(path.c_str(), &now) == 0 && now.st_ino == written.st_ino &&
                            now.st_dev == written.st_dev;
                if (same) {
                    set_cache(Cache{path, true, stamp_of(now), ERROR_SUCCESS, {}, std::shared_ptr<const Key>(copy.release())});
                }
            }
        }
    }
    return status;
}

}  // namespace kv::reg
