// The sector layer (see pager.h for its invariants).
#include "docfile/pager.h"

#include "docfile/byte_store.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>

namespace kvcfb {

namespace {
constexpr uint32_t kScanBudget = 4;  // FAT sectors read ahead per allocation that finds no free sector
constexpr uint32_t kMaxFatBatch = 64;  // FAT sectors added at once, so that data runs stay long
constexpr uint32_t kUndoBlock = 4096;  // unit of the old bytes a failing commit puts back
constexpr uint64_t kUndoMemory = uint64_t(16) << 20;  // of them kept in memory; the rest in a scratch file

uint32_t range_lock_index(uint32_t shift) {
    return uint32_t(kRangeLockOffset >> shift) - 1;
}

// Room for one more element (growing geometrically), so that a push_back
// after it cannot throw: tables that grow together then grow or fail as one.
template <class V>
void reserve_one(V& v) {
    if (v.size() == v.capacity()) v.reserve(v.capacity() ? 2 * v.capacity() : 8);
}
}  // namespace

HRESULT Pager::init_new(ILockBytes* lb, uint16_t major) {
    lb_ = lb;
    hdr_ = Header{};
    hdr_.major_version = major;
    hdr_.sector_shift = major == 4 ? 12 : 9;
    std::fill(std::begin(hdr_.difat), std::end(hdr_.difat), kFreeSect);
    ss_ = hdr_.sector_size();
    writable_ = true;
    limit_ = 0;
    high_water_ = 0;
    range_lock_ = range_lock_index(hdr_.sector_shift);
    cache_.attach(lb, ss_);
    return S_OK;
}

HRESULT Pager::open(ILockBytes* lb, bool writable) {
    lb_ = lb;
    writable_ = writable;
    STATSTG st{};
    if (HRESULT hr = lb->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    uint64_t size = st.cbSize.QuadPart;
    uint8_t raw[kHeaderBytes] = {};
    ULONG got = 0;
    ULARGE_INTEGER zero{};
    if (HRESULT hr = lb->ReadAt(zero, raw, kHeaderBytes, &got); FAILED(hr)) return hr;
    if (got < kHeaderBytes) return has_signature(raw, got) ? STG_E_INVALIDHEADER : STG_E_FILEALREADYEXISTS;
    if (!has_signature(raw, got)) return STG_E_FILEALREADYEXISTS;
    if (HRESULT hr = parse_header(raw, hdr_); FAILED(hr)) return hr;
    ss_ = hdr_.sector_size();
    range_lock_ = range_lock_index(hdr_.sector_shift);
    cache_.attach(lb, ss_);
    uint64_t sectors = size > ss_ ? (size - ss_ + ss_ - 1) / ss_ : 0;
    limit_ = uint32_t(std::min<uint64_t>(sectors, kMaxRegSect));
    high_water_ = limit_;

    if (hdr_.num_fat_sectors > limit_ || hdr_.num_difat_sectors > limit_) return STG_E_DOCFILECORRUPT;
    const uint32_t nfat = hdr_.num_fat_sectors;
    fat_locs_.reserve(nfat);
    for (uint32_t i = 0; i < kHeaderDifatEntries && fat_locs_.size() < nfat; ++i) {
        if (hdr_.difat[i] >= limit_) return STG_E_DOCFILECORRUPT;
        fat_locs_.push_back(hdr_.difat[i]);
    }
    uint32_t s = hdr_.first_difat_sector;
    // DIFAT sectors written here lie side by side: read ahead a little, and
    // use what was read while the chain stays in it.
    constexpr uint32_t kAhead = 32;
    std::vector<uint8_t> ahead;
    uint32_t ahead_first = kFreeSect, ahead_count = 0;
    while (fat_locs_.size() < nfat) {
        // Real files end the DIFAT chain with a free marker as well.
        if (s == kEndOfChain || s == kFreeSect || s >= limit_) return STG_E_DOCFILECORRUPT;
        if (difat_locs_.size() >= limit_) return STG_E_DOCFILECORRUPT;
        difat_locs_.push_back(s);
        if (ahead_first == kFreeSect || s < ahead_first || s >= ahead_first + ahead_count) {
            ahead_count = std::min<uint32_t>(kAhead, limit_ - s);
            ahead.resize(size_t(ahead_count) * ss_);
            if (HRESULT hr = read_bytes(offset_of(s), ahead.data(), ahead.size(), true, true); FAILED(hr)) return hr;
            ahead_first = s;
        }
        const uint8_t* p = ahead.data() + size_t(s - ahead_first) * ss_;
        for (uint32_t i = 0; i + 1 < ss_ / 4 && fat_locs_.size() < nfat; ++i) {
            uint32_t v = get32(p + 4 * i);
            if (v >= limit_) return STG_E_DOCFILECORRUPT;
            fat_locs_.push_back(v);
        }
        s = get32(p + ss_ - 4);
    }
    for (uint32_t v : fat_locs_)
        if (!structural_.insert(v)) return STG_E_DOCFILECORRUPT;
    for (uint32_t v : difat_locs_)
        if (!structural_.insert(v)) return STG_E_DOCFILECORRUPT;
    fat_.resize(nfat);
    fat_dirty_.assign(nfat, 0);
    difat_dirty_.assign(difat_locs_.size(), 0);
    return S_OK;
}

HRESULT Pager::read_bytes(uint64_t offset, void* buf, size_t n, bool pad, bool bulk) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ULONG chunk = ULONG(std::min<size_t>(n, 1u << 30));
        size_t got = 0;
        if (HRESULT hr = cache_.read_at(offset, p, chunk, &got, bulk); FAILED(hr)) return hr;
        if (got < chunk) {
            // Past the end of the store: a sector taken since the last commit
            // and not written yet reads as zeros; any other is missing data.
            for (uint64_t at = offset + got; !pad && at < offset + n; at = (at / ss_ + 1) * ss_) {
                if (at < ss_ || !is_fresh(uint32_t(at / ss_ - 1))) return STG_E_READFAULT;
            }
            std::memset(p + got, 0, n - got);
            return S_OK;
        }
        p += chunk;
        n -= chunk;
        offset += chunk;
    }
    return S_OK;
}

