// Share modes between openings through byte-range locks (see share_locks.h).
#include "docfile/share_locks.h"

#include "docfile/format.h"
#include "docfile/modes.h"

namespace kvcfb {

namespace {
enum Slot : uint32_t { kPresence = 0, kOpenMutex = 1, kCommit = 2, kAccRead = 3, kAccWrite = 4, kDenyRead = 5, kDenyWrite = 6 };
constexpr ULONGLONG at(Slot s) { return kRangeLockOffset + s; }
constexpr DWORD kOpenWaitMs = 10000;
}  // namespace

HRESULT ShareLocks::acquire(ILockBytes* lb, DWORD mode) {
    void* p = nullptr;
    if (FAILED(lb->QueryInterface(IID_IKvByteLocks, &p)) || !p) return S_OK;  // no locks on this store
    locks_ = ComRef<IByteLocks>::adopt(static_cast<IByteLocks*>(p));
    // A file opened for reading only cannot take the exclusive open lock; such
    // an opening only reads, so the race it guards against cannot lose data.
    HRESULT mutex = locks_->Lock(at(kOpenMutex), 1, TRUE, kOpenWaitMs);
    if (FAILED(mutex) && mutex != STG_E_ACCESSDENIED) {
        locks_ = ComRef<IByteLocks>();
        return mutex;
    }
    const DWORD share = share_of(mode);
    const bool reads = mode_reads(mode), writes = mode_writes(mode);
    const bool deny_read = share == STGM_SHARE_DENY_READ || share == STGM_SHARE_EXCLUSIVE;
    const bool deny_write = share == STGM_SHARE_DENY_WRITE || share == STGM_SHARE_EXCLUSIVE;
    auto other = [&](Slot s) {
        BOOL conflict = FALSE;
        return SUCCEEDED(locks_->Probe(at(s), 1, TRUE, &conflict)) && conflict;
    };
    HRESULT hr = S_OK;
    if ((reads && other(kDenyRead)) || (writes && other(kDenyWrite)) || (deny_read && other(kAccRead)) ||
        (deny_write && other(kAccWrite)))
        hr = STG_E_SHAREVIOLATION;
    auto take = [&](Slot s) {
        if (SUCCEEDED(hr)) {
            hr = locks_->Lock(at(s), 1, FALSE, 0);
            if (SUCCEEDED(hr)) held_ |= 1u << s;
        }
    };
    take(kPresence);
    if (reads) take(kAccRead);
    if (writes) take(kAccWrite);
    if (deny_read) take(kDenyRead);
    if (deny_write) take(kDenyWrite);
    if (SUCCEEDED(mutex)) locks_->Unlock(at(kOpenMutex), 1);
    if (FAILED(hr)) {
        release();
        return hr == STG_E_LOCKVIOLATION ? STG_E_SHAREVIOLATION : hr;
    }
    return S_OK;
}

void ShareLocks::release() {
    if (!locks_) return;
    for (uint32_t s = 0; s < 8; ++s)
        if (held_ & (1u << s)) locks_->Unlock(at(Slot(s)), 1);
    held_ = 0;
    locks_ = ComRef<IByteLocks>();
}

HRESULT ShareLocks::lock_commit(bool exclusive, DWORD wait_ms) {
    if (!locks_) return S_OK;
    HRESULT hr = locks_->Lock(at(kCommit), 1, exclusive, wait_ms);
    if (SUCCEEDED(hr)) held_ |= 1u << kCommit;
    return hr;
}

void ShareLocks::unlock_commit() {
    if (!locks_ || !(held_ & (1u << kCommit))) return;
    locks_->Unlock(at(kCommit), 1);
    held_ &= ~(1u << kCommit);
}

bool ShareLocks::alone() {
    if (!locks_) return true;
    BOOL conflict = TRUE;
    if (FAILED(locks_->Probe(at(kPresence), 1, TRUE, &conflict))) return false;
    return !conflict;
}

}  // namespace kvcfb
