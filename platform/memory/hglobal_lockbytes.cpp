// ILockBytes over a global memory block: the byte array behind compound
// files in memory.
//
// The block grows as bytes are written past its end and shrinks only on
// SetSize. Locks are not offered (STG_E_INVALIDFUNCTION), as on the platform.
// The shared block holder (hglobal_block.h) is defined here as well.
#include "memory/hglobal_block.h"

#include "com/unknown_object.h"

#include <cstring>
#include <new>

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

HRESULT HGlobalBlock::reserve(ULONGLONG cb, bool exact) {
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

namespace {

class HGlobalLockBytes final : public kv::UnknownObject<kv::Face<ILockBytes, IID_ILockBytes, IID_IKvHGlobalLockBytes>> {
public:
    explicit HGlobalLockBytes(HGlobalBlock* b) : block_(b) {}
    STDMETHOD(ReadAt)(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* pcb) override {
        ULONG got = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        HRESULT hr;
        {
            std::lock_guard<std::mutex> g(block_->mutex());
            hr = block_->read(off.QuadPart, pv, cb, &got);
        }
        if (pcb) *pcb = got;
        return hr;
    }
    STDMETHOD(WriteAt)(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* pcb) override {
        ULONG put = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        HRESULT hr;
        {
            std::lock_guard<std::mutex> g(block_->mutex());
            hr = block_->write(off.QuadPart, pv, cb, &put);
        }
        if (pcb) *pcb = put;
        return hr;
    }
    STDMETHOD(Flush)() override { return S_OK; }
    STDMETHOD(SetSize)(ULARGE_INTEGER cb) override {
        std::lock_guard<std::mutex> g(block_->mutex());
        return block_->set_size(cb.QuadPart);
    }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_LOCKBYTES;
        std::lock_guard<std::mutex> g(block_->mutex());
        st->cbSize.QuadPart = block_->size();
        return S_OK;
    }
    HGLOBAL handle() {
        std::lock_guard<std::mutex> g(block_->mutex());
        return block_->handle();
    }

private:
    ~HGlobalLockBytes() override { block_->release(); }
    HGlobalBlock* block_;
};

}  // namespace
}  // namespace kvmem

using kvmem::HGlobalBlock;

KVAPI HRESULT CreateILockBytesOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, ILockBytes** pplkbyt) {
    if (!pplkbyt) return E_INVALIDARG;
    *pplkbyt = nullptr;
    HGlobalBlock* block = nullptr;
    if (HRESULT hr = HGlobalBlock::create(hGlobal, fDeleteOnRelease, &block); FAILED(hr)) return hr;
    auto* lb = new (std::nothrow) kvmem::HGlobalLockBytes(block);
    if (!lb) {
        block->release();
        return E_OUTOFMEMORY;
    }
    *pplkbyt = lb;
    return S_OK;
}

KVAPI HRESULT GetHGlobalFromILockBytes(ILockBytes* plkbyt, HGLOBAL* phglobal) {
    if (!phglobal) return E_INVALIDARG;
    *phglobal = nullptr;
    if (!plkbyt) return E_INVALIDARG;
    void* p = nullptr;
    if (FAILED(plkbyt->QueryInterface(kvmem::IID_IKvHGlobalLockBytes, &p)) || !p) return E_INVALIDARG;
    auto* lb = static_cast<kvmem::HGlobalLockBytes*>(static_cast<ILockBytes*>(p));
    *phglobal = lb->handle();
    lb->Release();
    return S_OK;
}
