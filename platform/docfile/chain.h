// Chains of regular sectors and byte I/O over them.
//
// A SectorChain holds the sector indexes of one chain (a stream, the mini
// stream, the directory or the mini FAT) and keeps the FAT links in step with
// them. A chain may be walked lazily: only as far as a read or write needs
// (a byte in the middle of a large stream does not cost the whole FAT).
// Writes never touch a sector of the committed state: such a sector is first
// moved to a fresh one (copying what the write does not cover), then written
// in place. Reads and writes move runs of contiguous sectors in single calls.
#pragma once

#include "docfile/pager.h"

#include <algorithm>
#include <vector>

namespace kvcfb {

// How many of v[0], v[1], ... v[max - 1] count up by one from `from`
// (v[k] == from + k), from the start.
inline size_t counting_run(const uint32_t* v, uint32_t from, size_t max) {
    size_t k = 0;
    // Eight at a time without an early exit, which compilers vectorise;
    // then one by one.
    while (k + 8 <= max) {
        uint32_t miss = 0;
        for (size_t j = 0; j < 8; ++j) miss |= v[k + j] ^ (from + uint32_t(k + j));
        if (miss) break;
        k += 8;
    }
    while (k < max && v[k] == from + uint32_t(k)) ++k;
    return k;
}

// Walks bytes [off, off + n) of a chain of `unit`-byte sectors in runs of
// physically contiguous sectors, calling fn(first sector of the run, offset in
// it, bytes walked before the run, run length) for each. The chain ending
// before the range is STG_E_DOCFILECORRUPT.
template <class Fn>
HRESULT for_each_run(const std::vector<uint32_t>& chain, uint32_t unit, uint64_t off, size_t n, Fn fn) {
    size_t done = 0;
    while (n > 0) {
        size_t i = size_t(off / unit);
        if (i >= chain.size()) return STG_E_DOCFILECORRUPT;
        uint32_t in = uint32_t(off % unit);
        // The sectors the rest of the range needs, as far as they lie side by side.
        const size_t want = std::min<size_t>(chain.size() - i, (in + n + unit - 1) / unit);
        size_t run = counting_run(chain.data() + i, chain[i], want) * size_t(unit) - in;
        if (run > n) run = n;
        if (HRESULT hr = fn(chain[i], in, done, run); FAILED(hr)) return hr;
        done += run;
        off += run;
        n -= run;
    }
    return S_OK;
}

class SectorChain {
public:
    // Walks the whole chain from `start`; more than max_len sectors, a link
    // outside the file or a reserved value as a link is STG_E_DOCFILECORRUPT.
    HRESULT load(Pager& pager, uint32_t start, uint64_t max_len);
    // Remembers where the chain starts; it is walked as far as it is used.
    // `expected` (sectors, if known) is what the chain should hold: a walk
    // that goes far takes room for that much at once.
    void load_lazily(uint32_t start, uint64_t max_len, size_t expected = 0);
    uint32_t start() const { return sectors_.empty() ? pending_ : sectors_[0]; }
    // Walks the rest of the chain (length() and sectors() then tell all).
    HRESULT load_rest(Pager& pager) { return ensure(pager, SIZE_MAX); }
    // Walks until the chain holds n sectors or ends.
    HRESULT walk(Pager& pager, size_t n) { return ensure(pager, n); }
    size_t length() const { return sectors_.size(); }
    const std::vector<uint32_t>& sectors() const { return sectors_; }

    // Grows with fresh sectors or releases the tail.
    HRESULT resize(Pager& pager, size_t n);
    // STG_E_DOCFILECORRUPT when the chain ends before [off, off + n).
    HRESULT read(Pager& pager, uint64_t off, void* buf, size_t n);
    // The chain must already cover [off, off + n).
    HRESULT write(Pager& pager, uint64_t off, const void* buf, size_t n);
    void clear() {
        sectors_.clear();
        pending_ = kEndOfChain;
        seen_.clear();
        ascending_ = true;
    }

private:
    // Walks until the chain holds n sectors or ends.
    HRESULT ensure(Pager& pager, size_t n);
    HRESULT relocate(Pager& pager, size_t i, bool preserve);
    std::vector<uint32_t> sectors_;
    uint32_t pending_ = kEndOfChain;  // the next sector not yet walked
    // While the walk is unfinished: whether every link so far went forward
    // (then sectors_ is sorted and tells what was walked), else the sectors
    // walked so far as a bitmap covering the file.
    bool ascending_ = true;
    std::vector<uint64_t> seen_;
    // Leaves the ascending walk: the bitmap of what was walked.
    HRESULT start_walked_set(uint32_t limit);
    uint64_t max_len_ = 0;
    size_t expected_ = 0;
};

}  // namespace kvcfb
