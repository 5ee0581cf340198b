// One section of a property set in memory: its values and names kept as
// places in two blocks the section owns, so that a set of a thousand
// properties costs a few allocations, not one per property.
//
// A value is a place in the section's bytes: the section as read comes
// first (and is written back whole while nothing changed), values put since
// are appended after it. A name is a place in the section's name text
// (UTF-16), in which every name read or given is appended. Nothing outside
// refers to either block but through these places. A dictionary whose names
// convert unit for unit (UTF-16, or ASCII on a page that holds ASCII as it
// is) is only checked when read, and its names are made at their first use:
// a set opened for its values never pays for its names.
//
// Invariants: every value's place lies inside bytes() and holds a whole
// value (type, padding, value) of a multiple of 4 bytes; every name's place
// lies inside the name text; the id index, once built, knows the position
// of every property in `properties` (whatever changes `properties` other
// than put/remove calls reindex()). Places change only in compact(), which
// a caller runs where nothing holds a place (never under a savepoint).
// A section is used under its owner's lock.
#pragma once

#include "propset/bytes.h"

#include <kvplatform/propset.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvprop {

// The most a section's bytes may hold (places are 32-bit; a set written
// is far smaller, see kMaxSetBytes).
constexpr size_t kMaxSectionBytes = size_t(1) << 31;

// A property's value: where its bytes are in the section's bytes.
struct RawProperty {
    PROPID id;
    uint32_t at;
    uint32_t size;  // type, padding and value, a multiple of 4
};

// A name of the dictionary: where its text is in the section's name text.
struct DictionaryEntry {
    PROPID id;
    uint32_t at;
    uint32_t length;  // in UTF-16 units
};

// Where each id is among a list's positions, in one block: ids below twice
// the room asked for (sets number their properties from 2 up, as a rule)
// are looked up directly, others by open addressing beside them.
class IdIndex {
public:
    void clear() {
        dense_.clear();
        slots_.clear();
        used_ = 0;
    }
    // Room for `count` ids; the index is empty afterwards.
    void reset(size_t count);
    // Places `id` at `at` (a later place of the same id replaces it).
    void add(PROPID id, uint32_t at) {
        if (id < dense_.size()) dense_[id] = at + 1;
        else add_sparse(id, at);
    }
    // Places `id` at `at` unless it has a place: false then.
    bool insert(PROPID id, uint32_t at) {
        if (id >= dense_.size()) return insert_sparse(id, at);
        if (dense_[id]) return false;
        dense_[id] = at + 1;
        return true;
    }
    // The position of `id`, or -1.
    long find(PROPID id) const { return id < dense_.size() ? long(dense_[id]) - 1 : find_sparse(id); }
    bool room_for(size_t count) const { return 2 * count <= dense_.size(); }

private:
    struct Slot {
        PROPID id;
        uint32_t at;  // position + 1; 0 for an empty slot
    };
    size_t home(PROPID id) const { return (size_t(id) * 0x9E3779B1u) & (slots_.size() - 1); }
    void add_sparse(PROPID id, uint32_t at);
    bool insert_sparse(PROPID id, uint32_t at);
    long find_sparse(PROPID id) const;
    void grow();
    std::vector<uint32_t> dense_;  // by id: position + 1, 0 for none
    std::vector<Slot> slots_;      // the other ids: a power of two, at most half full
    size_t used_ = 0;
};

// Names compare without case unless the set is case-sensitive: the letters
// a-z and the Latin-1 small letters (but the division sign) fold to capitals.
inline char16_t fold_name_unit(char16_t c) {
    if (c < 0x80) return char16_t(c - (unsigned(c - 'a') < 26u ? 32 : 0));
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    return c;
}
bool same_name(std::u16string_view a, std::u16string_view b, bool case_sensitive);

