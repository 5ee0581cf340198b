// Mini FAT and mini stream (see minifat.h).
#include "docfile/minifat.h"

#include <algorithm>

namespace kvcfb {

void MiniStore::init(uint32_t first, uint32_t count, uint32_t root_start, uint64_t root_size) {
    first_ = first;
    count_ = count;
    root_start_ = root_start;
    root_size_ = root_size;
    loaded_ = false;
    fat_.clear();
    dirty_.clear();
    free_.clear();
    fat_chain_.clear();
    stream_.clear();
}

HRESULT MiniStore::ensure_loaded(Pager& pager) {
    if (loaded_) return S_OK;
    const uint32_t ss = pager.sector_size();
    if (count_ > pager.sector_limit()) return STG_E_DOCFILECORRUPT;
    if (first_ == kEndOfChain || first_ == kFreeSect) {
        fat_chain_.clear();
    } else if (HRESULT hr = fat_chain_.load(pager, first_, pager.sector_limit()); FAILED(hr)) {
        return hr;
    }
    // A mini stream of no bytes has no chain, whatever start the root gives
    // (as for any empty stream): one is made when a small stream needs it.
    if (root_start_ == kEndOfChain || root_start_ == kFreeSect || root_size_ == 0) {
        stream_.clear();
    } else if (HRESULT hr = stream_.load(pager, root_start_, pager.sector_limit()); FAILED(hr)) {
        return hr;
    }
    size_t n = fat_chain_.length() * (ss / 4);
    fat_.assign(n, kFreeSect);
    std::vector<uint8_t> buf(ss);
    for (size_t s = 0; s < fat_chain_.length(); ++s) {
        if (HRESULT hr = pager.read_sector(fat_chain_.sector(s), buf.data()); FAILED(hr)) return hr;
        for (uint32_t i = 0; i < ss / 4; ++i) fat_[s * (ss / 4) + i] = get32(&buf[4 * i]);
    }
    dirty_.assign(fat_chain_.length(), 0);
    // Mini sectors usable are those both in the mini FAT and in the mini
    // stream. One widely used writer gives the mini stream's size as the end
    // of its last data: a last mini sector that runs past it is whole.
    const uint64_t container = uint64_t(stream_.length()) * ss;
    root_size_now_ = std::min<uint64_t>(root_size_, container);
    if (root_size_now_ % kMiniSectorSize) {
        root_size_now_ = std::min<uint64_t>(container, (root_size_now_ / kMiniSectorSize + 1) * kMiniSectorSize);
    }
    // Entries past the mini stream describe no mini sector, whatever they
    // hold (one writer fills its last mini FAT sector with end-of-chain
    // marks): they are free, and the mini stream grows into them.
    const uint64_t in_stream = root_size_now_ / kMiniSectorSize;
    for (size_t i = fat_.size(); i-- > in_stream;) fat_[i] = kFreeSect;
    for (size_t i = std::min<uint64_t>(in_stream, fat_.size()); i-- > 0;)
        if (fat_[i] == kFreeSect) free_.push_back(uint32_t(i));
    loaded_ = true;
    return S_OK;
}

HRESULT MiniStore::load_chain(Pager& pager, uint32_t start, uint64_t size, std::vector<uint32_t>& out) {
    out.clear();
    if (HRESULT hr = ensure_loaded(pager); FAILED(hr)) return hr;
    uint64_t need = (size + kMiniSectorSize - 1) / kMiniSectorSize;
    // Mini sectors exist only inside the mini stream's size.
    uint64_t in_stream = std::min<uint64_t>(uint64_t(stream_.length()) * pager.sector_size(), root_size_now_) /
                         kMiniSectorSize;
    uint32_t m = start;
    while (m != kEndOfChain && out.size() < need) {
        if (m >= fat_.size() || m >= in_stream) return STG_E_DOCFILECORRUPT;
        out.push_back(m);
        m = fat_[m];
    }
    if (out.size() < need) return STG_E_DOCFILECORRUPT;
    // A chain that revisits a mini sector loops (at most 64 entries here).
    std::vector<uint32_t> sorted(out);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return STG_E_DOCFILECORRUPT;
    return S_OK;
}

HRESULT MiniStore::allocate(Pager& pager, uint32_t* out) {
    const uint32_t ss = pager.sector_size();
    while (!free_.empty()) {
        uint32_t m = free_.back();
        free_.pop_back();
        uint64_t end = (uint64_t(m) + 1) * kMiniSectorSize;
        if (m < fat_.size() && fat_[m] == kFreeSect && end <= uint64_t(stream_.length()) * ss) {
            if (end > root_size_now_) root_size_now_ = end;
            fat_[m] = kEndOfChain;
            dirty_[m / (ss / 4)] = 1;
            *out = m;
            return S_OK;
        }
    }
    // A new mini sector at the end of the mini stream.
    uint32_t m = uint32_t(root_size_now_ / kMiniSectorSize);
    while (m < fat_.size() && fat_[m] != kFreeSect) ++m;
    if (m >= kMaxRegSect) return STG_E_DOCFILETOOLARGE;
    if (m >= fat_.size()) {
        size_t add = ss / 4;
        dirty_.reserve(dirty_.size() + 1);  // the two grow together or not at all
        fat_.resize(fat_.size() + add, kFreeSect);
        dirty_.push_back(1);
    }
    uint64_t end = (uint64_t(m) + 1) * kMiniSectorSize;
    if (uint64_t(stream_.length()) * ss < end) {
        if (HRESULT hr = stream_.resize(pager, size_t((end + ss - 1) / ss)); FAILED(hr)) return hr;
    }
    if (end > root_size_now_) root_size_now_ = end;
    fat_[m] = kEndOfChain;
    dirty_[m / (ss / 4)] = 1;
    *out = m;
    return S_OK;
}

HRESULT MiniStore::resize_chain(Pager& pager, std::vector<uint32_t>& chain, size_t n) {
    if (HRESULT hr = ensure_loaded(pager); FAILED(hr)) return hr;
    const uint32_t per = pager.sector_size() / 4;
    // Room for every mini sector given back, so that none is lost half way.
    if (chain.size() > n) free_.reserve(free_.size() + (chain.size() - n));
    while (chain.size() > n) {
        uint32_t m = chain.back();
        chain.pop_back();
        fat_[m] = kFreeSect;
        dirty_[m / per] = 1;
        free_.push_back(m);
        if (!chain.empty()) {
            fat_[chain.back()] = kEndOfChain;
            dirty_[chain.back() / per] = 1;
        }
    }
    // Room first: a mini sector once taken always joins the chain.
    if (chain.capacity() < n) chain.reserve(std::max(n, 2 * chain.capacity()));
    while (chain.size() < n) {
        uint32_t m;
        if (HRESULT hr = allocate(pager, &m); FAILED(hr)) return hr;
        if (!chain.empty()) {
            fat_[chain.back()] = m;
            dirty_[chain.back() / per] = 1;
        }
        chain.push_back(m);
    }
    return S_OK;
}

HRESULT MiniStore::read(Pager& pager, const std::vector<uint32_t>& chain, uint64_t off, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    return for_each_run(chain, kMiniSectorSize, off, n, [&](uint32_t first, uint32_t in, size_t done, size_t run) {
        return stream_.read(pager, uint64_t(first) * kMiniSectorSize + in, p + done, run);
    });
}

HRESULT MiniStore::write(Pager& pager, const std::vector<uint32_t>& chain, uint64_t off, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    return for_each_run(chain, kMiniSectorSize, off, n, [&](uint32_t first, uint32_t in, size_t done, size_t run) {
        return stream_.write(pager, uint64_t(first) * kMiniSectorSize + in, p + done, run);
    });
}

HRESULT MiniStore::store(Pager& pager) {
    if (!loaded_) return S_OK;
    const uint32_t ss = pager.sector_size(), per = ss / 4;
    // Trailing free mini FAT sectors are dropped.
    size_t used = fat_.size();
    while (used > 0 && fat_[used - 1] == kFreeSect) --used;
    size_t sectors = (used + per - 1) / per;
    if (sectors != fat_chain_.length()) {
        if (HRESULT hr = fat_chain_.resize(pager, sectors); FAILED(hr)) return hr;
    }
    if (fat_.size() != sectors * per) {
        fat_.resize(sectors * per, kFreeSect);
        dirty_.resize(sectors, 1);
        free_.erase(std::remove_if(free_.begin(), free_.end(), [&](uint32_t m) { return m >= fat_.size(); }),
                    free_.end());
        uint64_t end = uint64_t(fat_.size()) * kMiniSectorSize;
        if (root_size_now_ > end) root_size_now_ = end;
        size_t keep = size_t((root_size_now_ + ss - 1) / ss);
        if (stream_.length() > keep) {
            if (HRESULT hr = stream_.resize(pager, keep); FAILED(hr)) return hr;
        }
    }
    std::vector<uint8_t> buf(ss);
    for (size_t s = 0; s < dirty_.size(); ++s) {
        if (!dirty_[s]) continue;
        for (uint32_t i = 0; i < per; ++i) put32(&buf[4 * i], fat_[s * per + i]);
        if (HRESULT hr = fat_chain_.write(pager, uint64_t(s) * ss, buf.data(), ss); FAILED(hr)) return hr;
        dirty_[s] = 0;
    }
    return S_OK;
}

}  // namespace kvcfb
