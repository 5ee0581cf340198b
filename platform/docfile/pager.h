// The sector layer: header, FAT, DIFAT and sector allocation over a byte store.
//
// Invariants:
// - Copy on write. A sector that the last committed header reaches is never
//   written in place: callers ask is_fresh() and move such a sector's data to
//   a fresh one. Sectors freed during a transaction stay unallocatable until
//   the header that no longer references them is durable (commit()).
// - A savepoint (begin_savepoint()) moves that line: while one is open, a
//   sector that was fresh before it counts as committed as well, so what the
//   savepoint would return to stays on disk until it is kept or rolled back.
// - commit() writes the dirty FAT and DIFAT sectors to fresh places, flushes,
//   writes the header last and flushes again, so a crash leaves the old or the
//   new state.
// - Byte I/O goes through a sector cache (sector_cache.h): writes are held
//   until commit() writes them back, all of them before the header.
// - Reading is bounded: every index is checked against the file's sector
//   count, FAT sectors are loaded lazily, nothing is allocated that the file's
//   size does not justify. The range-lock sector is never handed out.
//
// Threads: the pager is one file's sector state; every call, const ones
// included, needs the file's mutex. Other openings of the file reach it only
// through the store and the commit lock (share_locks.h).
#pragma once

#include "docfile/format.h"
#include "docfile/ref.h"
#include "docfile/sector_cache.h"

#include <kvplatform/storage.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvcfb {

// A set of sector indexes as a bitmap: constant-time tests on the write path,
// and clear() in time proportional to what was added.
class SectorSet {
public:
    bool count(uint32_t s) const { return size_t(s >> 6) < bits_.size() && (bits_[s >> 6] >> (s & 63)) & 1; }
    // Either adds s or, when memory runs out (std::bad_alloc), changes nothing.
    bool insert(uint32_t s) {
        if (size_t(s >> 6) >= bits_.size()) bits_.resize(size_t(s >> 6) + 1 + bits_.size() / 2, 0);
        uint64_t m = uint64_t(1) << (s & 63);
        if (bits_[s >> 6] & m) return false;
        members_.push_back(s);
        bits_[s >> 6] |= m;
        return true;
    }
    // Room for indexes below `end` and `more` members, so that as many
    // inserts of them cannot fail. Throws std::bad_alloc, changing nothing.
    void reserve(uint32_t end, size_t more) {
        const size_t words = size_t(end >> 6) + 1;
        if (words > bits_.size()) bits_.resize(std::max(words, bits_.size() + bits_.size() / 2), 0);
        if (members_.capacity() < members_.size() + more)
            members_.reserve(std::max(members_.size() + more, 2 * members_.capacity()));
    }
    // Whether every index of [first, first + n) is a member, a word at a time.
    bool all_in(uint32_t first, size_t n) const {
        for (uint64_t at = first, end = uint64_t(first) + n; at < end;) {
            const uint64_t in = at & 63, take = std::min<uint64_t>(64 - in, end - at);
            const uint64_t mask = (take == 64 ? ~uint64_t(0) : ((uint64_t(1) << take) - 1)) << in;
            if (size_t(at >> 6) >= bits_.size() || (bits_[size_t(at >> 6)] & mask) != mask) return false;
            at += take;
        }
        return true;
    }
    // Adds [first, end), none of which is a member yet, after reserve().
    void insert_new_range(uint32_t first, uint32_t end) {
        for (uint64_t at = first; at < end;) {
            const uint64_t in = at & 63, take = std::min<uint64_t>(64 - in, end - at);
            bits_[size_t(at >> 6)] |= (take == 64 ? ~uint64_t(0) : ((uint64_t(1) << take) - 1)) << in;
            at += take;
        }
        const size_t had = members_.size();
        members_.resize(had + (end - first));
        for (size_t k = 0; k < end - first; ++k) members_[had + k] = first + uint32_t(k);
    }
    bool erase(uint32_t s) {
        if (!count(s)) return false;
        bits_[s >> 6] &= ~(uint64_t(1) << (s & 63));
        return true;  // members_ keeps a stale index; each() skips it
    }
    template <class F>
    void each(F f) const {
        for (uint32_t s : members_)
            if (count(s)) f(s);
    }
    void clear() {
        // Word by word where the members are many (a large stream's sectors).
        if (members_.size() > bits_.size()) {
            std::fill(bits_.begin(), bits_.end(), 0);
        } else {
            for (uint32_t s : members_) bits_[s >> 6] = 0;
        }
        members_.clear();
    }

private:
    std::vector<uint64_t> bits_;
    std::vector<uint32_t> members_;
};

class Pager {
public:
    Pager() = default;
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;

    // A new, empty file of the given version (nothing is written until commit).
    HRESULT init_new(ILockBytes* lb, uint16_t major_version);
    // An existing file: reads and checks the header and the DIFAT.
    HRESULT open(ILockBytes* lb, bool writable);

