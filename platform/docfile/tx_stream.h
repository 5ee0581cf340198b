// A stream in a transaction's view: changed bytes by 4 KiB block over the
// base stream's bytes, and how much of the base is still visible after a
// truncation. The blocks live in memory up to a budget, then in an unnamed
// scratch file. apply() writes the view into a base stream; until then the
// base is only read.
#pragma once

#include "docfile/byte_store.h"
#include "docfile/node.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace kvcfb {

constexpr uint64_t kTxBlock = 4096;

// A stream's changed blocks: in memory up to a budget, then in an unnamed
// scratch file, so that a large transacted write does not live in memory.
class BlockStore {
public:
    bool has(uint64_t b) const { return mem_.count(b) || slots_.count(b); }
    size_t size() const { return mem_.size() + slots_.size(); }
    // Copies bytes of a held block.
    HRESULT get(uint64_t b, size_t in, void* out, size_t n) {
        if (auto it = mem_.find(b); it != mem_.end()) {
            std::memcpy(out, it->second.get() + in, n);
            return S_OK;
        }
        return io(slots_.at(b) + in, out, n, false);
    }
    HRESULT put(uint64_t b, size_t in, const void* data, size_t n) {
        if (auto it = mem_.find(b); it != mem_.end()) {
            std::memcpy(it->second.get() + in, data, n);
            return S_OK;
        }
        return io(slots_.at(b) + in, const_cast<void*>(data), n, true);
    }
    // A new block holding `init` (kTxBlock bytes).
    HRESULT add(uint64_t b, const uint8_t* init) {
        if (mem_.size() < kMemoryBlocks) {
            std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[kTxBlock]);
            if (!data) return STG_E_INSUFFICIENTMEMORY;
            std::memcpy(data.get(), init, kTxBlock);
            mem_.emplace(b, std::move(data));
            return S_OK;
        }
        if (!spill_) {
            if (HRESULT hr = open_scratch_lockbytes(spill_.put()); FAILED(hr)) return hr;
        }
        uint64_t at;
        if (!free_slots_.empty()) {
            at = free_slots_.back();
            free_slots_.pop_back();
        } else {
            at = next_slot_;
            next_slot_ += kTxBlock;
        }
        if (HRESULT hr = io(at, const_cast<uint8_t*>(init), kTxBlock, true); FAILED(hr)) {
            free_slots_.push_back(at);
            return hr;
        }
        slots_.emplace(b, at);
        return S_OK;
    }
    void drop(uint64_t b) {
        mem_.erase(b);
        if (auto it = slots_.find(b); it != slots_.end()) {
            free_slots_.push_back(it->second);
            slots_.erase(it);
        }
    }
    std::vector<uint64_t> blocks() const {
        std::vector<uint64_t> out;
        out.reserve(size());
        for (auto& [b, d] : mem_) out.push_back(b);
        for (auto& [b, at] : slots_) out.push_back(b);
        std::sort(out.begin(), out.end());
        return out;
    }
    void clear() {
        mem_.clear();
        slots_.clear();
        free_slots_.clear();
        next_slot_ = 0;
        spill_ = ComRef<ILockBytes>();
    }

private:
    static constexpr size_t kMemoryBlocks = 1024;  // 4 MiB per stream in memory
    HRESULT io(uint64_t at, void* buf, size_t n, bool write) {
        ULARGE_INTEGER off;
        off.QuadPart = at;
        ULONG done = 0;
        HRESULT hr = write ? spill_->WriteAt(off, buf, ULONG(n), &done) : spill_->ReadAt(off, buf, ULONG(n), &done);
        if (FAILED(hr)) return hr;
        if (done != n) {
            if (write) return STG_E_MEDIUMFULL;
            std::memset(static_cast<uint8_t*>(buf) + done, 0, n - done);
        }
        return S_OK;
    }
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> mem_;
    std::unordered_map<uint64_t, uint64_t> slots_;
    std::vector<uint64_t> free_slots_;
    uint64_t next_slot_ = 0;
    ComRef<ILockBytes> spill_;
};

class TxStream final : public StreamNode {
public:
    explicit TxStream(Ref<StreamNode> base) : base_(std::move(base)) {
        size_ = base_ ? base_->size() : 0;
        base_limit_ = size_;
    }
    HRESULT info(ElementInfo& out) override {
        if (reverted) return STG_E_REVERTED;
        if (base_) {
            if (HRESULT hr = base_->info(out); FAILED(hr)) return hr;
        } else {
            out = ElementInfo{};
            out.type = 2;
        }
        if (!name_.empty()) out.name = name_;
        out.size = size_;
        return S_OK;
    }
    void set_name(const std::u16string& n) { name_ = n; }
    uint64_t size() override { return size_; }
    bool changed() const { return changed_; }

