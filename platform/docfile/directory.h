// The directory layer: 128-byte entries and the sibling trees.
//
// Entries are read once at open into memory and written back sector by sector
// (only dirty sectors, copy on write through the directory chain). Each
// storage's children form a red-black tree under the format's order: shorter
// names first, then by upper-cased UTF-16 units (a fixed simple mapping, no
// locale). Invariants: no tree operation recurses; every walk is bounded by
// the entry count; a tree found out of order or not red-black valid is
// searched by walking and rebuilt balanced before it is changed.
#pragma once

#include "docfile/chain.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace kvcfb {

enum EntryType : uint8_t { kTypeEmpty = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5 };
enum : uint8_t { kRed = 0, kBlack = 1 };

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
int compare_names(const std::u16string& a, const std::u16string& b);
char16_t upcase_unit(char16_t c);

class Directory {
public:
    void init_new(uint32_t sector_size);
    HRESULT load(Pager& pager, uint32_t first_sector);

    size_t count() const { return entries_.size(); }
    DirEntry& at(uint32_t id) { return entries_[id]; }
    const DirEntry& at(uint32_t id) const { return entries_[id]; }
    void touch(uint32_t id) { dirty_[id / per_sector_] = 1; }

    // A free entry (reused, or a new sector of entries).
    uint32_t allocate();
    void free_entry(uint32_t id);

    // Writes dirty sectors; the header's first directory sector is first_sector().
    HRESULT store(Pager& pager);
    uint32_t first_sector() const { return chain_.start(); }
    size_t sector_count() const { return chain_.length(); }
    const SectorChain& chain() const { return chain_; }

    // Children of a storage (entry id of the storage).
    HRESULT find(uint32_t storage, const std::u16string& name, uint32_t* id);
    // Fails with STG_E_FILEALREADYEXISTS when the name is taken.
    HRESULT insert(uint32_t storage, uint32_t id);
    // Whether the storage's tree was found out of order or unbalanced.
    bool suspect(uint32_t storage) const { return suspect_[storage] != 0; }
    HRESULT remove(uint32_t storage, uint32_t id);
    // Every child, in tree order (walks out-of-order trees completely).
    HRESULT children(uint32_t storage, std::vector<uint32_t>& out) const;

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

    std::vector<DirEntry> entries_;
    std::vector<uint8_t> dirty_;
    std::vector<uint8_t> suspect_;  // per entry: the storage's tree is out of order or unbalanced
    std::unordered_map<uint32_t, std::vector<uint32_t>> suspect_index_;  // sorted children of suspect trees
    std::vector<uint32_t> free_;
    std::vector<uint32_t> path_;  // insert() and remove(): the way down from the root
    uint32_t per_sector_ = 4;
    SectorChain chain_;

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
