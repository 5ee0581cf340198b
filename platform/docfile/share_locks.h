// Access and share modes between openings of one file, with the platform's
// byte-range lock protocol in the range-lock sector (offsets 0x7FFFFE00 to
// 0x7FFFFFFF, which the format never allocates).
//
// Every lock is exclusive and covers one byte. The sector holds regions of 20
// bytes, one per thing an opening does or denies (read access, write access,
// deny-read, deny-write, priority mode, no-snapshot mode); an opening holds one
// free byte of each region its mode names, and judges itself against the
// others by trying to lock the whole regions its mode conflicts with. Single
// bytes serialize the rest: 0x192 ("check locks") is held while an opening
// checks and takes its bytes, 0x180 ("commit") while a writer commits or an
// opener reads the header, and a commit fails while a priority opening holds
// a byte of 0x181-0x191. Programs of the original platform, and Wine, which
// maps these locks onto the file system's, take the same bytes, so openings
// of both kinds honour each other's share modes.
//
// Stores: files of the engine through IByteLocks; a caller's ILockBytes that
// supports LOCK_ONLYONCE through its LockRegion and UnlockRegion; stores that
// support no locks (memory blocks) skip all of this.
//
// Threads: one ShareLocks belongs to one opening and is called under its
// file's mutex; what it excludes is other openings and other processes.
#pragma once

#include "docfile/byte_store.h"
#include "docfile/ref.h"

#include <vector>

namespace kvcfb {

class ShareLocks {
public:
    // Takes this opening's locks for `mode`; STG_E_LOCKVIOLATION when another
    // opening's access or share mode conflicts. `lb` outlives the locks.
    HRESULT acquire(ILockBytes* lb, DWORD mode);
    void release();
    bool supported() const { return kind_ != Kind::none; }
    // For reading the header at open: the commit byte, waiting up to wait_ms
    // for a commit in progress.
    HRESULT lock_header(DWORD wait_ms);
    // For a commit: the commit byte (waiting for other committers; openers
    // that read the header wait for it too), then no priority opening may
    // hold its byte (STG_E_LOCKVIOLATION).
    HRESULT lock_commit(DWORD wait_ms);
    void unlock_commit();
    // Whether no other opening of the file exists (only files can tell;
    // other stores answer true). Under lock_commit, as that found it.
    bool alone();

    // Offsets in the range-lock sector (within its 512 bytes).
    static constexpr uint32_t kPriority = 0x158, kNoSnapshot = 0x16C, kCommit = 0x180, kPriorityCommit = 0x181,
                              kCheckLocks = 0x192, kRead = 0x193, kWrite = 0x1A7, kDenyRead = 0x1BB,
                              kDenyWrite = 0x1CF;
    static constexpr uint32_t kRegionBytes = 20, kPriorityCommitBytes = 0x192 - 0x181;

private:
    enum class Kind { none, file, client };
    struct Held {
        uint32_t offset;
        bool shared;
    };
    HRESULT lock(uint32_t offset, uint32_t length, DWORD wait_ms, bool shared = false);
    void unlock(uint32_t offset, uint32_t length);
    // Whether another opening holds any byte of the range (S_OK either way),
    // or the store's own failure.
    HRESULT held_by_others(uint32_t offset, uint32_t length, bool* held);
    // One free byte of a region, kept until release().
    HRESULT take_byte(uint32_t region);

    Kind kind_ = Kind::none;
    ILockBytes* lb_ = nullptr;
    ComRef<IByteLocks> file_;
    std::vector<Held> held_;
    bool commit_held_ = false, check_held_ = false;
    bool alone_ = false;  // found by lock_commit, while the commit byte is held
};

}  // namespace kvcfb
