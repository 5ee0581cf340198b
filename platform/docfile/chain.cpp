// Sector chains (see chain.h).
#include "docfile/chain.h"

#include <algorithm>
#include <new>

namespace kvcfb {

HRESULT SectorChain::load(Pager& pager, uint32_t start, uint64_t max_len) {
    load_lazily(start, max_len);
    return load_rest(pager);
}

void SectorChain::load_lazily(uint32_t start, uint64_t max_len, size_t expected) {
    expected_ = expected;
    sectors_.clear();
    seen_.clear();
    ascending_ = true;
    pending_ = start;
    max_len_ = max_len;
}

HRESULT SectorChain::ensure(Pager& pager, size_t n) {
    if (sectors_.size() >= n || pending_ == kEndOfChain) return S_OK;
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
        // A walk that goes far (or past half of what the chain should hold)
        // takes room for all of it, instead of growing and copying step by step.
        constexpr size_t kFar = 16384;
        if (n > sectors_.capacity() && expected_ > sectors_.capacity() && n >= std::min(expected_ / 2, kFar))
            sectors_.reserve(std::min<size_t>(expected_, limit));
        while (sectors_.size() < n && s != kEndOfChain) {
            // The links one FAT sector holds are followed without a lookup each.
            const uint32_t* page = pager.fat_page(s, &walked);
            if (!page) break;
            const uint32_t page_first = s & ~(per_page - 1);
            do {
                if (s >= limit || sectors_.size() >= max_len_) {
                    walked = STG_E_DOCFILECORRUPT;
                    break;
                }
                const uint32_t next = page[s - page_first];
                if (next > kMaxRegSect && next != kEndOfChain) {
                    walked = STG_E_DOCFILECORRUPT;
                    break;
                }
                if (ascending_) {
                    // Sectors that link each to the one after it go in at once
                    // (as far as the file, the chain's length, this FAT sector
                    // and the request go).
                    const size_t have = sectors_.size();
                    const size_t most_here = size_t(std::min<uint64_t>(
                        {n - have, max_len_ - have, uint64_t(limit - s), uint64_t(per_page - (s - page_first))}));
                    if (const size_t run = next == s + 1 ? counting_run(page + (s - page_first), s + 1, most_here) : 0;
                        run > 1) {
                        sectors_.resize(have + run);
                        for (size_t k = 0; k < run; ++k) sectors_[have + k] = s + uint32_t(k);
                        s += uint32_t(run);
                        continue;
                    }
                    // Every link so far went forward: the sectors walked are
                    // in ascending order, and only a link back can return to one.
                    if (next <= s && (next == s || std::binary_search(sectors_.begin(), sectors_.end(), next))) {
                        walked = STG_E_DOCFILECORRUPT;  // loops back
                        break;
                    }
                    sectors_.push_back(s);
                    if (next <= s) {
                        if (walked = start_walked_set(limit); FAILED(walked)) {
                            sectors_.pop_back();
                            break;
                        }
                    }
                } else {
                    const uint64_t bit = uint64_t(1) << (s & 63);
                    if ((seen_[s >> 6] & bit) || (next < limit && (seen_[next >> 6] >> (next & 63)) & 1)) {
                        walked = STG_E_DOCFILECORRUPT;  // the chain loops
                        break;
                    }
                    sectors_.push_back(s);
                    seen_[s >> 6] |= bit;
                }
                s = next;
            } while (sectors_.size() < n && s - page_first < per_page);
            if (FAILED(walked)) break;
        }
    } catch (const std::bad_alloc&) {
        walked = STG_E_INSUFFICIENTMEMORY;  // s is the first sector not taken
    }
    pending_ = s;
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
    for (uint32_t s : sectors_) seen_[s >> 6] |= uint64_t(1) << (s & 63);
    ascending_ = false;
    return S_OK;
}