    ILockBytes* store() const { return lb_; }
    const Header& header() const { return hdr_; }
    Header& header() { return hdr_; }
    uint32_t sector_size() const { return ss_; }
    uint32_t sector_shift() const { return hdr_.sector_shift; }
    uint64_t offset_of(uint32_t sector) const { return (uint64_t(sector) + 1) << hdr_.sector_shift; }
    // Sectors that may hold data: those in the file, and those allocated since.
    uint32_t sector_limit() const { return limit_; }
    bool writable() const { return writable_; }

    // FAT access. next() fails with STG_E_DOCFILECORRUPT for an index outside
    // the FAT or the file.
    HRESULT next(uint32_t sector, uint32_t* out) {
        const uint32_t k = sector >> epf_shift();
        if (sector < limit_ && k < fat_.size() && fat_[k]) {
            *out = fat_[k][sector & (entries_per_sector() - 1)];
            return S_OK;
        }
        return next_slow(sector, out);
    }
    // The loaded FAT sector that holds `sector`'s entry, for walks that read
    // many entries in a row (entries_per_sector() of them, from the one of
    // the first sector it covers). Null with *hr set on failure.
    const uint32_t* fat_page(uint32_t sector, HRESULT* hr) {
        const uint32_t k = sector >> epf_shift();
        if (sector >= limit_ || k >= fat_locs_.size()) {
            *hr = STG_E_DOCFILECORRUPT;
            return nullptr;
        }
        if (!fat_[k]) {
            if (*hr = load_fat(k); FAILED(*hr)) return nullptr;
        }
        return fat_[k];
    }
    uint32_t entries_per_sector() const { return ss_ / 4; }
    uint32_t epf_shift() const { return hdr_.sector_shift - 2u; }  // log2 of entries_per_sector()
    HRESULT set_next(uint32_t sector, uint32_t value);

    // A fresh sector whose FAT entry is ENDOFCHAIN. With prefer_after set, a
    // sector directly after that one is chosen when it is free (for runs).
    HRESULT allocate(uint32_t* out, uint32_t prefer_after = kFreeSect);
    // Extends a chain whose last sector `last` is the last of the file by up
    // to `count` fresh sectors past the end, linked in order: *added sectors
    // from *first (= last + 1) on, what allocate(&s, previous) and
    // set_next(previous, s) would do one by one, in one pass. Takes none
    // (leaving *added 0) where that path does not apply; it stops where the
    // FAT must grow.
    HRESULT extend_at_end(uint32_t last, size_t count, uint32_t* first, size_t* added);
    // Marks the sector free; a sector of the committed state stays reserved
    // until the next commit.
    HRESULT release(uint32_t sector);
    bool is_fresh(uint32_t sector) const { return fresh_.count(sector) != 0; }
    bool all_fresh(uint32_t first, size_t n) const { return fresh_.all_in(first, n); }

    // Raw byte I/O at file offsets. A read of stream bytes past the end of
    // the store is STG_E_READFAULT (the file was cut short), except in
    // sectors taken since the last commit, which read as zeros until written.
    // Whole structural sectors (directory, FAT, mini FAT) read their missing
    // tail as zeros: unused entries some writers leave out of the last
    // sector. Other failures are the store's.
    HRESULT read(uint64_t offset, void* buf, size_t n) { return read_bytes(offset, buf, n, false); }
    // A piece of a large read: straight from the store, however small.
    HRESULT read_bulk(uint64_t offset, void* buf, size_t n) { return read_bytes(offset, buf, n, false, true); }
    HRESULT write(uint64_t offset, const void* buf, size_t n);
    HRESULT read_sector(uint32_t sector, void* buf) { return read_bytes(offset_of(sector), buf, ss_, true); }
    // `count` structural sectors that lie side by side, straight from the
    // store (a missing tail reads as zeros, as read_sector's does).
    HRESULT read_sectors(uint32_t first, uint32_t count, void* buf) {
        return read_bytes(offset_of(first), buf, size_t(count) << hdr_.sector_shift, true, true);
    }

    // A commit that fails leaves the file as it was, byte for byte: from
    // begin_undo() on, the old bytes of every part of the file that a write
    // reaches (free sectors, and the header) are kept first, and undo() puts
    // them back and gives the file its old size again. end_undo() drops them
    // once the commit is done. Not used in direct mode, whose writes are the
    // state itself.
    void begin_undo(uint64_t store_size);
    void end_undo();
    HRESULT undo();
    HRESULT write_sector(uint32_t sector, const void* buf) { return write(offset_of(sector), buf, ss_); }

    // Whether free sectors may be reused. Off while other openings may still
    // read sectors that an earlier commit freed: then only new sectors past the
    // end of the file are allocated.
    void set_reuse_free(bool on);
    // Makes sure no sector below `sectors` is allocated as new (another
    // opening's commit grew the file).
    void raise_high_water(uint32_t sectors);

    // Forgets the sectors the cache read (another opening committed since).
    void forget_cached() { cache_.drop_clean(); }
    // The byte I/O below goes through this cache: writes are held until
    // commit() (or until they fill its budget).
    const SectorCache& cache() const { return cache_; }

