// An ILockBytes over a byte vector that can count, fail and "crash": for
// tests of commits that run out of space or stop half way.
#pragma once

#include <kvplatform/storage.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace kvtest {

class TestLockBytes : public ILockBytes {
public:
    // A full disk: the store cannot grow past this size (fail_code), while
    // bytes it already has can still be written.
    uint64_t max_size = UINT64_MAX;
    std::vector<uint8_t> data;
    uint64_t bytes_written = 0;
    int writes = 0;
    // Writes past this many bytes in total fail with fail_code.
    uint64_t quota = UINT64_MAX;
    HRESULT fail_code = STG_E_MEDIUMFULL;
    // The write with this number (counted in `writes`) and every later one
    // fails with fail_code.
    int fail_from_write = -1;
    // After this many writes every later write and flush is silently lost,
    // as if the process died.
    int crash_after = -1;
    bool crashed() const { return crash_after >= 0 && writes >= crash_after; }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ILockBytes) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override { return --refs_; }  // lives on the test's stack
    STDMETHOD(ReadAt)(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* got) override {
        uint64_t o = off.QuadPart;
        ULONG n = o >= data.size() ? 0 : ULONG(std::min<uint64_t>(cb, data.size() - o));
        if (n) std::memcpy(pv, data.data() + o, n);
        if (got) *got = n;
        return S_OK;
    }
    STDMETHOD(WriteAt)(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* put) override {
        if (put) *put = 0;
        if (off.QuadPart + cb > max_size && off.QuadPart + cb > data.size()) return fail_code;
        if (crashed()) {
            if (put) *put = cb;
            return S_OK;
        }
        if (bytes_written + cb > quota || (fail_from_write >= 0 && writes >= fail_from_write)) return fail_code;
        ++writes;
        bytes_written += cb;
        uint64_t end = off.QuadPart + cb;
        if (end > data.size()) data.resize(size_t(end));
        std::memcpy(data.data() + off.QuadPart, pv, cb);
        if (put) *put = cb;
        return S_OK;
    }
    STDMETHOD(Flush)() override { return S_OK; }
    STDMETHOD(SetSize)(ULARGE_INTEGER cb) override {
        if (cb.QuadPart > max_size && cb.QuadPart > data.size()) return fail_code;
        if (crashed()) return S_OK;
        if (cb.QuadPart > data.size() && cb.QuadPart - data.size() + bytes_written > quota) return fail_code;
        data.resize(size_t(cb.QuadPart));
        return S_OK;
    }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD) override {
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_LOCKBYTES;
        st->cbSize.QuadPart = data.size();
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace kvtest
