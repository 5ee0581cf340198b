// A stream in a transaction's view: changed bytes by 4 KiB block over the
// base stream's bytes, and how much of the base is still visible after a
// truncation. The blocks live in the opening's transaction pool (memory up
// to one budget per opening, then one scratch file). apply() writes the view
// into a base stream, writing each byte once; until then the base is only
// read.
//
// Threads: the stream and its blocks belong to one opening; every call needs
// the opening's (the file's) mutex.
#pragma once

#include "docfile/node.h"
#include "docfile/tx_pool.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvcfb {

constexpr uint64_t kTxBlock = 4096;

// A stream's changed blocks, in its opening's pool (tx_pool.h): in memory
// while the pool's budget lasts, else in the pool's scratch file. A block
// keeps as many bytes as were written into it, rounded up to a size class;
// bytes past them read as zeros.
//
// While saving (a nested commit that may be taken back), save(b) comes
// before any change to block b: the block as it was is kept aside and the
// store changes a copy, and a block dropped stays as an empty entry, so that
// undo_saved() puts every block back and keep_saved() lets the old ones go,
// neither needing memory.
class BlockStore {
public:
    explicit BlockStore(Ref<TxPool> pool) : pool_(std::move(pool)) {}
    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;
    ~BlockStore() { clear(); }

    TxPool& pool() const { return *pool_; }
    bool has(uint64_t b) const {
        if (b == 0) return first_.size > 0;
        if (!held_) return false;
        auto it = held_->find(b);
        return it != held_->end() && it->second.size > 0;
    }
    size_t size() const { return (held_ ? held_->size() : 0) - dropped_ + (first_.size > 0 ? 1 : 0); }
    // Copies bytes of a held block.
    HRESULT get(uint64_t b, size_t in, void* out, size_t n) {
        const Held& h = held(b);
        size_t have = in < h.size ? std::min<size_t>(n, h.size - in) : 0;
        if (have > 0) {
            if (h.mem) {
                std::memcpy(out, h.mem + in, have);
            } else if (HRESULT hr = pool_->read(h.at + in, out, have); FAILED(hr)) {
                return hr;
            }
        }
        std::memset(static_cast<uint8_t*>(out) + have, 0, n - have);
        return S_OK;
    }
    HRESULT put(uint64_t b, size_t in, const void* data, size_t n) {
        Held& h = held(b);
        if (in + n > h.size) {
            if (HRESULT hr = grow(h, in + n); FAILED(hr)) return hr;
        }
        if (h.mem) {
            std::memcpy(h.mem + in, data, n);
            return S_OK;
        }
        return pool_->write(h.at + in, data, n);
    }
    // A new block whose first n bytes are `init`.
    HRESULT add(uint64_t b, const uint8_t* init, size_t n) {
        Held h;
        if (HRESULT hr = place(h, TxPool::class_for(n), init, n, b == 0); FAILED(hr)) return hr;
        if (b == 0) {
            first_ = std::move(h);
            return S_OK;
        }
        if (held_) {
            if (auto it = held_->find(b); it != held_->end()) {  // dropped while saving
                it->second = h;
                --dropped_;
                return S_OK;
            }
        }
        try {
            if (!held_) held_ = std::make_unique<Blocks>();
            held_->reserve(held_->size() + 1);  // then only the node is allocated, before h moves
            held_->emplace(b, std::move(h));
        } catch (const std::bad_alloc&) {
            release(h);
            return STG_E_INSUFFICIENTMEMORY;
        }
        return S_OK;
    }
    // Bytes of a held block from `in` on read as zeros.
    HRESULT zero_from(uint64_t b, size_t in) {
        Held& h = held(b);
        if (in >= h.size) return S_OK;
        if (h.mem) {
            std::memset(h.mem + in, 0, h.size - in);
            return S_OK;
        }
        static const uint8_t zeros[kTxBlock] = {};
        return pool_->write(h.at + in, zeros, h.size - in);
    }
    void drop(uint64_t b) {
        if (b == 0) {
            release(first_);
        } else if (!held_) {
            return;
        } else if (auto it = held_->find(b); it != held_->end() && it->second.size > 0) {
            release(it->second);
            if (saving_) {
                ++dropped_;  // its entry stays, for undo_saved()
            } else {
                held_->erase(it);
            }
        }
    }
    // Block 0 where it is the only block held, lies in memory and holds at
    // least the first n bytes (n > 0); else null.
    const uint8_t* only_first(size_t n) const {
        if (n == 0 || first_.size < n || !first_.mem || (held_ && held_->size() > dropped_)) return nullptr;
        return first_.mem;
    }
    std::vector<uint64_t> blocks() const {
        std::vector<uint64_t> out;
        out.reserve(size());
        if (first_.size > 0) out.push_back(0);
        if (held_)
            for (auto& [b, h] : *held_)
                if (h.size > 0) out.push_back(b);
        std::sort(out.begin(), out.end());
        return out;
    }

