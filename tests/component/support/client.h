// Test support for the component's behaviour tests: they use only platform
// names and the component's interfaces, as a client does.
#pragma once

#include <string>
#include <utility>

#include "foundation/platform.h"
#include "kvStg.h"
#include "kvStg_constants.h"

namespace kvtest {

// Holds one interface reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~Ref() { reset(); }
    Ref& operator=(Ref other) {
        std::swap(p_, other.p_);
        return *this;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T** out() {
        reset();
        return &p_;
    }
    void** out_void() { return reinterpret_cast<void**>(out()); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Holds one BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::string& utf8);
    explicit Bstr(const char16_t* text) : b_(SysAllocString(reinterpret_cast<const OLECHAR*>(text))) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b_); }
    BSTR get() const { return b_; }
    BSTR* out() {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    std::string utf8() const;

private:
    BSTR b_ = nullptr;
};

// The module under test, registered in this process's registry on first use.
const char* ModulePath();
void RegisterModuleOnce();
// The factory, created through the registry by its ProgID.
Ref<IkvStorage> CreateFactory();

// One of the component's own error codes.
constexpr HRESULT OwnError(LONG number) { return static_cast<HRESULT>(0x80040000u + static_cast<ULONG>(number)); }

// The description of the thread's error information (taken and cleared),
// or "<none>".
std::string TakeErrorDescription();

}  // namespace kvtest
