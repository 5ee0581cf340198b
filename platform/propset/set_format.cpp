// Parsing and serialising property-set streams (see set_format.h).
#include "propset/set_format.h"

#include "propset/set_text.h"
#include "propset/value_codec.h"

#include <kvplatform/codepage.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kvprop {
namespace {

constexpr uint16_t kByteOrder = 0xFFFE;
constexpr size_t kHeaderBytes = 28;
constexpr size_t kSectionEntryBytes = 20;
constexpr uint32_t kMaxSections = 2;
// The stream's header: byte order and version (2 + 2), system id (4), class
// id (16), section count (4); each section's entry: its format id (16) and
// offset (4), the offset last; a section starts with its size and count.
static_assert(2 + 2 + 4 + sizeof(GUID) + 4 == kHeaderBytes, "a set's header is 28 bytes");
static_assert(sizeof(GUID) + 4 == kSectionEntryBytes, "a section's entry is a format id and an offset");

// Types a set may hold that this code keeps as bytes without decoding them.
bool is_kept_type(VARTYPE vt) {
    if (is_known_type(vt)) return true;
    switch (vt) {
    case VT_STREAM: case VT_STORAGE: case VT_STREAMED_OBJECT: case VT_STORED_OBJECT: case VT_BLOB_OBJECT:
    case VT_VERSIONED_STREAM:
        return true;
    default:
        break;
    }
    if (vt & VT_ARRAY) {
        switch (VARTYPE(vt & ~VT_ARRAY)) {
        case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_ERROR:
        case VT_BOOL: case VT_VARIANT: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
        case VT_INT: case VT_UINT:
            return true;
        default:
            return false;
        }
    }
    return false;
}

// The OR of `len` bytes, read eight or four at a time (the last read
// overlapping the one before rather than a loop over the few left).
unsigned or_of_bytes(const uint8_t* p, size_t len) {
    uint64_t acc = 0;
    if (len >= 8) {
        uint64_t w;
        for (size_t k = 0; k + 8 <= len; k += 8) {
            std::memcpy(&w, p + k, 8);
            acc |= w;
        }
        std::memcpy(&w, p + len - 8, 8);
        acc |= w;
    } else if (len >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + len - 4, 4);
        acc = a | b;
    } else {
        for (size_t k = 0; k < len; ++k) acc |= p[k];
    }
    acc |= acc >> 32;
    acc |= acc >> 16;
    acc |= acc >> 8;
    return unsigned(acc & 0xFF);
}

// Trailing NULs of a name (of `unit` bytes each) are not part of it.
size_t name_bytes(const uint8_t* p, size_t bytes, size_t unit) {
    size_t len = bytes;
    while (len >= unit && p[len - 1] == 0 && (unit == 1 || p[len - 2] == 0)) len -= unit;
    return len;
}

}  // namespace

// Reads a section into a Section's blocks and writes one back.
class SectionCodec {
public:
    friend class Section;
    static HRESULT parse(const uint8_t* data, size_t size, Section* s);
    static void write(const Section& s, Writer& w);
    // About how many bytes write() makes of `s`.
    static size_t estimate(const Section& s);

private:
    static bool walk_dictionary(const uint8_t* data, size_t size, UINT cp, bool pad_entries,
                                std::vector<DictionaryEntry>* names, NameText* text, unsigned* high, size_t* used);
    static void write_dictionary(const Section& s, UINT cp, Writer& w, size_t base);
};

