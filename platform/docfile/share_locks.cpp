// Share modes between openings through the platform's range locks (see
// share_locks.h).
#include "docfile/share_locks.h"

#include "docfile/modes.h"

#include <chrono>
#include <thread>

namespace kvcfb {

namespace {
constexpr ULONGLONG kSector = 0x7FFFFE00;
constexpr DWORD kCheckWaitMs = 10000;

ULARGE_INTEGER ul(ULONGLONG v) {
    ULARGE_INTEGER u;
    u.QuadPart = v;
    return u;
}

bool lock_refused(HRESULT hr) { return hr == STG_E_LOCKVIOLATION || hr == STG_E_ACCESSDENIED; }
}  // namespace

HRESULT ShareLocks::lock(uint32_t offset, uint32_t length, DWORD wait_ms, bool shared) {
    if (kind_ == Kind::file) return file_->Lock(kSector + offset, length, !shared, wait_ms);
    // A caller's lock bytes: LockRegion tries once; waiting is retrying.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        HRESULT hr = lb_->LockRegion(ul(kSector + offset), ul(length), LOCK_ONLYONCE);
        if (SUCCEEDED(hr)) return S_OK;
        if (!lock_refused(hr) || std::chrono::steady_clock::now() >= deadline) return hr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ShareLocks::unlock(uint32_t offset, uint32_t length) {
    if (kind_ == Kind::file) {
        file_->Unlock(kSector + offset, length);
    } else {
        lb_->UnlockRegion(ul(kSector + offset), ul(length), LOCK_ONLYONCE);
    }
}

HRESULT ShareLocks::held_by_others(uint32_t offset, uint32_t length, bool* held) {
    *held = false;
    if (kind_ == Kind::file) {
        BOOL conflict = FALSE;
        if (HRESULT hr = file_->Probe(kSector + offset, length, TRUE, &conflict); FAILED(hr)) return hr;
        *held = conflict;
        return S_OK;
    }
    // The platform's way: lock the range and give it back at once.
    HRESULT hr = lb_->LockRegion(ul(kSector + offset), ul(length), LOCK_ONLYONCE);
    if (SUCCEEDED(hr)) {
        lb_->UnlockRegion(ul(kSector + offset), ul(length), LOCK_ONLYONCE);
        return S_OK;
    }
    if (!lock_refused(hr)) return hr;
    *held = true;
    return S_OK;
}

HRESULT ShareLocks::take_byte(uint32_t region) {
    for (uint32_t i = 0; i < kRegionBytes; ++i) {
        // The region's last byte is shared among openings of our own once
        // the others are taken, so that no number of openings is refused.
        const bool last = i + 1 == kRegionBytes;
        if (last && kind_ != Kind::file) break;
        HRESULT hr = lock(region + i, 1, 0, last);
        if (SUCCEEDED(hr)) {
            held_.push_back({region + i, last});
            return S_OK;
        }
        if (!lock_refused(hr)) return hr;
    }
    return STG_E_LOCKVIOLATION;
}

HRESULT ShareLocks::acquire(ILockBytes* lb, DWORD mode) {
    void* p = nullptr;
    if (SUCCEEDED(lb->QueryInterface(IID_IKvByteLocks, &p)) && p) {
        file_ = ComRef<IByteLocks>::adopt(static_cast<IByteLocks*>(p));
        kind_ = Kind::file;
    } else {
        STATSTG st{};
        if (FAILED(lb->Stat(&st, STATFLAG_NONAME)) || !(st.grfLocksSupported & LOCK_ONLYONCE)) return S_OK;
        kind_ = Kind::client;
    }
    lb_ = lb;
    if (HRESULT hr = lock(kCheckLocks, 1, kCheckWaitMs); FAILED(hr)) {
        kind_ = Kind::none;
        file_ = ComRef<IByteLocks>();
        return hr;
    }
    check_held_ = true;
    const DWORD share = share_of(mode);
    const bool reads = mode_reads(mode), writes = mode_writes(mode);
    const bool no_snapshot = mode & STGM_NOSNAPSHOT;
    const bool deny_read = share == STGM_SHARE_DENY_READ || share == STGM_SHARE_EXCLUSIVE;
    // A writer without snapshots is the only writer.
    const bool deny_write = share == STGM_SHARE_DENY_WRITE || share == STGM_SHARE_EXCLUSIVE || (no_snapshot && writes);
    // First what the others deny, then what this opening denies them.
    struct Check {
        bool applies;
        uint32_t region;
    } checks[] = {{reads, kDenyRead}, {writes, kDenyWrite}, {deny_read, kRead}, {deny_write, kWrite}};
    HRESULT hr = S_OK;
    for (const Check& c : checks) {
        if (!c.applies) continue;
        bool held = false;
        hr = held_by_others(c.region, kRegionBytes, &held);
        if (SUCCEEDED(hr) && held) hr = STG_E_LOCKVIOLATION;
        if (FAILED(hr)) break;
    }
    const struct Take {
        bool applies;
        uint32_t region;
    } takes[] = {{bool(mode & STGM_PRIORITY), kPriority}, {bool(mode & STGM_PRIORITY), kPriorityCommit},
                 {no_snapshot, kNoSnapshot},               {reads, kRead},
                 {writes, kWrite},                          {deny_read, kDenyRead},
                 {deny_write, kDenyWrite}};
    for (const Take& t : takes) {
        if (FAILED(hr)) break;
        if (t.applies) hr = take_byte(t.region);
    }
    unlock(kCheckLocks, 1);
    check_held_ = false;
    if (FAILED(hr)) release();
    return hr;
}

void ShareLocks::release() {
    if (kind_ == Kind::none) return;
    unlock_commit();
    for (const Held& h : held_) unlock(h.offset, 1);
    held_.clear();
    file_ = ComRef<IByteLocks>();
    lb_ = nullptr;
    kind_ = Kind::none;
}

HRESULT ShareLocks::lock_header(DWORD wait_ms) {
    if (kind_ == Kind::none) return S_OK;
    HRESULT hr = lock(kCommit, 1, wait_ms);
    if (SUCCEEDED(hr)) commit_held_ = true;
    alone_ = false;
    return hr;
}

HRESULT ShareLocks::lock_commit(DWORD wait_ms) {
    if (kind_ == Kind::none) return S_OK;
    if (HRESULT hr = lock_header(wait_ms); FAILED(hr)) return hr;
    // Alone, there is no priority opening either: one probe answers both.
    alone_ = false;
    bool others = true, priority = false;
    HRESULT hr = kind_ == Kind::file ? held_by_others(kPriority, kRead + 2 * kRegionBytes - kPriority, &others) : S_OK;
    if (SUCCEEDED(hr) && kind_ == Kind::file && !others) {
        alone_ = true;
        return S_OK;
    }
    if (SUCCEEDED(hr)) hr = held_by_others(kPriorityCommit, kPriorityCommitBytes, &priority);
    if (SUCCEEDED(hr) && priority) hr = STG_E_LOCKVIOLATION;
    if (FAILED(hr)) unlock_commit();
    return hr;
}

void ShareLocks::unlock_commit() {
    if (check_held_) unlock(kCheckLocks, 1);
    if (commit_held_) unlock(kCommit, 1);
    check_held_ = commit_held_ = false;
}

bool ShareLocks::alone() {
    if (kind_ != Kind::file) return true;
    if (commit_held_) return alone_;  // asked at lock_commit
    // Every opening holds a byte of read or of write access, or is checking.
    bool held = true;
    return SUCCEEDED(held_by_others(kPriority, kRead + 2 * kRegionBytes - kPriority, &held)) && !held;
}

}  // namespace kvcfb