    bool saving() const { return saving_ != nullptr; }
    // Throws std::bad_alloc, changing nothing.
    void begin_saving() {
        if (!saving_) saving_ = std::make_unique<Saving>();
    }
    // Keeps block b as it is before its first change while saving; when the
    // change writes the whole block, the block is only set aside (the write
    // makes a new one). Fails (memory, scratch space) changing nothing.
    HRESULT save(uint64_t b, bool whole = false) {
        if (!saving_) return S_OK;
        try {
            auto [pos, first_time] = saving_->saved.emplace(b, Held{});  // none: the block was not there
            if (!first_time || !has(b)) return S_OK;
            Held& now = held(b);
            if (b == 0 && now.mem == first_room_) std::memcpy(saving_->room, first_room_, kFirstRoom);
            if (whole) {
                pos->second = now;
                now = Held{};
                if (b != 0) ++dropped_;
                return S_OK;
            }
            uint8_t bytes[kTxBlock];
            const uint8_t* from = now.mem;
            HRESULT hr = from ? S_OK : pool_->read(now.at, bytes, now.size);
            if (!from) from = bytes;
            Held copy;
            if (SUCCEEDED(hr)) hr = place(copy, now.size, from, now.size, false);
            if (FAILED(hr)) {
                saving_->saved.erase(pos);
                return hr;
            }
            pos->second = now;
            now = copy;
        } catch (const std::bad_alloc&) {
            return STG_E_INSUFFICIENTMEMORY;
        }
        return S_OK;
    }
    void undo_saved() noexcept {
        if (!saving_) return;
        for (auto& [b, old] : saving_->saved) {
            if (b == 0) {
                release(first_);
                if (old.mem == first_room_) std::memcpy(first_room_, saving_->room, kFirstRoom);
                first_ = old;
            } else if (!held_) {
                continue;
            } else if (auto it = held_->find(b); it != held_->end()) {
                release(it->second);
                if (old.size > 0) {
                    it->second = old;
                } else {
                    held_->erase(it);
                }
            }
        }
        end_saving();
    }
    void keep_saved() noexcept {
        if (!saving_) return;
        for (auto& [b, old] : saving_->saved) {
            release(old);
            if (b == 0 || !held_) continue;
            if (auto it = held_->find(b); it != held_->end() && it->second.size == 0) held_->erase(it);
        }
        end_saving();
    }
    // Copies the first `bytes` bytes of `count` held blocks from `first` on
    // (kTxBlock bytes each) into out: blocks that lie side by side in the
    // scratch file in one read.
    HRESULT copy_run(uint64_t first, size_t count, uint8_t* out, size_t bytes) {
        for (size_t k = 0; k < count && k * kTxBlock < bytes;) {
            const Held& h = held(first + k);
            uint8_t* dst = out + k * kTxBlock;
            size_t j = k + 1;
            if (!h.mem && h.size == kTxBlock) {
                while (j < count) {
                    const Held& n = held(first + j);
                    if (n.mem || n.size != kTxBlock || n.at != h.at + (j - k) * kTxBlock) break;
                    ++j;
                }
                const size_t n = std::min((j - k) * kTxBlock, bytes - k * kTxBlock);
                if (HRESULT hr = pool_->read(h.at, dst, n); FAILED(hr)) return hr;
            } else if (HRESULT hr = get(first + k, 0, dst, std::min<size_t>(kTxBlock, bytes - k * kTxBlock)); FAILED(hr)) {
                return hr;
            }
            k = j;
        }
        return S_OK;
    }
    void clear() {
        release(first_);
        if (held_) {
            for (auto& [b, h] : *held_) release(h);
            held_.reset();
        }
        dropped_ = 0;
    }

private:
    // Held blocks are owned by the store, which releases each one.
    struct Held {
        uint8_t* mem = nullptr;  // null: in the scratch file at `at`
        bool own = false;        // mem is the store's own (else the room kept for block 0)
        uint64_t at = 0;
        uint32_t size = 0;  // a size class; 0 while nothing is placed
    };
    static constexpr uint32_t kFirstRoom = 128;  // block 0 of a small stream needs no allocation
    // A held block (one that has() tells is there).
    Held& held(uint64_t b) { return b == 0 ? first_ : held_->at(b); }
    const Held& held(uint64_t b) const { return b == 0 ? first_ : held_->at(b); }
    // Places a block of `size` bytes holding `init` (n bytes) and zeros
    // (for block 0, in the room kept for it where it fits).
    HRESULT place(Held& h, uint32_t size, const uint8_t* init, size_t n, bool first) {
        if (pool_->reserve(size)) {
            h.own = !(first && size <= kFirstRoom);
            h.mem = h.own ? new (std::nothrow) uint8_t[size] : first_room_;
            if (!h.mem) {
                pool_->give_back(size);
                return STG_E_INSUFFICIENTMEMORY;
            }
            std::memmove(h.mem, init, n);
            std::memset(h.mem + n, 0, size - n);
            h.size = size;
            return S_OK;
        }
        uint64_t at;
        if (HRESULT hr = pool_->take_slot(size, &at); FAILED(hr)) return hr;
        uint8_t whole[kTxBlock];
        std::memcpy(whole, init, n);
        std::memset(whole + n, 0, size - n);
        if (HRESULT hr = pool_->write(at, whole, size); FAILED(hr)) {
            pool_->free_slot(size, at);
            return hr;
        }
        h.at = at;
        h.size = size;
        return S_OK;
    }
    void release(Held& h) {
        if (h.mem) {
            pool_->give_back(h.size);
            if (h.own) delete[] h.mem;
            h.mem = nullptr;
        } else if (h.size > 0) {
            pool_->free_slot(h.size, h.at);
        }
        h.size = 0;
    }
    // Moves a block to a size class that holds `need` bytes.
    HRESULT grow(Held& h, size_t need) {
        uint8_t old[kTxBlock];
        const uint32_t had = h.size;
        if (h.mem) {
            std::memcpy(old, h.mem, had);
        } else if (HRESULT hr = pool_->read(h.at, old, had); FAILED(hr)) {
            return hr;
        }
        // The old bytes are in `old` now, so the new place may be the room
        // block 0 had; releasing h then only gives its budget back.
        Held bigger;
        if (HRESULT hr = place(bigger, TxPool::class_for(need), old, had, &h == &first_); FAILED(hr)) return hr;
        release(h);
        h = bigger;
        return S_OK;
    }