// The dictionary: a count, then (id, character count, name) entries, names in
// the section's code page; in UTF-16 sections each entry is padded to 4
// bytes (`pad_entries`, tried both ways by the parser, as writers have
// differed). With `names`, the names are made into it and `text`; without,
// only the layout is checked, and *high gets the bits of every name byte.
bool SectionCodec::walk_dictionary(const uint8_t* data, size_t size, UINT cp, bool pad_entries,
                                   std::vector<DictionaryEntry>* names, NameText* text, unsigned* high,
                                   size_t* used) {
    Reader r(data, size);
    uint32_t count;
    if (!r.u32(&count) || count > r.remaining() / 8) return false;
    const size_t unit = cp == kCodePageUnicode ? 2 : 1;
    const bool ascii_page = unit == 1 && ascii_compatible(cp);
    if (names) {
        names->clear();
        names->reserve(count);
        // The names take at most a unit for each byte left after the
        // entries' ids and counts.
        text->clear();
        text->reserve((r.remaining() - size_t(count) * 8) / unit);
    }
    unsigned bits = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id, chars;
        if (!r.u32(&id) || !r.u32(&chars) || chars > r.remaining() / unit) return false;
        const size_t bytes = size_t(chars) * unit;
        const uint8_t* p = r.here();
        if (!r.skip(bytes)) return false;
        const size_t len = name_bytes(p, bytes, unit);
        if (!names) {
            if (unit == 1) bits |= or_of_bytes(p, len);
        } else {
            const size_t at = text->size();
            const unsigned name_bits = unit == 1 ? or_of_bytes(p, len) : 0;
            if (unit == 2) {
                char16_t* to = text->extend(len / 2);
                for (size_t k = 0; k < len / 2; ++k) to[k] = char16_t(p[2 * k] | p[2 * k + 1] << 8);
            } else if (ascii_page && name_bits < 0x80) {
                char16_t* to = text->extend(len);
                for (size_t k = 0; k < len; ++k) to[k] = char16_t(p[k]);
            } else {
                std::u16string converted;
                if (!text_from_page(cp, p, len, &converted)) return false;
                text->append(converted.data(), converted.size());
            }
            names->push_back(DictionaryEntry{id, uint32_t(at), uint32_t(text->size() - at)});
        }
        if (pad_entries && unit == 2 && !r.align4()) return false;
    }
    r.align4();
    if (high) *high = bits;
    *used = r.offset();
    return true;
}

// The names of a dictionary the parser checked (see walk_dictionary).
void Section::make_names() const {
    std::vector<DictionaryEntry> names;
    NameText text;
    size_t used = 0;
    if (!SectionCodec::walk_dictionary(dictionary_original(), dictionary_size_, pending_code_page_, pending_padded_,
                                       &names, &text, nullptr, &used))
        names.clear();  // not met: the dictionary was checked as it was read
    names_.swap(names);
    text_.swap(text);
    names_pending_ = false;
}

void SectionCodec::write_dictionary(const Section& s, UINT cp, Writer& w, size_t base) {
    const size_t unit = cp == kCodePageUnicode ? 2 : 1;
    // Names of ASCII alone on a page that holds ASCII as it is, and any
    // names in UTF-16, are written unit for unit in one pass over a block
    // made once.
    bool direct = unit == 2 || ascii_compatible(cp);
    size_t bytes = 4;
    const std::vector<DictionaryEntry>& names = s.names();
    // The size only (names' text is looked at once, while it is copied).
    for (size_t i = 0; direct && i < names.size(); ++i) {
        const size_t length = names[i].length;
        bytes += unit == 1 ? 8 + length + 1 : (8 + 2 * (length + 1) + 3) / 4 * 4;
    }
    if (direct && (w.size() - base) % 4 == 0) {
        const size_t start = w.size();
        uint8_t* p = w.extend(bytes);
        Writer::store_u32(p, uint32_t(names.size()));
        p += 4;
        char16_t bits = 0;
        for (const DictionaryEntry& e : names) {
            const std::u16string_view name = s.name(e);
            Writer::store_u32(p, e.id);
            Writer::store_u32(p + 4, uint32_t(name.size() + 1));
            p += 8;
            if (unit == 1) {
                for (char16_t c : name) {
                    bits |= c;
                    *p++ = uint8_t(c);
                }
                ++p;  // the terminator (the block is zeros)
            } else {
                for (char16_t c : name) {
                    Writer::store_u16(p, c);
                    p += 2;
                }
                p += 2 + (4 - (8 + 2 * (name.size() + 1)) % 4) % 4;
            }
        }
        if (bits < 0x80) {
            w.pad4(base);
            return;
        }
        // A name beyond ASCII on an ANSI page: written through the page.
        w.cut(start);
    }
    w.u32(uint32_t(names.size()));
    for (const DictionaryEntry& e : names) {
        w.u32(e.id);
        const size_t count_at = w.size();
        w.u32(0);
        // A name the page cannot take is written empty.
        if (!append_text_to_page(cp, s.name(e), w.buffer())) w.cut(count_at + 4);
        w.patch_u32(count_at, uint32_t((w.size() - count_at - 4) / unit + 1));
        w.extend(unit);
        if (unit == 2) w.pad4(base);
    }
    w.pad4(base);
}