HRESULT Pager::write(uint64_t offset, const void* buf, size_t n) {
    if (!writable_) return STG_E_ACCESSDENIED;
    if (undo_on_ && offset < undo_size_) {
        if (HRESULT hr = keep_for_undo(offset, n); FAILED(hr)) return hr;
    }
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        ULONG chunk = ULONG(std::min<size_t>(n, 1u << 30));
        if (HRESULT hr = cache_.write_at(offset, p, chunk); FAILED(hr)) return hr;
        p += chunk;
        n -= chunk;
        offset += chunk;
    }
    return S_OK;
}

void Pager::begin_undo(uint64_t store_size) {
    end_undo();
    undo_on_ = true;
    undo_size_ = store_size;
}

void Pager::end_undo() {
    undo_on_ = false;
    undo_where_.clear();
    std::vector<uint8_t>().swap(undo_memory_);  // gives the memory back without allocating
    undo_spill_ = ComRef<ILockBytes>();
    undo_spilled_ = 0;
}

HRESULT Pager::keep_for_undo(uint64_t offset, size_t n) {
    const uint64_t end = std::min<uint64_t>(offset + n, undo_size_);
    for (uint64_t b = offset / kUndoBlock; b * kUndoBlock < end; ++b) {
        if (undo_where_.count(b)) continue;
        uint8_t old[kUndoBlock];
        const ULONG want = ULONG(std::min<uint64_t>(kUndoBlock, undo_size_ - b * kUndoBlock));
        ULONG got = 0;
        ULARGE_INTEGER at;
        at.QuadPart = b * kUndoBlock;
        if (HRESULT hr = lb_->ReadAt(at, old, want, &got); FAILED(hr)) return hr;
        std::memset(old + got, 0, kUndoBlock - got);
        if (undo_memory_.size() < kUndoMemory) {
            // The bytes first, then the note of where they are: running out
            // of memory between the two leaves no note without its bytes.
            const uint64_t at_memory = undo_memory_.size();
            undo_memory_.insert(undo_memory_.end(), old, old + kUndoBlock);
            undo_where_[b] = at_memory;
            continue;
        }
        if (!undo_spill_) {
            if (HRESULT hr = open_scratch_lockbytes(undo_spill_.put()); FAILED(hr)) return hr;
        }
        ULARGE_INTEGER to;
        to.QuadPart = undo_spilled_;
        ULONG put = 0;
        if (HRESULT hr = undo_spill_->WriteAt(to, old, kUndoBlock, &put); FAILED(hr)) return hr;
        if (put != kUndoBlock) return STG_E_MEDIUMFULL;
        undo_where_[b] = kUndoMemory + undo_spilled_;
        undo_spilled_ += kUndoBlock;
    }
    return S_OK;
}

