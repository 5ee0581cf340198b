// Parsing and serialising property-set streams (see set_format.h).
#include "propset/set_format.h"

#include "propset/set_text.h"
#include "propset/value_codec.h"

#include <kvplatform/codepage.h>

#include <algorithm>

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
constexpr DWORD kBehaviorCaseSensitive = 1;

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

uint16_t value_type(const ValueBytes& v) { return v.size() >= 2 ? uint16_t(v[0] | v[1] << 8) : 0; }

uint32_t value_u32(const ValueBytes& v) {
    return v.size() >= 8 ? uint32_t(v[4]) | uint32_t(v[5]) << 8 | uint32_t(v[6]) << 16 | uint32_t(v[7]) << 24 : 0;
}

// The dictionary: a count, then (id, character count, name) entries, names in
// the section's code page; in UTF-16 sections each entry is padded to 4
// bytes. `pad_entries` is tried both ways, as writers have differed.
bool parse_dictionary(const uint8_t* data, size_t size, UINT cp, bool pad_entries,
                      std::vector<DictionaryEntry>* out, size_t* used) {
    out->clear();
    Reader r(data, size);
    uint32_t count;
    if (!r.u32(&count) || count > r.remaining() / 8) return false;
    out->reserve(count);
    size_t unit = cp == kCodePageUnicode ? 2 : 1;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id, chars;
        if (!r.u32(&id) || !r.u32(&chars) || chars > r.remaining() / unit) return false;
        size_t bytes = size_t(chars) * unit;
        const uint8_t* p = r.here();
        if (!r.skip(bytes)) return false;
        size_t len = bytes;
        while (len >= unit && p[len - 1] == 0 && (unit == 1 || p[len - 2] == 0)) len -= unit;
        DictionaryEntry e{id, {}};
        if (!text_from_page(cp, p, len, &e.name)) return false;
        out->push_back(std::move(e));
        if (pad_entries && unit == 2 && !r.align4()) return false;
    }
    r.align4();
    *used = r.offset();
    return true;
}

void write_dictionary(const std::vector<DictionaryEntry>& names, UINT cp, Writer& w, size_t base) {
    w.u32(uint32_t(names.size()));
    Bytes text;  // one buffer for every name
    for (const DictionaryEntry& e : names) {
        if (!text_to_page(cp, e.name, &text)) text.clear();
        size_t unit = cp == kCodePageUnicode ? 2 : 1;
        w.u32(e.id);
        w.u32(uint32_t(text.size() / unit + 1));
        w.bytes(text.data(), text.size());
        for (size_t i = 0; i < unit; ++i) w.u8(0);
        if (unit == 2) w.pad4(base);
    }
    w.pad4(base);
}

HRESULT parse_section(const uint8_t* data, size_t size, Section* s) {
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
        size_t order;
    };
    std::vector<Slot> slots(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.u32(&slots[i].id) || !r.u32(&slots[i].offset)) return STG_E_INVALIDHEADER;
        slots[i].order = i;
        if (slots[i].offset < table_end || slots[i].offset > size - 4) return STG_E_INVALIDHEADER;
    }
    // Each value ends where the next one (in offset order) begins, or at the
    // section's end.
    std::vector<Slot> by_offset = slots;
    auto earlier = [](const Slot& a, const Slot& b) { return a.offset < b.offset; };
    // Writers lay values out in table order: sorted already, as a rule.
    if (!std::is_sorted(by_offset.begin(), by_offset.end(), earlier))
        std::sort(by_offset.begin(), by_offset.end(), earlier);
    std::vector<size_t> extent(count);
    for (size_t i = 0; i < by_offset.size(); ++i) {
        size_t end = i + 1 < by_offset.size() ? by_offset[i + 1].offset : size;
        // Two values at one offset, or one too short to hold its type.
        if (end - by_offset[i].offset < 4) return STG_E_INVALIDHEADER;
        extent[by_offset[i].order] = end - by_offset[i].offset;
    }
    {
        // An id may appear once.
        IdIndex seen;
        seen.reset(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (seen.find(slots[i].id) >= 0) return STG_E_INVALIDHEADER;
            seen.add(slots[i].id, i);
        }
    }

    // The code page first: the strings and the dictionary depend on it.
    UINT cp = GetACP();
    for (uint32_t i = 0; i < count; ++i) {
        if (slots[i].id != PID_CODEPAGE) continue;
        Reader v(data + slots[i].offset, extent[i]);
        uint16_t type, pad, page;
        if (!v.u16(&type) || !v.u16(&pad) || !v.u16(&page) || type != VT_I2) return STG_E_INVALIDHEADER;
        cp = page;
    }

    s->properties.clear();
    s->names.clear();
    s->has_dictionary = false;
    s->properties.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = data + slots[i].offset;
        if (slots[i].id == PID_DICTIONARY) {
            size_t used = 0;
            if (!parse_dictionary(p, extent[i], cp, true, &s->names, &used) &&
                !parse_dictionary(p, extent[i], cp, false, &s->names, &used))
                return STG_E_INVALIDHEADER;
            s->has_dictionary = true;
            s->dictionary_original.assign(p, p + used);
            while (s->dictionary_original.size() % 4) s->dictionary_original.push_back(0);
            s->names_changed = false;
            continue;
        }
        uint16_t type = uint16_t(p[0] | p[1] << 8);
        size_t used = extent[i];
        if (is_known_type(type)) {
            if (!measure_value(p, extent[i], cp, &used)) return STG_E_INVALIDHEADER;
        } else if (!is_kept_type(type)) {
            return STG_E_INVALIDHEADER;
        }
        RawProperty prop{slots[i].id, ValueBytes(p, p + used)};
        prop.value.pad4();
        s->properties.push_back(std::move(prop));
    }
    s->reindex();
    s->original.assign(data, data + size);
    s->changed = false;
    return S_OK;
}