HRESULT SectionCodec::parse(const uint8_t* data, size_t size, Section* s) {
    Reader r(data, size);
    uint32_t declared, count;
    if (!r.u32(&declared) || !r.u32(&count)) return STG_E_INVALIDHEADER;
    if (declared < 8) return STG_E_INVALIDHEADER;
    // A writer that leaves out the padding after a set's last value may still
    // count it in the section's size: up to three such bytes may be missing
    // at the end of the stream, the values themselves must all be there.
    if (declared > size && declared - size > 3) return STG_E_INVALIDHEADER;
    size = std::min<size_t>(declared, size);
    if (count > (size - 8) / 8) return STG_E_INVALIDHEADER;
    const size_t table_end = 8 + size_t(count) * 8;

    struct Slot {
        PROPID id;
        uint32_t offset;
        uint32_t extent;
    };
    // The table in one pass: each offset within the section, whether they
    // come in order, each id once (the index of the section's ids comes of
    // the check: positions among the properties, the dictionary apart), and
    // where the code page is.
    std::vector<Slot> slots(count);
    bool sorted = true;
    s->index_.reset(count);
    s->indexed_ = false;  // until the properties match it
    bool dictionary_seen = false;
    uint32_t position = 0;
    const Slot* code_page = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        Slot& slot = slots[i];
        if (!r.u32(&slot.id) || !r.u32(&slot.offset)) return STG_E_INVALIDHEADER;
        if (slot.offset < table_end || slot.offset > size - 4) return STG_E_INVALIDHEADER;
        if (i && slot.offset < slots[i - 1].offset) sorted = false;
        if (slot.id == PID_DICTIONARY) {
            if (dictionary_seen) return STG_E_INVALIDHEADER;
            dictionary_seen = true;
        } else if (!s->index_.insert(slot.id, position++)) {
            return STG_E_INVALIDHEADER;
        }
        if (slot.id == PID_CODEPAGE) code_page = &slot;
    }
    // Each value ends where the next one (in offset order) begins, or at the
    // section's end; two values at one offset, or one too short to hold its
    // type, make no set. Writers lay values out in table order: sorted
    // already, as a rule.
    {
        std::vector<uint32_t> order;
        if (!sorted) {
            order.resize(count);
            for (uint32_t i = 0; i < count; ++i) order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](uint32_t a, uint32_t b) { return slots[a].offset < slots[b].offset; });
        }
        for (uint32_t k = 0; k < count; ++k) {
            Slot& slot = slots[sorted ? k : order[k]];
            const size_t end = k + 1 < count ? slots[sorted ? k + 1 : order[k + 1]].offset : size;
            if (end - slot.offset < 4) return STG_E_INVALIDHEADER;
            slot.extent = uint32_t(end - slot.offset);
        }
    }

    // The code page first: the strings and the dictionary depend on it.
    UINT cp = GetACP();
    if (code_page) {
        Reader v(data + code_page->offset, code_page->extent);
        uint16_t type, pad, page;
        if (!v.u16(&type) || !v.u16(&pad) || !v.u16(&page) || type != VT_I2) return STG_E_INVALIDHEADER;
        cp = page;
    }

    s->properties.clear();
    s->names_.clear();
    s->text_.clear();
    s->names_pending_ = false;
    s->has_dictionary = false;
    s->bytes_.reserve(size + 8);
    s->bytes_.assign(data, data + size);
    s->original_size_ = uint32_t(size);
    s->dictionary_at_ = s->dictionary_size_ = 0;
    s->properties.reserve(count - (dictionary_seen ? 1 : 0));
    for (const Slot& slot : slots) {
        const uint8_t* p = data + slot.offset;
        if (slot.id == PID_DICTIONARY) {
            // Its layout first (with its entries padded, or else without);
            // names that convert unit for unit are made when first used.
            size_t used = 0;
            unsigned high = 0;
            bool padded = true;
            if (!walk_dictionary(p, slot.extent, cp, true, nullptr, nullptr, &high, &used)) {
                padded = false;
                if (!walk_dictionary(p, slot.extent, cp, false, nullptr, nullptr, &high, &used))
                    return STG_E_INVALIDHEADER;
            }
            if (cp == kCodePageUnicode || (ascii_compatible(cp) && high < 0x80)) {
                s->names_pending_ = true;
                s->pending_padded_ = padded;
                s->pending_count_ = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                s->pending_code_page_ = cp;
            } else if (!walk_dictionary(p, slot.extent, cp, padded, &s->names_, &s->text_, nullptr, &used)) {
                return STG_E_INVALIDHEADER;
            }
            s->has_dictionary = true;
            s->dictionary_at_ = slot.offset;
            s->dictionary_size_ = uint32_t(used);
            s->names_changed = false;
            continue;
        }
        const uint16_t type = uint16_t(p[0] | p[1] << 8);
        size_t used = slot.extent;
        if (const size_t n = fixed_scalar_bytes(type); n) {
            // A fixed scalar: its bytes, padded as far as the room goes (as
            // measure_value answers).
            if (slot.extent < 4 + n) return STG_E_INVALIDHEADER;
            used = std::min<size_t>(slot.extent, (4 + n + 3) / 4 * 4);
#ifndef NDEBUG
            size_t measured = 0;
            assert(measure_value(p, slot.extent, cp, &measured) && measured == used);
#endif
        } else if (is_known_type(type)) {
            if (!measure_value(p, slot.extent, cp, &used)) return STG_E_INVALIDHEADER;
        } else if (!is_kept_type(type)) {
            return STG_E_INVALIDHEADER;
        }
        if (used % 4 == 0) {
            s->properties.push_back(RawProperty{slot.id, slot.offset, uint32_t(used)});
        } else {
            // A value without its padding (the last of a set, or one whose
            // successor starts unaligned): a padded copy after the section.
            const size_t at = s->bytes_.size();
            s->bytes_.insert(s->bytes_.end(), p, p + used);
            s->bytes_.resize(at + (used + 3) / 4 * 4);
            s->properties.push_back(RawProperty{slot.id, uint32_t(at), uint32_t(s->bytes_.size() - at)});
        }
    }
    s->indexed_ = true;
    s->bytes_seen_ = s->bytes_.size();
    s->text_seen_ = s->text_.size();
    s->changed = false;
    return S_OK;
}

