// Holders for interface references and strings: a reference is added on
// copy and released on destruction; detach() hands it to a caller.
#pragma once

#include <utility>

#include "foundation/platform.h"

template <class T>
class KvComPtr {
public:
    KvComPtr() = default;
    // Takes over a reference the caller owns.
    explicit KvComPtr(T* p) : m_p(p) {}
    KvComPtr(const KvComPtr& other) : m_p(other.m_p) {
        if (m_p) m_p->AddRef();
    }
    KvComPtr(KvComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~KvComPtr() { reset(); }
    KvComPtr& operator=(KvComPtr other) {
        std::swap(m_p, other.m_p);
        return *this;
    }

    void reset() {
        if (m_p) std::exchange(m_p, nullptr)->Release();
    }
    // The address to receive a new reference (the old one is released).
    T** out() {
        reset();
        return &m_p;
    }
    void** out_void() { return reinterpret_cast<void**>(out()); }
    T* detach() { return std::exchange(m_p, nullptr); }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

class KvBstr {
public:
    KvBstr() = default;
    explicit KvBstr(const OLECHAR* text) : m_b(SysAllocString(text)) {}
    KvBstr(const OLECHAR* text, UINT length) : m_b(SysAllocStringLen(text, length)) {}
    KvBstr(const KvBstr&) = delete;
    KvBstr& operator=(const KvBstr&) = delete;
    KvBstr(KvBstr&& other) noexcept : m_b(std::exchange(other.m_b, nullptr)) {}
    ~KvBstr() { SysFreeString(m_b); }

    BSTR get() const { return m_b; }
    BSTR* out() {
        SysFreeString(m_b);
        m_b = nullptr;
        return &m_b;
    }
    UINT length() const { return SysStringLen(m_b); }

private:
    BSTR m_b = nullptr;
};
