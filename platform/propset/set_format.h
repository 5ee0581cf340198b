// A property-set stream as one bounded unit: parse it from bytes, serialise
// it to bytes.
//
// Stream: byte order 0xFFFE, format version (0, or 1 for the Behavior
// property and case-sensitive names), the writer's system id, a class id, the
// number of sections (1, or 2 for the Document Summary stream whose second
// section holds the user-defined properties), then a format id and an offset
// per section. Section: its byte size, its property count, (id, offset) pairs
// with offsets from the section's start, then the values. Property 0 is the
// dictionary (names of properties), property 1 the code page.
//
// The parser trusts no count, size or offset: each is checked against the
// bytes that are there before it is used, and a value must end before the
// next value (in offset order) begins. Values are kept as their bytes: a
// value this code never decodes or changes is written back byte for byte,
// and a section nobody changed is written back as it was read.
#pragma once

#include "propset/bytes.h"

#include <kvplatform/propset.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvprop {

// The largest property-set stream read or written (readers are expected to
// take 256 KiB and need not take more than 2 MiB; sets of our own making may
// be larger, up to this bound).
constexpr size_t kMaxSetBytes = size_t(16) << 20;

// A value's bytes, held inside the property when they are few (most values
// are a number or a short text), so a section of many values costs one
// allocation, not one per value, and copies as one block.
class ValueBytes {
public:
    ValueBytes() = default;
    ValueBytes(const uint8_t* begin, const uint8_t* end) { assign(begin, size_t(end - begin)); }
    ValueBytes(const Bytes& bytes) { assign(bytes.data(), bytes.size()); }  // NOLINT: a value is its bytes
    ValueBytes(const ValueBytes& other) { assign(other.data(), other.size_); }
    ValueBytes(ValueBytes&& other) noexcept { take(other); }
    ValueBytes& operator=(const ValueBytes& other) {
        if (this != &other) assign(other.data(), other.size_);
        return *this;
    }
    ValueBytes& operator=(ValueBytes&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~ValueBytes() { release(); }

    const uint8_t* data() const { return heap_ ? heap_ : inline_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t operator[](size_t i) const { return data()[i]; }
    // Zero bytes up to the next multiple of 4.
    void pad4();

private:
    static constexpr size_t kInline = 44;
    void assign(const uint8_t* p, size_t n);
    void release() {
        delete[] heap_;
        heap_ = nullptr;
        size_ = 0;
    }
    void take(ValueBytes& other) {
        size_ = other.size_;
        heap_ = other.heap_;
        if (!heap_) std::memcpy(inline_, other.inline_, size_);
        other.heap_ = nullptr;
        other.size_ = 0;
    }
    uint8_t* heap_ = nullptr;  // null: the bytes are inline
    uint32_t size_ = 0;
    uint8_t inline_[kInline];
};

struct RawProperty {
    PROPID id;
    ValueBytes value;  // type, padding and value, a multiple of 4 bytes
};

// Where each id is in a section's properties: open addressing in one block
// (a section of a thousand properties indexes in one allocation).
class IdIndex {
public:
    void clear() {
        slots_.clear();
        used_ = 0;
    }
    // Room for `count` ids; the index is empty afterwards.
    void reset(size_t count);
    void add(PROPID id, uint32_t at);
    // The position of `id`, or -1.
    long find(PROPID id) const;

private:
    struct Slot {
        PROPID id;
        uint32_t at;  // position + 1; 0 for an empty slot
    };
    size_t home(PROPID id) const { return (size_t(id) * 0x9E3779B1u) & (slots_.size() - 1); }
    std::vector<Slot> slots_;  // a power of two, at most half full
    size_t used_ = 0;
};

struct DictionaryEntry {
    PROPID id;
    std::u16string name;
};

struct Section {
    FMTID fmtid{};
    std::vector<RawProperty> properties;  // in stream order; the dictionary is apart
    bool has_dictionary = false;
    std::vector<DictionaryEntry> names;
    Bytes dictionary_original;   // the dictionary as read, written back while
    bool names_changed = true;   // no name changed
    Bytes original;        // the section as read
    bool changed = true;   // false: written back as `original`

    Section() = default;
    // A copy has no index of its own until it is first searched.
    Section(const Section& other);
    Section& operator=(const Section& other);
    Section(Section&&) = default;
    Section& operator=(Section&&) = default;
    ~Section() = default;

    // Property 1, the code page of the section's strings and names (the
    // process's ANSI code page when the section has none).
    UINT code_page() const;
    const RawProperty* find(PROPID id) const;
    RawProperty* find(PROPID id);
    // Replaces or appends a value; removes one (false when there was none).
    void put(PROPID id, ValueBytes value);
    bool remove(PROPID id);
    bool case_sensitive() const;
    // To be called after `properties` is changed other than by put/remove.
    void reindex() const { indexed_ = false; }

private:
    // Where each id is in `properties`, built on first use for large sections.
    mutable IdIndex index_;
    mutable bool indexed_ = false;
};

struct SetImage {
    WORD version = 0;
    DWORD os_version = 0;
    CLSID clsid{};
    std::vector<Section> sections;
};

// STG_E_INVALIDHEADER for anything that is not a well-formed set (sizes,
// counts, offsets, string lengths, types, a dictionary past its value).
HRESULT parse_set(const uint8_t* data, size_t size, SetImage* out);
// STG_E_MEDIUMFULL when the set would exceed kMaxSetBytes.
HRESULT serialise_set(const SetImage& image, Bytes* out);

// The 4-byte-aligned encoding of a code page value (VT_I2).
Bytes code_page_value(UINT code_page);

}  // namespace kvprop
