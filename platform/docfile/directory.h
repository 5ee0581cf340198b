// The directory layer: 128-byte entries and the sibling trees.
//
// Entries are read once at open into memory and written back sector by sector
// (only dirty sectors, copy on write through the directory chain). In memory
// an entry is a compact record: its links, type, colour, start and size, its
// name in a shared store of names, and its class, state bits and times in a
// side table only where one of them is set (most streams have none), so that
// a directory of a million elements costs tens of megabytes, not hundreds.
// Each storage's children form a red-black tree under the format's order:
// shorter names first, then by upper-cased UTF-16 units (a fixed simple
// mapping, no locale). Invariants: no tree operation recurses; every walk is
// bounded by the entry count; a tree found out of order or not red-black
// valid is searched by walking and rebuilt balanced before it is changed;
// version() changes with every change to a tree or a name.
//
// Threads: part of one file's state; every call needs the file's mutex.
#pragma once

#include "docfile/chain.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvcfb {

enum EntryType : uint8_t { kTypeEmpty = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5 };
enum : uint8_t { kRed = 0, kBlack = 1 };

// One entry as stored, every field: what the checker reads of a file.
struct DirEntry {
    std::u16string name;
    uint8_t type = kTypeEmpty;
    uint8_t color = kBlack;
    uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    GUID clsid{};
    uint32_t state_bits = 0;
    uint64_t ctime = 0, mtime = 0;
    uint32_t start = kEndOfChain;
    uint64_t size = 0;
};

// One 128-byte entry as stored; bad_name tells a name length over 64 bytes,
// odd, or without its terminator.
void parse_dir_entry(const uint8_t* raw, bool v3, DirEntry& out, bool* bad_name);

// Name order of siblings; negative, zero or positive.
int compare_names(std::u16string_view a, std::u16string_view b);
char16_t upcase_unit(char16_t c);

// The names of a directory's entries, packed in blocks; a name's room goes
// back to a list of free rooms of its length, so that renames and entries
// made and destroyed again and again reuse it.
class NameStore {
public:
    struct Ref {
        uint32_t at = 0;
        uint8_t len = 0;
    };
    NameStore() = default;
    NameStore(const NameStore& other) { *this = other; }
    NameStore(NameStore&&) noexcept = default;
    NameStore& operator=(const NameStore& other);  // throws std::bad_alloc
    NameStore& operator=(NameStore&&) noexcept = default;
    // Room holding `name` (at most 32 units). Throws std::bad_alloc.
    Ref add(std::u16string_view name);
    void drop(Ref r);
    std::u16string_view get(Ref r) const {
        return r.len ? std::u16string_view(blocks_[r.at >> kBlockShift].get() + (r.at & (kBlockUnits - 1)), r.len)
                     : std::u16string_view();
    }
    void clear();

private:
    static constexpr uint32_t kBlockShift = 15;
    static constexpr uint32_t kBlockUnits = uint32_t(1) << kBlockShift;  // 64 KiB a block
    // Left uninitialized: only the units a name was copied to are read.
    std::vector<std::unique_ptr<char16_t[]>> blocks_;
    uint32_t used_ = kBlockUnits;  // units taken in the last block
    std::vector<uint32_t> free_[33];
};

class Directory {
public:
    // What the directory keeps of an entry besides its name and its class,
    // state bits and times.
    struct Entry {
        uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
        uint32_t start = kEndOfChain;
        uint64_t size = 0;
        uint32_t name_at = 0;
        uint32_t meta = 0;  // 1 + its index in metas_, or 0: class, state bits and times all zero
        uint8_t name_len = 0;
        uint8_t type = kTypeEmpty;
        uint8_t color = kBlack;
        uint8_t suspect = 0;  // a storage: its tree is out of order or unbalanced
    };

    void init_new(uint32_t sector_size);
    HRESULT load(Pager& pager, uint32_t first_sector);

    size_t count() const { return entries_.size(); }
    Entry& at(uint32_t id) { return entries_[id]; }
    const Entry& at(uint32_t id) const { return entries_[id]; }
    void touch(uint32_t id) { dirty_[id / per_sector_] = 1; }

    std::u16string_view name(uint32_t id) const { return names_.get(name_ref(id)); }
    NameStore::Ref name_ref(uint32_t id) const { return {entries_[id].name_at, entries_[id].name_len}; }
    // A new name is made in two steps, so that a change that must not fail
    // half way can make it first: keep_name() holds it (and may throw
    // std::bad_alloc), use_name() gives it to an entry, and drop_name() lets
    // go of the one it had. set_name() does the three.
    NameStore::Ref keep_name(std::u16string_view name) { return names_.add(name); }
    void use_name(uint32_t id, NameStore::Ref r);
    void drop_name(NameStore::Ref r) { names_.drop(r); }
    void set_name(uint32_t id, std::u16string_view name);

    GUID clsid(uint32_t id) const { return entries_[id].meta ? metas_[entries_[id].meta - 1].clsid : GUID{}; }
    uint32_t state_bits(uint32_t id) const { return entries_[id].meta ? metas_[entries_[id].meta - 1].state_bits : 0; }
    uint64_t ctime(uint32_t id) const { return entries_[id].meta ? metas_[entries_[id].meta - 1].ctime : 0; }
    uint64_t mtime(uint32_t id) const { return entries_[id].meta ? metas_[entries_[id].meta - 1].mtime : 0; }
    // These may throw std::bad_alloc (before anything changes).
    void set_clsid(uint32_t id, const GUID& clsid);
    void set_state_bits(uint32_t id, uint32_t bits);
    void set_times(uint32_t id, const uint64_t* ctime, const uint64_t* mtime);

