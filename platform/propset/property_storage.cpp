// IPropertyStorage over one section of a property-set stream, and its
// IEnumSTATPROPSTG (see propset_objects.h).
//
// Invariants: a write request is checked and encoded whole before anything
// changes, so a failed request changes nothing; names are unique in a
// section (without case unless the set is case-sensitive); whatever changes
// the section's values outside put/remove reindexes it, and whatever changes
// its names other than by appending drops the names index (which holds
// places in them). A request appends to the section's blocks (section.h)
// and compacts them only before it starts, never under a savepoint.
#include "propset/propset_objects.h"

#include "propset/value_codec.h"

#include "com/entry_guard.h"
#include "com/unknown_object.h"

#include <kvplatform/automation.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace kvprop {
namespace {

bool mode_writes(DWORD mode) { return (mode & 3) == STGM_WRITE || (mode & 3) == STGM_READWRITE; }

// A client's name as a view (no copy).
std::u16string_view name_view(LPCOLESTR s) {
    size_t n = 0;
    while (s[n]) ++n;
    return std::u16string_view(s, n);
}

// A section's dictionary looked up both ways (ids and names to positions in
// the section's list of names), built at the first lookup (a request by ids
// alone never pays for it) and kept until the names change. The first entry
// of an id or a name is the one found.
class NameIndex {
public:
    NameIndex(const Section& s, bool case_sensitive) : s_(s), by_name_(case_sensitive) {}
    // The entry at `position` of the section's names, appended since.
    void add(size_t position) {
        build();
        place(position);
    }
    // PID_ILLEGAL for a name no id has.
    PROPID id_of(std::u16string_view name) const {
        build();
        const std::vector<DictionaryEntry>& names = s_.names();
        const long at = by_name_.find(name, by_name_.hash(name), [&](uint32_t i) { return s_.name(names[i]); });
        return at < 0 ? PID_ILLEGAL : names[size_t(at)].id;
    }
    const DictionaryEntry* entry(PROPID id) const {
        build();
        const long at = by_id_.find(id);
        return at < 0 ? nullptr : &s_.names()[size_t(at)];
    }

private:
    void place(size_t i) const {
        const std::vector<DictionaryEntry>& names = s_.names();
        const DictionaryEntry& e = names[i];
        by_id_.insert(e.id, uint32_t(i));
        const std::u16string_view name = s_.name(e);
        const uint32_t h = by_name_.hash(name);
        if (by_name_.find(name, h, [&](uint32_t k) { return s_.name(names[k]); }) < 0) by_name_.add(uint32_t(i), h);
    }
    void build() const {
        if (built_) return;
        const size_t count = s_.names().size();
        by_id_.reset(count);
        by_name_.reset(count);
        for (size_t i = 0; i < count; ++i) place(i);
        built_ = true;  // only once whole: a build that ran out of memory starts again
    }

    const Section& s_;
    mutable IdIndex by_id_;
    mutable NameTable by_name_;
    mutable bool built_ = false;
};

LPOLESTR task_string(std::u16string_view s) {
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
    if (!p) return nullptr;
    copy_bytes(p, s.data(), s.size() * sizeof(OLECHAR));
    p[s.size()] = 0;
    return p;
}

// Ids a client may give a value: not the dictionary, not the illegal id, and
// of the reserved ids above 0x80000000 only the locale and the behavior.
bool writable_id(PROPID id) {
    if (id == PID_DICTIONARY || id == PID_ILLEGAL) return false;
    if (id >= PID_MIN_READONLY) return id == PID_LOCALE || id == PID_BEHAVIOR;
    return true;
}

// Ids a name may be given to.
bool nameable_id(PROPID id) { return id >= PID_FIRST_USABLE && id < PID_MIN_READONLY; }

class PropertyEnum final : public kv::UnknownObject<kv::Face<IEnumSTATPROPSTG, IID_IEnumSTATPROPSTG>> {
public:
    struct Item {
        PROPID id;
        VARTYPE vt;
        bool has_name;
        uint32_t at, length;  // the name, in `text`
    };
    PropertyEnum(std::vector<Item> items, std::u16string text) : items_(std::move(items)), text_(std::move(text)) {}

