// A global memory block shared by the lock bytes and streams built on it:
// the one place where bytes are read, written and sized over such a block.
//
// The block's logical size is kept here, apart from the allocation, so that
// writes grow the allocation geometrically while Stat and SetSize see the
// exact size. Every operation takes the block's own mutex (clones and lock
// bytes on one block may be used from several threads). The block is freed
// with the last holder when it was handed over with fDeleteOnRelease.
#pragma once

#include <kvplatform/globalmem.h>
#include <kvplatform/storage.h>

#include <atomic>
#include <mutex>
#include <new>

namespace kvmem {

class HGlobalBlock {
public:
    // hGlobal 0 allocates a new moveable block of size 0.
    static HRESULT create(HGLOBAL h, BOOL delete_on_release, HGlobalBlock** out);
    void add_ref() { ++refs_; }
    void release() {
        if (--refs_ == 0) delete this;
    }
    HGLOBAL handle();
    ULONGLONG size();
    // Reads answer fewer bytes (and S_OK) at the end; writes past the end grow
    // the block, the gap reading as zeros. *got / *put is the count moved.
    HRESULT read(ULONGLONG off, void* pv, ULONG cb, ULONG* got);
    HRESULT write(ULONGLONG off, const void* pv, ULONG cb, ULONG* put);
    HRESULT set_size(ULONGLONG cb);

private:
    HGlobalBlock(HGLOBAL h, BOOL del, ULONGLONG size) : handle_(h), delete_(del), size_(size) {}
    ~HGlobalBlock();
    HRESULT reserve(ULONGLONG cb, bool exact);
    std::atomic<long> refs_{1};
    HGLOBAL handle_;
    BOOL delete_;
    ULONGLONG size_;
    std::mutex mutex_;
};

// One holder's reference on a block, given back when the holder goes.
class BlockRef {
public:
    explicit BlockRef(HGlobalBlock* b) : b_(b) {}
    BlockRef(const BlockRef& o) : b_(o.b_) { b_->add_ref(); }
    BlockRef& operator=(const BlockRef&) = delete;
    ~BlockRef() { b_->release(); }
    HGlobalBlock* operator->() const { return b_; }

private:
    HGlobalBlock* b_;
};

// Private identity queries answered by the objects over a block.
extern "C" const IID IID_IKvHGlobalLockBytes;
extern "C" const IID IID_IKvHGlobalStream;

// The entry points' common part: an Object over the block of h (a new block
// for 0), handed out through its face I.
template <class Object, class I>
HRESULT make_on_block(HGLOBAL h, BOOL delete_on_release, I** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    HGlobalBlock* block = nullptr;
    if (HRESULT hr = HGlobalBlock::create(h, delete_on_release, &block); FAILED(hr)) return hr;
    BlockRef ref(block);
    auto* o = new (std::nothrow) Object(ref);
    if (!o) return E_OUTOFMEMORY;
    *out = o;
    return S_OK;
}

// The block handle behind an Object, which answers the private `identity`;
// E_INVALIDARG for any other object.
template <class Object, class I>
HRESULT handle_of(I* p, REFIID identity, HGLOBAL* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!p) return E_INVALIDARG;
    void* q = nullptr;
    if (FAILED(p->QueryInterface(identity, &q)) || !q) return E_INVALIDARG;
    auto* o = static_cast<Object*>(static_cast<I*>(q));
    *out = o->handle();
    o->Release();
    return S_OK;
}

}  // namespace kvmem