    HRESULT read(uint64_t off, void* buf, size_t n, size_t* got) override {
        *got = 0;
        if (reverted) return STG_E_REVERTED;
        if (off >= size_ || n == 0) return S_OK;
        n = size_t(std::min<uint64_t>(n, size_ - off));
        if (HRESULT hr = read_raw(off, static_cast<uint8_t*>(buf), n); FAILED(hr)) return hr;
        *got = n;
        return S_OK;
    }
    HRESULT write(uint64_t off, const void* buf, size_t n) override {
        if (reverted) return STG_E_REVERTED;
        if (n == 0) return S_OK;
        uint64_t end = off + n;
        if (end < off || end > (uint64_t(1) << 62)) return STG_E_MEDIUMFULL;
        const auto* p = static_cast<const uint8_t*>(buf);
        const uint64_t old_size = size_;
        while (n > 0) {
            uint64_t b = off / kTxBlock;
            size_t in = size_t(off % kTxBlock);
            size_t take = std::min<size_t>(n, kTxBlock - in);
            if (!blocks_.has(b)) {
                // A new block starts as the bytes it replaces.
                uint8_t init[kTxBlock];
                std::memset(init, 0, kTxBlock);
                uint64_t at = b * kTxBlock;
                if (at < old_size && !(in == 0 && take == kTxBlock)) {
                    if (HRESULT hr = read_raw(at, init, size_t(std::min<uint64_t>(kTxBlock, old_size - at))); FAILED(hr))
                        return hr;
                }
                std::memcpy(init + in, p, take);
                if (HRESULT hr = blocks_.add(b, init); FAILED(hr)) return hr;
            } else if (HRESULT hr = blocks_.put(b, in, p, take); FAILED(hr)) {
                return hr;
            }
            if (off + take > size_) size_ = off + take;
            p += take;
            off += take;
            n -= take;
        }
        changed_ = true;
        return S_OK;
    }
    HRESULT set_size(uint64_t size) override {
        if (reverted) return STG_E_REVERTED;
        if (size > (uint64_t(1) << 62)) return STG_E_MEDIUMFULL;
        if (size < size_) {
            base_limit_ = std::min(base_limit_, size);
            for (uint64_t b : blocks_.blocks())
                if (b * kTxBlock >= size) blocks_.drop(b);
            uint64_t b = size / kTxBlock;
            if (blocks_.has(b)) {
                // Bytes past the new end read as zeros if the stream grows again.
                static const uint8_t zeros[kTxBlock] = {};
                size_t in = size_t(size % kTxBlock);
                if (HRESULT hr = blocks_.put(b, in, zeros, kTxBlock - in); FAILED(hr)) return hr;
            }
        }
        size_ = size;
        changed_ = true;
        return S_OK;
    }

    // Writes the view into `target` (the base stream, or a new one).
    HRESULT apply(StreamNode& target) {
        if (!changed_) return S_OK;
        uint64_t visible = target.size();
        if (&target != base_.get()) visible = 0;
        uint64_t keep = std::min(base_limit_, visible);
        if (keep < target.size()) {
            if (HRESULT hr = target.set_size(keep); FAILED(hr)) return hr;
        }
        if (HRESULT hr = target.set_size(size_); FAILED(hr)) return hr;
        uint8_t buf[kTxBlock];
        for (uint64_t b : blocks_.blocks()) {
            uint64_t off = b * kTxBlock;
            if (off >= size_) continue;
            size_t n = size_t(std::min<uint64_t>(kTxBlock, size_ - off));
            if (HRESULT hr = blocks_.get(b, 0, buf, n); FAILED(hr)) return hr;
            if (HRESULT hr = target.write(off, buf, n); FAILED(hr)) return hr;
        }
        return S_OK;
    }
    void finish(Ref<StreamNode> base) {
        base_ = std::move(base);
        blocks_.clear();
        base_limit_ = size_;
        changed_ = false;
    }
    void rebase(Ref<StreamNode> base) { base_ = std::move(base); }

private:
    HRESULT read_raw(uint64_t off, uint8_t* p, size_t n) {
        while (n > 0) {
            uint64_t b = off / kTxBlock;
            size_t in = size_t(off % kTxBlock);
            size_t take = std::min<size_t>(n, kTxBlock - in);
            if (blocks_.has(b)) {
                if (HRESULT hr = blocks_.get(b, in, p, take); FAILED(hr)) return hr;
            } else {
                // Base bytes where still visible, zeros past them.
                size_t from_base = 0;
                if (base_ && off < base_limit_) {
                    size_t want = size_t(std::min<uint64_t>(take, base_limit_ - off));
                    size_t got = 0;
                    if (HRESULT hr = base_->read(off, p, want, &got); FAILED(hr)) return hr;
                    from_base = got;
                }
                std::memset(p + from_base, 0, take - from_base);
            }
            p += take;
            off += take;
            n -= take;
        }
        return S_OK;
    }

    Ref<StreamNode> base_;
    std::u16string name_;
    uint64_t size_ = 0;
    uint64_t base_limit_ = 0;
    bool changed_ = false;
    BlockStore blocks_;
};

}  // namespace kvcfb
