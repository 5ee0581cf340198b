// Reference holders for the engine's internal objects and for interfaces.
//
// Internal objects derive from RefCounted and live as long as a Ref names
// them; interface pointers are held with ComRef. Neither throws; both are
// safe to copy across threads as long as the pointee is.
#pragma once

#include <kvplatform/unknown.h>

#include <atomic>
#include <utility>

namespace kvcfb {

class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    void add_ref() const { count_.fetch_add(1, std::memory_order_relaxed); }
    void release() const {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // Whether the caller's reference is the only one (teardown of deep trees).
    bool only_holder() const { return count_.load(std::memory_order_acquire) == 1; }

protected:
    virtual ~RefCounted() = default;

private:
    mutable std::atomic<long> count_{0};
};

// Holds one reference on an internal object.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* p) : p_(p) { if (p_) p_->add_ref(); }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    Ref(const Ref<U>& o) : Ref(o.get()) {}
    ~Ref() { if (p_) p_->release(); }
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference over to the caller, who releases it.
    T* detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// Holds one reference on an interface.
template <class I>
class ComRef {
public:
    ComRef() = default;
    ComRef(I* p) : p_(p) { if (p_) p_->AddRef(); }
    ComRef(const ComRef& o) : ComRef(o.p_) {}
    ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComRef() { if (p_) p_->Release(); }
    ComRef& operator=(ComRef o) noexcept { std::swap(p_, o.p_); return *this; }
    // Takes over a reference the caller already owns.
    static ComRef adopt(I* p) { ComRef r; r.p_ = p; return r; }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    I** put() { *this = ComRef(); return &p_; }
    I* detach() { return std::exchange(p_, nullptr); }

private:
    I* p_ = nullptr;
};

}  // namespace kvcfb
