// Memory for many small objects of one size (the nodes of a std::map, the
// stream views of a transaction): they come from blocks that grow from
// kFirstBlock objects to kLargestBlockBytes and go back to a free list, and
// the blocks go with the pool. Many small objects then cost a few allocations
// instead of one each, to make and to take apart.
//
// Not thread-safe: the owner serialises its use, as it must for what the
// objects belong to. The pool must outlive its objects. In address-sanitizer
// builds a room on the free list is poisoned, so a use after it was given
// back is caught as it would be on the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KV_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_POOL_ASAN 1
#endif
#endif
#if defined(KV_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#define KV_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KV_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KV_POOL_POISON(p, n) ((void)(p), (void)(n))
#define KV_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kvcfb {

class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // Throws std::bad_alloc as operator new does.
    void* take(size_t size, size_t align) {
        if (free_) {
            void* p = free_;
            KV_POOL_UNPOISON(p, stride_);
            free_ = *static_cast<void**>(p);
            return p;
        }
        if (stride_ == 0) {
            stride_ = (std::max(size, sizeof(void*)) + align - 1) / align * align;
            align_ = align;
        }
        if (used_ == room_) {
            const size_t most = std::max<size_t>(kFirstBlock, kLargestBlockBytes / stride_);
            const size_t count = blocks_.empty() ? kFirstBlock : std::min(room_ * 2, most);
            blocks_.reserve(blocks_.size() + 1);
            blocks_.emplace_back(static_cast<std::byte*>(::operator new(stride_ * count, std::align_val_t(align_))),
                                 Free{align_});
            KV_POOL_POISON(blocks_.back().get(), stride_ * count);
            room_ = count;
            used_ = 0;
        }
        std::byte* p = blocks_.back().get() + stride_ * used_++;
        KV_POOL_UNPOISON(p, stride_);
        return p;
    }
    void give(void* p) noexcept {
        *static_cast<void**>(p) = free_;
        free_ = p;
        KV_POOL_POISON(p, stride_);
    }

private:
    static constexpr size_t kFirstBlock = 16;
    // Blocks stay below the size the C library maps on its own (128 KiB):
    // those would be mapped and unmapped, and each of their pages faulted
    // in, again for every pool.
    static constexpr size_t kLargestBlockBytes = 64 * 1024;
    struct Free {
        size_t align;
        void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t(align)); }
    };
    std::vector<std::unique_ptr<std::byte, Free>> blocks_;
    void* free_ = nullptr;
    size_t stride_ = 0;  // fixed by the first object: a pool serves one size only
    size_t align_ = alignof(std::max_align_t);
    size_t room_ = 0;  // objects in the newest block
    size_t used_ = 0;  // of them handed out
};

// The allocator that takes a table's nodes from a pool (anything else, such
// as a table's bookkeeping of other sizes, from the heap).
template <class T>
class PoolAllocator {
public:
    using value_type = T;
    explicit PoolAllocator(NodePool* pool) noexcept : pool_(pool) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

    T* allocate(size_t n) {
        if (n != 1) return std::allocator<T>().allocate(n);
        return static_cast<T*>(pool_->take(sizeof(T), alignof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n != 1) return std::allocator<T>().deallocate(p, n);
        pool_->give(p);
    }
    NodePool* pool() const noexcept { return pool_; }
    template <class U>
    bool operator==(const PoolAllocator<U>& other) const noexcept {
        return pool_ == other.pool();
    }

private:
    NodePool* pool_;
};

}  // namespace kvcfb
