// The replaced global allocation functions behind alloc_failure.h.
#include "platform/alloc_failure.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_left{0};
std::atomic<long> g_failures_left{-1};  // -1: every allocation after g_left
std::atomic<bool> g_failed{false};

bool must_fail() {
    if (!g_armed.load(std::memory_order_acquire)) return false;
    if (g_left.fetch_sub(1, std::memory_order_acq_rel) > 0) return false;
    // Take one of the failures left (a negative count has no end).
    long budget = g_failures_left.load(std::memory_order_acquire);
    while (budget > 0 && !g_failures_left.compare_exchange_weak(budget, budget - 1, std::memory_order_acq_rel)) {
    }
    if (budget == 0) return false;
    g_failed.store(true, std::memory_order_release);
    return true;
}

void* allocate(std::size_t n, std::size_t alignment) {
    if (must_fail()) return nullptr;
    if (n == 0) n = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(n);
    return std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
}

void* allocate_or_throw(std::size_t n, std::size_t alignment) {
    void* p = allocate(n, alignment);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace kvtest {

void FailAllocationsAfter(long n, long count) {
    g_failed = false;
    g_left = n;
    g_failures_left = count;
    g_armed = true;
}

void StopFailingAllocations() { g_armed = false; }

bool AllocationFailed() { return g_failed; }

}  // namespace kvtest

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, std::size_t(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