HRESULT Pager::undo() {
    if (!undo_on_) return S_OK;
    HRESULT result = S_OK;
    uint8_t old[kUndoBlock];
    for (auto& [b, where] : undo_where_) {
        if (where < kUndoMemory) {
            std::memcpy(old, undo_memory_.data() + where, kUndoBlock);
        } else {
            ULARGE_INTEGER from;
            from.QuadPart = where - kUndoMemory;
            ULONG got = 0;
            if (HRESULT hr = undo_spill_->ReadAt(from, old, kUndoBlock, &got); FAILED(hr) || got != kUndoBlock) {
                result = FAILED(hr) ? hr : STG_E_READFAULT;
                continue;
            }
        }
        ULARGE_INTEGER at;
        at.QuadPart = b * kUndoBlock;
        ULONG put = 0;
        const ULONG want = ULONG(std::min<uint64_t>(kUndoBlock, undo_size_ - b * kUndoBlock));
        if (HRESULT hr = lb_->WriteAt(at, old, want, &put); FAILED(hr)) result = hr;
    }
    ULARGE_INTEGER size;
    size.QuadPart = undo_size_;
    if (HRESULT hr = lb_->SetSize(size); FAILED(hr)) result = hr;
    if (HRESULT hr = lb_->Flush(); FAILED(hr)) result = hr;
    end_undo();
    return result;
}

HRESULT Pager::load_fat(uint32_t k) {
    if (fat_[k]) return S_OK;
    const uint32_t epf = ss_ / 4;
    // FAT sectors that lie next to each other are read in one call, straight
    // into the memory that keeps them.
    uint32_t run = 1;
    while (run < 64 && k + run < fat_locs_.size() && !fat_[k + run] && fat_locs_[k + run] == fat_locs_[k] + run) ++run;
    reserve_one(slabs_);
    std::unique_ptr<uint32_t[]> slab(new (std::nothrow) uint32_t[size_t(run) * epf]);
    if (!slab) return STG_E_INSUFFICIENTMEMORY;
    if (HRESULT hr = read_bytes(offset_of(fat_locs_[k]), slab.get(), size_t(run) * ss_, true, true); FAILED(hr))
        return hr;
    uint32_t* entries = slab.get();
    slabs_.push_back(std::move(slab));
    if constexpr (std::endian::native != std::endian::little) {
        for (size_t i = 0; i < size_t(run) * epf; ++i) entries[i] = get32(reinterpret_cast<const uint8_t*>(entries + i));
    }
    for (uint32_t r = 0; r < run; ++r) fat_[k + r] = entries + size_t(r) * epf;
    // Whatever brought these FAT sectors in, their free entries are now
    // known (only a writer allocates).
    if (writable_) {
        for (uint32_t r = 0; r < run; ++r) {
            const uint32_t* buf = fat_[k + r];
            const uint32_t base = (k + r) * epf;
            for (uint32_t i = epf; i-- > 0;)
                if (buf[i] == kFreeSect && base + i < limit_) free_found_.push_back(base + i);
        }
    }
    return S_OK;
}

HRESULT Pager::next_slow(uint32_t sector, uint32_t* out) {
    uint32_t k = sector / entries_per_sector();
    if (sector >= limit_ || k >= fat_locs_.size()) return STG_E_DOCFILECORRUPT;
    if (HRESULT hr = load_fat(k); FAILED(hr)) return hr;
    *out = fat_[k][sector % entries_per_sector()];
    return S_OK;
}

void Pager::fat_loc_changed(uint32_t k) {
    if (k < kHeaderDifatEntries) return;  // held by the header, always written
    size_t j = (k - kHeaderDifatEntries) / (entries_per_sector() - 1);
    if (j < difat_dirty_.size()) difat_dirty_[j] = 1;
}

HRESULT Pager::set_next(uint32_t sector, uint32_t value) {
    uint32_t k = sector / entries_per_sector();
    if (k >= fat_locs_.size()) return STG_E_DOCFILECORRUPT;
    if (HRESULT hr = load_fat(k); FAILED(hr)) return hr;
    if (savepoint_) {
        if (HRESULT hr = save_fat_sector(k); FAILED(hr)) return hr;
    }
    // Listed as dirty before it changes: a dirty sector missing from the list
    // would be written in place at the next commit.
    if (!fat_dirty_[k]) {
        dirty_list_.push_back(k);
        fat_dirty_[k] = 1;
    }
    fat_[k][sector % entries_per_sector()] = value;
    return S_OK;
}