    void end_saving() {
        saving_.reset();
        dropped_ = 0;
    }

    Ref<TxPool> pool_;
    // Block 0 is held apart: most streams are small, and need no table (the
    // table of the others is made for the first of them).
    Held first_;
    uint8_t first_room_[kFirstRoom];
    using Blocks = std::unordered_map<uint64_t, Held>;
    std::unique_ptr<Blocks> held_;
    size_t dropped_ = 0;  // entries of held_ dropped while saving (size 0)
    // While saving (made by begin_saving()): the blocks as they were (size 0:
    // none), and block 0's room as it was, when it lay there.
    struct Saving {
        Blocks saved;
        uint8_t room[kFirstRoom];
    };
    std::unique_ptr<Saving> saving_;
};

// The bytes of a small new stream kept apart from any view of it, so that a
// view nobody holds can go (tx_view.h): a room of the pool holding their
// count and them, counted against the pool's memory budget like a block.
class ParkedBytes {
public:
    ParkedBytes() = default;
    ParkedBytes(const ParkedBytes&) = delete;
    ParkedBytes& operator=(const ParkedBytes&) = delete;
    ParkedBytes(ParkedBytes&& o) noexcept : pool_(o.pool_), room_(std::exchange(o.room_, nullptr)) {}
    ParkedBytes& operator=(ParkedBytes&& o) noexcept {
        if (this != &o) {
            reset();
            pool_ = o.pool_;
            room_ = std::exchange(o.room_, nullptr);
        }
        return *this;
    }
    ~ParkedBytes() { reset(); }

