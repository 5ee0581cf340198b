// A byte store that loses power: lock bytes over memory that log every
// write, size change and flush, so that a test can ask what the medium may
// hold if the power went at any point of a run.
//
// Reads see every write at once (as the page cache does). Only Flush()
// makes the writes before it durable; at a power loss each write since the
// last flush is kept, lost, or torn (some of its 512-byte sectors written,
// the others not), and each size change since then is kept or lost, in any
// combination: the disk may have reordered them. A run is recorded once;
// image_at() then rebuilds the medium after a power loss at any step of it.
#pragma once

#include <kvplatform/storage.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

namespace kvtest {

class PowerLossStore final : public ILockBytes {
public:
    struct Op {
        enum Kind { write, set_size, flush } kind;
        uint64_t offset = 0;  // write: where; set_size: the new size
        std::vector<uint8_t> bytes;
    };
    // How the writes pending at a power loss fare.
    enum class Loss { random, keep_all, drop_all };

    explicit PowerLossStore(std::vector<uint8_t> durable) : durable_(durable), image_(std::move(durable)) {}

    // Everything logged so far.
    const std::vector<Op>& log() const { return log_; }
    size_t flushes() const {
        return size_t(std::count_if(log_.begin(), log_.end(), [](const Op& o) { return o.kind == Op::flush; }));
    }

    // The medium after a power loss just before log()[step] (step ==
    // log().size(): after the whole run). Builds on the last call's durable
    // bytes when steps only go forward.
    std::vector<uint8_t> image_at(size_t step, Loss loss, std::mt19937_64& rng) {
        if (step < replayed_) {
            replayed_ = 0;
            base_ = durable_;
        }
        // Durable: everything up to the last flush before `step`.
        size_t last_flush = replayed_;
        for (size_t i = replayed_; i < step; ++i)
            if (log_[i].kind == Op::flush) last_flush = i + 1;
        for (size_t i = replayed_; i < last_flush; ++i) apply(base_, log_[i], 0, SIZE_MAX);
        replayed_ = last_flush;
        std::vector<uint8_t> out = base_;
        for (size_t i = last_flush; i < step; ++i) {
            const Op& op = log_[i];
            if (loss == Loss::drop_all) continue;
            if (loss == Loss::keep_all) {
                apply(out, op, 0, SIZE_MAX);
                continue;
            }
            switch (rng() % 3) {
            case 0:  // lost
                break;
            case 1:  // written
                apply(out, op, 0, SIZE_MAX);
                break;
            default:  // torn: each of its sectors on its own
                if (op.kind != Op::write) {
                    apply(out, op, 0, SIZE_MAX);
                    break;
                }
                for (size_t at = 0; at < op.bytes.size(); at += kSector)
                    if (rng() % 2) apply(out, op, at, std::min(op.bytes.size(), at + kSector));
            }
        }
        return out;
    }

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
        ULONG n = o >= image_.size() ? 0 : ULONG(std::min<uint64_t>(cb, image_.size() - o));
        if (n) std::memcpy(pv, image_.data() + o, n);
        if (got) *got = n;
        return S_OK;
    }
    STDMETHOD(WriteAt)(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* put) override {
        const auto* p = static_cast<const uint8_t*>(pv);
        Op op{Op::write, off.QuadPart, std::vector<uint8_t>(p, p + cb)};
        apply(image_, op, 0, SIZE_MAX);
        log_.push_back(std::move(op));
        if (put) *put = cb;
        return S_OK;
    }
    STDMETHOD(Flush)() override {
        log_.push_back(Op{Op::flush});
        return S_OK;
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER cb) override {
        Op op{Op::set_size, cb.QuadPart};
        apply(image_, op, 0, SIZE_MAX);
        log_.push_back(std::move(op));
        return S_OK;
    }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD) override {
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_LOCKBYTES;
        st->cbSize.QuadPart = image_.size();
        return S_OK;
    }

private:
    static constexpr size_t kSector = 512;
    // Bytes [from, to) of a write (or the whole of a size change).
    static void apply(std::vector<uint8_t>& b, const Op& op, size_t from, size_t to) {
        if (op.kind == Op::set_size) {
            b.resize(size_t(op.offset));
        } else if (op.kind == Op::write) {
            to = std::min(to, op.bytes.size());
            const uint64_t end = op.offset + to;
            if (end > b.size()) b.resize(size_t(end));
            std::memcpy(b.data() + op.offset + from, op.bytes.data() + from, to - from);
        }
    }

    std::vector<uint8_t> durable_;  // when the log began
    std::vector<uint8_t> image_;    // what reads see
    std::vector<Op> log_;
    std::vector<uint8_t> base_ = durable_;  // durable bytes up to log_[replayed_]
    size_t replayed_ = 0;
    std::atomic<ULONG> refs_{1};
};

// Lock bytes over fixed bytes, for opening an image (reads only).
class ImageStore final : public ILockBytes {
public:
    explicit ImageStore(std::vector<uint8_t> b) : b_(std::move(b)) {}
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
    STDMETHOD_(ULONG, Release)() override { return --refs_; }
    STDMETHOD(ReadAt)(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* got) override {
        uint64_t o = off.QuadPart;
        ULONG n = o >= b_.size() ? 0 : ULONG(std::min<uint64_t>(cb, b_.size() - o));
        if (n) std::memcpy(pv, b_.data() + o, n);
        if (got) *got = n;
        return S_OK;
    }
    STDMETHOD(WriteAt)(ULARGE_INTEGER, const void*, ULONG, ULONG* put) override {
        if (put) *put = 0;
        return STG_E_ACCESSDENIED;
    }
    STDMETHOD(Flush)() override { return S_OK; }
    STDMETHOD(SetSize)(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD) override {
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_LOCKBYTES;
        st->cbSize.QuadPart = b_.size();
        return S_OK;
    }

private:
    std::vector<uint8_t> b_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace kvtest
