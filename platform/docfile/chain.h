// Chains of regular sectors and byte I/O over them.
//
// A SectorChain holds the sector indexes of one chain (a stream, the mini
// stream, the directory or the mini FAT) and keeps the FAT links in step with
// them. Writes never touch a sector of the committed state: such a sector is
// first moved to a fresh one (copying what the write does not cover), then
// written in place. Reads and writes move runs of contiguous sectors in
// single calls.
#pragma once

#include "docfile/pager.h"

#include <vector>

namespace kvcfb {

class SectorChain {
public:
    // Walks the chain from `start`; more than max_len sectors, a link outside
    // the file or a reserved value as a link is STG_E_DOCFILECORRUPT.
    HRESULT load(Pager& pager, uint32_t start, uint64_t max_len);
    uint32_t start() const { return sectors_.empty() ? kEndOfChain : sectors_[0]; }
    size_t length() const { return sectors_.size(); }
    const std::vector<uint32_t>& sectors() const { return sectors_; }

    // Grows with fresh sectors or releases the tail.
    HRESULT resize(Pager& pager, size_t n);
    HRESULT read(Pager& pager, uint64_t off, void* buf, size_t n) const;
    // The chain must already cover [off, off + n).
    HRESULT write(Pager& pager, uint64_t off, const void* buf, size_t n);
    void clear() { sectors_.clear(); }

private:
    HRESULT relocate(Pager& pager, size_t i, bool preserve);
    std::vector<uint32_t> sectors_;
};

}  // namespace kvcfb