    STDMETHOD(Next)(ULONG celt, STATPROPSTG* rgelt, ULONG* pceltFetched) override try {
        if (!rgelt || (celt != 1 && !pceltFetched)) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(mutex_);
        ULONG n = 0;
        for (; n < celt && next_ < items_.size(); ++n, ++next_) {
            const Item& it = items_[next_];
            rgelt[n] = STATPROPSTG{nullptr, it.id, it.vt};
            const std::u16string_view name = std::u16string_view(text_).substr(it.at, it.length);
            if (it.has_name && !(rgelt[n].lpwstrName = task_string(name))) {
                for (ULONG i = 0; i < n; ++i) CoTaskMemFree(rgelt[i].lpwstrName);
                if (pceltFetched) *pceltFetched = 0;
                return STG_E_INSUFFICIENTMEMORY;
            }
        }
        if (pceltFetched) *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Skip)(ULONG celt) override try {
        std::lock_guard<std::mutex> g(mutex_);
        size_t left = items_.size() - next_;
        if (celt > left) {
            next_ = items_.size();
            return S_FALSE;
        }
        next_ += celt;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Reset)() override try {
        std::lock_guard<std::mutex> g(mutex_);
        next_ = 0;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Clone)(IEnumSTATPROPSTG** ppenum) override try {
        if (!ppenum) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(mutex_);
        auto* e = new (std::nothrow) PropertyEnum(items_, text_);
        if (!e) return STG_E_INSUFFICIENTMEMORY;
        e->next_ = next_;
        *ppenum = e;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

private:
    std::mutex mutex_;
    std::vector<Item> items_;
    std::u16string text_;  // the items' names
    size_t next_ = 0;
};

class PropertyStorage final : public kv::UnknownObject<kv::Face<IPropertyStorage, IID_IPropertyStorage>> {
public:
    PropertyStorage(const SetPlace& place, SetImage image, size_t section, DWORD mode, Bytes stored)
        : stream_(place.stream), parent_(place.parent), own_(place.own), name_(place.name), image_(std::move(image)),
          stored_(std::move(stored)), section_(section), mode_(mode), transacted_(mode & STGM_TRANSACTED) {
        stream_->AddRef();
        if (parent_) parent_->AddRef();
        if (own_) own_->AddRef();
    }

