// The allocation audit (see allocation_audit.h): one bit per sector and per
// mini sector, set by the chain that holds it; a second claim, or a chain
// through a free mark, is the fault.
#include "docfile/allocation_audit.h"

#include <algorithm>
#include <new>
#include <vector>

namespace kvcfb {

namespace {

class Claims {
public:
    explicit Claims(uint64_t count) : bits_(size_t((count + 63) / 64), 0) {}
    // False when the unit was claimed already.
    bool claim(uint64_t i) {
        uint64_t& word = bits_[size_t(i >> 6)];
        const uint64_t bit = uint64_t(1) << (i & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
    // Units [first, end), a word at a time, or none of them when one was
    // claimed already.
    bool claim_range(uint64_t first, uint64_t end) {
        for (int pass = 0; pass < 2; ++pass) {
            for (uint64_t at = first; at < end;) {
                const uint64_t in = at & 63, n = std::min<uint64_t>(64 - in, end - at);
                const uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << in;
                uint64_t& word = bits_[size_t(at >> 6)];
                if (pass == 0 && (word & mask)) return false;
                if (pass == 1) word |= mask;
                at += n;
            }
        }
        return true;
    }

private:
    std::vector<uint64_t> bits_;
};

// Whether `s` is among the first `count` sectors of the chain from `start`
// (walked before: every link there is sound).
bool among(Pager& pager, uint32_t start, uint64_t count, uint32_t s) {
    for (uint32_t at = start; count > 0; --count) {
        if (at == s) return true;
        if (FAILED(pager.next(at, &at))) return false;
    }
    return false;
}

// Claims the sectors of a chain from `start` until it ends, breaks off or
// loops back onto itself (which endangers only its own element: the walks
// of reads and writes stop there). Sectors that each link to the next are
// claimed a run at a time.
HRESULT claim_chain(Pager& pager, Claims& owned, uint32_t start) {
    const uint32_t limit = pager.sector_limit(), per_page = pager.entries_per_sector();
    uint64_t walked = 0;
    // A sector claimed already: by this chain (it loops; the walk is over)
    // or by another one.
    auto taken = [&](uint32_t s) { return among(pager, start, walked, s) ? S_OK : STG_E_DOCFILECORRUPT; };
    for (uint32_t s = start; s < limit;) {
        HRESULT hr = S_OK;
        const uint32_t* page = pager.fat_page(s, &hr);
        if (!page) return hr == STG_E_INSUFFICIENTMEMORY ? hr : S_OK;
        const uint32_t page_first = s & ~(per_page - 1);
        const uint32_t* links = page + (s - page_first);
        const uint32_t room = std::min(per_page - (s - page_first), limit - s);
        // links[0 .. run) are s + 1 .. s + run: sectors s .. s + run - 1 are
        // the chain's, and the walk goes on at s + run.
        const uint32_t run = links[0] == s + 1 ? uint32_t(counting_run(links, s + 1, room)) : 0;
        if (run > 1 && owned.claim_range(s, uint64_t(s) + run)) {
            s += run;
            walked += run;
            continue;
        }
        if (!owned.claim(s)) return taken(s);
        ++walked;
        const uint32_t next = links[0];
        if (next == kFreeSect) return STG_E_DOCFILECORRUPT;  // the sector is free for the taking
        if (next > kMaxRegSect) return S_OK;
        s = next;
    }
    return S_OK;
}

HRESULT claim_sectors(Claims& owned, const std::vector<uint32_t>& sectors, uint32_t limit) {
    for (uint32_t s : sectors)
        if (s < limit && !owned.claim(s)) return STG_E_DOCFILECORRUPT;
    return S_OK;
}

HRESULT claim_sectors(Claims& owned, const SectorChain& chain, uint32_t limit) {
    return chain.each_run(0, chain.length(), [&](uint32_t first, size_t count) {
        for (uint32_t s = first; s - first < count; ++s)
            if (s < limit && !owned.claim(s)) return STG_E_DOCFILECORRUPT;
        return S_OK;
    });
}

// Claims the mini sectors a small stream of `size` bytes reads (at most 64).
HRESULT claim_mini_chain(const MiniStore& mini, Claims& owned, uint64_t in_stream, uint32_t start, uint64_t size) {
    const std::vector<uint32_t>& fat = mini.entries();
    uint64_t need = (size + kMiniSectorSize - 1) / kMiniSectorSize;
    uint32_t mine[kMiniCutoff / kMiniSectorSize];
    size_t walked = 0;
    for (uint32_t m = start; need > 0 && m < in_stream && m < fat.size(); --need) {
        if (!owned.claim(m)) {
            // Its own mini sector again: the chain loops, and reads refuse it.
            return std::find(mine, mine + walked, m) != mine + walked ? S_OK : STG_E_DOCFILECORRUPT;
        }
        mine[walked++] = m;
        if (fat[m] == kFreeSect) return STG_E_DOCFILECORRUPT;
        m = fat[m];
    }
    return S_OK;
}

HRESULT audit(Pager& pager, const Directory& dir, MiniStore& mini) {
    if (HRESULT hr = mini.ensure_loaded(pager); FAILED(hr)) return hr;
    const uint32_t limit = pager.sector_limit();
    Claims owned(limit);
    // FAT and DIFAT sectors need no mark in the FAT (many writers leave
    // none), but nothing else may hold them.
    if (HRESULT hr = claim_sectors(owned, pager.fat_sectors(), limit); FAILED(hr)) return hr;
    if (HRESULT hr = claim_sectors(owned, pager.difat_sectors(), limit); FAILED(hr)) return hr;
    for (const SectorChain* c : {&dir.chain(), &mini.fat_chain(), &mini.stream_chain()})
        if (HRESULT hr = claim_sectors(owned, *c, limit); FAILED(hr)) return hr;

    const uint64_t in_stream = std::min<uint64_t>(mini.root_size() / kMiniSectorSize, mini.entries().size());
    Claims mini_owned(in_stream);
    // The streams the tree reaches (entries it does not reach are never
    // written, and a size of 0 makes the start sector meaningless).
    std::vector<uint32_t> storages{0}, kids;
    for (size_t i = 0; i < storages.size() && storages.size() <= dir.count(); ++i) {
        if (HRESULT hr = dir.children(storages[i], kids); FAILED(hr)) return hr;
        for (uint32_t id : kids) {
            const Directory::Entry& e = dir.at(id);
            if (e.type == kTypeStorage) {
                storages.push_back(id);
            } else if (e.type == kTypeStream && e.size >= kMiniCutoff) {
                if (HRESULT hr = claim_chain(pager, owned, e.start); FAILED(hr)) return hr;
            } else if (e.type == kTypeStream && e.size > 0) {
                if (HRESULT hr = claim_mini_chain(mini, mini_owned, in_stream, e.start, e.size); FAILED(hr)) return hr;
            }
        }
    }
    return S_OK;
}

}  // namespace

HRESULT audit_allocation(Pager& pager, const Directory& dir, MiniStore& mini) {
    try {
        return audit(pager, dir, mini);
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
}

}  // namespace kvcfb
