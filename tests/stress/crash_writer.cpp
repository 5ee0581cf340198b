// kvcfb-crash-writer: commits generations into a compound file and dies by
// SIGKILL at a chosen write, for the crash-safety test.
//
//   kvcfb-crash-writer FILE BULK_SIZE COUNT KILL_AT TORN [direct]
//
// Opens FILE transacted (or in direct mode), finds the generation it holds (g), then commits
// g+1 .. g+COUNT, printing "committed N" after each commit returns. The
// program counts every write-like call it makes to a regular file (write,
// pwrite, writev, pwritev, ftruncate, fallocate, fsync, fdatasync,
// sync_file_range, msync) by defining those functions itself, which
// interposes them for the whole process, the engine included. When the
// count reaches KILL_AT (0: never) it sends itself SIGKILL before the call
// runs; with TORN=1 a write of more than one page first writes its first
// half (whole pages), as a kill inside a large write can leave it. At the
// end it prints "events N": the calls counted, for choosing kill points.
#include "interop/cfb_util.h"
#include "stress/generations.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::atomic<long> g_events{0};
long g_kill_at = 0;
bool g_torn = false;

bool regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

template <class F>
F next_fn(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Counts one event; returns true when this call is the one to die at.
bool due(int fd) {
    if (fd >= 0 && !regular(fd)) return false;
    long n = ++g_events;
    return g_kill_at > 0 && n == g_kill_at;
}

[[noreturn]] void die() {
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

template <class Real, class... Args>
ssize_t torn_then_die(Real real, int fd, const void* buf, size_t n, Args... rest) {
    if (g_torn && n > 4096) real(fd, buf, (n / 2) & ~size_t(4095), rest...);
    die();
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = next_fn<ssize_t (*)(int, const void*, size_t)>("write");
    if (due(fd)) torn_then_die(real, fd, buf, n);
    return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    static auto real = next_fn<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (due(fd)) torn_then_die(real, fd, buf, n, off);
    return real(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
    static auto real = next_fn<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (due(fd)) torn_then_die(real, fd, buf, n, off);
    return real(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    static auto real = next_fn<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (due(fd)) die();
    return real(fd, iov, cnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
    static auto real = next_fn<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    if (due(fd)) die();
    return real(fd, iov, cnt, off);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int cnt, off64_t off) {
    static auto real = next_fn<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
    if (due(fd)) die();
    return real(fd, iov, cnt, off);
}

int ftruncate(int fd, off_t len) {
    static auto real = next_fn<int (*)(int, off_t)>("ftruncate");
    if (due(fd)) die();
    return real(fd, len);
}

int ftruncate64(int fd, off64_t len) {
    static auto real = next_fn<int (*)(int, off64_t)>("ftruncate64");
    if (due(fd)) die();
    return real(fd, len);
}

int fallocate(int fd, int mode, off_t off, off_t len) {
    static auto real = next_fn<int (*)(int, int, off_t, off_t)>("fallocate");
    if (due(fd)) die();
    return real(fd, mode, off, len);
}

int posix_fallocate(int fd, off_t off, off_t len) {
    static auto real = next_fn<int (*)(int, off_t, off_t)>("posix_fallocate");
    if (due(fd)) die();
    return real(fd, off, len);
}

int fsync(int fd) {
    static auto real = next_fn<int (*)(int)>("fsync");
    if (due(fd)) die();
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next_fn<int (*)(int)>("fdatasync");
    if (due(fd)) die();
    return real(fd);
}

int sync_file_range(int fd, off64_t off, off64_t n, unsigned int flags) {
    static auto real = next_fn<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if (due(fd)) die();
    return real(fd, off, n, flags);
}

int msync(void* addr, size_t len, int flags) {
    static auto real = next_fn<int (*)(void*, size_t, int)>("msync");
    if (due(-1)) die();
    return real(addr, len, flags);
}

}  // extern "C"

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "direct")) {
        std::fprintf(stderr, "usage: kvcfb-crash-writer FILE BULK_SIZE COUNT KILL_AT TORN [direct]\n");
        return 2;
    }
    using namespace cfbtest;
    std::string path = argv[1];
    GenerationShape shape{size_t(std::strtoull(argv[2], nullptr, 10))};
    int count = std::atoi(argv[3]);
    g_kill_at = std::atol(argv[4]);
    g_torn = std::atoi(argv[5]) != 0;

    Ref<IStorage> root;
    std::u16string name = w(path);
    const DWORD mode = argc == 7 ? STGM_READWRITE | STGM_SHARE_EXCLUSIVE
                                 : STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_WRITE;
    HRESULT hr = StgOpenStorage(name.c_str(), nullptr, mode, nullptr, 0, root.put());
    if (FAILED(hr)) {
        std::printf("error open %s\n", hr_name(hr).c_str());
        return 1;
    }
    std::string why;
    int g = read_generation(root.get(), shape, &why);
    if (g < 0) {
        std::printf("error %s\n", why.c_str());
        return 1;
    }
    std::printf("holds %d\n", g);
    std::fflush(stdout);
    for (int k = 1; k <= count; ++k) {
        std::string where;
        hr = apply_generation(root.get(), g + k, shape, &where);
        if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
        if (FAILED(hr)) {
            std::printf("error generation %d: %s at %s\n", g + k, hr_name(hr).c_str(), where.c_str());
            return 1;
        }
        std::printf("committed %d\n", g + k);
        std::fflush(stdout);
    }
    root.reset();
    std::printf("events %ld\n", g_events.load());
    return 0;
}
