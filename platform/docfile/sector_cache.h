// A cache of whole sectors between the sector layer and the byte store.
//
// The store is seen as blocks of one sector each (block 0 is the header).
// Invariants:
// - A read sees every write made through the cache, on the store yet or not.
// - Held writes reach the store only through write_back(), which the cache
//   also calls itself when its budget is full of them. write_back() writes
//   contiguous held blocks in one call each, in ascending order, block 0 last.
// - Clean blocks are only bytes the store returned: nothing past its end is
//   cached as if it were there. drop_clean() forgets them all (another
//   opening may have changed the file since).
// - Held blocks never take more memory than the budget, whatever the size of
//   the file (besides one read-ahead window and one write-back run).
// The whole blocks of a large write, and large reads, go to the store in one
// call past the cache; what it holds is kept consistent with them. Nothing
// reaches the store in place of a sector of the committed state that the
// layers above would not have written themselves: the cache only delays and
// groups their writes.
//
// Threads: the cache is the pager's; every call, reads included (they fill
// and evict slots), needs the file's mutex.
#pragma once

#include <kvplatform/storage.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kvcfb {

class SectorCache {
public:
    static constexpr size_t kDefaultBudget = size_t(4) << 20;
    // Reads and aligned writes this large go straight to the store.
    static constexpr size_t kDirectBytes = 32 * 1024;

    SectorCache() = default;
    SectorCache(const SectorCache&) = delete;
    SectorCache& operator=(const SectorCache&) = delete;

    // Starts over on `lb` (nothing held) with blocks of block_size bytes.
    void attach(ILockBytes* lb, uint32_t block_size, size_t budget = kDefaultBudget);

    // ReadAt's contract: *got tells how many bytes the store has from off on,
    // held writes counted as whole blocks; the rest of buf is zeros. A bulk
    // read (a piece of a larger one) goes to the store whatever its size,
    // without reading ahead.
    HRESULT read_at(uint64_t off, void* buf, size_t n, size_t* got, bool bulk = false) {
        uint32_t slot;
        if (!bulk && n != 0 && (off & mask_) + n <= bs_) {
            if (Slot* s = find(off >> shift_, &slot)) {  // inside one block held: a copy
                std::memcpy(buf, data_of(slot) + (off & mask_), n);
                s->recent = true;
                *got = n;
                return S_OK;
            }
        }
        return read_any(off, buf, n, got, bulk);
    }
    // Holds the bytes; the store sees them at write_back().
    HRESULT write_at(uint64_t off, const void* buf, size_t n) {
        uint32_t slot;
        if (n != 0 && (off & mask_) + n <= bs_) {
            if (Slot* s = find(off >> shift_, &slot)) {  // inside one block held: a copy
                std::memcpy(data_of(slot) + (off & mask_), buf, n);
                hold(*s, off >> shift_);
                return S_OK;
            }
        }
        return write_any(off, buf, n);
    }
    // Writes every held block to the store.
    HRESULT write_back();
    // The store's SetSize, with the cache's view of the store's end kept right.
    HRESULT set_size(uint64_t size);
    // Forgets every clean block (held writes stay).
    void drop_clean();

    bool holds_writes() const { return dirty_ > 0; }
    // Calls made to the store so far (for tests and benchmarks).
    uint64_t store_reads() const { return store_reads_; }
    uint64_t store_writes() const { return store_writes_; }

private:
    // What debug builds check after the cache's larger steps: the count of
    // held writes is that of the dirty slots and within the budget, and the
    // index names each used slot, once.
    bool consistent() const;
    struct Slot {
        uint64_t block = 0;
        bool used = false;
        bool dirty = false;
        bool recent = false;
    };
    static constexpr uint64_t kUnknownEnd = UINT64_MAX;

    uint8_t* data_of(uint32_t slot) { return chunks_[slot / kSlotsPerChunk].get() + size_t(slot % kSlotsPerChunk) * bs_; }
    Slot* find(uint64_t block, uint32_t* slot_out = nullptr) {
        const int k = block == found_block_[0] ? 0 : block == found_block_[1] ? 1 : -1;
        if (k < 0) return find_indexed(block, slot_out);
        if (slot_out) *slot_out = found_slot_[k];
        return &slots_[found_slot_[k]];
    }
    Slot* find_indexed(uint64_t block, uint32_t* slot_out);
    HRESULT read_any(uint64_t off, void* buf, size_t n, size_t* got, bool bulk);
    HRESULT write_any(uint64_t off, const void* buf, size_t n);
    // Marks a slot written (its block `block`).
    void hold(Slot& s, uint64_t block) {
        if (!s.dirty) {
            s.dirty = true;
            ++dirty_;
            assert(dirty_ <= capacity_);
        }
        held_end_ = std::max(held_end_, (block + 1) * bs_);
        s.recent = true;
    }
    // A slot for `block` (which is not held), evicting or writing back to find one.
    HRESULT take_slot(uint64_t block, uint32_t* out);
    void forget(uint32_t slot);
    // Forgets held blocks in [first, last) (the store gets newer bytes for them).
    void forget_range(uint64_t first, uint64_t last);
    HRESULT store_read(uint64_t off, void* buf, size_t n, size_t* got);
    HRESULT store_write(uint64_t off, const void* buf, size_t n);

    static constexpr uint32_t kSlotsPerChunk = 128;
    ILockBytes* lb_ = nullptr;  // the pager's store, which outlives the cache
    uint32_t bs_ = 512;
    uint32_t capacity_ = 0;      // slots the budget allows
    uint32_t next_unused_ = 0;   // slots below this have been handed out once
    uint32_t ahead_blocks_ = 1;  // blocks a miss reads
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    std::unordered_map<uint64_t, uint32_t> index_;
    // The two blocks last found and their slots: small calls in a row mostly
    // land in the same one or two blocks. Forgetting a block's slot clears
    // its entry.
    uint64_t found_block_[2] = {UINT64_MAX, UINT64_MAX};
    uint32_t found_slot_[2] = {0, 0};
    unsigned found_next_ = 0;  // the entry the next lookup by index replaces
    uint32_t shift_ = 9;       // bs_ == 1 << shift_
    uint64_t mask_ = 511;      // bs_ - 1
    uint32_t hand_ = 0;
    size_t dirty_ = 0;
    uint64_t held_end_ = 0;             // the end of the last block ever held dirty
    uint64_t end_block_ = kUnknownEnd;  // blocks from here on are past the store's end
    // A miss's read-ahead window, grown as needed and never cleared: only
    // the bytes the store returned into it are read.
    std::unique_ptr<uint8_t[]> staging_;
    size_t staging_size_ = 0;
    std::vector<uint8_t> fill_;     // a block a partial write completes
    uint64_t store_reads_ = 0, store_writes_ = 0;
};

}  // namespace kvcfb