    STDMETHOD(ReadMultiple)(ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]) override try {
        if (cpspec == 0) return S_FALSE;
        if (!rgpspec || !rgpropvar) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        const Section& s = section();
        const UINT cp = s.code_page();
        const NameIndex& names = name_index();
        bool any = false;
        for (ULONG i = 0; i < cpspec; ++i) PropVariantInit(&rgpropvar[i]);
        for (ULONG i = 0; i < cpspec; ++i) {
            PROPID id;
            if (HRESULT hr = resolve(rgpspec[i], names, &id); FAILED(hr)) return fail_read(hr, cpspec, rgpropvar);
            const RawProperty* p = id == PID_ILLEGAL ? nullptr : s.find(id);
            if (!p) continue;
            const VARTYPE type = s.type_of(*p);
            if (const size_t n = fixed_scalar_bytes(type); n && p->size >= 4 + n) {
                // A fixed scalar in place (as decode_stored_value would).
                rgpropvar[i].vt = type;
                copy_small(&rgpropvar[i].lVal, s.value(*p) + 4, n);  // the host is little-endian, as the format
                any = true;
                continue;
            }
            if (!is_known_type(type)) return fail_read(STG_E_UNIMPLEMENTEDFUNCTION, cpspec, rgpropvar);
            if (HRESULT hr = decode_stored_value(s.value(*p), p->size, cp, &rgpropvar[i]); FAILED(hr))
                return fail_read(hr, cpspec, rgpropvar);
            any = true;
        }
        return any ? S_OK : S_FALSE;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(WriteMultiple)(ULONG cpspec, const PROPSPEC rgpspec[], const PROPVARIANT rgpropvar[],
                             PROPID propidNameFirst) override try {
        if (cpspec == 0) return S_OK;
        if (!rgpspec || !rgpropvar) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        Section& s = section();
        s.compact();
        const UINT cp = s.code_page();
        struct Change {
            PROPID id;
            bool remove;
            uint32_t at, size;  // the value's bytes in the section's bytes
        };
        std::vector<Change> changes;
        changes.reserve(cpspec);
        NameIndex& names = name_index();
        // Values are encoded straight into the section's bytes, and new
        // names join its names as they are met (the index knows them at
        // once); until the request is taken over by its savepoint, a failure
        // takes both back. A request by name has the section's names made
        // first (they are not taken back).
        for (ULONG i = 0; i < cpspec; ++i) {
            if (rgpspec[i].ulKind == PRSPEC_LPWSTR) {
                s.names();
                break;
            }
        }
        const size_t names_before = s.name_count();
        const Section::Mark mark = s.mark();
        struct TakeBack {
            PropertyStorage* self;
            size_t names;
            Section::Mark mark;
            bool armed = true;
            bool named = false;
            ~TakeBack() {
                if (!armed) return;
                Section& s = self->section();
                s.cut_names(names);
                s.cut_back(mark);
                if (named) self->names_.reset();
            }
        } take_back{this, names_before, mark};
        Bytes& encoded = s.appendable_bytes();
        encoded.reserve(encoded.size() + size_t(cpspec) * 16);
        PROPID next_name_id = propidNameFirst;
        for (ULONG i = 0; i < cpspec; ++i) {
            PROPID id = PID_ILLEGAL;
            if (rgpspec[i].ulKind == PRSPEC_LPWSTR) {
                if (!rgpspec[i].lpwstr || !*rgpspec[i].lpwstr) return STG_E_INVALIDPARAMETER;
                const std::u16string_view name = name_view(rgpspec[i].lpwstr);
                id = names.id_of(name);
                if (id == PID_ILLEGAL) {
                    if (!nameable_id(propidNameFirst)) return STG_E_INVALIDPARAMETER;
                    while (nameable_id(next_name_id) && (s.find(next_name_id) || names.entry(next_name_id)))
                        ++next_name_id;
                    if (!nameable_id(next_name_id)) return STG_E_INSUFFICIENTMEMORY;
                    id = next_name_id++;
                    take_back.named = true;
                    const DictionaryEntry e = s.add_name(id, name);
                    s.names().push_back(e);
                    names.add(s.names().size() - 1);
                }
            } else if (rgpspec[i].ulKind == PRSPEC_PROPID) {
                id = rgpspec[i].propid;
            } else {
                return STG_E_INVALIDPARAMETER;
            }
            if (!writable_id(id)) return STG_E_INVALIDPARAMETER;
            const PROPVARIANT& v = rgpropvar[i];
            if (id == PID_CODEPAGE && (v.vt != VT_I2 || !code_page_may_change(s))) return STG_E_INVALIDPARAMETER;
            if ((id == PID_LOCALE || id == PID_BEHAVIOR) && v.vt != VT_UI4) return STG_E_INVALIDPARAMETER;
            Change c{id, v.vt == VT_EMPTY, uint32_t(encoded.size()), 0};
            if (!c.remove) {
                if (HRESULT hr = append_value(v, cp, &encoded); FAILED(hr)) return hr;
                // No set could hold so much (the commit would refuse it).
                if (encoded.size() > kMaxSectionBytes) return STG_E_MEDIUMFULL;
                c.size = uint32_t(encoded.size() - c.at);
            }
            changes.push_back(c);
        }
        s.reserve(changes.size());
        Savepoint saved(*this, Savepoint::kAppendsNames, names_before, mark);
        take_back.armed = false;
        bool behavior = false;
        for (const Change& c : changes) {
            behavior = behavior || c.id == PID_BEHAVIOR;
            if (c.remove) s.remove(c.id);
            else s.place(c.id, c.at, c.size);
        }
        if (s.name_count() > names_before) {
            s.has_dictionary = true;
            s.names_changed = true;
        }
        if (behavior) names_.reset();  // names may compare differently now
        return saved.keep_if(changed());
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(DeleteMultiple)(ULONG cpspec, const PROPSPEC rgpspec[]) override try {
        if (cpspec == 0) return S_OK;
        if (!rgpspec) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        Section& s = section();
        s.compact();
        const NameIndex& names = name_index();
        IdIndex ids;
        ids.reset(cpspec);
        for (ULONG i = 0; i < cpspec; ++i) {
            PROPID id;
            if (HRESULT hr = resolve(rgpspec[i], names, &id); FAILED(hr)) return hr;
            if (id == PID_ILLEGAL) continue;
            if (!writable_id(id) || id == PID_CODEPAGE) return STG_E_INVALIDPARAMETER;
            ids.insert(id, 0);
        }
        Savepoint saved(*this, Savepoint::kKeepsNames);
        size_t before = s.properties.size();
        s.properties.erase(std::remove_if(s.properties.begin(), s.properties.end(),
                                          [&](const RawProperty& p) { return ids.find(p.id) >= 0; }),
                           s.properties.end());
        if (s.properties.size() == before) return saved.keep_if(S_OK);
        s.reindex();
        s.changed = true;
        return saved.keep_if(changed());
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(ReadPropertyNames)(ULONG cpropid, const PROPID rgpropid[], LPOLESTR rglpwstrName[]) override try {
        if (cpropid == 0) return S_FALSE;
        if (!rgpropid || !rglpwstrName) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        const NameIndex& names = name_index();
        bool any = false;
        for (ULONG i = 0; i < cpropid; ++i) rglpwstrName[i] = nullptr;
        for (ULONG i = 0; i < cpropid; ++i) {
            const DictionaryEntry* e = names.entry(rgpropid[i]);
            if (!e) continue;
            if (!(rglpwstrName[i] = task_string(section().name(*e)))) {
                for (ULONG j = 0; j < i; ++j) {
                    CoTaskMemFree(rglpwstrName[j]);
                    rglpwstrName[j] = nullptr;
                }
                return STG_E_INSUFFICIENTMEMORY;
            }
            any = true;
        }
        return any ? S_OK : S_FALSE;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(WritePropertyNames)(ULONG cpropid, const PROPID rgpropid[], const LPOLESTR rglpwstrName[]) override try {
        if (cpropid == 0) return S_OK;
        if (!rgpropid || !rglpwstrName) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        Section& s = section();
        s.compact();
        const std::vector<DictionaryEntry>& current = s.names();
        const bool cs = s.case_sensitive();
        // The dictionary as it will be: the ids named here lose their old
        // names first, so a request may swap names between its ids. New
        // names' text is appended to the section's; a request that fails
        // before its savepoint takes over cuts it back.
        const Section::Mark mark = s.mark();
        struct CutBack {
            Section& s;
            Section::Mark mark;
            bool armed = true;
            ~CutBack() {
                if (armed) s.cut_back(mark);
            }
        } cut_back{s, mark};
        std::vector<DictionaryEntry> names;
        names.reserve(current.size() + cpropid);
        if (!current.empty()) {
            std::vector<PROPID> renamed(rgpropid, rgpropid + cpropid);
            std::sort(renamed.begin(), renamed.end());
            for (const DictionaryEntry& e : current)
                if (!std::binary_search(renamed.begin(), renamed.end(), e.id)) names.push_back(e);
        }
        NameTable owner(cs);  // name -> place in `names`
        owner.reset(names.size() + cpropid);
        IdIndex at;  // id -> place in `names`
        at.reset(names.size() + cpropid);
        auto name_of = [&](uint32_t i) { return s.name(names[i]); };
        for (size_t i = 0; i < names.size(); ++i) {
            const std::u16string_view name = s.name(names[i]);
            const uint32_t h = owner.hash(name);
            if (owner.find(name, h, name_of) < 0) owner.add(uint32_t(i), h);
            at.add(names[i].id, uint32_t(i));
        }
        for (ULONG i = 0; i < cpropid; ++i) {
            if (!nameable_id(rgpropid[i]) || !rglpwstrName[i] || !*rglpwstrName[i]) return STG_E_INVALIDPARAMETER;
            const std::u16string_view name = name_view(rglpwstrName[i]);
            const uint32_t h = owner.hash(name);
            const long place = at.find(rgpropid[i]);
            // Where the name goes: the id's entry, or a new one at the end
            // (the table is this request's own: a refusal leaves it as it may).
            const uint32_t position = place >= 0 ? uint32_t(place) : uint32_t(names.size());
            const long owned = owner.find_or_add(name, h, name_of, position);
            if (owned >= 0 && names[size_t(owned)].id != rgpropid[i]) return STG_E_INVALIDPARAMETER;
            if (place >= 0) {
                // The same id twice in one request: the later name counts
                // (the earlier one is no longer found: its entry reads the new one).
                names[size_t(place)] = s.add_name(rgpropid[i], name);
            } else {
                at.add(rgpropid[i], position);
                names.push_back(s.add_name(rgpropid[i], name));
            }
        }
        Savepoint saved(*this, Savepoint::kChangesNames, current.size(), mark);
        cut_back.armed = false;
        s.names() = std::move(names);
        names_.reset();
        s.has_dictionary = true;
        s.names_changed = true;
        s.changed = true;
        return saved.keep_if(changed());
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(DeletePropertyNames)(ULONG cpropid, const PROPID rgpropid[]) override try {
        if (cpropid == 0) return S_OK;
        if (!rgpropid) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        Section& s = section();
        s.compact();
        std::vector<DictionaryEntry>& names = s.names();
        Savepoint saved(*this, Savepoint::kChangesNames);
        size_t before = names.size();
        names.erase(std::remove_if(names.begin(), names.end(),
                                     [&](auto& e) {
                                         return std::find(rgpropid, rgpropid + cpropid, e.id) != rgpropid + cpropid;
                                     }),
                      names.end());
        if (names.size() == before) return saved.keep_if(S_OK);
        names_.reset();
        s.names_changed = true;
        s.changed = true;
        return saved.keep_if(changed());
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Commit)(DWORD grfCommitFlags) override try {
        if (grfCommitFlags & ~DWORD(STGC_OVERWRITE | STGC_ONLYIFCURRENT | STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE |
                                    STGC_CONSOLIDATE))
            return STG_E_INVALIDFLAG;
        std::lock_guard<std::mutex> g(mutex_);
        if (!mode_writes(mode_)) return S_OK;
        if (dirty_) {
            if (HRESULT hr = flush(); FAILED(hr)) return hr;
        }
        if (HRESULT hr = stream_->Commit(grfCommitFlags); FAILED(hr)) return hr;
        return own_ ? own_->Commit(grfCommitFlags) : S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Revert)() override try {
        std::lock_guard<std::mutex> g(mutex_);
        if (!transacted_ || !dirty_) return S_OK;
        // The stream holds what was committed last (put back first, should a
        // failed Commit have left it half written).
        if (HRESULT hr = repair(); FAILED(hr)) return hr;
        SetImage fresh;
        if (HRESULT hr = parse_set(stored_.data(), stored_.size(), &fresh); FAILED(hr)) return hr;
        if (section_ >= fresh.sections.size()) return STG_E_REVERTED;
        image_ = std::move(fresh);
        names_.reset();
        dirty_ = false;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Enum)(IEnumSTATPROPSTG** ppenum) override try {
        if (!ppenum) return E_INVALIDARG;
        *ppenum = nullptr;
        std::lock_guard<std::mutex> g(mutex_);
        const Section& s = section();
        const NameIndex& names = name_index();
        std::vector<PropertyEnum::Item> items;
        items.reserve(s.properties.size());
        std::u16string text;
        for (const RawProperty& p : s.properties) {
            if (p.id == PID_CODEPAGE) continue;
            const DictionaryEntry* e = names.entry(p.id);
            PropertyEnum::Item item{p.id, s.type_of(p), e != nullptr, uint32_t(text.size()), 0};
            if (e) {
                text.append(s.name(*e));
                item.length = e->length;
            }
            items.push_back(item);
        }
        auto* en = new (std::nothrow) PropertyEnum(std::move(items), std::move(text));
        if (!en) return STG_E_INSUFFICIENTMEMORY;
        *ppenum = en;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(SetTimes)(const FILETIME* pctime, const FILETIME* patime, const FILETIME* pmtime) override try {
        std::lock_guard<std::mutex> g(mutex_);
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        if (!parent_) return S_OK;
        return parent_->SetElementTimes(name_.c_str(), pctime, patime, pmtime);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(SetClass)(REFCLSID clsid) override try {
        if (null_reference(&clsid)) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        Savepoint saved(*this, Savepoint::kKeepsNames);
        image_.clsid = clsid;
        return saved.keep_if(changed());
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Stat)(STATPROPSETSTG* pstatpsstg) override try {
        if (!pstatpsstg) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        const Section& s = section();
        STATPROPSETSTG st{};
        st.fmtid = s.fmtid;
        st.clsid = image_.clsid;
        st.grfFlags = (s.code_page() == kCodePageUnicode ? 0 : PROPSETFLAG_ANSI) |
                      (s.case_sensitive() ? PROPSETFLAG_CASE_SENSITIVE : 0) | (own_ ? PROPSETFLAG_NONSIMPLE : 0);
        STATSTG ss{};
        if (SUCCEEDED(stream_->Stat(&ss, STATFLAG_NONAME))) {
            st.mtime = ss.mtime;
            st.ctime = ss.ctime;
            st.atime = ss.atime;
        }
        st.dwOSVersion = image_.os_version;
        *pstatpsstg = st;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

protected:
    ~PropertyStorage() override {
        stream_->Release();
        if (own_) own_->Release();
        if (parent_) parent_->Release();
    }
    void final_release() override {
        // A direct set has nothing left to write unless a change's write
        // failed: the stream is put right from the set as it is. A transacted
        // set drops what was not committed, and puts back what was where a
        // failed Commit could not.
        if (!mode_writes(mode_)) return;
        try {
            if (!transacted_ && dirty_) {
                flush();
            } else {
                repair();
            }
        } catch (...) {
        }
    }

private:
    Section& section() { return image_.sections[section_]; }
    const Section& section() const { return image_.sections[section_]; }

    // A failed read returns no values.
    HRESULT fail_read(HRESULT hr, ULONG count, PROPVARIANT rgpropvar[]) {
        FreePropVariantArray(count, rgpropvar);
        return hr;
    }

    // The id a PROPSPEC names; PID_ILLEGAL for a name the set lacks.
    static HRESULT resolve(const PROPSPEC& spec, const NameIndex& names, PROPID* id) {
        if (spec.ulKind == PRSPEC_PROPID) {
            *id = spec.propid;
            return S_OK;
        }
        if (spec.ulKind != PRSPEC_LPWSTR || !spec.lpwstr) return STG_E_INVALIDPARAMETER;
        *id = names.id_of(name_view(spec.lpwstr));
        return S_OK;
    }

    // The code page may change only while no value or name depends on it.
    static bool code_page_may_change(const Section& s) {
        if (s.name_count() != 0) return false;
        for (const RawProperty& p : s.properties)
            if (p.id != PID_CODEPAGE && p.id != PID_LOCALE && p.id != PID_BEHAVIOR) return false;
        return true;
    }

    // The set as it was before a change. Unless the change is kept (it
    // succeeded, written through in direct mode), the set goes back to it,
    // also when the change runs out of memory half way: a failed request
    // changes nothing. The set counts as unwritten then, so that the next
    // write or Commit puts the stream right after a write that failed half way.
    class Savepoint {
    public:
        // What the request may do to the section's names: nothing, add some
        // at the end, or anything. Only what it may change is kept: the
        // section's bytes and names' text are only ever appended to (and are
        // cut back to where they reached), and the list of names is kept
        // only when it may change (appended names are cut off again).
        enum Names { kKeepsNames, kAppendsNames, kChangesNames };
        Savepoint(PropertyStorage& ps, Names names) : Savepoint(ps, names, names_before(ps, names), std::nullopt) {}
        // For a request that appended names and text already: the section
        // as it was before, where the names reached and the blocks' marks.
        // (Without a mark, the blocks are marked as they are now.)
        Savepoint(PropertyStorage& ps, Names names, size_t names_count, std::optional<Section::Mark> mark)
            : ps_(ps), names_(names), clsid_(ps.image_.clsid), names_count_(names_count),
              mark_(mark ? *mark : ps.section().mark()) {
            const Section& s = ps.section();
            fmtid_ = s.fmtid;
            properties_ = s.properties;
            has_dictionary_ = s.has_dictionary;
            names_changed_ = s.names_changed;
            changed_ = s.changed;
            if (names == kChangesNames) saved_names_ = ps.section().names();
        }
        Savepoint(const Savepoint&) = delete;
        Savepoint& operator=(const Savepoint&) = delete;
        ~Savepoint() {
            if (kept_) return;
            Section& s = ps_.section();
            s.fmtid = fmtid_;
            s.properties = std::move(properties_);
            s.reindex();
            s.has_dictionary = has_dictionary_;
            s.names_changed = names_changed_;
            s.changed = changed_;
            if (names_ == kChangesNames) s.names() = std::move(saved_names_);
            else s.cut_names(names_count_);
            s.cut_back(mark_);
            ps_.image_.clsid = clsid_;
            ps_.names_.reset();
            ps_.dirty_ = true;
        }
        HRESULT keep_if(HRESULT hr) {
            kept_ = SUCCEEDED(hr);
            return hr;
        }

    private:
        // The names a request may change are made before the blocks are
        // marked, so that the mark of the name text lies after them.
        static size_t names_before(PropertyStorage& ps, Names names) {
            if (names != kKeepsNames) ps.section().names();
            return ps.section().name_count();
        }

        PropertyStorage& ps_;
        Names names_;
        CLSID clsid_;
        size_t names_count_;
        Section::Mark mark_;
        FMTID fmtid_{};
        std::vector<RawProperty> properties_;
        bool has_dictionary_ = false;
        bool names_changed_ = false;
        bool changed_ = false;
        std::vector<DictionaryEntry> saved_names_;
        bool kept_ = false;
    };

    HRESULT changed() {
        dirty_ = true;
        return transacted_ ? S_OK : flush();
    }

    // Writes the set into its stream. A write that fails part of the way
    // (memory, a full disk) is followed by the bytes the stream held, so that
    // the stream ends as it began; where even that fails, the stream counts
    // as damaged until repair() gets them in.
    HRESULT flush() {
        Bytes bytes;
        if (HRESULT hr = serialise_set(image_, &bytes); FAILED(hr)) return hr;
        if (HRESULT hr = write_set_stream(stream_, bytes); FAILED(hr)) {
            damaged_ = FAILED(write_set_stream(stream_, stored_));
            return hr;
        }
        stored_ = std::move(bytes);
        damaged_ = false;
        dirty_ = false;
        return S_OK;
    }
    HRESULT repair() {
        if (!damaged_) return S_OK;
        if (HRESULT hr = write_set_stream(stream_, stored_); FAILED(hr)) return hr;
        damaged_ = false;
        return S_OK;
    }

    // The section's names indexed, kept between requests (a client that
    // asks for names one by one pays once); reset whenever the names change.
    NameIndex& name_index() {
        if (!names_) names_ = std::make_unique<NameIndex>(section(), section().case_sensitive());
        return *names_;
    }

    std::mutex mutex_;
    std::unique_ptr<NameIndex> names_;
    IStream* stream_;
    IStorage* parent_;
    IStorage* own_;  // a non-simple set's storage
    std::u16string name_;
    SetImage image_;
    Bytes stored_;  // what the stream holds (the set as written or read last)
    size_t section_;
    DWORD mode_;
    bool transacted_;
    bool dirty_ = false;
    bool damaged_ = false;  // a failed write could not put stored_ back
};

}  // namespace

HRESULT read_set_stream(IStream* stream, Bytes* out) {
    out->clear();
    STATSTG st{};
    if (HRESULT hr = stream->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    if (st.cbSize.QuadPart > kMaxSetBytes) return STG_E_INVALIDHEADER;
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    try {
        out->resize(size_t(st.cbSize.QuadPart));
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    if (out->empty()) return S_OK;
    ULONG got = 0;
    if (HRESULT hr = stream->Read(out->data(), ULONG(out->size()), &got); FAILED(hr)) return hr;
    out->resize(got);
    return S_OK;
}

HRESULT write_set_stream(IStream* stream, const Bytes& bytes) { return write_set_stream(stream, bytes, bytes.size()); }

HRESULT write_set_stream(IStream* stream, const Bytes& bytes, ULONGLONG size) {
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    ULONG put = 0;
    if (HRESULT hr = stream->Write(bytes.data(), ULONG(bytes.size()), &put); FAILED(hr)) return hr;
    if (put != bytes.size()) return STG_E_WRITEFAULT;
    ULARGE_INTEGER end;
    end.QuadPart = size;
    return stream->SetSize(end);
}

HRESULT make_property_storage(const SetPlace& place, SetImage image, size_t section, DWORD mode, Bytes stored,
                              IPropertyStorage** out) {
    *out = nullptr;
    if (section >= image.sections.size()) return STG_E_INVALIDPARAMETER;
    auto* p = new (std::nothrow) PropertyStorage(place, std::move(image), section, mode, std::move(stored));
    if (!p) return STG_E_INSUFFICIENTMEMORY;
    *out = p;
    return S_OK;
}

}  // namespace kvprop
