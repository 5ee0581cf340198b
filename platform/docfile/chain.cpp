// Sector chains (see chain.h).
#include "docfile/chain.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace kvcfb {

HRESULT SectorChain::load(Pager& pager, uint32_t start, uint64_t max_len) {
    load_lazily(start, max_len);
    return load_rest(pager);
}

void SectorChain::load_lazily(uint32_t start, uint64_t max_len) {
    clear();
    pending_ = start;
    max_len_ = max_len;
}

bool SectorChain::holds_ascending(uint32_t s) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), s, [](uint32_t v, const Run& r) { return v < r.first; });
    if (it == runs_.begin()) return false;
    --it;
    return s - it->first < it->count;
}

void SectorChain::drop_last() {
    if (--runs_.back().count == 0) runs_.pop_back();
    --length_;
    hint_ = 0;
}

bool SectorChain::walk_agrees(size_t from) const {
    if (from >= length_) return true;
    for (size_t r = run_of(from); r < runs_.size(); ++r) {
        const Run& run = runs_[r];
        const size_t end = run.at + run.count;
        if (run.count == 0 || end != (r + 1 < runs_.size() ? runs_[r + 1].at : length_)) return false;
        for (size_t i = std::max(from, run.at); i < end; ++i) {
            const uint32_t s = run.first + uint32_t(i - run.at);
            if (!ascending_ && !seen_.empty() && !((seen_[s >> 6] >> (s & 63)) & 1)) return false;
            if (ascending_ && i > 0 && sector(i - 1) >= s) return false;
        }
    }
    return true;
}

HRESULT SectorChain::walk_on(Pager& pager, size_t n) {
    [[maybe_unused]] const size_t walked_from = length_;
    const uint32_t limit = pager.sector_limit();
    if (!ascending_ && seen_.size() * 64 < limit) {
        try {
            seen_.resize(size_t(limit + 63) / 64, 0);
        } catch (const std::bad_alloc&) {
            return STG_E_INSUFFICIENTMEMORY;
        }
    }
    const uint32_t per_page = pager.entries_per_sector();
    uint32_t s = pending_;
    HRESULT walked = S_OK;
    try {
        while (length_ < n && s != kEndOfChain) {
            // The links one FAT sector holds are followed without a lookup each.
            const uint32_t* page = pager.fat_page(s, &walked);
            if (!page) break;
            const uint32_t page_first = s & ~(per_page - 1);
            do {
                if (s >= limit || length_ >= max_len_) {
                    walked = STG_E_DOCFILECORRUPT;
                    break;
                }
                const uint32_t next = page[s - page_first];
                if (next > kMaxRegSect && next != kEndOfChain) {
                    walked = STG_E_DOCFILECORRUPT;
                    break;
                }
                room_for_run();
                if (ascending_) {
                    // Sectors that link each to the one after it go in at once
                    // (as far as the file, the chain's length, this FAT sector
                    // and the request go).
                    const size_t most_here = size_t(std::min<uint64_t>(
                        {n - length_, max_len_ - length_, uint64_t(limit - s), uint64_t(per_page - (s - page_first))}));
                    if (const size_t run = next == s + 1 ? counting_run(page + (s - page_first), s + 1, most_here) : 0;
                        run > 1) {
                        append(s, run);
                        s += uint32_t(run);
                        continue;
                    }
                    // Every link so far went forward: the runs walked are in
                    // ascending order, and only a link back can return to one.
                    if (next <= s && (next == s || holds_ascending(next))) {
                        walked = STG_E_DOCFILECORRUPT;  // loops back
                        break;
                    }
                    append(s, 1);
                    if (next <= s) {
                        if (walked = start_walked_set(limit); FAILED(walked)) {
                            drop_last();
                            break;
                        }
                    }
                } else {
                    const uint64_t bit = uint64_t(1) << (s & 63);
                    if ((seen_[s >> 6] & bit) || (next < limit && (seen_[next >> 6] >> (next & 63)) & 1)) {
                        walked = STG_E_DOCFILECORRUPT;  // the chain loops
                        break;
                    }
                    append(s, 1);
                    seen_[s >> 6] |= bit;
                }
                s = next;
            } while (length_ < n && s - page_first < per_page);
            if (FAILED(walked)) break;
        }
    } catch (const std::bad_alloc&) {
        walked = STG_E_INSUFFICIENTMEMORY;  // s is the first sector not taken
    }
    pending_ = s;
    assert(walk_agrees(walked_from));
    if (FAILED(walked)) return walked;
    if (pending_ == kEndOfChain) std::vector<uint64_t>().swap(seen_);  // walked: the set has done its job
    return S_OK;
}