size_t SectionCodec::estimate(const Section& s) {
    // At most: the table, every byte the section holds (its values, and
    // some it no longer uses), the names in two bytes a unit.
    if (!s.changed && s.has_original()) return s.original_size();
    size_t n = 8 + 8 * (s.properties.size() + 1) + s.bytes_.size();
    if (s.has_dictionary && (s.names_changed || !s.dictionary_original_size()))
        n += 4 + 12 * s.name_count() + 2 * s.text_.size();
    return n;
}

void SectionCodec::write(const Section& s, Writer& w) {
    const size_t base = w.size();
    const UINT cp = s.code_page();
    // Code page first, then the dictionary, then the rest in their order:
    // readers that decode names as they go find the code page before them.
    const RawProperty* code_page = s.find(PID_CODEPAGE);
    const bool dict = s.has_dictionary;
    const size_t count = s.properties.size() + (dict ? 1 : 0);

    w.u32(0);  // size, patched below
    w.u32(uint32_t(count));
    const size_t table = w.size();
    w.extend(count * 8);
    size_t slot = 0;
    auto entry = [&](PROPID id) {
        w.patch_u32(table + slot * 8, id);
        w.patch_u32(table + slot * 8 + 4, uint32_t(w.size() - base));
        ++slot;
    };
    if (code_page) {
        entry(PID_CODEPAGE);
        w.bytes(s.value(*code_page), code_page->size);
    }
    if (dict) {
        entry(PID_DICTIONARY);
        if (!s.names_changed && s.dictionary_original_size()) {
            w.bytes(s.dictionary_original(), s.dictionary_original_size());
            w.pad4(base);
        } else {
            write_dictionary(s, cp, w, base);
        }
    }
    // The values in one block (each a multiple of 4 bytes).
    size_t total = 0;
    for (const RawProperty& p : s.properties) total += &p == code_page ? 0 : p.size;
    size_t offset = w.size() - base;
    uint8_t* to = w.extend(total);
    uint8_t* const entries = w.buffer()->data() + table;
    // Values that lie one after the other in the section's bytes (those
    // read, those a request put) are copied as one run.
    const uint8_t* run = nullptr;
    size_t run_size = 0;
    for (const RawProperty& p : s.properties) {
        if (&p == code_page) continue;
        Writer::store_u32(entries + slot * 8, p.id);
        Writer::store_u32(entries + slot * 8 + 4, uint32_t(offset));
        ++slot;
        const uint8_t* value = s.value(p);
        if (run && run + run_size == value) {
            run_size += p.size;
        } else {
            if (run) copy_bytes(to, run, run_size);
            to += run_size;
            run = value;
            run_size = p.size;
        }
        offset += p.size;
    }
    if (run) copy_bytes(to, run, run_size);
    w.pad4(base);
    w.patch_u32(base, uint32_t(w.size() - base));
}

