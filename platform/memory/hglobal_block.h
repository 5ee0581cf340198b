// A global memory block shared by the lock bytes and streams built on it.
//
// The block's logical size is kept here, apart from the allocation, so that
// writes grow the allocation geometrically while Stat and SetSize see the
// exact size. The block is freed with the last holder when it was handed over
// with fDeleteOnRelease. Access is serialized by the holder's mutex.
#pragma once

#include <kvplatform/globalmem.h>
#include <kvplatform/storage.h>

#include <atomic>
#include <mutex>

namespace kvmem {

class HGlobalBlock {
public:
    // hGlobal 0 allocates a new moveable block of size 0.
    static HRESULT create(HGLOBAL h, BOOL delete_on_release, HGlobalBlock** out);
    void add_ref() { ++refs_; }
    void release() {
        if (--refs_ == 0) delete this;
    }
    HGLOBAL handle() const { return handle_; }
    ULONGLONG size() const { return size_; }
    HRESULT read(ULONGLONG off, void* pv, ULONG cb, ULONG* got);
    HRESULT write(ULONGLONG off, const void* pv, ULONG cb, ULONG* put);
    HRESULT set_size(ULONGLONG cb);
    std::mutex& mutex() { return mutex_; }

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

// Private identity queries answered by the objects over a block.
extern "C" const IID IID_IKvHGlobalLockBytes;
extern "C" const IID IID_IKvHGlobalStream;

}  // namespace kvmem