// Where each name is among a list of dictionary entries: open addressing
// over the names' hashes, the names themselves read from the section's text
// (no copy of any). An entry whose name changed after it was added is no
// longer found by its old name.
class NameTable {
public:
    explicit NameTable(bool case_sensitive) : cs_(case_sensitive) {}
    // Room for `count` names; the table is empty afterwards.
    void reset(size_t count);
    // The hash a name is found by.
    uint32_t hash(std::u16string_view name) const;
    // Adds the entry at `position`, whose name has hash `h`.
    void add(uint32_t position, uint32_t h);
    // The position of an entry named `name` (of hash `h`), or -1;
    // name_of(position) gives an entry's name.
    template <class NameOf>
    long find(std::u16string_view name, uint32_t h, NameOf&& name_of) const {
        if (slots_.empty()) return -1;
        const Slot* slots = slots_.data();
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots[i];
            if (slot.at == 0) return -1;
            if (slot.hash == h && same_name(name_of(slot.at - 1), name, cs_)) return long(slot.at - 1);
        }
    }
    // As find(), but a name not found is added at `position` in the same
    // probe (answering -1).
    template <class NameOf>
    long find_or_add(std::u16string_view name, uint32_t h, NameOf&& name_of, uint32_t position) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        Slot* slots = slots_.data();
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots[i];
            if (slot.at == 0) {
                slot = Slot{h, position + 1};
                ++used_;
                return -1;
            }
            if (slot.hash == h && same_name(name_of(slot.at - 1), name, cs_)) return long(slot.at - 1);
        }
    }

private:
    struct Slot {
        uint32_t hash;
        uint32_t at;  // position + 1; 0 for an empty slot
    };
    void grow();
    bool cs_;
    std::vector<Slot> slots_;  // a power of two, at most half full
    size_t mask_ = 0;          // slots_.size() - 1 once there are slots
    size_t used_ = 0;
};

// The names' text of a section: one block of UTF-16 units, appended to in
// place (a name is a place in it). Growing it may throw std::bad_alloc, and
// then changes nothing.
class NameText {
public:
    NameText() = default;
    NameText(const NameText& other) { *this = other; }
    NameText& operator=(const NameText& other);
    NameText(NameText&& other) noexcept { swap(other); }
    NameText& operator=(NameText&& other) noexcept {
        swap(other);
        return *this;
    }

