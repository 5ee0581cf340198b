// Helpers for the engine's tests: interface holders, small file builders and
// the checker as an assertion.
#pragma once

#include <kvplatform/docfile_check.h>
#include <kvplatform/globalmem.h>
#include <kvplatform/storage.h>
#include <kvplatform/unknown.h>

#include <gtest/gtest.h>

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

constexpr DWORD kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

inline std::vector<uint8_t> pattern(size_t n, unsigned seed = 1) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

inline void write_stream(IStorage* stg, const char16_t* name, const std::vector<uint8_t>& data) {
    Ptr<IStream> s;
    ASSERT_EQ(stg->CreateStream(name, kCreate, 0, 0, s.put()), S_OK);
    if (data.empty()) return;
    ULONG put = 0;
    ASSERT_EQ(s->Write(data.data(), ULONG(data.size()), &put), S_OK);
    ASSERT_EQ(put, data.size());
}

inline std::vector<uint8_t> read_stream(IStorage* stg, const char16_t* name) {
    Ptr<IStream> s;
    HRESULT hr = stg->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) return {};
    STATSTG st{};
    EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    std::vector<uint8_t> out(size_t(st.cbSize.QuadPart));
    ULONG got = 0;
    if (!out.empty()) {
        EXPECT_EQ(s->Read(out.data(), ULONG(out.size()), &got), S_OK);
    }
    EXPECT_EQ(got, out.size());
    return out;
}

// Names of a storage's elements, in enumeration order.
inline std::vector<std::u16string> names_of(IStorage* stg) {
    std::vector<std::u16string> out;
    Ptr<IEnumSTATSTG> e;
    EXPECT_EQ(stg->EnumElements(0, nullptr, 0, e.put()), S_OK);
    STATSTG st;
    while (e && e->Next(1, &st, nullptr) == S_OK) {
        out.push_back(st.pwcsName);
        CoTaskMemFree(st.pwcsName);
    }
    return out;
}

// The checker's problem lines for a file (empty when it is sound).
inline std::vector<std::string> check_file(const std::string& path) {
    std::vector<std::string> lines;
    std::u16string w = u16(path);
    HRESULT hr = KvCheckCompoundFile(w.c_str(),
                                     [](void* ctx, const char* line) {
                                         static_cast<std::vector<std::string>*>(ctx)->push_back(line);
                                     },
                                     &lines);
    if (FAILED(hr)) lines.push_back("check failed: " + std::to_string(unsigned(hr)));
    return lines;
}

inline std::vector<std::string> check_lockbytes(ILockBytes* lb) {
    std::vector<std::string> lines;
    HRESULT hr = KvCheckCompoundFileOnILockBytes(lb,
                                                 [](void* ctx, const char* line) {
                                                     static_cast<std::vector<std::string>*>(ctx)->push_back(line);
                                                 },
                                                 &lines);
    if (FAILED(hr)) lines.push_back("check failed: " + std::to_string(unsigned(hr)));
    return lines;
}

}  // namespace kvtest
