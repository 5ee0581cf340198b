// The transaction pool of one opening: the space every transacted stream of
// the opening keeps its changed blocks in. Blocks live in memory up to one
// budget for the whole opening, then in one unnamed scratch file that the
// opening opens on first need, so that N streams cost neither N budgets nor
// N descriptors.
//
// Blocks come in size classes (64 bytes up to a whole 4 KiB block), so a
// small stream costs what it holds; the streams' views themselves, made by
// the thousand where many small streams are written, come from rooms of the
// pool (a node pool), not one by one from the heap. Scratch slots of a class are aligned to
// their size and reused once given back. Callers hold the opening's mutex
// (the pool, its journal and every view and stream of the opening are
// touched only under it).
#pragma once

#include "docfile/byte_store.h"
#include "docfile/node_pool.h"
#include "docfile/ref.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace kvcfb {

// One change a nested commit made to the views of its transacted parent,
// with what it takes to undo it. Neither undo() nor keep() needs memory.
class TxUndo {
public:
    virtual ~TxUndo() = default;
    virtual void undo() noexcept = 0;
    // The change stays: lets go of what undo() would have needed.
    virtual void keep() noexcept {}
};

// The changes of one nested commit into a transacted parent, so that a
// commit that fails half way (memory, scratch space, a read of the file)
// leaves the parent as it was. A change takes room for its record first
// (reserve(), which may throw std::bad_alloc), then is made, then add()s the
// record; rollback() undoes the records newest first.
class TxJournal {
public:
    TxJournal() : id_(next_id()) {}
    TxJournal(const TxJournal&) = delete;
    TxJournal& operator=(const TxJournal&) = delete;
    ~TxJournal() { keep(); }
    // Tells this journal from every other one (elements made under it need
    // no records: taking the journal back takes them out whole).
    uint64_t id() const { return id_; }
    void reserve() {
        if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<size_t>(64, 2 * entries_.capacity()));
    }
    void add(std::unique_ptr<TxUndo> u) noexcept { entries_.push_back(std::move(u)); }
    void rollback() noexcept {
        while (!entries_.empty()) {
            entries_.back()->undo();
            entries_.pop_back();
        }
    }
    void keep() noexcept {
        for (auto& e : entries_) e->keep();
        entries_.clear();
    }

private:
    static uint64_t next_id() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }
    uint64_t id_;
    std::vector<std::unique_ptr<TxUndo>> entries_;
};

class TxPool : public RefCounted {
public:
    static constexpr size_t kDefaultBudget = size_t(16) << 20;
    static constexpr uint32_t kSmallest = 64;
    static constexpr uint32_t kLargest = 4096;

    explicit TxPool(size_t budget = kDefaultBudget) : budget_(budget) {}

    // The size class that holds n bytes.
    static uint32_t class_for(size_t n) {
        uint32_t c = kSmallest;
        while (c < n && c < kLargest) c <<= 1;
        return c;
    }

    // Memory for n bytes of blocks, or false when the budget is spent.
    bool reserve(size_t n) {
        if (used_ + n > budget_) return false;
        used_ += n;
        return true;
    }
    void give_back(size_t n) { used_ -= n; }
    size_t memory_used() const { return used_; }

    // A scratch slot of `size` bytes (a size class).
    HRESULT take_slot(uint32_t size, uint64_t* at) {
        std::vector<uint64_t>& free = free_[index_of(size)];
        if (!free.empty()) {
            *at = free.back();
            free.pop_back();
            return S_OK;
        }
        if (!scratch_) {
            if (HRESULT hr = open_scratch_lockbytes(scratch_.put()); FAILED(hr)) return hr;
        }
        next_ = (next_ + size - 1) / size * size;
        *at = next_;
        next_ += size;
        return S_OK;
    }
    // Where memory runs out the slot is only lost to reuse.
    void free_slot(uint32_t size, uint64_t at) noexcept {
        try {
            free_[index_of(size)].push_back(at);
        } catch (const std::bad_alloc&) {
        }
    }

    // Room for one stream view (tx_stream.h), which gives it back when it
    // goes; take_view_room() throws std::bad_alloc as operator new does.
    void* take_view_room(size_t size, size_t align) { return view_rooms_.take(size, align); }
    void give_view_room(void* p) noexcept { view_rooms_.give(p); }
    // Room for the n bytes (at most kLargest) of a small stream kept apart
    // from its view, in rooms of 16-byte steps; throws std::bad_alloc.
    void* take_bytes_room(size_t n) {
        if (!bytes_rooms_) bytes_rooms_ = std::make_unique<NodePool[]>(kLargest / kBytesStep);
        return bytes_rooms_[step_of(n)].take((step_of(n) + 1) * kBytesStep, alignof(uint32_t));
    }
    void give_bytes_room(void* p, size_t n) noexcept { bytes_rooms_[step_of(n)].give(p); }

    // The journal of the nested commit under way, or null: the views and
    // streams that change while one is set record their changes in it.
    TxJournal* journal() const { return journal_; }
    void set_journal(TxJournal* j) { journal_ = j; }

    // The scratch file to use instead of an unnamed temporary one (tests
    // give one that fails).
    void use_scratch(ComRef<ILockBytes> scratch) { scratch_ = std::move(scratch); }

    // Bytes of the scratch file; a read past its end gives zeros.
    HRESULT read(uint64_t at, void* buf, size_t n) {
        ULONG done = 0;
        ULARGE_INTEGER off;
        off.QuadPart = at;
        if (HRESULT hr = scratch_->ReadAt(off, buf, ULONG(n), &done); FAILED(hr)) return hr;
        if (done < n) std::memset(static_cast<uint8_t*>(buf) + done, 0, n - done);
        return S_OK;
    }
    HRESULT write(uint64_t at, const void* buf, size_t n) {
        ULONG done = 0;
        ULARGE_INTEGER off;
        off.QuadPart = at;
        if (HRESULT hr = scratch_->WriteAt(off, buf, ULONG(n), &done); FAILED(hr)) return hr;
        return done == n ? S_OK : STG_E_MEDIUMFULL;
    }

private:
    static constexpr size_t kBytesStep = 16;
    static size_t step_of(size_t n) { return n == 0 ? 0 : (n - 1) / kBytesStep; }
    static size_t index_of(uint32_t size) {
        size_t i = 0;
        for (uint32_t c = kSmallest; c < size; c <<= 1) ++i;
        return i;
    }
    size_t budget_;
    size_t used_ = 0;
    ComRef<ILockBytes> scratch_;
    TxJournal* journal_ = nullptr;
    uint64_t next_ = 0;
    std::vector<uint64_t> free_[7];  // per size class, 64 .. 4096 bytes
    NodePool view_rooms_;
    std::unique_ptr<NodePool[]> bytes_rooms_;  // by 16-byte step, made on first need
};

}  // namespace kvcfb
