// Directory entries: reading, checking, allocating and writing them back.
//
// load() checks every entry that the tree reaches: known types, links inside
// the directory, each entry reached once (no cycles, no sharing), names of at
// most 31 units with their terminator. Unreached entries are kept as they are
// and never handed out unless they are marked free.
#include "docfile/directory.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace kvcfb {

namespace {

// The name of a stored entry: its units (up to 32, trailing terminators
// dropped) and whether its length field is unreadable.
size_t stored_name(const uint8_t* p, char16_t* units, bool* bad_name) {
    uint16_t len = get16(p + 64);
    // At least one unit and the terminator; even; within the 64-byte field.
    *bad_name = len < 4 || len > 64 || (len & 1) || get16(p + len - 2) != 0;
    size_t n = len >= 2 ? len / 2 - 1 : 0;
    if (n > 32) n = 32;
    for (size_t i = 0; i < n; ++i) units[i] = char16_t(get16(p + 2 * i));
    // Some writers count extra terminators in the length: drop them. A NUL
    // anywhere else in a name whose length field is sound (its first unit
    // included) is read as it stands, as other readers do, so the rest of
    // the file stays readable; no new name may hold one. A name of NULs
    // alone keeps one of them.
    while (n > 1 && units[n - 1] == 0) --n;
    return n;
}

}  // namespace

