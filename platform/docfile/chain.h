// Chains of regular sectors and byte I/O over them.
//
// A SectorChain holds the sectors of one chain (a stream, the mini stream,
// the directory or the mini FAT) as runs of side-by-side sectors, so that it
// costs memory in proportion to how scattered it is, not to how long, and
// keeps the FAT links in step with them. A chain may be walked lazily: only
// as far as a read or write needs (a byte in the middle of a large stream
// does not cost the whole FAT), and a walk goes on where the last one ended.
// Writes never touch a sector of the committed state: such a sector is first
// moved to a fresh one (copying what the write does not cover), then written
// in place. Reads and writes move runs of contiguous sectors in single calls.
//
// Threads: a chain belongs to one file's state; every call, const ones
// included (they move the remembered run), needs the file's mutex.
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
    // A stretch of the chain whose sectors lie side by side: `count` sectors
    // from `first`, the chain's sectors from index `at` on.
    struct Run {
        uint32_t first = 0;
        uint32_t count = 0;
        size_t at = 0;
    };

    // Walks the whole chain from `start`; more than max_len sectors, a link
    // outside the file or a reserved value as a link is STG_E_DOCFILECORRUPT.
    HRESULT load(Pager& pager, uint32_t start, uint64_t max_len);
    // Remembers where the chain starts; it is walked as far as it is used.
    void load_lazily(uint32_t start, uint64_t max_len);
    uint32_t start() const { return runs_.empty() ? pending_ : runs_[0].first; }
    // Walks the rest of the chain (length() then tells all).
    HRESULT load_rest(Pager& pager) { return ensure(pager, SIZE_MAX); }
    // Walks until the chain holds n sectors or ends.
    HRESULT walk(Pager& pager, size_t n) { return ensure(pager, n); }
    size_t length() const { return length_; }
    // The chain's i-th sector (i < length()).
    uint32_t sector(size_t i) const {
        const Run& r = runs_[run_of(i)];
        return r.first + uint32_t(i - r.at);
    }
    // Calls fn(first sector, count) for the stretches of side-by-side
    // sectors that hold the chain's sectors [from, from + n), in order
    // (from + n <= length()).
    template <class Fn>
    HRESULT each_run(size_t from, size_t n, Fn fn) const {
        for (size_t r = n ? run_of(from) : 0; n > 0; ++r) {
            const size_t in = from - runs_[r].at;
            const size_t take = std::min<size_t>(n, runs_[r].count - in);
            if (HRESULT hr = fn(runs_[r].first + uint32_t(in), take); FAILED(hr)) return hr;
            from += take;
            n -= take;
        }
        return S_OK;
    }

    // Grows with fresh sectors or releases the tail.
    HRESULT resize(Pager& pager, size_t n);
    // STG_E_DOCFILECORRUPT when the chain ends before [off, off + n).
    HRESULT read(Pager& pager, uint64_t off, void* buf, size_t n);
    // The chain must already cover [off, off + n).
    HRESULT write(Pager& pager, uint64_t off, const void* buf, size_t n);
    void clear() {
        runs_.clear();
        length_ = 0;
        hint_ = 0;
        pending_ = kEndOfChain;
        seen_.clear();
        ascending_ = true;
    }

private:
    // Walks until the chain holds n sectors or ends.
    HRESULT ensure(Pager& pager, size_t n) {
        return length_ >= n || pending_ == kEndOfChain ? S_OK : walk_on(pager, n);
    }
    HRESULT walk_on(Pager& pager, size_t n);
    HRESULT relocate(Pager& pager, size_t i, bool preserve);
    // The run holding index i (i < length()): the last one found, or the
    // one after it (sequential I/O), else a binary search.
    size_t run_of(size_t i) const {
        size_t h = hint_;
        if (h < runs_.size() && i >= runs_[h].at) {
            if (i < runs_[h].at + runs_[h].count) return h;
            if (h + 1 < runs_.size() && i < runs_[h + 1].at + runs_[h + 1].count) return hint_ = h + 1;
        }
        auto it = std::upper_bound(runs_.begin(), runs_.end(), i, [](size_t v, const Run& r) { return v < r.at; });
        return hint_ = size_t(it - runs_.begin()) - 1;
    }
    // Appends `count` sectors from `first` (room for a run must be there
    // already when they do not continue the last run: see room_for_run()).
    void append(uint32_t first, size_t count) {
        if (!runs_.empty() && runs_.back().first + runs_.back().count == first) {
            runs_.back().count += uint32_t(count);
        } else {
            runs_.push_back(Run{first, uint32_t(count), length_});
        }
        length_ += count;
    }
    void room_for_run(size_t more = 1) {
        if (runs_.capacity() < runs_.size() + more) runs_.reserve(std::max(runs_.size() + more, 2 * runs_.capacity()));
    }
    void drop_last();
    // Calls fn(sector, offset in it, bytes before, bytes) for the pieces of
    // bytes [off, off + n) of the chain (of `ss`-byte sectors) that lie side
    // by side, in order; the chain covers them.
    template <class Fn>
    HRESULT pieces(uint32_t ss, uint64_t off, size_t n, Fn fn) const {
        size_t done = 0;
        for (size_t r = run_of(size_t(off / ss)); n > 0; ++r) {
            const Run& run = runs_[r];
            const uint64_t in_run = off - uint64_t(run.at) * ss;
            const size_t len = size_t(std::min<uint64_t>(n, uint64_t(run.count) * ss - in_run));
            if (HRESULT hr = fn(run.first + uint32_t(in_run / ss), uint32_t(in_run % ss), done, len); FAILED(hr))
                return hr;
            done += len;
            off += len;
            n -= len;
        }
        return S_OK;
    }
    // Whether `s` is one of the chain's sectors, while they ascend.
    bool holds_ascending(uint32_t s) const;
    // Puts sector s at index i (after room_for_run(2)).
    void replace(size_t i, uint32_t s);

    std::vector<Run> runs_;
    size_t length_ = 0;
    mutable size_t hint_ = 0;
    uint32_t pending_ = kEndOfChain;  // the next sector not yet walked
    // While the walk is unfinished: whether every link so far went forward
    // (then the runs ascend and tell what was walked), else the sectors
    // walked so far as a bitmap covering the file.
    bool ascending_ = true;
    std::vector<uint64_t> seen_;
    // Leaves the ascending walk: the bitmap of what was walked.
    HRESULT start_walked_set(uint32_t limit);
    // What debug builds check after a walk, for the sectors it added from
    // index `from` on: the runs tile the indexes, and each sector walked is
    // in the visited set (or, while the walk ascends, above the one before).
    bool walk_agrees(size_t from) const;
    uint64_t max_len_ = 0;
};

}  // namespace kvcfb