// The next sector past the end of the file, growing FAT and DIFAT as needed.
// Its FAT entry is left for the caller to set.
HRESULT Pager::take_new_sector(uint32_t* out) {
    const uint32_t epf = entries_per_sector();
    // Sectors taken here whose FAT entry is set once the FAT covers them.
    std::vector<std::pair<uint32_t, uint32_t>> marks;
    auto apply_marks = [&]() -> HRESULT {
        for (size_t i = 0; i < marks.size();) {
            if (marks[i].first / epf < fat_locs_.size()) {
                if (HRESULT hr = set_next(marks[i].first, marks[i].second); FAILED(hr)) return hr;
                marks.erase(marks.begin() + long(i));
            } else {
                ++i;
            }
        }
        return S_OK;
    };
    uint32_t more_fat = 0;  // FAT sectors still to add in this batch
    for (;;) {
        if (HRESULT hr = apply_marks(); FAILED(hr)) return hr;
        uint32_t s = high_water_;
        if (s >= kMaxRegSect - 1) return STG_E_DOCFILETOOLARGE;
        if (hdr_.major_version == 3 && s >= range_lock_) return STG_E_DOCFILETOOLARGE;
        if (s == range_lock_) {
            // Never allocated; marked used so that no other writer takes it.
            ++high_water_;
            limit_ = std::max(limit_, high_water_);
            marks.push_back({s, kEndOfChain});
            continue;
        }
        if (s / epf >= fat_locs_.size() && more_fat == 0) {
            // Grow the FAT by a batch in proportion to its size: the data that
            // follows is then contiguous over many sectors.
            more_fat = std::clamp<uint32_t>(uint32_t(fat_locs_.size() / 8), 1, kMaxFatBatch);
        }
        if (more_fat > 0 || !marks.empty()) {
            if (more_fat > 0) --more_fat;
            // s becomes a FAT sector; its own entry is set once the FAT covers it.
            std::unique_ptr<uint32_t[]> buf(new (std::nothrow) uint32_t[epf]);
            if (!buf) return STG_E_INSUFFICIENTMEMORY;
            std::fill(buf.get(), buf.get() + epf, kFreeSect);
            reserve_one(fat_locs_);
            reserve_one(fat_);
            reserve_one(slabs_);
            reserve_one(fat_dirty_);
            reserve_one(dirty_list_);
            reserve_one(marks);
            fresh_.insert(s);
            fat_locs_.push_back(s);
            fat_.push_back(buf.get());
            slabs_.push_back(std::move(buf));
            fat_dirty_.push_back(1);
            dirty_list_.push_back(uint32_t(fat_locs_.size() - 1));
            marks.push_back({s, kFatSect});
            fat_loc_changed(uint32_t(fat_locs_.size() - 1));
            ++high_water_;
            limit_ = std::max(limit_, high_water_);
            continue;
        }
        if (fat_locs_.size() > kHeaderDifatEntries + difat_locs_.size() * (epf - 1)) {
            reserve_one(difat_locs_);
            reserve_one(difat_dirty_);
            fresh_.insert(s);
            difat_locs_.push_back(s);
            difat_dirty_.push_back(1);
            if (difat_locs_.size() >= 2) difat_dirty_[difat_locs_.size() - 2] = 1;  // its link to the new one
            ++high_water_;
            limit_ = std::max(limit_, high_water_);
            if (HRESULT hr = set_next(s, kDifSect); FAILED(hr)) return hr;
            continue;
        }
        ++high_water_;
        limit_ = std::max(limit_, high_water_);
        *out = s;
        return S_OK;
    }
}

HRESULT Pager::scan_for_free() {
    // Loading a FAT sector harvests its free entries (load_fat).
    uint32_t budget = kScanBudget;
    while (budget > 0 && scan_next_ < fat_locs_.size() && free_found_.empty()) {
        uint32_t k = scan_next_++;
        if (fat_[k]) continue;
        if (HRESULT hr = load_fat(k); FAILED(hr)) return hr;
        --budget;
    }
    return S_OK;
}

HRESULT Pager::allocate(uint32_t* out, uint32_t prefer_after) {
    auto usable = [&](uint32_t s, bool committed_free) -> bool {
        if (s >= limit_ || s == range_lock_ || structural_.count(s) || pending_free_.count(s) || fresh_.count(s))
            return false;
        if (committed_free && !reuse_free_) return false;
        uint32_t v;
        return SUCCEEDED(next(s, &v)) && v == kFreeSect;
    };
    uint32_t s = kFreeSect;
    if (prefer_after != kFreeSect && prefer_after + 1 == high_water_) {
        if (HRESULT hr = take_new_sector(&s); FAILED(hr)) return hr;
    }
    if (s == kFreeSect && prefer_after != kFreeSect && prefer_after + 1 < limit_ && reuse_free_ &&
        usable(prefer_after + 1, true)) {
        s = prefer_after + 1;
    }
    while (s == kFreeSect && !free_fresh_.empty()) {
        uint32_t c = free_fresh_.back();
        free_fresh_.pop_back();
        if (usable(c, false)) s = c;
    }
    // A free sector whose FAT entry lies in a FAT sector this commit writes
    // anyway costs no further FAT (and DIFAT) sector.
    if (s == kFreeSect && reuse_free_) {
        const uint32_t epf = entries_per_sector();
        // The most recently dirtied few: enough to keep a commit's changes
        // together, bounded so that a long run of allocations stays cheap.
        const size_t stop = dirty_list_.size() > 8 ? dirty_list_.size() - 8 : 0;
        for (size_t d = dirty_list_.size(); d-- > stop && s == kFreeSect;) {
            const uint32_t k = dirty_list_[d];
            const uint32_t* fat = fat_[k];
            for (uint32_t i = 0; i < epf; ++i) {
                if (fat[i] == kFreeSect && usable(k * epf + i, true)) {
                    s = k * epf + i;
                    break;
                }
            }
        }
    }
    while (s == kFreeSect && reuse_free_) {
        if (free_found_.empty()) {
            if (scan_next_ >= fat_locs_.size()) break;
            if (HRESULT hr = scan_for_free(); FAILED(hr)) return hr;
            if (free_found_.empty()) break;  // budget spent: extend this time
        }
        uint32_t c = free_found_.back();
        free_found_.pop_back();
        if (usable(c, true)) s = c;
    }
    if (s == kFreeSect) {
        if (HRESULT hr = take_new_sector(&s); FAILED(hr)) return hr;
    }
    return mark_taken(s, out);
}

