// The sector cache (see sector_cache.h for its invariants).
//
// Slots hold one block each, in chunks allocated as they are first needed;
// clean slots are evicted by a clock sweep, and when every slot holds a
// write the cache writes back before it takes another.
#include "docfile/sector_cache.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace kvcfb {

namespace {
constexpr size_t kAheadBytes = 64 * 1024;   // a miss reads this much from its block on
constexpr size_t kRunBytes = size_t(1) << 20;  // most bytes written back in one call
constexpr uint32_t kMinSlots = 64;
}  // namespace

void SectorCache::attach(ILockBytes* lb, uint32_t block_size, size_t budget) {
    assert(block_size >= 2 && (block_size & (block_size - 1)) == 0);  // sector sizes are powers of two
    lb_ = lb;
    bs_ = block_size;
    shift_ = 0;
    while ((uint32_t(1) << shift_) < block_size) ++shift_;
    mask_ = block_size - 1;
    capacity_ = std::max<uint32_t>(uint32_t(std::min<size_t>(budget / block_size, UINT32_MAX / 2)), kMinSlots);
    ahead_blocks_ = std::max<uint32_t>(1, std::min<uint32_t>(uint32_t(kAheadBytes / block_size), capacity_ / 2));
    chunks_.clear();
    chunks_.reserve(capacity_ / kSlotsPerChunk + 1);
    // Slots come with their chunks of data, as the cache fills: an opening
    // of a small file costs memory for what it reads, not for the budget.
    slots_.clear();
    free_.clear();
    index_.clear();
    found_block_[0] = found_block_[1] = UINT64_MAX;
    next_unused_ = 0;
    hand_ = 0;
    dirty_ = 0;
    held_end_ = 0;
    end_block_ = kUnknownEnd;
}

SectorCache::Slot* SectorCache::find_indexed(uint64_t block, uint32_t* slot_out) {
    auto it = index_.find(block);
    if (it == index_.end()) return nullptr;
    const unsigned k = found_next_;
    found_next_ ^= 1;
    found_block_[k] = block;
    found_slot_[k] = it->second;
    assert(slots_[it->second].used && slots_[it->second].block == block);
    if (slot_out) *slot_out = it->second;
    return &slots_[it->second];
}

bool SectorCache::consistent() const {
    size_t dirty = 0, used = 0;
    for (uint32_t i = 0; i < next_unused_; ++i) {
        const Slot& s = slots_[i];
        if (s.dirty && !s.used) return false;
        if (!s.used) continue;
        ++used;
        dirty += s.dirty;
        auto it = index_.find(s.block);
        if (it == index_.end() || it->second != i) return false;
    }
    return dirty == dirty_ && dirty_ <= capacity_ && used == index_.size() && next_unused_ <= capacity_;
}

void SectorCache::forget(uint32_t slot) {
    Slot& s = slots_[slot];
    if (!s.used) return;
    if (s.block == found_block_[0]) found_block_[0] = UINT64_MAX;
    if (s.block == found_block_[1]) found_block_[1] = UINT64_MAX;
    index_.erase(s.block);
    if (s.dirty) --dirty_;
    s = Slot{};
    free_.push_back(slot);
}

void SectorCache::forget_range(uint64_t first, uint64_t last) {
    if (index_.empty() || last <= first) return;
    if (index_.size() < last - first) {
        for (uint32_t i = 0; i < next_unused_; ++i)
            if (slots_[i].used && slots_[i].block >= first && slots_[i].block < last) forget(i);
    } else {
        for (uint64_t b = first; b < last; ++b)
            if (auto it = index_.find(b); it != index_.end()) forget(it->second);
    }
}