    // A copy of n bytes (0 < n <= kTxBlock - 4); false (and nothing kept)
    // when the budget is spent or memory is short.
    bool keep(TxPool& pool, const uint8_t* bytes, uint32_t n) noexcept {
        reset();
        if (!pool.reserve(n)) return false;
        try {
            room_ = static_cast<uint8_t*>(pool.take_bytes_room(sizeof n + n));
        } catch (const std::bad_alloc&) {
            pool.give_back(n);
            return false;
        }
        pool_ = &pool;
        std::memcpy(room_, &n, sizeof n);
        std::memcpy(room_ + sizeof n, bytes, n);
        return true;
    }
    explicit operator bool() const { return room_ != nullptr; }
    uint32_t size() const {
        uint32_t n = 0;
        if (room_) std::memcpy(&n, room_, sizeof n);
        return n;
    }
    const uint8_t* data() const { return room_ ? room_ + sizeof(uint32_t) : nullptr; }
    void reset() noexcept {
        if (!room_) return;
        const uint32_t n = size();
        pool_->give_back(n);
        pool_->give_bytes_room(room_, sizeof n + n);
        room_ = nullptr;
    }

private:
    TxPool* pool_ = nullptr;   // the view that keeps these holds the pool
    uint8_t* room_ = nullptr;  // the byte count, then the bytes
};

class TxStream final : public StreamNode, public StreamContent {
public:
    // A view over `base` (none for a new stream) in a room of the opening's
    // pool, or null for want of memory.
    static Ref<TxStream> make(Ref<StreamNode> base, const Ref<TxPool>& pool) noexcept {
        void* room;
        try {
            room = pool->take_view_room(sizeof(TxStream), alignof(TxStream));
        } catch (const std::bad_alloc&) {
            return Ref<TxStream>();
        }
        return Ref<TxStream>(::new (room) TxStream(std::move(base), pool));
    }
    // A new stream's view made again from the bytes park() kept (size bytes,
    // zeros past the kept ones); `bytes` is left as it was on failure.
    static HRESULT unpark(const ParkedBytes& bytes, uint64_t size, const Ref<TxPool>& pool, Ref<TxStream>* out) {
        Ref<TxStream> s = make(Ref<StreamNode>(), pool);
        if (!s) return STG_E_INSUFFICIENTMEMORY;
        if (bytes) {
            if (HRESULT hr = s->blocks_.add(0, bytes.data(), bytes.size()); FAILED(hr)) return hr;
        }
        s->size_ = size;
        s->changed_ = size > 0;
        *out = std::move(s);
        return S_OK;
    }
    // Keeps what a new stream's view holds apart from it, where that is at
    // most one block in memory and nothing else refers to the view's state
    // (no base, no commit under way, no nested commit saving it): true, with
    // the bytes (none for a stream without any) in `out`; else false.
    bool park(ParkedBytes* out) const {
        if (reverted || base_ || applied_ || blocks_.saving() || size_ > kTxBlock - sizeof(uint32_t)) return false;
        if (blocks_.size() == 0) {
            if (size_ > 0) return false;  // zeros to write: left to the view
            out->reset();
            return true;
        }
        const uint8_t* bytes = blocks_.only_first(size_t(size_));
        return bytes && out->keep(blocks_.pool(), bytes, uint32_t(size_));
    }
    // With its last reference the view gives its room back to the pool,
    // which its own reference keeps alive until then.
    void operator delete(TxStream* s, std::destroying_delete_t) {
        Ref<TxPool> pool(&s->blocks_.pool());
        s->~TxStream();
        pool->give_view_room(s);
    }