HRESULT Pager::extend_at_end(uint32_t last, size_t count, uint32_t* first_out, size_t* added) {
    *added = 0;
    if (last + 1 != high_water_ || count == 0) return S_OK;
    const uint32_t epf = entries_per_sector();
    const uint32_t first = high_water_;
    // As far as the FAT reaches, short of the range-lock sector and the end
    // of what the format addresses.
    uint64_t end = std::min<uint64_t>({uint64_t(first) + count, uint64_t(fat_locs_.size()) * epf, kMaxRegSect - 1});
    if (hdr_.major_version == 3 || (range_lock_ >= first && range_lock_ < end)) end = std::min<uint64_t>(end, range_lock_);
    if (end <= first) return S_OK;
    const uint32_t stop = uint32_t(end);
    const size_t m = stop - first;
    // Everything that may fail comes first: memory, and the FAT sectors a
    // savepoint keeps as they were.
    fresh_.reserve(stop, m);
    const uint32_t k_first = last / epf, k_last = (stop - 1) / epf;
    dirty_list_.reserve(dirty_list_.size() + (k_last - k_first + 1));
    for (uint32_t k = k_first; k <= k_last; ++k) {
        if (HRESULT hr = load_fat(k); FAILED(hr)) return hr;
        if (savepoint_) {
            if (HRESULT hr = save_fat_sector(k); FAILED(hr)) return hr;
        }
    }
    for (uint32_t k = k_first; k <= k_last; ++k) {
        if (!fat_dirty_[k]) {
            dirty_list_.push_back(k);
            fat_dirty_[k] = 1;
        }
    }
    auto link = [&](uint32_t sector, uint32_t value) { fat_[sector >> epf_shift()][sector & (epf - 1)] = value; };
    // New sectors past the end: none was fresh before.
    fresh_.insert_new_range(first, stop);
    link(last, first);
    // Each links to the next, a FAT sector at a time; the last ends the chain.
    for (uint32_t sec = first; sec < stop;) {
        uint32_t* page = fat_[sec >> epf_shift()];
        const uint32_t page_end = std::min<uint32_t>(stop, ((sec >> epf_shift()) + 1) << epf_shift());
        uint32_t* at = page + (sec & (epf - 1));
        for (uint32_t k = 0; k < page_end - sec; ++k) at[k] = sec + 1 + k;
        sec = page_end;
    }
    link(stop - 1, kEndOfChain);
    *first_out = first;
    high_water_ = stop;
    limit_ = std::max(limit_, high_water_);
    *added = m;
    return S_OK;
}

// The last step of taking a sector: fresh first (where memory runs out the
// sector stays free), then its FAT entry.
HRESULT Pager::mark_taken(uint32_t s, uint32_t* out) {
    assert(!pending_free_.count(s) && !structural_.count(s) && s != range_lock_);
    bool added = fresh_.insert(s);
    if (HRESULT hr = set_next(s, kEndOfChain); FAILED(hr)) {
        if (added) fresh_.erase(s);
        return hr;
    }
    *out = s;
    return S_OK;
}

HRESULT Pager::release(uint32_t sector) {
    // The lists that keep a freed sector are made ready before its FAT entry
    // changes: a committed sector that became free in the FAT without being
    // held back could be taken and overwritten before the next commit.
    const bool fresh = fresh_.count(sector) != 0;
    if (fresh) {
        reserve_one(free_fresh_);
    } else {
        pending_free_.insert(sector);
    }
    if (HRESULT hr = set_next(sector, kFreeSect); FAILED(hr)) return hr;
    if (fresh) {
        fresh_.erase(sector);
        free_fresh_.push_back(sector);
    }
    return S_OK;
}