    // Writes FAT and DIFAT and the header with the current header fields, in
    // the crash-safe order. flush false skips the flushes only.
    HRESULT commit(bool flush);

    // A savepoint of the allocation state (a nested commit into a direct
    // parent): rollback_savepoint() returns FAT, DIFAT and the free and fresh
    // sectors to what they were at begin_savepoint(); keep_savepoint() keeps
    // the changes. None is open across commit(). begin_savepoint() fails only
    // for want of memory.
    HRESULT begin_savepoint();
    void keep_savepoint();
    void rollback_savepoint();

    // Sector indexes of the FAT and DIFAT sectors (for the checker).
    const std::vector<uint32_t>& fat_sectors() const { return fat_locs_; }
    const std::vector<uint32_t>& difat_sectors() const { return difat_locs_; }
    // The range-lock sector's index, or kFreeSect where the file has none.
    uint32_t range_lock_sector() const { return range_lock_; }

private:
    // What debug builds check at the pager's steady points: no fresh sector
    // is held back as freed, or is a FAT or DIFAT sector as read, or the
    // range-lock sector; every FAT sector in use has its table.
    bool sets_disjoint() const;
    HRESULT read_bytes(uint64_t offset, void* buf, size_t n, bool pad, bool bulk = false);
    HRESULT next_slow(uint32_t sector, uint32_t* out);
    HRESULT load_fat(uint32_t k);
    HRESULT take_new_sector(uint32_t* out);
    HRESULT scan_for_free();
    void fat_loc_changed(uint32_t k);
    uint32_t find_free_run(uint32_t count);
    HRESULT take_at_end(uint32_t* out);
    HRESULT mark_taken(uint32_t s, uint32_t* out);
    // Writes the dirty sectors of a table (locs: where each sector lies) in
    // runs of up to 256 contiguous ones; fill(index, bytes) lays one out.
    template <class Fill>
    HRESULT write_dirty_runs(const std::vector<uint32_t>& locs, const std::vector<uint8_t>& dirty, Fill fill);

    ILockBytes* lb_ = nullptr;  // the Docfile's store, which outlives the pager
    SectorCache cache_;
    Header hdr_{};
    uint32_t ss_ = 512;
    bool writable_ = false;
    uint32_t limit_ = 0;       // sectors present in the file or allocated
    uint32_t high_water_ = 0;  // next sector index for extension
    uint32_t range_lock_ = kFreeSect;
    bool reuse_free_ = true;

    std::vector<uint32_t> fat_locs_;
    std::vector<uint32_t*> fat_;  // each FAT sector's entries once read (null before), in slabs_
    // The memory of the FAT sectors, one piece per run of them read at once.
    // A piece lives as long as the pager (a FAT sector is never read twice,
    // but where a savepoint rolls back one it read, its room stays unused).
    std::vector<std::unique_ptr<uint32_t[]>> slabs_;
    std::vector<uint8_t> fat_dirty_;
    std::vector<uint32_t> dirty_list_;  // FAT sectors dirty since the last commit
    std::vector<uint32_t> difat_locs_;
    std::vector<uint8_t> difat_dirty_;  // per DIFAT sector: entries or link changed

    // The state at begin_savepoint(). FAT sectors are saved as they are
    // first changed, and only those that were in memory then (the others
    // read back from the file as they were).
    struct Savepoint {
        Header hdr{};
        uint32_t limit = 0, high_water = 0, scan_next = 0;
        std::vector<uint32_t> fat_locs, dirty_list, difat_locs, free_fresh, free_found;
        std::vector<uint8_t> fat_dirty, difat_dirty, fat_loaded;
        SectorSet fresh, pending_free, structural;
        std::unordered_map<uint32_t, std::unique_ptr<uint32_t[]>> fat_before;
    };
    HRESULT save_fat_sector(uint32_t k);
    std::unique_ptr<Savepoint> savepoint_;

    SectorSet fresh_;         // under a savepoint: taken since it began
    SectorSet pending_free_;  // committed sectors freed since
    SectorSet structural_;    // FAT/DIFAT sectors as read
    std::vector<uint32_t> free_fresh_;           // freed fresh sectors
    std::vector<uint32_t> free_found_;           // free sectors found by scanning
    uint32_t scan_next_ = 0;                     // next FAT sector to scan

    // The old bytes a failing commit puts back, per 4 KiB block of the file
    // below its size when the commit began: in memory up to a budget, then
    // in an unnamed scratch file.
    HRESULT keep_for_undo(uint64_t offset, size_t n);
    bool undo_on_ = false;
    uint64_t undo_size_ = 0;
    std::unordered_map<uint64_t, uint64_t> undo_where_;  // block -> offset of its old bytes
    std::vector<uint8_t> undo_memory_;
    ComRef<ILockBytes> undo_spill_;
    uint64_t undo_spilled_ = 0;
};

}  // namespace kvcfb
