// Memory for the nodes of one node-based table (a std::map): nodes of one
// size come from blocks of kPerBlock and go back to a free list, and the
// blocks go with the pool. A table of many small entries then costs a few
// allocations instead of one per entry, to make and to take apart.
//
// Not thread-safe: the table's owner serialises its use, as it must for the
// table itself. The pool must outlive the table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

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
            free_ = *static_cast<void**>(p);
            return p;
        }
        if (stride_ == 0) stride_ = (std::max(size, sizeof(void*)) + align - 1) / align * align;
        if (used_ == kPerBlock) {
            blocks_.reserve(blocks_.size() + 1);
            blocks_.emplace_back(static_cast<std::byte*>(::operator new(stride_ * kPerBlock, std::align_val_t(align))),
                                 Free{align});
            used_ = 0;
        }
        return blocks_.back().get() + stride_ * used_++;
    }
    void give(void* p) noexcept {
        *static_cast<void**>(p) = free_;
        free_ = p;
    }

private:
    static constexpr size_t kPerBlock = 64;
    struct Free {
        size_t align;
        void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t(align)); }
    };
    std::vector<std::unique_ptr<std::byte, Free>> blocks_;
    void* free_ = nullptr;
    size_t stride_ = 0;  // fixed by the first node: a table asks for one size only
    size_t used_ = kPerBlock;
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