HRESULT SectorCache::take_slot(uint64_t block, uint32_t* out) {
    uint32_t slot = UINT32_MAX;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else if (next_unused_ < capacity_) {
        if (next_unused_ / kSlotsPerChunk >= chunks_.size()) {
            std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[size_t(kSlotsPerChunk) * bs_]);
            if (!chunk) return STG_E_INSUFFICIENTMEMORY;
            try {
                const size_t slots = std::min<size_t>(size_t(chunks_.size() + 1) * kSlotsPerChunk, capacity_);
                free_.reserve(slots);  // so that giving a slot back never allocates
                slots_.resize(slots);
            } catch (const std::bad_alloc&) {
                return STG_E_INSUFFICIENTMEMORY;
            }
            chunks_.push_back(std::move(chunk));  // room reserved at attach()
        }
        slot = next_unused_++;
    } else {
        // Clock sweep over the clean slots: a slot used since the hand last
        // passed gets one more turn.
        for (uint32_t tries = 0; tries < 2 * capacity_ && slot == UINT32_MAX; ++tries) {
            uint32_t h = hand_;
            hand_ = (hand_ + 1) % capacity_;
            Slot& s = slots_[h];
            if (s.dirty) continue;
            if (s.recent) {
                s.recent = false;
                continue;
            }
            forget(h);
            free_.pop_back();
            slot = h;
        }
        if (slot == UINT32_MAX) {
            // Every slot holds a write: the budget is reached.
            if (HRESULT hr = write_back(); FAILED(hr)) return hr;
            slot = hand_;
            hand_ = (hand_ + 1) % capacity_;
            forget(slot);
            free_.pop_back();
        }
    }
    try {
        index_.emplace(block, slot);
    } catch (const std::bad_alloc&) {
        free_.push_back(slot);
        return STG_E_INSUFFICIENTMEMORY;
    }
    slots_[slot] = Slot{block, true, false, true};
    *out = slot;
    return S_OK;
}

HRESULT SectorCache::store_read(uint64_t off, void* buf, size_t n, size_t* got) {
    size_t done = 0;
    while (done < n) {
        ULONG chunk = ULONG(std::min<size_t>(n - done, size_t(1) << 30));
        ULONG g = 0;
        ULARGE_INTEGER at;
        at.QuadPart = off + done;
        ++store_reads_;
        if (HRESULT hr = lb_->ReadAt(at, static_cast<uint8_t*>(buf) + done, chunk, &g); FAILED(hr)) return hr;
        done += g;
        if (g < chunk) break;
    }
    *got = done;
    return S_OK;
}

HRESULT SectorCache::store_write(uint64_t off, const void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ULONG chunk = ULONG(std::min<size_t>(n - done, size_t(1) << 30));
        ULONG put = 0;
        ULARGE_INTEGER at;
        at.QuadPart = off + done;
        ++store_writes_;
        if (HRESULT hr = lb_->WriteAt(at, static_cast<const uint8_t*>(buf) + done, chunk, &put); FAILED(hr)) return hr;
        if (put < chunk) return STG_E_MEDIUMFULL;
        done += chunk;
    }
    if (end_block_ != kUnknownEnd) end_block_ = std::max<uint64_t>(end_block_, (off + n + bs_ - 1) / bs_);
    return S_OK;
}

