// The mini FAT and the mini stream: small streams in 64-byte mini sectors.
//
// The mini stream is the root entry's chain of regular sectors; its writes go
// through SectorChain, so they are copy-on-write at the sector level and mini
// sectors themselves may be reused at once. The mini FAT is loaded on first
// use and written back by dirty sector. Every mini index is checked against
// both the mini FAT and the mini stream's length.
//
// Threads: part of one file's state; every call needs the file's mutex.
#pragma once

#include "docfile/chain.h"

#include <vector>

namespace kvcfb {

class MiniStore {
public:
    // first/count from the header; root_start/root_size from the root entry.
    void init(uint32_t first, uint32_t count, uint32_t root_start, uint64_t root_size);
    HRESULT load_chain(Pager& pager, uint32_t start, uint64_t size, std::vector<uint32_t>& out);
    HRESULT resize_chain(Pager& pager, std::vector<uint32_t>& chain, size_t n);
    HRESULT read(Pager& pager, const std::vector<uint32_t>& chain, uint64_t off, void* buf, size_t n);
    HRESULT write(Pager& pager, const std::vector<uint32_t>& chain, uint64_t off, const void* buf, size_t n);
    // Writes the mini FAT; the caller puts first_sector/sector_count into the
    // header and root_start/root_size into the root entry.
    HRESULT store(Pager& pager);
    bool loaded() const { return loaded_; }
    uint32_t first_sector() const { return loaded_ ? fat_chain_.start() : first_; }
    uint32_t sector_count() const { return loaded_ ? uint32_t(fat_chain_.length()) : count_; }
    uint32_t root_start() const { return loaded_ ? stream_.start() : root_start_; }
    uint64_t root_size() const { return loaded_ ? root_size_now_ : root_size_; }
    const std::vector<uint32_t>& entries() const { return fat_; }
    const SectorChain& stream_chain() const { return stream_; }
    const SectorChain& fat_chain() const { return fat_chain_; }
    HRESULT ensure_loaded(Pager& pager);

private:
    HRESULT allocate(Pager& pager, uint32_t* out);
    uint32_t first_ = kEndOfChain, count_ = 0, root_start_ = kEndOfChain;
    uint64_t root_size_ = 0, root_size_now_ = 0;
    bool loaded_ = false;
    SectorChain fat_chain_;
    SectorChain stream_;
    std::vector<uint32_t> fat_;
    std::vector<uint8_t> dirty_;
    std::vector<uint32_t> free_;
};

}  // namespace kvcfb
