// Lock bytes over a file: positioned reads and writes, flushes, size changes
// and open-file-description byte-range locks.
//
// Reads past the end answer fewer bytes and S_OK; writes past the end grow the
// file (sparse where the file system allows). Every failure maps to the
// platform's STG_E_* codes (a full disk is STG_E_MEDIUMFULL). The object owns
// one descriptor; its locks belong to that descriptor and vanish with it.
#include "docfile/byte_store.h"

#include "docfile/ref.h"

#include "com/text_util.h"
#include "com/unknown_object.h"
#include "com/entry_guard.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <kvplatform/unknown.h>

namespace kvcfb {

const IID IID_IKvByteLocks = {0x6b764c6b, 0x0001, 0x4b56, {0x8a, 0x11, 0x42, 0x79, 0x74, 0x65, 0x4c, 0x6b}};

HRESULT hresult_from_errno(int err, HRESULT fallback) {
    switch (err) {
    case ENOENT: return STG_E_FILENOTFOUND;
    case ENOTDIR: return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM: return STG_E_ACCESSDENIED;
    case EROFS: return STG_E_DISKISWRITEPROTECTED;
    case EEXIST: return STG_E_FILEALREADYEXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return STG_E_MEDIUMFULL;
    case EMFILE:
    case ENFILE: return STG_E_TOOMANYOPENFILES;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    case EISDIR: return STG_E_ACCESSDENIED;
    case ENAMETOOLONG: return STG_E_PATHNOTFOUND;
    case EAGAIN: return STG_E_LOCKVIOLATION;
    default: return fallback;
    }
}

namespace {

// An open-file-description lock request over [offset, offset + length).
struct flock lock_range(int type, ULONGLONG offset, ULONGLONG length) {
    struct flock fl {};
    fl.l_type = short(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(length);
    return fl;
}

class FileLockBytes final
    : public kv::UnknownObject<kv::Face<ILockBytes, IID_ILockBytes>, kv::Face<IByteLocks, IID_IKvByteLocks>> {
public:
    FileLockBytes(int fd, std::string path, bool writable)
        : fd_(fd), path_(std::move(path)), writable_(writable), write_locks_((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {}

    STDMETHOD(ReadAt)(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* pcbRead) override try {
        if (pcbRead) *pcbRead = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        ULONG done = 0;
        while (done < cb) {
            ssize_t n = ::pread(fd_, static_cast<char*>(pv) + done, cb - done, off_t(off.QuadPart + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (pcbRead) *pcbRead = done;
                return hresult_from_errno(errno, STG_E_READFAULT);
            }
            if (n == 0) break;
            done += ULONG(n);
        }
        if (pcbRead) *pcbRead = done;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(WriteAt)(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* pcbWritten) override try {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        if (!writable_) return STG_E_ACCESSDENIED;
        ULONG done = 0;
        while (done < cb) {
            ssize_t n = ::pwrite(fd_, static_cast<const char*>(pv) + done, cb - done, off_t(off.QuadPart + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (pcbWritten) *pcbWritten = done;
                return hresult_from_errno(errno, STG_E_WRITEFAULT);
            }
            if (n == 0) {
                if (pcbWritten) *pcbWritten = done;
                return STG_E_MEDIUMFULL;
            }
            done += ULONG(n);
        }
        if (pcbWritten) *pcbWritten = done;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Flush)() override try {
        if (!writable_) return S_OK;
        while (::fdatasync(fd_) != 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == EROFS) return S_OK;  // nothing to sync on this file type
            return hresult_from_errno(errno, STG_E_WRITEFAULT);
        }
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(SetSize)(ULARGE_INTEGER cb) override try {
        if (!writable_) return STG_E_ACCESSDENIED;
        while (::ftruncate(fd_, off_t(cb.QuadPart)) != 0) {
            if (errno == EINTR) continue;
            return hresult_from_errno(errno, STG_E_WRITEFAULT);
        }
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(LockRegion)(ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) override try {
        if (type != LOCK_WRITE && type != LOCK_EXCLUSIVE && type != LOCK_ONLYONCE) return STG_E_INVALIDFUNCTION;
        return Lock(off.QuadPart, cb.QuadPart, TRUE, 0);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER off, ULARGE_INTEGER cb, DWORD type) override try {
        if (type != LOCK_WRITE && type != LOCK_EXCLUSIVE && type != LOCK_ONLYONCE) return STG_E_INVALIDFUNCTION;
        return Unlock(off.QuadPart, cb.QuadPart);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override try {
        if (!st) return STG_E_INVALIDPOINTER;
        std::memset(st, 0, sizeof *st);
        struct stat sb;
        if (::fstat(fd_, &sb) != 0) return hresult_from_errno(errno, STG_E_INVALIDHANDLE);
        st->type = STGTY_LOCKBYTES;
        st->cbSize.QuadPart = ULONGLONG(sb.st_size);
        auto ft = [](const struct timespec& ts) {
            ULONGLONG v = (ULONGLONG(ts.tv_sec) + 11644473600ULL) * 10000000ULL + ULONGLONG(ts.tv_nsec) / 100;
            FILETIME f{DWORD(v), DWORD(v >> 32)};
            return f;
        };
        st->mtime = ft(sb.st_mtim);
        st->atime = ft(sb.st_atim);
        st->ctime = ft(sb.st_ctim);
        st->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
        st->grfLocksSupported = LOCK_EXCLUSIVE | LOCK_ONLYONCE;
        if (!(flag & STATFLAG_NONAME)) {
            std::u16string w = kv::utf16_from_utf8(path_);
            auto* name = static_cast<OLECHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
            if (!name) return STG_E_INSUFFICIENTMEMORY;
            std::memcpy(name, w.c_str(), (w.size() + 1) * sizeof(OLECHAR));
            st->pwcsName = name;
        }
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Lock)(ULONGLONG offset, ULONGLONG length, BOOL exclusive, DWORD wait_ms) override try {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            // A file open for reading only takes shared locks (as Wine does):
            // they still keep every exclusive lock of another opening out.
            struct flock fl = lock_range(exclusive && write_locks_ ? F_WRLCK : F_RDLCK, offset, length);
            if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return S_OK;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EACCES) return hresult_from_errno(errno, STG_E_LOCKVIOLATION);
            if (std::chrono::steady_clock::now() >= deadline) return STG_E_LOCKVIOLATION;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Unlock)(ULONGLONG offset, ULONGLONG length) override try {
        struct flock fl = lock_range(F_UNLCK, offset, length);
        while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
            if (errno == EINTR) continue;
            return STG_E_LOCKVIOLATION;
        }
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Probe)(ULONGLONG offset, ULONGLONG length, BOOL exclusive, BOOL* conflict) override try {
        struct flock fl = lock_range(exclusive ? F_WRLCK : F_RDLCK, offset, length);
        while (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) {
            if (errno == EINTR) continue;
            return STG_E_LOCKVIOLATION;
        }
        *conflict = fl.l_type != F_UNLCK;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(StillNamed)() override {
        struct stat mine, named;
        if (path_.empty() || ::fstat(fd_, &mine) != 0) return S_OK;
        if (::stat(path_.c_str(), &named) != 0) return S_FALSE;
        return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino ? S_OK : S_FALSE;
    }

private:
    ~FileLockBytes() override { ::close(fd_); }
    int fd_;
    std::string path_;
    bool writable_;
    bool write_locks_;  // the descriptor may take write locks
};

}  // namespace

HRESULT open_file_lockbytes(const std::string& path, FileOpen how, ILockBytes** out) {
    *out = nullptr;
    int flags = O_CLOEXEC;
    switch (how) {
    case FileOpen::read_only: flags |= O_RDWR; break;  // for write locks only; nothing is written
    case FileOpen::read_write: flags |= O_RDWR; break;
    case FileOpen::create_new: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case FileOpen::create_truncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && how == FileOpen::read_only && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        // A file we may only read: share locks are then shared locks only.
        do {
            fd = ::open(path.c_str(), O_CLOEXEC | O_RDONLY);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0 && errno == ENOENT) {
        // As the platform tells them apart: a folder on the way is missing
        // (the path is not found), or only the file (it is not found).
        const size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat st;
        const bool folder_there = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return folder_there && (how == FileOpen::read_only || how == FileOpen::read_write) ? STG_E_FILENOTFOUND
                                                                                         : STG_E_PATHNOTFOUND;
    }
    if (fd < 0) return hresult_from_errno(errno, STG_E_ACCESSDENIED);
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
        ::close(fd);
        return STG_E_ACCESSDENIED;
    }
    auto* lb = new (std::nothrow) FileLockBytes(fd, path, how != FileOpen::read_only);
    if (!lb) {
        ::close(fd);
        return STG_E_INSUFFICIENTMEMORY;
    }
    *out = lb;
    return S_OK;
}

HRESULT open_fd_lockbytes(int fd, const std::string& path, ILockBytes** out) {
    *out = nullptr;
    auto* lb = new (std::nothrow) FileLockBytes(fd, path, true);
    if (!lb) {
        ::close(fd);
        return STG_E_INSUFFICIENTMEMORY;
    }
    *out = lb;
    return S_OK;
}

HRESULT open_scratch_lockbytes(ILockBytes** out, const char* prefix, std::string* shown_name) {
    *out = nullptr;
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    std::string tmpl = folder + "/" + prefix + "XXXXXX";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (shown_name) {
            // The name it would have had: no file has it.
            static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
            struct stat sb;
            uint64_t x = ::fstat(fd, &sb) == 0 ? uint64_t(sb.st_ino) * 2654435761u : uint64_t(fd);
            for (size_t i = tmpl.size() - 6; i < tmpl.size(); ++i, x /= 62) tmpl[i] = kDigits[x % 62];
        }
    } else {
        // File systems without unnamed files: create, then unlink at once.
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return hresult_from_errno(errno, STG_E_INSUFFICIENTMEMORY);
        ::unlink(tmpl.c_str());
    }
    if (shown_name) *shown_name = tmpl;
    auto* lb = new (std::nothrow) FileLockBytes(fd, std::string(), true);
    if (!lb) {
        ::close(fd);
        return STG_E_INSUFFICIENTMEMORY;
    }
    *out = lb;
    return S_OK;
}

}  // namespace kvcfb