HRESULT SectorCache::read_any(uint64_t off, void* buf, size_t n, size_t* got, bool bulk) {
    *got = 0;
    if (n == 0) return S_OK;
    auto* p = static_cast<uint8_t*>(buf);
    const uint64_t end = off + n;
    uint64_t data_end = off;  // the end of the bytes the store (with held writes) has
    if (n >= kDirectBytes || bulk) {
        size_t g = 0;
        if (HRESULT hr = store_read(off, p, n, &g); FAILED(hr)) return hr;
        std::memset(p + g, 0, n - g);
        data_end = std::max(off + g, std::min(end, held_end_));
        if (dirty_ > 0) {
            // Held writes are newer than the store.
            const uint64_t first = off / bs_, last = (end - 1) / bs_ + 1;
            auto overlay = [&](uint32_t slot) {
                const Slot& s = slots_[slot];
                uint64_t from = std::max(off, s.block * bs_), to = std::min(end, (s.block + 1) * bs_);
                std::memcpy(p + (from - off), data_of(slot) + (from - s.block * bs_), size_t(to - from));
                data_end = std::max(data_end, to);
            };
            if (index_.size() < last - first) {
                for (uint32_t i = 0; i < next_unused_; ++i)
                    if (slots_[i].dirty && slots_[i].block >= first && slots_[i].block < last) overlay(i);
            } else {
                for (uint64_t b = first; b < last; ++b) {
                    uint32_t slot;
                    if (Slot* s = find(b, &slot); s && s->dirty) overlay(slot);
                }
            }
        }
        *got = size_t(data_end - off);
        return S_OK;
    }
    uint64_t pos = off;
    while (pos < end) {
        const uint64_t b = pos / bs_;
        const size_t in = size_t(pos % bs_);
        const size_t take = size_t(std::min<uint64_t>(bs_ - in, end - pos));
        uint32_t slot;
        if (Slot* s = find(b, &slot)) {
            std::memcpy(p + (pos - off), data_of(slot) + in, take);
            s->recent = true;
            pos += take;
            data_end = pos;
            continue;
        }
        if (b >= end_block_) {  // known to lie past the store's end
            std::memset(p + (pos - off), 0, take);
            pos += take;
            if (pos <= held_end_) data_end = pos;  // a hole before a held write
            continue;
        }
        // A miss: one read from this block on, as far as the read-ahead goes
        // and the next held block allows.
        const uint64_t needed = (end - 1) / bs_ + 1;
        const uint64_t cap = std::max<uint64_t>(b + ahead_blocks_, needed);
        uint64_t wend = b + 1;
        while (wend < cap && wend < end_block_ && !index_.count(wend)) ++wend;
        const size_t wbytes = size_t(wend - b) * bs_;
        if (staging_size_ < wbytes) {
            std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[wbytes]);
            if (!larger) return STG_E_INSUFFICIENTMEMORY;
            staging_ = std::move(larger);
            staging_size_ = wbytes;
        }
        size_t g = 0;
        if (HRESULT hr = store_read(b * bs_, staging_.get(), wbytes, &g); FAILED(hr)) return hr;
        if (g < wbytes) end_block_ = b + (g + bs_ - 1) / bs_;
        // Keep the whole blocks the store returned (a slot that cannot be
        // had now only costs a later read).
        for (uint64_t k = 0; k < g / bs_; ++k) {
            uint32_t s;
            if (FAILED(take_slot(b + k, &s))) break;
            std::memcpy(data_of(s), staging_.get() + k * bs_, bs_);
        }
        // Serve the request's part of the window from what was read.
        const uint64_t stop = std::min(end, wend * bs_);
        const uint64_t have = b * bs_ + g;
        const uint64_t copy_to = std::min(stop, std::max(pos, have));
        std::memcpy(p + (pos - off), staging_.get() + (pos - b * bs_), size_t(copy_to - pos));
        std::memset(p + (copy_to - off), 0, size_t(stop - copy_to));
        if (copy_to > pos) data_end = copy_to;
        if (held_end_ > copy_to) data_end = std::max(data_end, std::min(stop, held_end_));
        pos = stop;
    }
    *got = size_t(data_end - off);
    return S_OK;
}