// A fresh sector past the end of the file (so that several in a row are
// contiguous), its FAT entry ENDOFCHAIN.
HRESULT Pager::take_at_end(uint32_t* out) {
    uint32_t s;
    if (HRESULT hr = take_new_sector(&s); FAILED(hr)) return hr;
    return mark_taken(s, out);
}

// The first of `count` consecutive sectors that may all be allocated, among
// the free sectors known; kFreeSect when there is none (then sectors are
// taken one by one, at the end of the file when nothing else is free).
uint32_t Pager::find_free_run(uint32_t count) {
    if (!reuse_free_) return kFreeSect;
    auto usable = [&](uint32_t s) {
        uint32_t v;
        return s < limit_ && s != range_lock_ && !structural_.count(s) && !pending_free_.count(s) && !fresh_.count(s) &&
               SUCCEEDED(next(s, &v)) && v == kFreeSect;
    };
    size_t looked = 0;
    for (size_t i = free_found_.size(); i-- > 0 && looked < 256; ++looked) {
        uint32_t c = free_found_[i];
        if (uint64_t(c) + count > limit_) continue;
        uint32_t n = 0;
        while (n < count && usable(c + n)) ++n;
        if (n == count) return c;
    }
    return kFreeSect;
}

void Pager::set_reuse_free(bool on) { reuse_free_ = on; }

void Pager::raise_high_water(uint32_t sectors) {
    if (sectors > high_water_) high_water_ = sectors;
    limit_ = std::max(limit_, high_water_);
}

template <class Fill>
HRESULT Pager::write_dirty_runs(const std::vector<uint32_t>& locs, const std::vector<uint8_t>& dirty, Fill fill) {
    std::vector<uint8_t> raw;
    for (uint32_t k = 0; k < locs.size();) {
        if (!dirty[k]) {
            ++k;
            continue;
        }
        uint32_t run = 1;
        while (k + run < locs.size() && dirty[k + run] && locs[k + run] == locs[k] + run && run < 256) ++run;
        raw.assign(size_t(run) * ss_, 0);
        for (uint32_t r = 0; r < run; ++r) fill(k + r, &raw[size_t(r) * ss_]);
        if (HRESULT hr = write(offset_of(locs[k]), raw.data(), raw.size()); FAILED(hr)) return hr;
        k += run;
    }
    return S_OK;
}

bool Pager::sets_disjoint() const {
    bool ok = fat_locs_.size() == fat_.size() && !fresh_.count(range_lock_);
    fresh_.each([&](uint32_t s) { ok = ok && !pending_free_.count(s) && !structural_.count(s); });
    return ok;
}