Bytes code_page_value(UINT code_page) {
    Bytes v;
    Writer w(&v);
    w.u16(VT_I2);
    w.u16(0);
    w.u16(uint16_t(code_page));
    w.u16(0);
    return v;
}

HRESULT parse_set(const uint8_t* data, size_t size, SetImage* out) {
    *out = SetImage{};
    if (size > kMaxSetBytes) return STG_E_INVALIDHEADER;
    Reader r(data, size);
    uint16_t order, version;
    uint32_t os, sections;
    if (!r.u16(&order) || !r.u16(&version) || !r.u32(&os) || !r.guid(&out->clsid) || !r.u32(&sections))
        return STG_E_INVALIDHEADER;
    if (order != kByteOrder || version > 1 || sections == 0 || sections > kMaxSections) return STG_E_INVALIDHEADER;
    if (size < kHeaderBytes + sections * kSectionEntryBytes) return STG_E_INVALIDHEADER;
    out->version = version;
    out->os_version = os;
    out->sections.resize(sections);
    for (Section& s : out->sections) {
        uint32_t offset;
        if (!r.guid(&s.fmtid) || !r.u32(&offset)) return STG_E_INVALIDHEADER;
        if (offset < kHeaderBytes + sections * kSectionEntryBytes || offset > size - 8) return STG_E_INVALIDHEADER;
        if (HRESULT hr = SectionCodec::parse(data + offset, size - offset, &s); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT serialise_set(const SetImage& image, Bytes* out) {
    out->clear();
    size_t estimate = kHeaderBytes + image.sections.size() * (kSectionEntryBytes + 3);
    for (const Section& s : image.sections) estimate += SectionCodec::estimate(s);
    out->reserve(std::min(estimate, kMaxSetBytes + 1));
    Writer w(out);
    w.u16(kByteOrder);
    bool needs_v1 = false;
    for (const Section& s : image.sections) needs_v1 = needs_v1 || s.find(PID_BEHAVIOR);
    w.u16(std::max<WORD>(image.version, needs_v1 ? 1 : 0));
    w.u32(image.os_version);
    w.guid(image.clsid);
    w.u32(uint32_t(image.sections.size()));
    const size_t table = w.size();
    for (const Section& s : image.sections) {
        w.guid(s.fmtid);
        w.u32(0);
    }
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const Section& s = image.sections[i];
        w.pad4();
        w.patch_u32(table + i * kSectionEntryBytes + 16, uint32_t(w.size()));
        if (!s.changed && s.has_original()) w.bytes(s.original(), s.original_size());
        else SectionCodec::write(s, w);
        if (w.size() > kMaxSetBytes) return STG_E_MEDIUMFULL;
    }
    return S_OK;
}

}  // namespace kvprop
