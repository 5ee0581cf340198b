// Helpers for the property-set tests: interface and value holders, and a
// storage in memory or in a file to put sets in.
#pragma once

#include <kvplatform/platform.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kvtest {

template <class I>
class Ptr {
public:
    Ptr() = default;
    ~Ptr() { reset(); }
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ptr& operator=(Ptr&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    I** put() { reset(); return &p_; }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { if (p_) p_->Release(); p_ = nullptr; }

private:
    I* p_ = nullptr;
};

// A PROPVARIANT that clears itself.
struct Pv {
    PROPVARIANT v;
    Pv() { PropVariantInit(&v); }
    ~Pv() { PropVariantClear(&v); }
    Pv(const Pv&) = delete;
    Pv& operator=(const Pv&) = delete;
    PROPVARIANT* operator&() { return &v; }
};

constexpr DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

inline PROPSPEC by_id(PROPID id) {
    PROPSPEC s{};
    s.ulKind = PRSPEC_PROPID;
    s.propid = id;
    return s;
}

inline PROPSPEC by_name(const char16_t* name) {
    PROPSPEC s{};
    s.ulKind = PRSPEC_LPWSTR;
    s.lpwstr = const_cast<LPOLESTR>(name);
    return s;
}

inline Ptr<IPropertySetStorage> property_sets(IStorage* stg) {
    Ptr<IPropertySetStorage> p;
    EXPECT_EQ(stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(p.put())), S_OK);
    return p;
}

inline std::vector<uint8_t> stream_bytes(IStorage* stg, const char16_t* name) {
    Ptr<IStream> s;
    if (FAILED(stg->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()))) return {};
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    std::vector<uint8_t> out(size_t(st.cbSize.QuadPart));
    ULONG got = 0;
    if (!out.empty()) s->Read(out.data(), ULONG(out.size()), &got);
    out.resize(got);
    return out;
}

inline void put_stream_bytes(IStorage* stg, const char16_t* name, const std::vector<uint8_t>& bytes) {
    Ptr<IStream> s;
    ASSERT_EQ(stg->CreateStream(name, kCreate, 0, 0, s.put()), S_OK);
    ULONG put = 0;
    if (!bytes.empty()) {
        ASSERT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &put), S_OK);
    }
}

// A compound file in memory.
inline Ptr<IStorage> memory_storage() {
    Ptr<ILockBytes> lb;
    EXPECT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, lb.put()), S_OK);
    Ptr<IStorage> root;
    EXPECT_EQ(StgCreateDocfileOnILockBytes(lb.get(), kCreate, 0, root.put()), S_OK);
    return root;
}

// Deep equality of two values as a client sees them.
bool same_value(const PROPVARIANT& a, const PROPVARIANT& b);

}  // namespace kvtest
