// The byte store: the only layer of the engine that makes system calls.
//
// A compound file lives on an ILockBytes. Files get FileLockBytes (pread /
// pwrite, fdatasync, ftruncate and open-file-description byte-range locks);
// memory blocks get the lock bytes of platform/memory. Locks between
// openings are reached through IByteLocks, which only file stores offer.
//
// Threads: a file store keeps no state of its own between calls but its
// descriptor, so its calls are safe from any thread (each read and write is
// one positioned system call); the engine still makes them under the file's
// mutex, in the order its commits need.
#pragma once

#include <kvplatform/storage.h>

#include <string>

namespace kvcfb {

// Byte-range locks of a store shared between openings and processes. Each
// ILockBytes object is its own lock owner (one open file description), so
// two openings in one process conflict just as two processes do.
struct IByteLocks : IUnknown {
    // exclusive: a write lock, else a shared (read) lock. wait_ms: how long to
    // retry before answering STG_E_LOCKVIOLATION (0: try once).
    STDMETHOD(Lock)(ULONGLONG offset, ULONGLONG length, BOOL exclusive, DWORD wait_ms) PURE;
    STDMETHOD(Unlock)(ULONGLONG offset, ULONGLONG length) PURE;
    // Whether some other owner holds a lock overlapping the range.
    STDMETHOD(Probe)(ULONGLONG offset, ULONGLONG length, BOOL exclusive, BOOL* conflict) PURE;
    // Whether the file's name still leads to this store's file (S_FALSE once
    // another file was renamed over it, or it was removed).
    STDMETHOD(StillNamed)() PURE;
};
extern const IID IID_IKvByteLocks;

enum class FileOpen { read_only, read_write, create_new, create_truncate };

// Opens (or creates) a file as lock bytes. Errors are the platform's
// (STG_E_FILENOTFOUND, STG_E_ACCESSDENIED, STG_E_FILEALREADYEXISTS, ...).
HRESULT open_file_lockbytes(const std::string& path, FileOpen how, ILockBytes** out);

// Lock bytes over a descriptor open for reading and writing (which it takes
// over), named `path` for Stat.
HRESULT open_fd_lockbytes(int fd, const std::string& path, ILockBytes** out);

// Lock bytes over a new temporary file in the temporary folder that no name
// reaches (it goes away with the object, and with a killed process): scratch
// space for transactions, and the files of StgCreateDocfile(NULL). Unnamed
// with O_TMPFILE where the file system has it, else named "<prefix>XXXXXX"
// and removed at once; *shown_name gets that name (or the one it would have
// had), which no longer reaches the file.
HRESULT open_scratch_lockbytes(ILockBytes** out, const char* prefix = "~kvstg-scratch-",
                               std::string* shown_name = nullptr);

// The platform's code for an errno value of a failed file operation.
HRESULT hresult_from_errno(int err, HRESULT fallback);

}  // namespace kvcfb
