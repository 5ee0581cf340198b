// The global memory block behind the lock bytes and streams on HGLOBAL (see
// hglobal_block.h): growth with headroom, exact SetSize, zero-filled gaps.
//
// The allocation is never smaller than the logical size; a failed growth
// leaves both as they were (STG_E_MEDIUMFULL; E_OUTOFMEMORY once the block's
// owner has freed it).
#include "memory/hglobal_block.h"

#include <cstring>

namespace kvmem {

extern "C" const IID IID_IKvHGlobalLockBytes = {0x6b76486c, 0x0001, 0x4b56, {0x8a, 0x12, 0x48, 0x47, 0x6c, 0x62, 0x4c, 0x42}};
extern "C" const IID IID_IKvHGlobalStream = {0x6b76486c, 0x0002, 0x4b56, {0x8a, 0x12, 0x48, 0x47, 0x6c, 0x62, 0x53, 0x54}};

HRESULT HGlobalBlock::create(HGLOBAL h, BOOL delete_on_release, HGlobalBlock** out) {
    *out = nullptr;
    ULONGLONG size = 0;
    if (!h) {
        h = GlobalAlloc(GMEM_MOVEABLE | GMEM_NODISCARD, 0);
        if (!h) return E_OUTOFMEMORY;
    } else {
        if (GlobalFlags(h) == GMEM_INVALID_HANDLE) return E_INVALIDARG;
        size = GlobalSize(h);
    }
    auto* b = new (std::nothrow) HGlobalBlock(h, delete_on_release, size);
    if (!b) return E_OUTOFMEMORY;
    *out = b;
    return S_OK;
}

HGlobalBlock::~HGlobalBlock() {
    if (delete_) GlobalFree(handle_);
}

HGLOBAL HGlobalBlock::handle() {
    std::lock_guard<std::mutex> g(mutex_);
    return handle_;
}

ULONGLONG HGlobalBlock::size() {
    std::lock_guard<std::mutex> g(mutex_);
    return size_;
}

HRESULT HGlobalBlock::reserve(ULONGLONG cb, bool exact) {
    // A block its owner freed meanwhile is no memory at all.
    if (GlobalFlags(handle_) == GMEM_INVALID_HANDLE) return E_OUTOFMEMORY;
    if (cb > (ULONGLONG(1) << 40)) return STG_E_MEDIUMFULL;
    SIZE_T have = GlobalSize(handle_);
    if (!exact && have >= cb) return S_OK;
    SIZE_T want = SIZE_T(cb);
    if (!exact) {
        SIZE_T grown = have + have / 2;
        if (grown > want) want = grown;
        if (want < 4096) want = 4096;
    }
    if (want == have) return S_OK;
    HGLOBAL h = GlobalReAlloc(handle_, want, GMEM_MOVEABLE);
    if (!h) {
        if (!exact) {  // retry without the headroom
            h = GlobalReAlloc(handle_, SIZE_T(cb), GMEM_MOVEABLE);
        }
        if (!h) return STG_E_MEDIUMFULL;
    }
    handle_ = h;
    return S_OK;
}

HRESULT HGlobalBlock::read(ULONGLONG off, void* pv, ULONG cb, ULONG* got) {
    std::lock_guard<std::mutex> g(mutex_);
    *got = 0;
    if (off >= size_ || cb == 0) return S_OK;
    ULONGLONG n = size_ - off;
    if (n > cb) n = cb;
    auto* p = static_cast<BYTE*>(GlobalLock(handle_));
    if (!p) return STG_E_READFAULT;
    std::memcpy(pv, p + off, size_t(n));
    GlobalUnlock(handle_);
    *got = ULONG(n);
    return S_OK;
}

HRESULT HGlobalBlock::write(ULONGLONG off, const void* pv, ULONG cb, ULONG* put) {
    std::lock_guard<std::mutex> g(mutex_);
    *put = 0;
    if (cb == 0) return S_OK;
    ULONGLONG end = off + cb;
    if (end < off) return STG_E_MEDIUMFULL;
    if (HRESULT hr = reserve(end, false); FAILED(hr)) return hr;
    auto* p = static_cast<BYTE*>(GlobalLock(handle_));
    if (!p) return STG_E_WRITEFAULT;
    if (off > size_) std::memset(p + size_, 0, size_t(off - size_));
    std::memcpy(p + off, pv, cb);
    GlobalUnlock(handle_);
    if (end > size_) size_ = end;
    *put = cb;
    return S_OK;
}

HRESULT HGlobalBlock::set_size(ULONGLONG cb) {
    std::lock_guard<std::mutex> g(mutex_);
    if (cb == size_) return S_OK;
    if (HRESULT hr = reserve(cb, true); FAILED(hr)) return hr;
    if (cb > size_) {
        auto* p = static_cast<BYTE*>(GlobalLock(handle_));
        if (!p) return STG_E_WRITEFAULT;
        std::memset(p + size_, 0, size_t(cb - size_));
        GlobalUnlock(handle_);
    }
    size_ = cb;
    return S_OK;
}

}  // namespace kvmem
