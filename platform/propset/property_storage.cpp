// IPropertyStorage over one section of a property-set stream, and its
// IEnumSTATPROPSTG (see propset_objects.h).
//
// Invariants: a write request is checked and encoded whole before anything
// changes, so a failed request changes nothing; names are unique in a
// section (without case unless the set is case-sensitive); whatever changes
// the section's values outside put/remove reindexes it, and whatever changes
// its names drops the names index (which points into them).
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
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvprop {
namespace {

bool mode_writes(DWORD mode) { return (mode & 3) == STGM_WRITE || (mode & 3) == STGM_READWRITE; }

char16_t fold(char16_t c) {
    if (c >= 'a' && c <= 'z') return char16_t(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    return c;
}

std::u16string name_key(const std::u16string& name, bool case_sensitive) {
    if (case_sensitive) return name;
    std::u16string k = name;
    for (char16_t& c : k) c = fold(c);
    return k;
}

// A section's dictionary looked up both ways for one request, indexed at
// the first lookup (a request by ids alone never pays for it).
class NameIndex {
public:
    NameIndex(const std::vector<DictionaryEntry>& names, bool case_sensitive)
        : names_(names), cs_(case_sensitive) {}
    void add(const DictionaryEntry& e) {
        build();
        by_id_.emplace(e.id, &e);
        by_key_.emplace(name_key(e.name, cs_), e.id);
    }
    // PID_ILLEGAL for a name no id has.
    PROPID id_of(const std::u16string& name) const {
        build();
        auto it = by_key_.find(name_key(name, cs_));
        return it == by_key_.end() ? PID_ILLEGAL : it->second;
    }
    const DictionaryEntry* entry(PROPID id) const {
        build();
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : it->second;
    }

private:
    void build() const {
        if (built_) return;
        built_ = true;
        by_id_.reserve(names_.size());
        by_key_.reserve(names_.size());
        for (const DictionaryEntry& e : names_) {
            by_id_.emplace(e.id, &e);
            by_key_.emplace(name_key(e.name, cs_), e.id);
        }
    }

    const std::vector<DictionaryEntry>& names_;
    bool cs_;
    mutable bool built_ = false;
    mutable std::unordered_map<PROPID, const DictionaryEntry*> by_id_;
    mutable std::unordered_map<std::u16string, PROPID> by_key_;
};

std::u16string to_string(LPCOLESTR s) {
    std::u16string r;
    if (s)
        while (*s) r.push_back(*s++);
    return r;
}

LPOLESTR task_string(const std::u16string& s) {
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size() * sizeof(OLECHAR));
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
        std::u16string name;
        bool has_name;
        PROPID id;
        VARTYPE vt;
    };
    explicit PropertyEnum(std::vector<Item> items) : items_(std::move(items)) {}

    STDMETHOD(Next)(ULONG celt, STATPROPSTG* rgelt, ULONG* pceltFetched) override try {
        if (!rgelt || (celt != 1 && !pceltFetched)) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(mutex_);
        ULONG n = 0;
        for (; n < celt && next_ < items_.size(); ++n, ++next_) {
            const Item& it = items_[next_];
            rgelt[n] = STATPROPSTG{nullptr, it.id, it.vt};
            if (it.has_name && !(rgelt[n].lpwstrName = task_string(it.name))) {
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
        auto* e = new (std::nothrow) PropertyEnum(items_);
        if (!e) return STG_E_INSUFFICIENTMEMORY;
        e->next_ = next_;
        *ppenum = e;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

private:
    std::mutex mutex_;
    std::vector<Item> items_;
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
            if (!is_known_type(uint16_t(p->value[0] | p->value[1] << 8)))
                return fail_read(STG_E_UNIMPLEMENTEDFUNCTION, cpspec, rgpropvar);
            if (HRESULT hr = decode_value(p->value.data(), p->value.size(), cp, &rgpropvar[i]); FAILED(hr))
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
        const UINT cp = s.code_page();
        struct Change {
            PROPID id;
            bool remove;
            ValueBytes value;
        };
        Bytes encoded;  // one buffer for every value's encoding
        std::vector<Change> changes;
        changes.reserve(cpspec);
        // New names are kept in a list that never moves, as the index points into it.
        std::vector<DictionaryEntry> new_names;
        new_names.reserve(cpspec);
        NameIndex& names = name_index();
        // New names join the index for this request only: it points into
        // `new_names`, so it is dropped however the request ends.
        struct DropIndex {
            PropertyStorage* self;
            bool armed = false;
            ~DropIndex() {
                if (armed) self->names_.reset();
            }
        } drop{this};
        PROPID next_name_id = propidNameFirst;
        for (ULONG i = 0; i < cpspec; ++i) {
            PROPID id = PID_ILLEGAL;
            if (rgpspec[i].ulKind == PRSPEC_LPWSTR) {
                if (!rgpspec[i].lpwstr || !*rgpspec[i].lpwstr) return STG_E_INVALIDPARAMETER;
                std::u16string name = to_string(rgpspec[i].lpwstr);
                id = names.id_of(name);
                if (id == PID_ILLEGAL) {
                    if (!nameable_id(propidNameFirst)) return STG_E_INVALIDPARAMETER;
                    while (nameable_id(next_name_id) && (s.find(next_name_id) || names.entry(next_name_id)))
                        ++next_name_id;
                    if (!nameable_id(next_name_id)) return STG_E_INSUFFICIENTMEMORY;
                    id = next_name_id++;
                    new_names.push_back(DictionaryEntry{id, std::move(name)});
                    names.add(new_names.back());
                    drop.armed = true;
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
            Change c{id, v.vt == VT_EMPTY, {}};
            if (!c.remove) {
                if (HRESULT hr = encode_value(v, cp, &encoded); FAILED(hr)) return hr;
                c.value = ValueBytes(encoded);
            }
            changes.push_back(std::move(c));
        }
        Savepoint saved(*this, Savepoint::kAppendsNames);
        for (Change& c : changes) {
            if (c.id == PID_BEHAVIOR) drop.armed = true;  // names may compare differently now
            if (c.remove) s.remove(c.id);
            else s.put(c.id, std::move(c.value));
        }
        if (!new_names.empty()) {
            s.has_dictionary = true;
            s.names_changed = true;
            for (DictionaryEntry& e : new_names) s.names.push_back(std::move(e));
            names_.reset();
        }
        return saved.keep_if(changed());
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(DeleteMultiple)(ULONG cpspec, const PROPSPEC rgpspec[]) override try {
        if (cpspec == 0) return S_OK;
        if (!rgpspec) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(mutex_);
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        Section& s = section();
        const NameIndex& names = name_index();
        std::unordered_set<PROPID> ids;
        for (ULONG i = 0; i < cpspec; ++i) {
            PROPID id;
            if (HRESULT hr = resolve(rgpspec[i], names, &id); FAILED(hr)) return hr;
            if (id == PID_ILLEGAL) continue;
            if (!writable_id(id) || id == PID_CODEPAGE) return STG_E_INVALIDPARAMETER;
            ids.insert(id);
        }
        Savepoint saved(*this, Savepoint::kKeepsNames);
        size_t before = s.properties.size();
        s.properties.erase(std::remove_if(s.properties.begin(), s.properties.end(),
                                          [&](const RawProperty& p) { return ids.count(p.id) != 0; }),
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
            if (!(rglpwstrName[i] = task_string(e->name))) {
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
        const bool cs = s.case_sensitive();
        // The dictionary as it will be: the ids named here lose their old
        // names first, so a request may swap names between its ids.
        std::vector<PROPID> renamed(rgpropid, rgpropid + cpropid);
        std::sort(renamed.begin(), renamed.end());
        std::vector<DictionaryEntry> names;
        names.reserve(s.names.size() + cpropid);
        for (const DictionaryEntry& e : s.names)
            if (!std::binary_search(renamed.begin(), renamed.end(), e.id)) names.push_back(e);
        std::unordered_map<std::u16string, PROPID> owner;  // name key -> id
        owner.reserve(names.size() + cpropid);
        IdIndex at;  // id -> place in `names`
        at.reset(names.size() + cpropid);
        for (size_t i = 0; i < names.size(); ++i) {
            owner.emplace(name_key(names[i].name, cs), names[i].id);
            at.add(names[i].id, uint32_t(i));
        }
        for (ULONG i = 0; i < cpropid; ++i) {
            if (!nameable_id(rgpropid[i]) || !rglpwstrName[i] || !*rglpwstrName[i]) return STG_E_INVALIDPARAMETER;
            std::u16string name = to_string(rglpwstrName[i]);
            auto [it, fresh] = owner.emplace(name_key(name, cs), rgpropid[i]);
            if (!fresh && it->second != rgpropid[i]) return STG_E_INVALIDPARAMETER;
            const long place = at.find(rgpropid[i]);
            if (place >= 0) {
                // The same id twice in one request: the later name counts.
                owner.erase(name_key(names[size_t(place)].name, cs));
                owner.emplace(name_key(name, cs), rgpropid[i]);
                names[size_t(place)].name = std::move(name);
            } else {
                at.add(rgpropid[i], uint32_t(names.size()));
                names.push_back(DictionaryEntry{rgpropid[i], std::move(name)});
            }
        }
        Savepoint saved(*this, Savepoint::kChangesNames);
        s.names = std::move(names);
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
        Savepoint saved(*this, Savepoint::kChangesNames);
        size_t before = s.names.size();
        s.names.erase(std::remove_if(s.names.begin(), s.names.end(),
                                     [&](auto& e) {
                                         return std::find(rgpropid, rgpropid + cpropid, e.id) != rgpropid + cpropid;
                                     }),
                      s.names.end());
        if (s.names.size() == before) return saved.keep_if(S_OK);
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
        for (const RawProperty& p : s.properties) {
            if (p.id == PID_CODEPAGE) continue;
            const DictionaryEntry* e = names.entry(p.id);
            items.push_back({e ? e->name : std::u16string(), e != nullptr, p.id,
                             VARTYPE(p.value[0] | p.value[1] << 8)});
        }
        auto* en = new (std::nothrow) PropertyEnum(std::move(items));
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
        *id = names.id_of(to_string(spec.lpwstr));
        return S_OK;
    }

    // The code page may change only while no value or name depends on it.
    static bool code_page_may_change(const Section& s) {
        if (!s.names.empty()) return false;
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
        // section's bytes as read never change, and the names are kept only
        // when they may change (appended ones are cut off again).
        enum Names { kKeepsNames, kAppendsNames, kChangesNames };
        Savepoint(PropertyStorage& ps, Names names)
            : ps_(ps), names_(names), clsid_(ps.image_.clsid), names_count_(ps.section().names.size()) {
            const Section& s = ps.section();
            fmtid_ = s.fmtid;
            properties_ = s.properties;
            has_dictionary_ = s.has_dictionary;
            names_changed_ = s.names_changed;
            changed_ = s.changed;
            if (names == kChangesNames) saved_names_ = s.names;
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
            if (names_ == kChangesNames) s.names = std::move(saved_names_);
            else if (s.names.size() > names_count_) s.names.resize(names_count_);
            ps_.image_.clsid = clsid_;
            ps_.names_.reset();
            ps_.dirty_ = true;
        }
        HRESULT keep_if(HRESULT hr) {
            kept_ = SUCCEEDED(hr);
            return hr;
        }

    private:
        PropertyStorage& ps_;
        Names names_;
        CLSID clsid_;
        size_t names_count_;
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
        if (!names_) names_ = std::make_unique<NameIndex>(section().names, section().case_sensitive());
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

HRESULT write_set_stream(IStream* stream, const Bytes& bytes) {
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    ULONG put = 0;
    if (HRESULT hr = stream->Write(bytes.data(), ULONG(bytes.size()), &put); FAILED(hr)) return hr;
    if (put != bytes.size()) return STG_E_WRITEFAULT;
    ULARGE_INTEGER size;
    size.QuadPart = bytes.size();
    return stream->SetSize(size);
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