HRESULT Pager::commit(bool flush) {
    if (!writable_) return STG_E_ACCESSDENIED;
    if (savepoint_) return E_UNEXPECTED;
    assert(sets_disjoint());
    const uint32_t epf = entries_per_sector();
    // Files from other writers may leave FAT and DIFAT sectors unmarked in the
    // FAT; whatever of the FAT is in memory gets the marks right, so that a
    // file changed here does not keep that fault (nothing is read for it).
    for (uint32_t s : fat_locs_) {
        uint32_t k = s / epf;
        if (k < fat_.size() && fat_[k] && fat_[k][s % epf] != kFatSect) set_next(s, kFatSect);
    }
    for (uint32_t s : difat_locs_) {
        uint32_t k = s / epf;
        if (k < fat_.size() && fat_[k] && fat_[k][s % epf] != kDifSect) set_next(s, kDifSect);
    }
    // Move every dirty FAT and DIFAT sector of the committed state to a fresh
    // sector. Moving one frees another entry, which may dirty a further FAT
    // sector; each moves at most once, so this ends.
    for (;;) {
        bool moved = false;
        // The FAT sectors that move go side by side where a free run allows:
        // their own FAT entries then share few FAT sectors.
        std::vector<uint32_t> to_move;
        for (uint32_t k : dirty_list_)
            if (fat_dirty_[k] && !is_fresh(fat_locs_[k])) to_move.push_back(k);
        std::sort(to_move.begin(), to_move.end());
        // Several of them go to a free run, or together past the end of the file.
        uint32_t run_at = to_move.size() > 1 ? find_free_run(uint32_t(to_move.size())) : kFreeSect;
        uint32_t prev_fat = kFreeSect;
        for (uint32_t k : to_move) {
            uint32_t old = fat_locs_[k], n;
            if (run_at != kFreeSect) {
                n = run_at++;
                fresh_.insert(n);
            } else if (HRESULT hr = to_move.size() > 1 ? take_at_end(&n) : allocate(&n, prev_fat); FAILED(hr)) {
                return hr;
            }
            prev_fat = n;
            if (HRESULT hr = set_next(n, kFatSect); FAILED(hr)) return hr;
            fat_locs_[k] = n;
            if (HRESULT hr = release(old); FAILED(hr)) return hr;
            fat_loc_changed(k);
            moved = true;
        }
        // Only the DIFAT sectors whose entries or link changed are rewritten.
        // Moving one changes its predecessor's link, so a change far down the
        // chain moves every sector before it: they are placed side by side,
        // so that they go out in one write and their FAT entries share few
        // FAT sectors.
        size_t last = difat_locs_.size();  // the last DIFAT sector that must move
        for (size_t j = difat_locs_.size(); j-- > 0;) {
            if (difat_dirty_[j] && !is_fresh(difat_locs_[j])) {
                last = j;
                break;
            }
        }
        uint32_t moving = 0;
        for (size_t j = 0; last != difat_locs_.size() && j <= last; ++j)
            if (!is_fresh(difat_locs_[j])) ++moving;
        uint32_t difat_run = moving > 1 ? find_free_run(moving) : kFreeSect;
        uint32_t prev_new = kFreeSect;
        for (size_t j = 0; last != difat_locs_.size() && j <= last; ++j) {
            difat_dirty_[j] = 1;  // its own link changes when the next one moves
            if (is_fresh(difat_locs_[j])) continue;
            uint32_t old = difat_locs_[j], n;
            if (difat_run != kFreeSect) {
                // Into the free run found above, one after the other.
                n = difat_run++;
                if (HRESULT hr = set_next(n, kEndOfChain); FAILED(hr)) return hr;
                fresh_.insert(n);
            } else if (HRESULT hr = moving > 1 ? take_at_end(&n) : allocate(&n, prev_new); FAILED(hr)) {
                return hr;
            }
            prev_new = n;
            if (HRESULT hr = set_next(n, kDifSect); FAILED(hr)) return hr;
            difat_locs_[j] = n;
            if (HRESULT hr = release(old); FAILED(hr)) return hr;
            moved = true;
        }
        if (!moved) break;
    }

    // Make the store as long as the sectors it holds, so that readers that
    // expect whole sectors find them.
    uint64_t want = offset_of(high_water_);
    STATSTG st{};
    if (HRESULT hr = lb_->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    if (st.cbSize.QuadPart < want) {
        if (HRESULT hr = cache_.set_size(want); FAILED(hr)) return hr;
    }

    // Dirty FAT and DIFAT sectors that lie next to each other go out in one call.
    auto fat_sector = [&](uint32_t k, uint8_t* p) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, fat_[k], ss_);
        } else {
            for (uint32_t i = 0; i < epf; ++i) put32(p + 4 * i, fat_[k][i]);
        }
    };
    auto difat_sector = [&](uint32_t j, uint8_t* p) {
        for (uint32_t i = 0; i + 1 < epf; ++i) {
            size_t k = kHeaderDifatEntries + size_t(j) * (epf - 1) + i;
            put32(p + 4 * i, k < fat_locs_.size() ? fat_locs_[k] : kFreeSect);
        }
        put32(p + 4 * (epf - 1), j + 1 < difat_locs_.size() ? difat_locs_[j + 1] : kEndOfChain);
    };
    if (HRESULT hr = write_dirty_runs(fat_locs_, fat_dirty_, fat_sector); FAILED(hr)) return hr;
    if (HRESULT hr = write_dirty_runs(difat_locs_, difat_dirty_, difat_sector); FAILED(hr)) return hr;
    hdr_.num_fat_sectors = uint32_t(fat_locs_.size());
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) hdr_.difat[i] = i < fat_locs_.size() ? fat_locs_[i] : kFreeSect;
    hdr_.first_difat_sector = difat_locs_.empty() ? kEndOfChain : difat_locs_[0];
    hdr_.num_difat_sectors = uint32_t(difat_locs_.size());
    hdr_.transaction_signature += 1;

    // Everything the new header reaches is in the store before the header.
    if (HRESULT hr = cache_.write_back(); FAILED(hr)) return hr;
    if (flush) {
        if (HRESULT hr = lb_->Flush(); FAILED(hr)) return hr;
    }
    std::vector<uint8_t> head(ss_, 0);
    serialize_header(hdr_, head.data());
    if (HRESULT hr = write(0, head.data(), ss_); FAILED(hr)) return hr;
    if (HRESULT hr = cache_.write_back(); FAILED(hr)) return hr;
    if (flush) {
        if (HRESULT hr = lb_->Flush(); FAILED(hr)) return hr;
    }

    // The new state is the committed one now.
    std::fill(fat_dirty_.begin(), fat_dirty_.end(), 0);
    dirty_list_.clear();
    std::fill(difat_dirty_.begin(), difat_dirty_.end(), 0);
    fresh_.clear();
    pending_free_.each([&](uint32_t s) { free_found_.push_back(s); });
    pending_free_.clear();
    std::sort(free_found_.begin(), free_found_.end(), std::greater<uint32_t>());
    free_found_.erase(std::unique(free_found_.begin(), free_found_.end()), free_found_.end());
    structural_.clear();
    for (uint32_t v : fat_locs_) structural_.insert(v);
    for (uint32_t v : difat_locs_) structural_.insert(v);
    assert(sets_disjoint());
    return S_OK;
}

}  // namespace kvcfb