void parse_dir_entry(const uint8_t* p, bool v3, DirEntry& e, bool* bad_name) {
    char16_t units[32];
    e.name.assign(units, stored_name(p, units, bad_name));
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

NameStore::Ref NameStore::add(std::u16string_view name) {
    Ref r;
    r.len = uint8_t(std::min<size_t>(name.size(), 32));
    if (r.len == 0) return r;
    std::vector<uint32_t>& free = free_[r.len];
    if (!free.empty()) {
        r.at = free.back();
        free.pop_back();
    } else {
        if (used_ + r.len > kBlockUnits) {
            blocks_.reserve(blocks_.size() + 1);
            blocks_.emplace_back(new char16_t[kBlockUnits]);
            used_ = 0;
        }
        r.at = uint32_t(blocks_.size() - 1) << kBlockShift | used_;
        used_ += r.len;
    }
    std::copy(name.begin(), name.begin() + r.len, blocks_[r.at >> kBlockShift].get() + (r.at & (kBlockUnits - 1)));
    return r;
}

NameStore& NameStore::operator=(const NameStore& other) {
    if (this == &other) return *this;
    std::vector<std::unique_ptr<char16_t[]>> blocks;
    blocks.reserve(other.blocks_.size());
    // Bytes for bytes: the units no name was copied to are copied, never read.
    for (const auto& block : other.blocks_) {
        blocks.emplace_back(new char16_t[kBlockUnits]);
        std::memcpy(blocks.back().get(), block.get(), kBlockUnits * sizeof(char16_t));
    }
    std::vector<uint32_t> free[std::size(free_)];
    for (size_t len = 0; len < std::size(free_); ++len) free[len] = other.free_[len];
    blocks_ = std::move(blocks);
    for (size_t len = 0; len < std::size(free_); ++len) free_[len] = std::move(free[len]);
    used_ = other.used_;
    return *this;
}

void NameStore::drop(Ref r) {
    if (r.len == 0) return;
    // Where memory runs out the room is only lost to reuse.
    try {
        free_[r.len].push_back(r.at);
    } catch (const std::bad_alloc&) {
    }
}

void NameStore::clear() {
    blocks_.clear();
    used_ = kBlockUnits;
    for (auto& f : free_) f.clear();
}

void Directory::use_name(uint32_t id, NameStore::Ref r) {
    entries_[id].name_at = r.at;
    entries_[id].name_len = r.len;
    ++version_;
    touch(id);
}

void Directory::set_name(uint32_t id, std::u16string_view name) {
    const NameStore::Ref old = name_ref(id);
    use_name(id, keep_name(name));
    drop_name(old);
}

Directory::Meta& Directory::meta_of(uint32_t id) {
    Entry& e = entries_[id];
    if (e.meta) return metas_[e.meta - 1];
    uint32_t at;
    if (!free_metas_.empty()) {
        at = free_metas_.back();
        free_metas_.pop_back();
        metas_[at] = Meta{};
    } else {
        metas_.emplace_back();
        at = uint32_t(metas_.size() - 1);
    }
    e.meta = at + 1;
    return metas_[at];
}

void Directory::drop_meta(uint32_t id) {
    Entry& e = entries_[id];
    if (!e.meta) return;
    try {
        free_metas_.push_back(e.meta - 1);
    } catch (const std::bad_alloc&) {
    }
    e.meta = 0;
}

void Directory::set_clsid(uint32_t id, const GUID& clsid) {
    if (!entries_[id].meta && clsid == GUID{}) return;
    meta_of(id).clsid = clsid;
    touch(id);
}

void Directory::set_state_bits(uint32_t id, uint32_t bits) {
    if (!entries_[id].meta && bits == 0) return;
    meta_of(id).state_bits = bits;
    touch(id);
}

void Directory::set_times(uint32_t id, const uint64_t* ctime, const uint64_t* mtime) {
    if (!entries_[id].meta && (!ctime || *ctime == 0) && (!mtime || *mtime == 0)) return;
    Meta& m = meta_of(id);
    if (ctime) m.ctime = *ctime;
    if (mtime) m.mtime = *mtime;
    touch(id);
}

void Directory::serialize(uint32_t id, uint8_t* p) const {
    std::memset(p, 0, kDirEntrySize);
    const Entry* e = id < entries_.size() ? &entries_[id] : nullptr;
    if (!e || e->type == kTypeEmpty) {
        put32(p + 68, kNoStream);
        put32(p + 72, kNoStream);
        put32(p + 76, kNoStream);
        return;
    }
    const std::u16string_view n = name(id).substr(0, 31);
    for (size_t i = 0; i < n.size(); ++i) put16(p + 2 * i, n[i]);
    put16(p + 64, uint16_t((n.size() + 1) * 2));
    p[66] = e->type;
    p[67] = e->color == kBlack ? 1 : 0;
    put32(p + 68, e->left);
    put32(p + 72, e->right);
    put32(p + 76, e->child);
    put_guid(p + 80, clsid(id));
    put32(p + 96, state_bits(id));
    put64(p + 100, ctime(id));
    put64(p + 108, mtime(id));
    bool storage = e->type == kTypeStorage;
    put32(p + 116, storage ? 0 : e->start);
    put64(p + 120, storage ? 0 : e->size);
}

void Directory::parse_entries(const uint8_t* raw, size_t count, bool v3, size_t first_id, std::vector<uint8_t>& bad) {
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* p = raw + k * kDirEntrySize;
        const size_t id = first_id + k;
        Entry& e = entries_[id];
        char16_t units[32];
        bool bad_name;
        const size_t len = stored_name(p, units, &bad_name);
        bad[id] = bad_name ? 1 : 0;
        e.type = p[66];
        e.color = p[67] ? kBlack : kRed;
        e.left = get32(p + 68);
        e.right = get32(p + 72);
        e.child = get32(p + 76);
        e.start = get32(p + 116);
        e.size = v3 ? get32(p + 120) : get64(p + 120);  // old writers leave garbage in the high half
        // Names and side records only for entries that are in use (a free
        // entry's leftovers are written back as free).
        if (e.type == kTypeEmpty) continue;
        const NameStore::Ref r = names_.add(std::u16string_view(units, len));
        e.name_at = r.at;
        e.name_len = r.len;
        const GUID clsid = get_guid(p + 80);
        const uint32_t bits = get32(p + 96);
        const uint64_t ct = get64(p + 100), mt = get64(p + 108);
        if (clsid != GUID{} || bits || ct || mt) {
            Meta& m = meta_of(uint32_t(id));
            m.clsid = clsid;
            m.state_bits = bits;
            m.ctime = ct;
            m.mtime = mt;
        }
    }
}

void Directory::init_new(uint32_t sector_size) {
    forget_searches();
    ++version_;
    per_sector_ = sector_size / kDirEntrySize;
    entries_.assign(per_sector_, Entry{});
    names_.clear();
    metas_.clear();
    free_metas_.clear();
    dirty_.assign(1, 1);
    Entry& root = entries_[0];
    root.type = kTypeRoot;
    root.color = kBlack;
    root.start = kEndOfChain;
    use_name(0, keep_name(u"Root Entry"));
    for (uint32_t i = per_sector_; i-- > 1;) free_.push_back(i);
}

