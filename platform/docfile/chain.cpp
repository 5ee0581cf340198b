// Sector chains (see chain.h).
#include "docfile/chain.h"

#include <algorithm>

namespace kvcfb {

HRESULT SectorChain::load(Pager& pager, uint32_t start, uint64_t max_len) {
    load_lazily(start, max_len);
    return load_rest(pager);
}

void SectorChain::load_lazily(uint32_t start, uint64_t max_len) {
    sectors_.clear();
    seen_.clear();
    pending_ = start;
    max_len_ = max_len;
}

HRESULT SectorChain::ensure(Pager& pager, size_t n) {
    if (sectors_.size() >= n || pending_ == kEndOfChain) return S_OK;
    const uint32_t limit = pager.sector_limit();
    // A chain of known length gets its room at once: the memory is only
    // address space until the walk reaches it, and nothing is copied as it grows.
    if (sectors_.capacity() < n && max_len_ != UINT64_MAX)
        sectors_.reserve(size_t(std::min<uint64_t>(max_len_, limit)));
    const uint32_t per_page = pager.entries_per_sector();
    while (sectors_.size() < n && pending_ != kEndOfChain) {
        // The links one FAT sector holds are followed without a lookup each.
        HRESULT hr = S_OK;
        const uint32_t* page = pager.fat_page(pending_, &hr);
        if (!page) return hr;
        const uint32_t page_first = pending_ & ~(per_page - 1);
        // The walked set covers this FAT sector's sectors.
        const size_t words = size_t(std::min(page_first + per_page, limit) + 63) / 64;
        if (seen_.size() < words) seen_.resize(std::max(words, seen_.size() + seen_.size() / 2), 0);
        uint64_t* seen = seen_.data();
        const size_t known = seen_.size() * 64;
        do {
            const uint32_t s = pending_;
            if (s >= limit || sectors_.size() >= max_len_) return STG_E_DOCFILECORRUPT;
            const uint64_t bit = uint64_t(1) << (s & 63);
            if (seen[s >> 6] & bit) return STG_E_DOCFILECORRUPT;  // the chain loops
            seen[s >> 6] |= bit;
            const uint32_t next = page[s - page_first];
            if (next > kMaxRegSect && next != kEndOfChain) return STG_E_DOCFILECORRUPT;
            if (next < known && (seen[next >> 6] >> (next & 63)) & 1) return STG_E_DOCFILECORRUPT;  // loops back
            sectors_.push_back(s);
            pending_ = next;
        } while (sectors_.size() < n && pending_ - page_first < per_page);
    }
    if (pending_ == kEndOfChain) std::vector<uint64_t>().swap(seen_);  // walked: the set has done its job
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