void write_section(const Section& s, Writer& w) {
    const size_t base = w.size();
    const UINT cp = s.code_page();
    // Code page first, then the dictionary, then the rest in their order:
    // readers that decode names as they go find the code page before them.
    std::vector<const RawProperty*> order;
    order.reserve(s.properties.size());
    if (const RawProperty* c = s.find(PID_CODEPAGE)) order.push_back(c);
    for (const RawProperty& p : s.properties)
        if (p.id != PID_CODEPAGE) order.push_back(&p);
    const bool dict = s.has_dictionary;
    const size_t count = order.size() + (dict ? 1 : 0);

    w.u32(0);  // size, patched below
    w.u32(uint32_t(count));
    const size_t table = w.size();
    for (size_t i = 0; i < count; ++i) {
        w.u32(0);
        w.u32(0);
    }
    size_t slot = 0;
    auto entry = [&](PROPID id) {
        w.patch_u32(table + slot * 8, id);
        w.patch_u32(table + slot * 8 + 4, uint32_t(w.size() - base));
        ++slot;
    };
    size_t next = 0;
    if (!order.empty() && order[0]->id == PID_CODEPAGE) {
        entry(PID_CODEPAGE);
        w.bytes(order[0]->value.data(), order[0]->value.size());
        next = 1;
    }
    if (dict) {
        entry(PID_DICTIONARY);
        if (!s.names_changed && !s.dictionary_original.empty())
            w.bytes(s.dictionary_original.data(), s.dictionary_original.size());
        else
            write_dictionary(s.names, cp, w, base);
    }
    for (; next < order.size(); ++next) {
        entry(order[next]->id);
        w.bytes(order[next]->value.data(), order[next]->value.size());
    }
    w.pad4(base);
    w.patch_u32(base, uint32_t(w.size() - base));
}

}  // namespace

UINT Section::code_page() const {
    const RawProperty* p = find(PID_CODEPAGE);
    if (!p || p->value.size() < 6) return GetACP();
    return UINT(p->value[4] | p->value[5] << 8);
}

const RawProperty* Section::find(PROPID id) const {
    constexpr size_t kLinear = 16;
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

RawProperty* Section::find(PROPID id) {
    return const_cast<RawProperty*>(static_cast<const Section*>(this)->find(id));
}

void IdIndex::reset(size_t count) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, Slot{0, 0});
    used_ = 0;
}

void IdIndex::add(PROPID id, uint32_t at) {
    if (2 * (used_ + 1) > slots_.size()) {
        // Grown to twice the room, the ids placed again.
        std::vector<Slot> old = std::move(slots_);
        reset(old.size());
        for (const Slot& slot : old)
            if (slot.at) add(slot.id, slot.at - 1);
    }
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

long IdIndex::find(PROPID id) const {
    if (slots_.empty()) return -1;
    for (size_t i = home(id);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].at == 0) return -1;
        if (slots_[i].id == id) return long(slots_[i].at - 1);
    }
}

void ValueBytes::assign(const uint8_t* p, size_t n) {
    uint8_t* heap = n > kInline ? new uint8_t[n] : nullptr;  // before anything changes
    release();
    heap_ = heap;
    size_ = uint32_t(n);
    if (n) std::memcpy(heap_ ? heap_ : inline_, p, n);
}

void ValueBytes::pad4() {
    const size_t padded = (size_ + 3) & ~size_t(3);
    if (padded == size_) return;
    uint8_t buffer[kInline + 4];
    Bytes large;
    uint8_t* to = buffer;
    if (padded > sizeof buffer) {
        large.resize(padded);
        to = large.data();
    }
    std::memcpy(to, data(), size_);
    std::memset(to + size_, 0, padded - size_);
    assign(to, padded);
}

Section::Section(const Section& other)
    : fmtid(other.fmtid), properties(other.properties), has_dictionary(other.has_dictionary), names(other.names),
      dictionary_original(other.dictionary_original), names_changed(other.names_changed), original(other.original),
      changed(other.changed) {}

Section& Section::operator=(const Section& other) {
    if (this != &other) {
        Section copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Section::put(PROPID id, ValueBytes value) {
    changed = true;
    if (RawProperty* p = find(id)) {
        p->value = std::move(value);
        return;
    }
    properties.push_back(RawProperty{id, std::move(value)});
    if (indexed_) index_.add(id, uint32_t(properties.size() - 1));
}

bool Section::remove(PROPID id) {
    auto it = std::find_if(properties.begin(), properties.end(), [&](const RawProperty& p) { return p.id == id; });
    if (it == properties.end()) return false;
    properties.erase(it);
    indexed_ = false;
    changed = true;
    return true;
}

bool Section::case_sensitive() const {
    const RawProperty* b = find(PID_BEHAVIOR);
    return b && value_type(b->value) == VT_UI4 && (value_u32(b->value) & kBehaviorCaseSensitive);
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
        if (HRESULT hr = parse_section(data + offset, size - offset, &s); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT serialise_set(const SetImage& image, Bytes* out) {
    out->clear();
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
        if (!s.changed && !s.original.empty()) w.bytes(s.original.data(), s.original.size());
        else write_section(s, w);
        if (w.size() > kMaxSetBytes) return STG_E_MEDIUMFULL;
    }
    return S_OK;
}

}  // namespace kvprop