    // A free entry (reused, or a new sector of entries).
    uint32_t allocate();
    void free_entry(uint32_t id);

    // Writes dirty sectors; the header's first directory sector is first_sector().
    HRESULT store(Pager& pager);
    uint32_t first_sector() const { return chain_.start(); }
    size_t sector_count() const { return chain_.length(); }
    const SectorChain& chain() const { return chain_; }

    // Children of a storage (entry id of the storage).
    HRESULT find(uint32_t storage, std::u16string_view name, uint32_t* id);
    // Fails with STG_E_FILEALREADYEXISTS when the name is taken.
    HRESULT insert(uint32_t storage, uint32_t id);
    // Whether the storage's tree was found out of order or unbalanced.
    bool suspect(uint32_t storage) const { return entries_[storage].suspect != 0; }
    HRESULT remove(uint32_t storage, uint32_t id);
    // Every child, in tree order (walks out-of-order trees completely).
    HRESULT children(uint32_t storage, std::vector<uint32_t>& out) const;
    // Changes with every change to a tree, a name, or the set of entries.
    uint64_t version() const { return version_; }

    // A walk through one storage's children in the format's order that can
    // stop and go on, for listings: it goes on from where it stopped while
    // the directory's version is unchanged, and from the first name after the
    // last one it gave otherwise (a suspect tree: from the same place in its
    // tree order).
    class Walk {
    public:
        explicit Walk(uint32_t storage = 0) : storage_(storage) {}
        // The next child's id, or kNoStream at the end.
        HRESULT next(const Directory& dir, uint32_t* id);
        void restart() { *this = Walk(storage_); }

    private:
        HRESULT seek(const Directory& dir);
        uint32_t storage_;
        bool started_ = false;   // a child was given (last_ holds its name)
        bool in_order_ = false;  // a suspect tree: walked by its list in tree order
        uint64_t version_ = UINT64_MAX;  // the directory's, when the place was found
        std::vector<uint32_t> stack_;  // the in-order walk's pending ids, the next one last
        std::u16string last_;
        std::vector<uint32_t> order_;
        size_t given_ = 0;  // of order_
    };

private:
    bool red(uint32_t id) const { return id != kNoStream && entries_[id].color == kRed; }
    void set_color(uint32_t id, uint8_t c) {
        if (id != kNoStream && entries_[id].color != c) {
            entries_[id].color = c;
            touch(id);
        }
    }
    void set_left(uint32_t id, uint32_t v) { entries_[id].left = v; touch(id); }
    void set_right(uint32_t id, uint32_t v) { entries_[id].right = v; touch(id); }
    // A child by side (left when `left`): the red-black fix-ups are written
    // once for one side and mirrored by passing the other.
    uint32_t kid(uint32_t id, bool left) const { return left ? entries_[id].left : entries_[id].right; }
    void set_kid(uint32_t id, bool left, uint32_t v) {
        if (left)
            set_left(id, v);
        else
            set_right(id, v);
    }
    void replace_child(uint32_t storage, uint32_t parent, uint32_t old, uint32_t now);
    void rotate(uint32_t storage, uint32_t x, uint32_t parent, bool left);
    bool tree_valid(uint32_t storage) const;
    HRESULT rebuild(uint32_t storage);
    void mark_checked(uint32_t storage);
    void serialize(uint32_t id, uint8_t* raw) const;
    // Reads `count` stored entries into entries_ from first_id on (may throw
    // std::bad_alloc), marking in `bad` those whose name is unreadable.
    void parse_entries(const uint8_t* raw, size_t count, bool v3, size_t first_id, std::vector<uint8_t>& bad);
    struct Meta {
        GUID clsid{};
        uint32_t state_bits = 0;
        uint64_t ctime = 0, mtime = 0;
    };
    // The entry's side record, made when it has none. Throws std::bad_alloc.
    Meta& meta_of(uint32_t id);
    void drop_meta(uint32_t id);

    std::vector<Entry> entries_;
    NameStore names_;
    std::vector<Meta> metas_;
    std::vector<uint32_t> free_metas_;
    std::vector<uint8_t> dirty_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> suspect_index_;  // sorted children of suspect trees
    std::vector<uint32_t> free_;
    std::vector<uint32_t> path_;  // insert() and remove(): the way down from the root
    uint32_t per_sector_ = 4;
    SectorChain chain_;
    uint64_t version_ = 0;

    // What the last searches found, for the calls that follow them: an
    // element is created, then opened under one name, and elements are often
    // made in name order. Any change to a tree but an insertion forgets both.
    void forget_searches() {
        hit_storage_ = kNoStream;
        max_storage_ = kNoStream;
    }
    uint32_t hit_storage_ = kNoStream, hit_id_ = kNoStream;  // found (or inserted) last
    uint32_t max_storage_ = kNoStream, max_id_ = kNoStream;   // a storage's last child in the order
};

}  // namespace kvcfb
