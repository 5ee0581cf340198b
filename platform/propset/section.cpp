// A section's values, names and indexes in memory (see section.h).
#include "propset/section.h"

#include <kvplatform/codepage.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kvprop {
namespace {

constexpr DWORD kBehaviorCaseSensitive = 1;
// Sections up to this many properties are searched without an index.
constexpr size_t kLinear = 16;

uint32_t value_u32(const uint8_t* v, size_t size) {
    return size >= 8 ? uint32_t(v[4]) | uint32_t(v[5]) << 8 | uint32_t(v[6]) << 16 | uint32_t(v[7]) << 24 : 0;
}

size_t table_size(size_t count) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    return size;
}

}  // namespace

void IdIndex::reset(size_t count) {
    dense_.assign(table_size(count), 0);
    slots_.clear();
    used_ = 0;
}

void IdIndex::grow() {
    // Twice the room, the ids placed again.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{0, 0});
    used_ = 0;
    for (const Slot& slot : old)
        if (slot.at) add_sparse(slot.id, slot.at - 1);
}

void IdIndex::add_sparse(PROPID id, uint32_t at) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].at == 0) {
            slots_[i] = Slot{id, at + 1};
            ++used_;
            return;
        }
        if (slots_[i].id == id) {
            slots_[i].at = at + 1;
            return;
        }
    }
}

bool IdIndex::insert_sparse(PROPID id, uint32_t at) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].at == 0) {
            slots_[i] = Slot{id, at + 1};
            ++used_;
            return true;
        }
        if (slots_[i].id == id) return false;
    }
}

long IdIndex::find_sparse(PROPID id) const {
    if (slots_.empty()) return -1;
    for (size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].at == 0) return -1;
        if (slots_[i].id == id) return long(slots_[i].at - 1);
    }
}

bool same_name(std::u16string_view a, std::u16string_view b, bool case_sensitive) {
    if (a.size() != b.size()) return false;
    if (case_sensitive) return a == b;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && fold_name_unit(a[i]) != fold_name_unit(b[i])) return false;
    return true;
}

namespace {

// Four UTF-16 units folded at once where all are ASCII (a lane from 'a' to
// 'z' loses 0x20), else one by one: the same as fold_name_unit on each.
uint64_t fold_units(uint64_t w) {
    constexpr uint64_t kHigh = 0x0080008000800080ull;
    if (w & 0xFF80FF80FF80FF80ull) {
        uint64_t folded = 0;
        for (int i = 0; i < 4; ++i) folded |= uint64_t(fold_name_unit(char16_t(w >> (16 * i)))) << (16 * i);
        return folded;
    }
    const uint64_t from_a = (w + 0x001F001F001F001Full) & kHigh;  // lane >= 'a'
    const uint64_t past_z = (w + 0x0005000500050005ull) & kHigh;  // lane > 'z'
    return w - ((from_a & ~past_z) >> 2);
}

uint64_t mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 29);
}

// Every bit of the result depends on every bit of `h` (the table takes the
// low bits).
uint32_t finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return uint32_t(h);
}

}  // namespace

uint32_t NameTable::hash(std::u16string_view name) const {
    if (name.size() >= 4 && name.size() <= 8) {
        // The commonest names: their first and last four units (which may
        // overlap), multiplied side by side rather than one after the other.
        uint64_t a, b;
        std::memcpy(&a, name.data(), 8);
        std::memcpy(&b, name.data() + name.size() - 4, 8);
        if (!cs_) {
            a = fold_units(a);
            b = fold_units(b);
        }
        return finish((a * 0xFF51AFD7ED558CCDull) ^ (b * 0x9E3779B97F4A7C15ull) ^ name.size());
    }
    // Four units a step (folded unless the set is case-sensitive), the
    // last ones in a step of their own.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
    size_t i = 0;
    for (; i + 4 <= name.size(); i += 4) {
        uint64_t w;
        std::memcpy(&w, name.data() + i, 8);
        h = mix(h, cs_ ? w : fold_units(w));
    }
    if (i < name.size()) {
        // The last four units again where there are four (overlapping the
        // step before: no loop over the few left), else those there are.
        uint64_t w = 0;
        if (name.size() >= 4) std::memcpy(&w, name.data() + name.size() - 4, 8);
        else
            for (size_t k = 0; k < name.size(); ++k) w |= uint64_t(name[k]) << (16 * k);
        h = mix(h, cs_ ? w : fold_units(w));
    }
    return finish(h);
}

void NameTable::reset(size_t count) {
    slots_.assign(table_size(count), Slot{0, 0});
    mask_ = slots_.size() - 1;
    used_ = 0;
}

void NameTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    reset(old.size());
    for (const Slot& slot : old) {
        if (!slot.at) continue;
        size_t i = slot.hash & (slots_.size() - 1);
        while (slots_[i].at) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = slot;
        ++used_;
    }
}

void NameTable::add(uint32_t position, uint32_t h) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    size_t i = h & mask_;
    while (slots_[i].at) i = (i + 1) & mask_;
    slots_[i] = Slot{h, position + 1};
    ++used_;
}

UINT Section::code_page() const {
    const RawProperty* p = find(PID_CODEPAGE);
    if (!p || p->size < 6) return GetACP();
    const uint8_t* v = value(*p);
    return UINT(v[4] | v[5] << 8);
}

const RawProperty* Section::find_unindexed(PROPID id) const {
    if (properties.size() <= kLinear) {
        for (const RawProperty& p : properties)
            if (p.id == id) return &p;
        return nullptr;
    }
    if (!indexed_) {
        index_.reset(properties.size());
        for (size_t i = 0; i < properties.size(); ++i) index_.add(properties[i].id, uint32_t(i));
        indexed_ = true;
    }
    long at = index_.find(id);
    return at < 0 ? nullptr : &properties[size_t(at)];
}

void Section::put(PROPID id, const uint8_t* value, size_t size) {
    // The bytes first: should that run out of memory, nothing else changed.
    const size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), value, value + size);
    place(id, uint32_t(at), uint32_t(size));
}

void Section::reserve(size_t more) {
    const size_t total = properties.size() + more;
    properties.reserve(total);
    if (total > kLinear && !(indexed_ && index_.room_for(total))) {
        index_.reset(total);
        for (size_t i = 0; i < properties.size(); ++i) index_.add(properties[i].id, uint32_t(i));
        indexed_ = true;
    }
}

bool Section::remove(PROPID id) {
    const RawProperty* p = find(id);
    if (!p) return false;
    properties.erase(properties.begin() + (p - properties.data()));
    indexed_ = false;
    changed = true;
    return true;
}

bool Section::case_sensitive() const {
    const RawProperty* b = find(PID_BEHAVIOR);
    return b && type_of(*b) == VT_UI4 && (value_u32(value(*b), b->size) & kBehaviorCaseSensitive);
}

NameText& NameText::operator=(const NameText& other) {
    if (this != &other) {
        NameText copy;
        copy.reserve(other.size_);
        copy.append(other.data(), other.size_);
        swap(copy);
    }
    return *this;
}

void NameText::grow(size_t more) {
    const size_t capacity = std::max(size_ + more, 2 * capacity_ + 64);
    std::unique_ptr<char16_t[]> units(new char16_t[capacity]);
    std::copy(units_.get(), units_.get() + size_, units.get());
    units_.swap(units);
    capacity_ = capacity;
}

void Section::compact() noexcept {
    try {
        if (bytes_.size() > 2 * bytes_seen_ + 4096) {
            // The dictionary as read stays while it is written back.
            const bool keep_dictionary = has_dictionary && !names_changed && dictionary_size_ != 0;
            // (Sums in 32 bits: a section's places are.)
            uint32_t live = keep_dictionary ? dictionary_size_ : 0;
            for (const RawProperty& p : properties) live += p.size;
            if (changed && bytes_.size() > 2 * size_t(live) + 4096) {
                Bytes fresh;
                fresh.reserve(live);
                std::vector<RawProperty> moved = properties;
                if (keep_dictionary)
                    fresh.insert(fresh.end(), bytes_.begin() + dictionary_at_,
                                 bytes_.begin() + dictionary_at_ + dictionary_size_);
                for (RawProperty& p : moved) {
                    const uint32_t from = p.at;
                    p.at = uint32_t(fresh.size());
                    fresh.insert(fresh.end(), bytes_.begin() + from, bytes_.begin() + from + p.size);
                }
                // Nothing can fail from here on.
                bytes_.swap(fresh);
                properties.swap(moved);
                original_size_ = 0;
                dictionary_at_ = 0;
                if (!keep_dictionary) dictionary_size_ = 0;
            }
            bytes_seen_ = bytes_.size();
        }
        if (text_.size() > 2 * text_seen_ + 4096) {
            uint32_t live = 0;
            for (const DictionaryEntry& e : names_) live += e.length;
            if (text_.size() > 2 * size_t(live) + 4096) {
                NameText fresh;
                fresh.reserve(live);
                std::vector<DictionaryEntry> moved = names_;
                for (DictionaryEntry& e : moved) {
                    const uint32_t from = e.at;
                    e.at = uint32_t(fresh.size());
                    fresh.append(text_.data() + from, e.length);
                }
                text_.swap(fresh);
                names_.swap(moved);
            }
            text_seen_ = text_.size();
        }
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace kvprop