HRESULT Directory::load(Pager& pager, uint32_t first) {
    forget_searches();
    ++version_;
    per_sector_ = pager.sector_size() / kDirEntrySize;
    if (HRESULT hr = chain_.load(pager, first, pager.sector_limit()); FAILED(hr)) return hr;
    if (chain_.length() == 0) return STG_E_DOCFILECORRUPT;
    const bool v3 = pager.header().major_version == 3;
    const uint32_t ss = pager.sector_size();
    size_t n = chain_.length() * per_sector_;
    if (n > kMaxRegSid) n = kMaxRegSid;
    entries_.assign(n, Entry{});
    names_.clear();
    metas_.clear();
    free_metas_.clear();
    dirty_.assign(chain_.length(), 0);
    std::vector<uint8_t> bad(n);
    // The sectors are read in windows of those that lie side by side, past
    // the cache (a large directory is read once, whole); a small one's
    // window is no larger than it.
    constexpr size_t kWindow = 64 * 1024;
    std::vector<uint8_t> buf(std::min<size_t>(chain_.length(), std::max<size_t>(1, kWindow / ss)) * ss);
    const size_t window = buf.size() / ss;
    size_t next_id = 0;
    try {
        HRESULT read = chain_.each_run(0, chain_.length(), [&](uint32_t first_sector, size_t count) -> HRESULT {
            for (size_t done = 0; done < count;) {
                const size_t run = std::min(window, count - done);
                if (HRESULT hr = pager.read_sectors(first_sector + uint32_t(done), uint32_t(run), buf.data()); FAILED(hr))
                    return hr;
                const size_t count = std::min(run * per_sector_, n - next_id);
                parse_entries(buf.data(), count, v3, next_id, bad);
                next_id += count;
                done += run;
            }
            return S_OK;
        });
        if (FAILED(read)) return read;
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    std::vector<uint8_t>().swap(buf);
    if (entries_[0].type != kTypeRoot) return STG_E_DOCFILECORRUPT;
    // Nothing looks the root up by name: a damaged one is read as the usual name.
    if (bad[0]) use_name(0, keep_name(u"Root Entry"));
    // Walk every tree from the root: each entry is reached at most once.
    std::vector<uint8_t>& seen = bad;  // from here on: 2 once reached (1 still marks a bad name)
    std::vector<uint32_t> storages{0};
    seen[0] = 2;
    std::vector<uint32_t> stack;
    for (size_t si = 0; si < storages.size(); ++si) {
        stack.clear();
        uint32_t top = entries_[storages[si]].child;
        if (top != kNoStream) stack.push_back(top);
        while (!stack.empty()) {
            uint32_t id = stack.back();
            stack.pop_back();
            if (id >= n || seen[id] == 2) return STG_E_DOCFILECORRUPT;
            const Entry& e = entries_[id];
            if ((e.type != kTypeStorage && e.type != kTypeStream) || seen[id] == 1) return STG_E_DOCFILECORRUPT;
            seen[id] = 2;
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
        if (seen[i] != 2 && entries_[i].type == kTypeEmpty) free_.push_back(uint32_t(i));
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
        room_for(dirty_, dirty_.size() + 1);
        room_for(free_, per_sector_);
        entries_.resize(base + per_sector_);
        dirty_.push_back(1);
        for (size_t i = base + per_sector_; i-- > base;) free_.push_back(uint32_t(i));
    }
    uint32_t id = free_.back();
    free_.pop_back();
    entries_[id] = Entry{};
    touch(id);
    return id;
}

void Directory::free_entry(uint32_t id) {
    forget_searches();
    ++version_;
    room_for(free_, free_.size() + 1);
    names_.drop(name_ref(id));
    drop_meta(id);
    entries_[id] = Entry{};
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
        for (uint32_t i = 0; i < per_sector_; ++i) serialize(uint32_t(s * per_sector_ + i), buf.data() + i * kDirEntrySize);
        if (HRESULT hr = chain_.write(pager, uint64_t(s) * ss, buf.data(), ss); FAILED(hr)) return hr;
        dirty_[s] = 0;
    }
    return S_OK;
}

}  // namespace kvcfb