namespace kvcfb {

HRESULT Pager::begin_savepoint() {
    if (savepoint_) return E_UNEXPECTED;
    std::unique_ptr<Savepoint> sp(new (std::nothrow) Savepoint);
    if (!sp) return STG_E_INSUFFICIENTMEMORY;
    try {
        sp->hdr = hdr_;
        sp->limit = limit_;
        sp->high_water = high_water_;
        sp->scan_next = scan_next_;
        sp->fat_locs = fat_locs_;
        sp->dirty_list = dirty_list_;
        sp->difat_locs = difat_locs_;
        sp->free_fresh = free_fresh_;
        sp->free_found = free_found_;
        sp->fat_dirty = fat_dirty_;
        sp->difat_dirty = difat_dirty_;
        sp->fat_loaded.resize(fat_.size());
        for (size_t k = 0; k < fat_.size(); ++k) sp->fat_loaded[k] = fat_[k] != nullptr;
        sp->pending_free = pending_free_;
        sp->structural = structural_;
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    // From here on only sectors taken under the savepoint are fresh.
    sp->fresh = std::move(fresh_);
    fresh_ = SectorSet();
    savepoint_ = std::move(sp);
    assert(sets_disjoint());
    return S_OK;
}

HRESULT Pager::save_fat_sector(uint32_t k) {
    Savepoint& sp = *savepoint_;
    if (k >= sp.fat_loaded.size() || !sp.fat_loaded[k] || sp.fat_before.count(k)) return S_OK;
    const uint32_t epf = entries_per_sector();
    std::unique_ptr<uint32_t[]> copy(new (std::nothrow) uint32_t[epf]);
    if (!copy) return STG_E_INSUFFICIENTMEMORY;
    std::copy(fat_[k], fat_[k] + epf, copy.get());
    try {
        sp.fat_before.emplace(k, std::move(copy));
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
}

void Pager::keep_savepoint() {
    if (!savepoint_) return;
    // The sectors fresh before the savepoint are fresh again, and those of
    // them released under it may be taken at once. Where memory runs out a
    // sector simply stays counted as committed: it is then moved before it
    // is written and kept until the next commit, which is safe.
    savepoint_->fresh.each([&](uint32_t s) {
        try {
            if (pending_free_.count(s)) {
                free_fresh_.push_back(s);
                pending_free_.erase(s);
            } else {
                fresh_.insert(s);
            }
        } catch (const std::bad_alloc&) {
        }
    });
    savepoint_.reset();
    assert(sets_disjoint());
}

void Pager::rollback_savepoint() {
    if (!savepoint_) return;
    Savepoint& sp = *savepoint_;
    hdr_ = sp.hdr;
    limit_ = sp.limit;
    high_water_ = sp.high_water;
    scan_next_ = sp.scan_next;
    fat_locs_ = std::move(sp.fat_locs);
    dirty_list_ = std::move(sp.dirty_list);
    difat_locs_ = std::move(sp.difat_locs);
    free_fresh_ = std::move(sp.free_fresh);
    free_found_ = std::move(sp.free_found);
    fat_dirty_ = std::move(sp.fat_dirty);
    difat_dirty_ = std::move(sp.difat_dirty);
    // FAT sectors added under the savepoint go; those read in under it are
    // dropped (the file still holds them as they were); changed ones return.
    fat_.resize(sp.fat_loaded.size());
    for (size_t k = 0; k < fat_.size(); ++k)
        if (!sp.fat_loaded[k]) fat_[k] = nullptr;
    const uint32_t epf = entries_per_sector();
    for (auto& [k, before] : sp.fat_before) std::copy(before.get(), before.get() + epf, fat_[k]);
    fresh_ = std::move(sp.fresh);
    pending_free_ = std::move(sp.pending_free);
    structural_ = std::move(sp.structural);
    savepoint_.reset();
    assert(sets_disjoint());
}

}  // namespace kvcfb