    size_t size() const { return size_; }
    const char16_t* data() const { return units_.get(); }
    void reserve(size_t n) {
        if (n > capacity_) grow(n - size_);
    }
    // Room for `n` more units at the end, for the caller to fill.
    char16_t* extend(size_t n) {
        if (n > capacity_ - size_) grow(n);
        char16_t* to = units_.get() + size_;
        size_ += n;
        return to;
    }
    void append(const char16_t* p, size_t n) {
        char16_t* to = extend(n);
        for (size_t i = 0; i < n; ++i) to[i] = p[i];
    }
    void cut(size_t n) {
        if (n < size_) size_ = n;
    }
    void clear() { size_ = 0; }
    void swap(NameText& other) noexcept {
        units_.swap(other.units_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    void grow(size_t more);
    std::unique_ptr<char16_t[]> units_;
    size_t size_ = 0, capacity_ = 0;
};

class Section {
public:
    FMTID fmtid{};
    std::vector<RawProperty> properties;  // in stream order; the dictionary is apart
    bool has_dictionary = false;
    bool names_changed = true;  // false: the dictionary is written back as read
    bool changed = true;        // false: the section is written back as read

    // A value's bytes (type, padding, value) and its type.
    const uint8_t* value(const RawProperty& p) const { return bytes_.data() + p.at; }
    VARTYPE type_of(const RawProperty& p) const {
        const uint8_t* v = value(p);
        return VARTYPE(v[0] | v[1] << 8);
    }
    std::u16string_view name(const DictionaryEntry& e) const {
        return std::u16string_view(text_.data() + e.at, e.length);
    }
    // The names of the dictionary, made from the dictionary as read at the
    // first call (which may throw std::bad_alloc, and then changes nothing).
    std::vector<DictionaryEntry>& names() {
        if (names_pending_) make_names();
        return names_;
    }
    const std::vector<DictionaryEntry>& names() const {
        if (names_pending_) make_names();
        return names_;
    }
    size_t name_count() const { return names_pending_ ? pending_count_ : names_.size(); }
    // Drops the names after the first `count` (of names made already: a
    // request takes back the names it appended, never making any).
    void cut_names(size_t count) {
        if (!names_pending_ && names_.size() > count) names_.resize(count);
    }

    // Property 1, the code page of the section's strings and names (the
    // process's ANSI code page when the section has none).
    UINT code_page() const;
    const RawProperty* find(PROPID id) const {
        if (indexed_) {
            // The index is kept only for sections past a few properties.
            const long at = index_.find(id);
            return at < 0 ? nullptr : &properties[size_t(at)];
        }
        return find_unindexed(id);
    }
    RawProperty* find(PROPID id) { return const_cast<RawProperty*>(static_cast<const Section*>(this)->find(id)); }
    // Replaces or appends a value (its bytes a multiple of 4); removes one
    // (false when there was none).
    void put(PROPID id, const uint8_t* value, size_t size);
    void put(PROPID id, const Bytes& value) { put(id, value.data(), value.size()); }
    // A request that encodes its values straight into the section appends
    // them to these bytes (taken back by cut_back) and then gives them to
    // their ids with place(); reserve() makes room for `more` properties
    // first, so that placing them costs no growth of the index.
    Bytes& appendable_bytes() { return bytes_; }
    void place(PROPID id, uint32_t at, uint32_t size) {
        changed = true;
        if (RawProperty* p = find(id)) {
            p->at = at;
            p->size = size;
            return;
        }
        properties.push_back(RawProperty{id, at, size});
        if (indexed_) index_.add(id, uint32_t(properties.size() - 1));
    }
    void reserve(size_t more);
    bool remove(PROPID id);
    bool case_sensitive() const;
    // To be called after `properties` is changed other than by put/remove.
    void reindex() const { indexed_ = false; }

    // A name's text, appended to the name text: the entry to give it.
    DictionaryEntry add_name(PROPID id, std::u16string_view name) {
        const size_t at = text_.size();
        text_.append(name.data(), name.size());
        return DictionaryEntry{id, uint32_t(at), uint32_t(name.size())};
    }

    // How far the two blocks reach, and cutting them back there: what a
    // failed request appended goes again (places are not touched).
    struct Mark {
        size_t bytes, text;
    };
    Mark mark() const { return Mark{bytes_.size(), text_.size()}; }
    void cut_back(const Mark& m) {
        if (m.bytes < bytes_.size()) bytes_.resize(m.bytes);
        text_.cut(m.text);
    }
    // Drops what no value or name uses any more once a block has doubled
    // since it was last looked at and most of it is unused (so the cost
    // stays in proportion to what was appended). The places move; wanting
    // memory for it leaves everything as it was.
    void compact() noexcept;

    // The section as read and its dictionary as read (empty for none).
    bool has_original() const { return original_size_ != 0; }
    const uint8_t* original() const { return bytes_.data(); }
    size_t original_size() const { return original_size_; }
    const uint8_t* dictionary_original() const { return bytes_.data() + dictionary_at_; }
    size_t dictionary_original_size() const { return dictionary_size_; }

private:
    friend class SectionCodec;  // the parser fills the blocks (set_format.cpp)

    void make_names() const;
    const RawProperty* find_unindexed(PROPID id) const;

    Bytes bytes_;  // the section as read, then the values put since
    mutable std::vector<DictionaryEntry> names_;
    mutable NameText text_;
    // The names are still to be made from the dictionary as read, whose
    // entries are padded to 4 bytes when `pending_padded_`.
    mutable bool names_pending_ = false;
    bool pending_padded_ = false;
    uint32_t pending_count_ = 0;
    UINT pending_code_page_ = 0;
    uint32_t original_size_ = 0;
    uint32_t dictionary_at_ = 0, dictionary_size_ = 0;
    size_t bytes_seen_ = 0, text_seen_ = 0;  // the blocks' sizes when compact() last looked
    // Where each id is in `properties`, built on first use for large sections.
    mutable IdIndex index_;
    mutable bool indexed_ = false;
};

}  // namespace kvprop