    HRESULT info(ElementInfo& out) override {
        if (reverted) return STG_E_REVERTED;
        if (base_) {
            if (HRESULT hr = base_->info(out); FAILED(hr)) return hr;
        } else {
            out = ElementInfo{};
            out.type = 2;
        }
        if (name_.data()) out.name = name_;
        out.size = size_;
        return S_OK;
    }
    // The name is its view's (the key of the view's entry for it): a view
    // reverts a stream before it lets go of the entry, and a reverted stream
    // answers nothing.
    void set_name(std::u16string_view n) { name_ = n; }
    const char16_t* name_key() const { return name_.data(); }
    // The stream was made under the journal `id`, whose rollback takes it out
    // whole: its changes there need no records.
    void made_under(uint64_t id) { journaled_ = id; }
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
        if (HRESULT hr = journal_changes(); FAILED(hr)) return hr;
        while (n > 0) {
            uint64_t b = off / kTxBlock;
            size_t in = size_t(off % kTxBlock);
            size_t take = std::min<size_t>(n, kTxBlock - in);
            if (HRESULT hr = blocks_.save(b, in == 0 && take == kTxBlock); FAILED(hr)) return hr;
            if (!blocks_.has(b)) {
                // A new block starts as the bytes it replaces (and zeros
                // before the write where there were none), or as the written
                // ones alone where they cover every byte it had.
                uint8_t init[kTxBlock];
                uint64_t at = b * kTxBlock;
                const size_t had = at < old_size ? size_t(std::min<uint64_t>(kTxBlock, old_size - at)) : 0;
                if (in == 0 && take >= had) {
                    if (HRESULT hr = blocks_.add(b, p, take); FAILED(hr)) return hr;
                } else {
                    if (had > 0) {
                        if (HRESULT hr = read_raw(at, init, had); FAILED(hr)) return hr;
                    }
                    if (in > had) std::memset(init + had, 0, in - had);
                    std::memcpy(init + in, p, take);
                    if (HRESULT hr = blocks_.add(b, init, std::max(had, in + take)); FAILED(hr)) return hr;
                }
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
        if (HRESULT hr = journal_changes(); FAILED(hr)) return hr;
        if (size < size_) {
            base_limit_ = std::min(base_limit_, size);
            for (uint64_t b : blocks_.blocks()) {
                if (b * kTxBlock < size) continue;
                if (HRESULT hr = blocks_.save(b); FAILED(hr)) return hr;
                blocks_.drop(b);
            }
            uint64_t b = size / kTxBlock;
            if (blocks_.has(b)) {
                // Bytes past the new end read as zeros if the stream grows again.
                if (HRESULT hr = blocks_.save(b); FAILED(hr)) return hr;
                if (HRESULT hr = blocks_.zero_from(b, size_t(size % kTxBlock)); FAILED(hr)) return hr;
            }
        }
        size_ = size;
        changed_ = true;
        return S_OK;
    }

    // Writes the view into `target` (the base stream, or a new one). Changed
    // blocks that follow each other go in one write, in ascending order; a
    // write past the target's end fills only the gap before it with zeros,
    // so each byte of the target is written once.
    HRESULT apply(StreamNode& target) {
        if (!changed_) return S_OK;
        const uint64_t had = target.size();
        const uint64_t keep = std::min(base_limit_, &target == base_.get() ? had : 0);
        if (keep < had) {
            if (HRESULT hr = target.set_size(keep); FAILED(hr)) return hr;
        }
        // A small stream whose bytes all lie in its first block, in memory,
        // goes in one write from there (keep <= size_: the write ends it).
        if (size_ <= kTxBlock) {
            if (const uint8_t* bytes = blocks_.only_first(size_t(size_))) return target.write(0, bytes, size_t(size_));
        }
        // Most streams are small: one block and no allocation for them.
        const uint64_t first_only = 0;
        std::vector<uint64_t> listed;
        if (!(blocks_.size() == 1 && blocks_.has(0))) listed = blocks_.blocks();
        const uint64_t* held = listed.empty() ? &first_only : listed.data();
        const size_t count = listed.empty() ? blocks_.size() : listed.size();
        const size_t most = std::min<size_t>(count, kRunBlocks);
        uint8_t one[kTxBlock];
        std::unique_ptr<uint8_t[]> many(most > 1 ? new (std::nothrow) uint8_t[most * kTxBlock] : nullptr);
        if (most > 1 && !many) return STG_E_INSUFFICIENTMEMORY;
        uint8_t* const run = most > 1 ? many.get() : one;
        for (size_t i = 0; i < count && held[i] * kTxBlock < size_;) {
            size_t j = i + 1;
            while (j < count && j - i < kRunBlocks && held[j] == held[j - 1] + 1 && held[j] * kTxBlock < size_) ++j;
            const uint64_t off = held[i] * kTxBlock;
            const size_t n = size_t(std::min<uint64_t>((j - i) * kTxBlock, size_ - off));
            if (HRESULT hr = blocks_.copy_run(held[i], j - i, run, n); FAILED(hr)) return hr;
            if (HRESULT hr = target.write(off, run, n); FAILED(hr)) return hr;
            i = j;
        }
        if (target.size() < size_) return target.set_size(size_);
        return S_OK;
    }
    HRESULT write_into(StreamNode& target) override { return apply(target); }
    // The stream the last apply() wrote into: the base once the commit holds
    // (finish() then needs no lookup of it).
    void applied_to(Ref<StreamNode> target) { applied_ = std::move(target); }
    Ref<StreamNode> take_applied() { return std::move(applied_); }
    const Ref<StreamNode>& applied() const { return applied_; }
    void finish(Ref<StreamNode> base) {
        applied_ = Ref<StreamNode>();
        base_ = std::move(base);
        blocks_.clear();
        base_limit_ = size_;
        changed_ = false;
    }
    void rebase(Ref<StreamNode> base) {
        applied_ = Ref<StreamNode>();
        base_ = std::move(base);
    }

private:
    static constexpr size_t kRunBlocks = 256;  // blocks written at once by apply()
    // Under a nested commit that may be taken back (the pool's journal), the
    // first change records the stream as it is; its blocks are saved as
    // they change (BlockStore).
    struct Undo final : TxUndo {
        Undo(TxStream* s) : stream(s), size(s->size_), base_limit(s->base_limit_), changed(s->changed_) {}
        void undo() noexcept override {
            stream->blocks_.undo_saved();
            stream->size_ = size;
            stream->base_limit_ = base_limit;
            stream->changed_ = changed;
            stream->journaled_ = 0;
        }
        void keep() noexcept override {
            stream->blocks_.keep_saved();
            stream->journaled_ = 0;
        }
        Ref<TxStream> stream;
        uint64_t size, base_limit;
        bool changed;
    };
    HRESULT journal_changes() {
        TxJournal* j = blocks_.pool().journal();
        if (!j || journaled_ == j->id()) return S_OK;
        try {
            auto u = std::make_unique<Undo>(this);
            j->reserve();
            blocks_.begin_saving();
            journaled_ = j->id();
            j->add(std::move(u));
        } catch (const std::bad_alloc&) {
            return STG_E_INSUFFICIENTMEMORY;
        }
        return S_OK;
    }
    uint64_t journaled_ = 0;  // the journal this stream's changes are in (or need not be)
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

    TxStream(Ref<StreamNode> base, Ref<TxPool> pool) : base_(std::move(base)), blocks_(std::move(pool)) {
        size_ = base_ ? base_->size() : 0;
        base_limit_ = size_;
    }

    Ref<StreamNode> base_;
    Ref<StreamNode> applied_;
    std::u16string_view name_;
    uint64_t size_ = 0;
    uint64_t base_limit_ = 0;
    bool changed_ = false;
    BlockStore blocks_;
};

}  // namespace kvcfb
