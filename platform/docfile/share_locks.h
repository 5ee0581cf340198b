// Access and share modes between openings of one file, with byte-range locks
// in the range-lock area the format reserves (offsets 0x7FFFFF00 and up).
//
// Each opening holds shared locks that say what it does and what it denies:
// presence, read access, write access, deny-read, deny-write. An opening
// checks the others' locks and takes its own under a short exclusive "open"
// lock, so two openers cannot both pass the check. The commit lock orders a
// committing writer against openers reading the header: a reader never sees
// a half-written state, and a writer that is not alone never reuses freed
// sectors (another opening may still read them). Stores without locks
// (memory blocks) skip all of this.
#pragma once

#include "docfile/byte_store.h"
#include "docfile/ref.h"

namespace kvcfb {

class ShareLocks {
public:
    // Takes this opening's locks for `mode`; STG_E_SHAREVIOLATION when another
    // opening's access or share mode conflicts.
    HRESULT acquire(ILockBytes* lb, DWORD mode);
    void release();
    bool supported() const { return bool(locks_); }
    // The commit lock: exclusive for a committer, shared for an opener
    // reading the header. Waits up to wait_ms.
    HRESULT lock_commit(bool exclusive, DWORD wait_ms);
    void unlock_commit();
    // Whether no other opening of the file exists.
    bool alone();

private:
    ComRef<IByteLocks> locks_;
    DWORD held_ = 0;  // bit per slot held
};

}  // namespace kvcfb