HRESULT SectorChain::resize(Pager& pager, size_t n) {
    if (HRESULT hr = load_rest(pager); FAILED(hr)) return hr;
    max_len_ = UINT64_MAX;
    while (sectors_.size() > n) {
        uint32_t s = sectors_.back();
        sectors_.pop_back();
        if (HRESULT hr = pager.release(s); FAILED(hr)) return hr;
        if (!sectors_.empty()) {
            if (HRESULT hr = pager.set_next(sectors_.back(), kEndOfChain); FAILED(hr)) return hr;
        }
    }
    if (sectors_.capacity() < n) sectors_.reserve(std::max(n, sectors_.capacity() * 2));
    while (sectors_.size() < n) {
        uint32_t prev = sectors_.empty() ? kFreeSect : sectors_.back();
        if (prev != kFreeSect) {
            // At the end of the file: the rest in one pass.
            size_t added = 0;
            if (HRESULT hr = pager.extend_at_end(prev, n - sectors_.size(), sectors_, &added); FAILED(hr)) return hr;
            if (added > 0) continue;
        }
        uint32_t s;
        if (HRESULT hr = pager.allocate(&s, prev); FAILED(hr)) return hr;
        if (prev != kFreeSect) {
            if (HRESULT hr = pager.set_next(prev, s); FAILED(hr)) {
                pager.release(s);
                return hr;
            }
        }
        sectors_.push_back(s);
    }
    return S_OK;
}

HRESULT SectorChain::relocate(Pager& pager, size_t i, bool preserve) {
    // The walk may go on after this: once sectors_ is out of order, what was
    // walked is told by the bitmap.
    if (ascending_ && pending_ != kEndOfChain) {
        if (HRESULT hr = start_walked_set(pager.sector_limit()); FAILED(hr)) return hr;
    }
    uint32_t old = sectors_[i];
    uint32_t prev = i > 0 ? sectors_[i - 1] : kFreeSect;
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
    uint32_t after = i + 1 < sectors_.size() ? sectors_[i + 1] : pending_;
    if (HRESULT hr = pager.set_next(n, after); FAILED(hr)) return hr;
    if (prev != kFreeSect) {
        if (HRESULT hr = pager.set_next(prev, n); FAILED(hr)) return hr;
    }
    sectors_[i] = n;
    return pager.release(old);
}

HRESULT SectorChain::read(Pager& pager, uint64_t off, void* buf, size_t n) {
    const uint32_t ss = pager.sector_size();
    if (n == 0) return S_OK;
    if (HRESULT hr = ensure(pager, size_t((off + n - 1) / ss) + 1); FAILED(hr)) return hr;
    auto* p = static_cast<uint8_t*>(buf);
    // The runs of a large read go to the store as they are: reading ahead
    // would only fetch bytes the next run reads again.
    const bool bulk = n >= SectorCache::kDirectBytes;
    return for_each_run(sectors_, ss, off, n, [&](uint32_t first, uint32_t in, size_t done, size_t run) {
        const uint64_t at = pager.offset_of(first) + in;
        return bulk ? pager.read_bulk(at, p + done, run) : pager.read(at, p + done, run);
    });
}

HRESULT SectorChain::write(Pager& pager, uint64_t off, const void* buf, size_t n) {
    if (n == 0) return S_OK;
    const uint32_t ss = pager.sector_size();
    size_t first = size_t(off / ss), last = size_t((off + n - 1) / ss);
    // One past the last sector too: moving a sector relinks its successor.
    if (HRESULT hr = ensure(pager, last + 2); FAILED(hr)) return hr;
    if (last >= sectors_.size()) return STG_E_DOCFILECORRUPT;
    for (size_t i = first; i <= last; ++i) {
        if (pager.is_fresh(sectors_[i])) continue;
        bool partial = (i == first && off % ss != 0) || (i == last && (off + n) % ss != 0);
        if (HRESULT hr = relocate(pager, i, partial); FAILED(hr)) return hr;
    }
    auto* p = static_cast<const uint8_t*>(buf);
    return for_each_run(sectors_, ss, off, n, [&](uint32_t first, uint32_t in, size_t done, size_t run) {
        return pager.write(pager.offset_of(first) + in, p + done, run);
    });
}

}  // namespace kvcfb
