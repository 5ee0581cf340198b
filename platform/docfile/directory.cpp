// Directory entries: reading, checking, allocating and writing them back.
//
// load() checks every entry that the tree reaches: known types, links inside
// the directory, each entry reached once (no cycles, no sharing), names of at
// most 31 units with their terminator. Unreached entries are kept as they are
// and never handed out unless they are marked free.
#include "docfile/directory.h"

#include <algorithm>

namespace kvcfb {

void parse_dir_entry(const uint8_t* p, bool v3, DirEntry& e, bool* bad_name) {
    uint16_t len = get16(p + 64);
    // At least one unit and the terminator; even; within the 64-byte field.
    *bad_name = len < 4 || len > 64 || (len & 1) || get16(p + len - 2) != 0;
    e.name.clear();
    uint32_t units = len >= 2 ? len / 2 - 1 : 0;
    for (uint32_t i = 0; i < units && i < 32; ++i) e.name.push_back(char16_t(get16(p + 2 * i)));
    // Some writers count extra terminators in the length: drop them. A NUL
    // anywhere else in a name whose length field is sound (its first unit
    // included) is read as it stands, as other readers do, so the rest of
    // the file stays readable; no new name may hold one. A name of NULs
    // alone keeps one of them.
    while (e.name.size() > 1 && e.name.back() == 0) e.name.pop_back();
    e.type = p[66];
    e.color = p[67] ? kBlack : kRed;
    e.left = get32(p + 68);
    e.right = get32(p + 72);
    e.child = get32(p + 76);
    e.clsid = get_guid(p + 80);
    e.state_bits = get32(p + 96);
    e.ctime = get64(p + 100);
    e.mtime = get64(p + 108);
    e.start = get32(p + 116);
    e.size = v3 ? get32(p + 120) : get64(p + 120);  // old writers leave garbage in the high half
}

namespace {

void serialize_entry(const DirEntry& e, uint8_t* p) {
    std::memset(p, 0, kDirEntrySize);
    if (e.type == kTypeEmpty) {
        put32(p + 68, kNoStream);
        put32(p + 72, kNoStream);
        put32(p + 76, kNoStream);
        return;
    }
    size_t n = std::min<size_t>(e.name.size(), 31);
    for (size_t i = 0; i < n; ++i) put16(p + 2 * i, e.name[i]);
    put16(p + 64, uint16_t((n + 1) * 2));
    p[66] = e.type;
    p[67] = e.color == kBlack ? 1 : 0;
    put32(p + 68, e.left);
    put32(p + 72, e.right);
    put32(p + 76, e.child);
    put_guid(p + 80, e.clsid);
    put32(p + 96, e.state_bits);
    put64(p + 100, e.ctime);
    put64(p + 108, e.mtime);
    bool storage = e.type == kTypeStorage;
    put32(p + 116, storage ? 0 : e.start);
    put64(p + 120, storage ? 0 : e.size);
}

}  // namespace

void Directory::init_new(uint32_t sector_size) {
    forget_searches();
    per_sector_ = sector_size / kDirEntrySize;
    entries_.assign(per_sector_, DirEntry{});
    dirty_.assign(1, 1);
    suspect_.assign(per_sector_, 0);
    DirEntry& root = entries_[0];
    root.name = u"Root Entry";
    root.type = kTypeRoot;
    root.color = kBlack;
    root.start = kEndOfChain;
    for (uint32_t i = per_sector_; i-- > 1;) free_.push_back(i);
}

HRESULT Directory::load(Pager& pager, uint32_t first) {
    forget_searches();
    per_sector_ = pager.sector_size() / kDirEntrySize;
    if (HRESULT hr = chain_.load(pager, first, pager.sector_limit()); FAILED(hr)) return hr;
    if (chain_.length() == 0) return STG_E_DOCFILECORRUPT;
    const bool v3 = pager.header().major_version == 3;
    size_t n = chain_.length() * per_sector_;
    if (n > kMaxRegSid) n = kMaxRegSid;
    entries_.assign(n, DirEntry{});
    dirty_.assign(chain_.length(), 0);
    suspect_.assign(n, 0);
    std::vector<uint8_t> buf(pager.sector_size());
    std::vector<uint8_t> raw_len(n);
    for (size_t s = 0; s < chain_.length(); ++s) {
        if (HRESULT hr = pager.read_sector(chain_.sectors()[s], buf.data()); FAILED(hr)) return hr;
        for (uint32_t i = 0; i < per_sector_ && s * per_sector_ + i < n; ++i) {
            const uint8_t* p = buf.data() + i * kDirEntrySize;
            DirEntry& e = entries_[s * per_sector_ + i];
            bool bad_name;
            parse_dir_entry(p, v3, e, &bad_name);
            raw_len[s * per_sector_ + i] = bad_name ? 1 : 0;
        }
    }
    if (entries_[0].type != kTypeRoot) return STG_E_DOCFILECORRUPT;
    // Nothing looks the root up by name: a damaged one is read as the usual name.
    if (raw_len[0]) entries_[0].name = u"Root Entry";
    // Walk every tree from the root: each entry is reached at most once.
    std::vector<uint8_t> seen(n, 0);
    std::vector<uint32_t> storages{0};
    seen[0] = 1;
    for (size_t si = 0; si < storages.size(); ++si) {
        std::vector<uint32_t> stack;
        uint32_t top = entries_[storages[si]].child;
        if (top != kNoStream) stack.push_back(top);
        while (!stack.empty()) {
            uint32_t id = stack.back();
            stack.pop_back();
            if (id >= n || seen[id]) return STG_E_DOCFILECORRUPT;
            seen[id] = 1;
            const DirEntry& e = entries_[id];
            if ((e.type != kTypeStorage && e.type != kTypeStream) || raw_len[id]) return STG_E_DOCFILECORRUPT;
            if (e.left != kNoStream) stack.push_back(e.left);
            if (e.right != kNoStream) stack.push_back(e.right);
            if (e.type == kTypeStorage) {
                storages.push_back(id);
            } else if (e.child != kNoStream) {
                return STG_E_DOCFILECORRUPT;
            }
        }
    }
    for (uint32_t st : storages) mark_checked(st);
    for (size_t i = n; i-- > 1;)
        if (!seen[i] && entries_[i].type == kTypeEmpty) free_.push_back(uint32_t(i));
    return S_OK;
}

namespace {
// Capacity for n elements, growing geometrically: the insertions that follow
// cannot throw.
template <class V>
void room_for(V& v, size_t n) {
    if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
}
}  // namespace

uint32_t Directory::allocate() {
    if (free_.empty()) {
        size_t base = entries_.size();
        // Room in every table first: they grow together or not at all.
        room_for(entries_, base + per_sector_);
        room_for(suspect_, base + per_sector_);
        room_for(dirty_, dirty_.size() + 1);
        room_for(free_, per_sector_);
        entries_.resize(base + per_sector_);
        suspect_.resize(base + per_sector_, 0);
        dirty_.push_back(1);
        for (size_t i = base + per_sector_; i-- > base;) free_.push_back(uint32_t(i));
    }
    uint32_t id = free_.back();
    free_.pop_back();
    entries_[id] = DirEntry{};
    suspect_[id] = 0;
    touch(id);
    return id;
}

void Directory::free_entry(uint32_t id) {
    forget_searches();
    room_for(free_, free_.size() + 1);
    entries_[id] = DirEntry{};
    suspect_[id] = 0;
    suspect_index_.erase(id);
    touch(id);
    free_.push_back(id);
}

HRESULT Directory::store(Pager& pager) {
    const uint32_t ss = pager.sector_size();
    size_t sectors = (entries_.size() + per_sector_ - 1) / per_sector_;
    if (chain_.length() < sectors) {
        if (HRESULT hr = chain_.resize(pager, sectors); FAILED(hr)) return hr;
    }
    std::vector<uint8_t> buf(ss);
    for (size_t s = 0; s < dirty_.size(); ++s) {
        if (!dirty_[s]) continue;
        for (uint32_t i = 0; i < per_sector_; ++i) {
            size_t id = s * per_sector_ + i;
            if (id < entries_.size()) {
                serialize_entry(entries_[id], buf.data() + i * kDirEntrySize);
            } else {
                serialize_entry(DirEntry{}, buf.data() + i * kDirEntrySize);
            }
        }
        if (HRESULT hr = chain_.write(pager, uint64_t(s) * ss, buf.data(), ss); FAILED(hr)) return hr;
        dirty_[s] = 0;
    }
    return S_OK;
}

}  // namespace kvcfb