HRESULT SectorChain::start_walked_set(uint32_t limit) {
    try {
        seen_.assign(size_t(limit + 63) / 64, 0);
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    for (const Run& r : runs_)
        for (uint32_t s = r.first; s < r.first + r.count; ++s) seen_[s >> 6] |= uint64_t(1) << (s & 63);
    ascending_ = false;
    return S_OK;
}

HRESULT SectorChain::resize(Pager& pager, size_t n) {
    if (HRESULT hr = load_rest(pager); FAILED(hr)) return hr;
    max_len_ = UINT64_MAX;
    while (length_ > n) {
        uint32_t s = sector(length_ - 1);
        drop_last();
        if (HRESULT hr = pager.release(s); FAILED(hr)) return hr;
        if (length_ > 0) {
            if (HRESULT hr = pager.set_next(sector(length_ - 1), kEndOfChain); FAILED(hr)) return hr;
        }
    }
    while (length_ < n) {
        const uint32_t prev = length_ > 0 ? sector(length_ - 1) : kFreeSect;
        room_for_run();  // before a sector is taken: what is taken always joins the chain
        if (prev != kFreeSect) {
            // At the end of the file: the rest in one pass.
            uint32_t first = 0;
            size_t added = 0;
            if (HRESULT hr = pager.extend_at_end(prev, n - length_, &first, &added); FAILED(hr)) return hr;
            if (added > 0) {
                append(first, added);
                continue;
            }
        }
        uint32_t s;
        if (HRESULT hr = pager.allocate(&s, prev); FAILED(hr)) return hr;
        if (prev != kFreeSect) {
            if (HRESULT hr = pager.set_next(prev, s); FAILED(hr)) {
                pager.release(s);
                return hr;
            }
        }
        append(s, 1);
    }
    return S_OK;
}

void SectorChain::replace(size_t i, uint32_t s) {
    const size_t r = run_of(i);
    const Run run = runs_[r];
    const uint32_t o = uint32_t(i - run.at);
    const Run left{run.first, o, run.at};
    const Run right{run.first + o + 1, run.count - o - 1, i + 1};
    hint_ = 0;
    if (o == 0 && r > 0 && runs_[r - 1].first + runs_[r - 1].count == s) {
        // It continues the run before.
        ++runs_[r - 1].count;
        if (right.count > 0) {
            runs_[r] = right;
            return;
        }
        runs_.erase(runs_.begin() + long(r));
        if (r < runs_.size() && runs_[r - 1].first + runs_[r - 1].count == runs_[r].first) {
            runs_[r - 1].count += runs_[r].count;
            runs_.erase(runs_.begin() + long(r));
        }
        return;
    }
    if (o + 1 == run.count && r + 1 < runs_.size() && runs_[r + 1].first == s + 1) {
        // It begins the run after.
        runs_[r + 1].first = s;
        ++runs_[r + 1].count;
        runs_[r + 1].at = i;
        if (left.count > 0) {
            runs_[r] = left;
        } else {
            runs_.erase(runs_.begin() + long(r));
        }
        return;
    }
    // The run splits around it (room for two more runs was made).
    Run pieces[3];
    size_t k = 0;
    if (left.count > 0) pieces[k++] = left;
    pieces[k++] = Run{s, 1, i};
    if (right.count > 0) pieces[k++] = right;
    runs_[r] = pieces[0];
    runs_.insert(runs_.begin() + long(r) + 1, pieces + 1, pieces + k);
}

HRESULT SectorChain::relocate(Pager& pager, size_t i, bool preserve) {
    // The walk may go on after this: once the runs are out of order, what was
    // walked is told by the bitmap.
    if (ascending_ && pending_ != kEndOfChain) {
        if (HRESULT hr = start_walked_set(pager.sector_limit()); FAILED(hr)) return hr;
    }
    room_for_run(2);  // the run may split: before anything changes
    uint32_t old = sector(i);
    uint32_t prev = i > 0 ? sector(i - 1) : kFreeSect;
    uint32_t n;
    std::vector<uint8_t> buf(preserve ? pager.sector_size() : 0);  // before a sector is taken
    if (HRESULT hr = pager.allocate(&n, prev); FAILED(hr)) return hr;
    if (preserve) {
        HRESULT hr = pager.read_sector(old, buf.data());
        if (SUCCEEDED(hr)) hr = pager.write_sector(n, buf.data());
        if (FAILED(hr)) {
            pager.release(n);
            return hr;
        }
    }
    uint32_t after = i + 1 < length_ ? sector(i + 1) : pending_;
    if (HRESULT hr = pager.set_next(n, after); FAILED(hr)) return hr;
    if (prev != kFreeSect) {
        if (HRESULT hr = pager.set_next(prev, n); FAILED(hr)) return hr;
    }
    replace(i, n);
    return pager.release(old);
}

HRESULT SectorChain::read(Pager& pager, uint64_t off, void* buf, size_t n) {
    const uint32_t ss = pager.sector_size(), shift = pager.sector_shift();
    if (n == 0) return S_OK;
    const size_t last = size_t((off + n - 1) >> shift);
    if (HRESULT hr = ensure(pager, last + 1); FAILED(hr)) return hr;
    if (last >= length_) return STG_E_DOCFILECORRUPT;
    const uint64_t in = off & (ss - 1);
    if (in + n <= ss) return pager.read(pager.offset_of(sector(last)) + in, buf, n);  // inside one sector
    auto* p = static_cast<uint8_t*>(buf);
    // The runs of a large read go to the store as they are: reading ahead
    // would only fetch bytes the next run reads again.
    const bool bulk = n >= SectorCache::kDirectBytes;
    return pieces(ss, off, n, [&](uint32_t first, uint32_t in, size_t done, size_t len) {
        const uint64_t at = pager.offset_of(first) + in;
        return bulk ? pager.read_bulk(at, p + done, len) : pager.read(at, p + done, len);
    });
}

HRESULT SectorChain::write(Pager& pager, uint64_t off, const void* buf, size_t n) {
    if (n == 0) return S_OK;
    const uint32_t ss = pager.sector_size(), shift = pager.sector_shift();
    size_t first = size_t(off >> shift), last = size_t((off + n - 1) >> shift);
    // One past the last sector too: moving a sector relinks its successor.
    if (HRESULT hr = ensure(pager, last + 2); FAILED(hr)) return hr;
    if (last >= length_) return STG_E_DOCFILECORRUPT;
    // Sectors taken since the last commit are written in place (a stream
    // being written for the first time has nothing else); the others move.
    if (first == last) {
        const uint32_t in = uint32_t(off & (ss - 1));
        if (!pager.is_fresh(sector(first))) {
            const bool partial = in != 0 || ((off + n) & (ss - 1)) != 0;
            if (HRESULT hr = relocate(pager, first, partial); FAILED(hr)) return hr;
        }
        return pager.write(pager.offset_of(sector(first)) + in, buf, n);
    }
    bool moves = false;
    each_run(first, last - first + 1, [&](uint32_t s, size_t count) {
        moves = moves || !pager.all_fresh(s, count);
        return S_OK;
    });
    for (size_t i = first; moves && i <= last; ++i) {
        if (pager.is_fresh(sector(i))) continue;
        bool partial = (i == first && off % ss != 0) || (i == last && (off + n) % ss != 0);
        if (HRESULT hr = relocate(pager, i, partial); FAILED(hr)) return hr;
    }
    auto* p = static_cast<const uint8_t*>(buf);
    return pieces(ss, off, n, [&](uint32_t first, uint32_t in, size_t done, size_t len) {
        return pager.write(pager.offset_of(first) + in, p + done, len);
    });
}

}  // namespace kvcfb