HRESULT SectorCache::write_any(uint64_t off, const void* buf, size_t n) {
    if (n == 0) return S_OK;
    const auto* p = static_cast<const uint8_t*>(buf);
    const uint64_t end = off + n;
    if (n >= kDirectBytes) {
        // The whole blocks of a large write go to the store at once.
        const uint64_t a = (off + bs_ - 1) / bs_ * bs_, z = end / bs_ * bs_;
        if (z > a && z - a >= kDirectBytes) {
            if (a > off) {
                if (HRESULT hr = write_at(off, p, size_t(a - off)); FAILED(hr)) return hr;
            }
            forget_range(a / bs_, z / bs_);
            if (HRESULT hr = store_write(a, p + (a - off), size_t(z - a)); FAILED(hr)) return hr;
            return end > z ? write_at(z, p + (z - off), size_t(end - z)) : S_OK;
        }
    }
    uint64_t pos = off;
    while (pos < end) {
        const uint64_t b = pos / bs_;
        const size_t in = size_t(pos % bs_);
        const size_t take = size_t(std::min<uint64_t>(bs_ - in, end - pos));
        uint32_t slot;
        Slot* s = find(b, &slot);
        if (!s) {
            if (take < bs_ && b < end_block_) {
                // The rest of the block is the store's.
                fill_.resize(bs_);
                size_t g = 0;
                if (HRESULT hr = read_at(b * bs_, fill_.data(), bs_, &g); FAILED(hr)) return hr;
                s = find(b, &slot);
                if (!s) {
                    if (HRESULT hr = take_slot(b, &slot); FAILED(hr)) return hr;
                    std::memcpy(data_of(slot), fill_.data(), bs_);
                    s = &slots_[slot];
                }
            } else {
                if (HRESULT hr = take_slot(b, &slot); FAILED(hr)) return hr;
                if (take < bs_) std::memset(data_of(slot), 0, bs_);
                s = &slots_[slot];
            }
        }
        std::memcpy(data_of(slot) + in, p + (pos - off), take);
        hold(*s, b);
        pos += take;
    }
    return S_OK;
}

HRESULT SectorCache::write_back() {
    if (dirty_ == 0) return S_OK;
    std::vector<uint32_t> held;
    held.reserve(dirty_);
    for (uint32_t i = 0; i < next_unused_; ++i)
        if (slots_[i].dirty) held.push_back(i);
    // Ascending, with the header block last: it names what the rest holds.
    auto key = [&](uint32_t slot) { return slots_[slot].block == 0 ? UINT64_MAX : slots_[slot].block; };
    std::sort(held.begin(), held.end(), [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
    std::vector<uint8_t> run;
    const size_t max_blocks = std::max<size_t>(1, kRunBytes / bs_);
    for (size_t i = 0; i < held.size();) {
        size_t j = i + 1;
        while (j < held.size() && j - i < max_blocks && slots_[held[j]].block == slots_[held[j - 1]].block + 1) ++j;
        const uint64_t at = slots_[held[i]].block * bs_;
        HRESULT hr;
        if (j - i == 1) {
            hr = store_write(at, data_of(held[i]), bs_);
        } else {
            run.resize((j - i) * bs_);
            for (size_t k = i; k < j; ++k) std::memcpy(run.data() + (k - i) * bs_, data_of(held[k]), bs_);
            hr = store_write(at, run.data(), run.size());
        }
        if (FAILED(hr)) return hr;
        for (size_t k = i; k < j; ++k) {
            slots_[held[k]].dirty = false;
            --dirty_;
        }
        i = j;
    }
    assert(dirty_ == 0 && consistent());
    return S_OK;
}

HRESULT SectorCache::set_size(uint64_t size) {
    ULARGE_INTEGER sz;
    sz.QuadPart = size;
    if (HRESULT hr = lb_->SetSize(sz); FAILED(hr)) return hr;
    // Blocks past the new end are gone from the store, and so from here.
    const uint64_t keep = (size + bs_ - 1) / bs_;
    for (uint32_t i = 0; i < next_unused_; ++i) {
        Slot& s = slots_[i];
        if (!s.used || s.block + 1 < keep || (s.block + 1 == keep && size % bs_ == 0)) continue;
        if (s.block >= keep || !s.dirty) {
            forget(i);
        } else {
            std::memset(data_of(i) + size % bs_, 0, bs_ - size % bs_);
        }
    }
    held_end_ = std::min(held_end_, keep * bs_);
    end_block_ = kUnknownEnd;
    assert(consistent());
    return S_OK;
}

void SectorCache::drop_clean() {
    for (uint32_t i = 0; i < next_unused_; ++i)
        if (slots_[i].used && !slots_[i].dirty) forget(i);
    end_block_ = kUnknownEnd;
    assert(consistent());
}

}  // namespace kvcfb
