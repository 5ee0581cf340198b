// The user-defined property list of the storage object: entries addressed
// by position, entry i stored under PROPID i + 3 with its name in the set's
// dictionary under the same PROPID.
//
// Invariants: the three lists (and m_userNarrowTextInUtf16) have
// m_nUserCount entries each and m_pUserIds[i] == i + 3. After a load that found entries, and after every
// successful save, m_nUserStored is the number of PROPIDs from 3 upward that
// the set holds from this list, so the next save deletes exactly the stale
// ones. Properties the list does not reach (PROPID 2, which office programs
// use, or PROPIDs after a gap) are left in the set, except that one whose
// name an entry now carries is removed: a name stands for one property.
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundation/com_ptr.h"
#include "foundation/constants.h"
#include "foundation/dates.h"
#include "properties/fixed_set.h"
#include "properties/property_entry.h"
#include "storage/storage_object.h"

using namespace kvprops;

namespace {

constexpr PROPID kFirstUserId = 3;

// A task-allocator copy of a name up to its first NUL; null stays null.
HRESULT CopyName(const OLECHAR* name, LPOLESTR* copy) {
    *copy = nullptr;
    if (name == nullptr) return S_OK;
    size_t n = 0;
    while (name[n] != 0) ++n;
    *copy = static_cast<LPOLESTR>(CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
    if (*copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*copy, name, (n + 1) * sizeof(OLECHAR));
    return S_OK;
}

// Dictionary names compare without regard to case: a name's key is its
// upper-case form.
char16_t Folded(char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
    return c;
}

// Names compared without regard to case, each kept once: open addressing
// over the hashes of their folded units, the names compared where they are
// (the caller keeps them alive; nothing is copied).
class FoldedNames {
public:
    explicit FoldedNames(size_t count) {
        size_t size = 16;
        while (size < 2 * count) size *= 2;
        m_slots.assign(size, Slot{0, nullptr});
    }
    // False when an equal name is there already.
    bool Insert(const OLECHAR* name) {
        if (2 * (m_used + 1) > m_slots.size()) Grow();
        const uint32_t hash = Hash(name);
        size_t i = Find(name, hash);
        if (m_slots[i].name != nullptr) return false;
        m_slots[i] = Slot{hash, name};
        ++m_used;
        return true;
    }
    bool Contains(const OLECHAR* name) const { return m_slots[Find(name, Hash(name))].name != nullptr; }

private:
    struct Slot {
        uint32_t hash;
        const OLECHAR* name;  // null: an empty slot
    };
    static uint32_t Hash(const OLECHAR* name) {
        uint32_t h = 2166136261u;
        for (; *name != 0; ++name) h = (h ^ Folded(static_cast<char16_t>(*name))) * 16777619u;
        return h ^ (h >> 15);
    }
    static bool Same(const OLECHAR* a, const OLECHAR* b) {
        for (; *a != 0 && *b != 0; ++a, ++b)
            if (*a != *b && Folded(static_cast<char16_t>(*a)) != Folded(static_cast<char16_t>(*b))) return false;
        return *a == 0 && *b == 0;
    }
    // The slot of an equal name, else the empty slot where it would go.
    size_t Find(const OLECHAR* name, uint32_t hash) const {
        const size_t mask = m_slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (slot.name == nullptr || (slot.hash == hash && Same(slot.name, name))) return i;
        }
    }
    void Grow() {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.assign(2 * old.size(), Slot{0, nullptr});
        const size_t mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.name == nullptr) continue;
            size_t i = slot.hash & mask;
            while (m_slots[i].name != nullptr) i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }
    std::vector<Slot> m_slots;
    size_t m_used = 0;
};

// Which of the loaded values are VT_LPSTR texts handed out in UTF-16 (the
// platform does so for a text the ANSI code page cannot hold): the set's
// listing gives the stored types. Values stored as VT_LPWSTR are not.
std::vector<bool> NarrowTextsInUtf16(IPropertyStorage* set, const std::vector<PROPVARIANT>& values) {
    std::vector<bool> narrow(values.size(), false);
    bool wide = false;
    for (const PROPVARIANT& value : values) wide = wide || value.vt == VT_LPWSTR;
    KvComPtr<IEnumSTATPROPSTG> properties;
    if (!wide || FAILED(set->Enum(properties.out()))) return narrow;
    STATPROPSTG stat = {};
    ULONG fetched = 0;
    while (properties->Next(1, &stat, &fetched) == S_OK && fetched == 1) {
        size_t i = stat.propid - kFirstUserId;
        if (stat.propid >= kFirstUserId && i < values.size() && stat.vt == VT_LPSTR && values[i].vt == VT_LPWSTR) {
            narrow[i] = true;
        }
        CoTaskMemFree(stat.lpwstrName);
        stat = {};
    }
    return narrow;
}

}  // namespace

// The value-type table: what a client's VARIANT is stored as. Returns S_OK,
// or the error to report (31001 for a type the list does not hold, 30008 for
// a date outside the convertible range), or E_OUTOFMEMORY.
HRESULT CkStorage::ToUserValue(const VARIANT* vData, PROPVARIANT* value) {
    PropVariantInit(value);
    if (vData == nullptr) return E_POINTER;
    switch (vData->vt) {
    case VT_I4:
        return StoreLong(*value, vData->lVal);
    case VT_I2:
        return StoreLong(*value, vData->iVal);
    case VT_BSTR:
        if (vData->bstrVal == nullptr) {
            SetEmptyText(*value);
            return S_OK;
        }
        return StoreText(*value, vData->bstrVal);
    case VT_BOOL:
        value->vt = VT_BOOL;
        value->boolVal = vData->boolVal;
        return S_OK;
    case VT_DATE: {
        FILETIME time = {};
        if (vData->date != 0.0 && !DateToFileTime(vData->date, &time)) return Error(kErrorOutOfMemory);
        value->vt = VT_FILETIME;
        value->filetime = time;
        return S_OK;
    }
    default:
        return Error(kErrorInvalidIndex);
    }
}

bool CkStorage::IsUserIndex(LONG ID) const { return ID >= 0 && ID < m_nUserCount; }

void CkStorage::FreeUserLists() {
    for (LPOLESTR name : m_pUserNames) CoTaskMemFree(name);
    for (PROPVARIANT& value : m_pUserValues) ClearEntry(value);
    m_pUserIds.clear();
    m_pUserNames.clear();
    m_pUserValues.clear();
    m_userNarrowTextInUtf16.clear();
}

STDMETHODIMP CkStorage::dsiOpenUserSummaryInfo(LONG* retval) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (retval == nullptr) return E_POINTER;
    *retval = 0;
    KvComPtr<IPropertySetStorage> sets;
    HRESULT hr = m_pStorage->QueryInterface(IID_IPropertySetStorage, sets.out_void());
    if (FAILED(hr)) return hr;
    KvComPtr<IPropertyStorage> set;
    hr = sets->Open(FMTID_UserDefinedProperties, kOpenSetMode, set.out());
    if (FAILED(hr)) return hr == STG_E_FILENOTFOUND ? S_OK : hr;

    // The entries run from PROPID 3 to the first PROPID without a name: the
    // names are asked for a chunk of PROPIDs at a time and kept.
    struct Names {
        std::vector<LPOLESTR> list;
        ~Names() {
            for (LPOLESTR name : list) CoTaskMemFree(name);
        }
    } found;
    constexpr ULONG kChunk = 64;
    for (;;) {
        const ULONG first = kFirstUserId + static_cast<ULONG>(found.list.size());
        PROPID chunkIds[kChunk];
        LPOLESTR chunk[kChunk] = {};
        for (ULONG i = 0; i < kChunk; ++i) chunkIds[i] = first + i;
        found.list.reserve(found.list.size() + kChunk);  // before the names are had: nothing to lose
        hr = set->ReadPropertyNames(kChunk, chunkIds, chunk);
        ULONG named = 0;
        while (hr == S_OK && named < kChunk && chunk[named] != nullptr) found.list.push_back(chunk[named++]);
        for (ULONG i = named; i < kChunk; ++i) CoTaskMemFree(chunk[i]);
        if (named < kChunk) break;
    }
    const ULONG count = static_cast<ULONG>(found.list.size());
    if (count == 0) {
        m_nUserCount = 0;
        *retval = 1;
        return S_OK;
    }

    std::vector<PROPID> ids(count);
    for (ULONG i = 0; i < count; ++i) ids[i] = kFirstUserId + i;
    std::vector<PROPVARIANT> values(count);
    for (PROPVARIANT& value : values) PropVariantInit(&value);
    std::vector<PROPSPEC> specs = SpecsOf(ids.data(), count);
    HRESULT read = set->ReadMultiple(count, specs.data(), values.data());
    if (FAILED(read)) {
        // The names stand; the values of a failed read are empty.
        FreePropVariantArray(count, values.data());
        for (PROPVARIANT& value : values) PropVariantInit(&value);
    }
    std::vector<bool> narrow = NarrowTextsInUtf16(set.get(), values);

    FreeUserLists();
    m_pUserIds = std::move(ids);
    m_pUserNames = std::move(found.list);
    found.list.clear();
    m_pUserValues = std::move(values);
    m_userNarrowTextInUtf16 = std::move(narrow);
    m_bUserLists = true;
    m_nUserCount = static_cast<LONG>(count);
    m_nUserStored = static_cast<LONG>(count);
    *retval = FAILED(read) ? 0 : 1;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::dsiUserSet(LONG ID, BSTR Name, VARIANT* vData) try {
    if (!IsUserIndex(ID)) return Error(kErrorInvalidIndex);
    LPOLESTR name = nullptr;
    HRESULT hr = CopyName(Name, &name);
    if (FAILED(hr)) return hr;
    CoTaskMemFree(m_pUserNames[ID]);
    m_pUserNames[ID] = name;
    // The new name stays even when the value is refused.
    PROPVARIANT value;
    hr = ToUserValue(vData, &value);
    if (FAILED(hr)) return hr;
    ClearEntry(m_pUserValues[ID]);
    m_pUserValues[ID] = value;
    m_userNarrowTextInUtf16[ID] = false;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::dsiUserGet(LONG ID, VARIANT* retval) try {
    if (retval == nullptr) return E_POINTER;
    VariantInit(retval);
    if (!IsUserIndex(ID)) return Error(kErrorInvalidIndex);
    // The four stored types of the value-type table; any other type a load
    // brought is kept for the save but not handed out.
    const PROPVARIANT& value = m_pUserValues[ID];
    switch (value.vt) {
    case VT_LPWSTR:
        if (!m_userNarrowTextInUtf16[ID]) return Error(kErrorInvalidIndex);
        [[fallthrough]];
    case VT_LPSTR: {
        BSTR text = nullptr;
        HRESULT hr = ReadText(value, &text);
        if (FAILED(hr)) return hr;
        retval->vt = VT_BSTR;
        retval->bstrVal = text;
        return S_OK;
    }
    case VT_I4:
        retval->vt = VT_I4;
        retval->lVal = value.lVal;
        return S_OK;
    case VT_BOOL:
        retval->vt = VT_BOOL;
        retval->boolVal = value.boolVal;
        return S_OK;
    case VT_FILETIME: {
        DATE date = 0.0;
        if (ReadFileTime(value) != 0 && !FileTimeToDate(value.filetime, &date)) return Error(kErrorOutOfMemory);
        retval->vt = VT_DATE;
        retval->date = date;
        return S_OK;
    }
    default:
        return Error(kErrorInvalidIndex);
    }
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::dsiUserAdd(BSTR Name, VARIANT* vData, LONG* retval) try {
    if (retval == nullptr) return E_POINTER;
    PROPVARIANT value;
    HRESULT hr = ToUserValue(vData, &value);
    if (FAILED(hr)) return hr;
    LPOLESTR name = nullptr;
    hr = CopyName(Name, &name);
    if (FAILED(hr)) {
        ClearEntry(value);
        return hr;
    }
    // Room is made first, so the three lists grow together or not at all;
    // they grow by doubling, so a run of additions costs linear time.
    if (m_pUserValues.size() == m_pUserValues.capacity()) {
        size_t room = 2 * m_pUserValues.size() + 1;
        m_pUserIds.reserve(room);
        m_pUserNames.reserve(room);
        m_pUserValues.reserve(room);
        m_userNarrowTextInUtf16.reserve(room);
    }
    m_pUserIds.push_back(kFirstUserId + static_cast<PROPID>(m_nUserCount));
    m_pUserNames.push_back(name);
    m_pUserValues.push_back(value);
    m_userNarrowTextInUtf16.push_back(false);
    m_bUserLists = true;
    *retval = ++m_nUserCount;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::dsiUserDirectory(LONG ID, BSTR* retval) try {
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    if (!IsUserIndex(ID)) return Error(kErrorInvalidIndex);
    if (m_pUserNames[ID] == nullptr) return S_OK;
    *retval = SysAllocString(m_pUserNames[ID]);
    return *retval == nullptr ? E_OUTOFMEMORY : S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::dsiUserDelete(LONG ID, LONG* retval) try {
    if (retval == nullptr) return E_POINTER;
    *retval = 0;
    if (!IsUserIndex(ID)) return Error(kErrorInvalidIndex);
    CoTaskMemFree(m_pUserNames[ID]);
    ClearEntry(m_pUserValues[ID]);
    m_pUserNames.erase(m_pUserNames.begin() + ID);
    m_pUserValues.erase(m_pUserValues.begin() + ID);
    m_userNarrowTextInUtf16.erase(m_userNarrowTextInUtf16.begin() + ID);
    // PROPIDs stay positional: the entries behind move one PROPID down.
    m_pUserIds.pop_back();
    *retval = --m_nUserCount;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::dsiUserCount(LONG* retval) try {
    if (retval == nullptr) return E_POINTER;
    *retval = m_nUserCount;
    return S_OK;
} KVSTG_METHOD_GUARD

// Removes the properties outside the list's PROPIDs whose names entries of
// the list now carry, so that a name stands for one property of the set.
void CkStorage::RemoveShadowedUserProperties(IPropertyStorage* set) {
    KvComPtr<IEnumSTATPROPSTG> properties;
    if (FAILED(set->Enum(properties.out()))) return;
    // The list's names are gathered only when a named property outside its
    // PROPIDs turns up (most sets have none).
    std::optional<FoldedNames> listed;
    std::vector<PROPID> shadowed;
    const PROPID last = kFirstUserId + static_cast<PROPID>(m_nUserCount);
    constexpr ULONG kBatch = 64;
    struct Batch {
        STATPROPSTG stats[kBatch] = {};
        ULONG fetched = 0;
        ~Batch() { Clear(); }
        void Clear() {
            for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(stats[i].lpwstrName);
            fetched = 0;
        }
    } batch;
    for (;;) {
        batch.Clear();
        if (FAILED(properties->Next(kBatch, batch.stats, &batch.fetched)) || batch.fetched == 0) break;
        for (ULONG i = 0; i < batch.fetched; ++i) {
            const STATPROPSTG& stat = batch.stats[i];
            bool outside = stat.propid >= PID_FIRST_USABLE && (stat.propid < kFirstUserId || stat.propid >= last);
            if (!outside || stat.lpwstrName == nullptr) continue;
            if (!listed) {
                listed.emplace(m_pUserNames.size());
                for (LPOLESTR name : m_pUserNames) {
                    if (name != nullptr) listed->Insert(name);
                }
            }
            if (listed->Contains(stat.lpwstrName)) shadowed.push_back(stat.propid);
        }
        if (batch.fetched < kBatch) break;
    }
    if (shadowed.empty()) return;
    ULONG n = static_cast<ULONG>(shadowed.size());
    std::vector<PROPSPEC> specs = SpecsOf(shadowed.data(), n);
    set->DeleteMultiple(n, specs.data());
    set->DeletePropertyNames(n, shadowed.data());
}

STDMETHODIMP CkStorage::dsiSaveUserSummaryInfo() try {
    if (!m_bUserLists) return S_FALSE;
    if (!m_bValid) return Error(kErrorObjectNotValid);
    KvComPtr<IPropertySetStorage> sets;
    if (FAILED(m_pStorage->QueryInterface(IID_IPropertySetStorage, sets.out_void()))) return S_FALSE;
    KvComPtr<IPropertyStorage> set;
    HRESULT hr = OpenOrCreateSet(sets.get(), FMTID_UserDefinedProperties, set.out());
    if (FAILED(hr)) return hr;

    ULONG count = static_cast<ULONG>(m_nUserCount);
    ULONG stale = m_nUserStored > m_nUserCount ? static_cast<ULONG>(m_nUserStored) : 0;
    if (stale > 0) {
        std::vector<PROPID> ids(stale);
        for (ULONG i = 0; i < stale; ++i) ids[i] = kFirstUserId + i;
        std::vector<PROPSPEC> specs = SpecsOf(ids.data(), stale);
        set->DeleteMultiple(stale, specs.data());
        set->DeletePropertyNames(stale, ids.data());
    }
    RemoveShadowedUserProperties(set.get());

    // The dictionary holds each name once and no empty name: an entry without
    // a name, or with the name of an entry before it, has its value saved
    // without a name (a later load stops counting there; kvstg props still
    // shows it).
    std::vector<PROPID> namedIds, unnamedIds;
    std::vector<LPOLESTR> names;
    FoldedNames taken(count);
    for (ULONG i = 0; i < count; ++i) {
        LPOLESTR name = m_pUserNames[i];
        if (name == nullptr || name[0] == 0 || !taken.Insert(name)) {
            unnamedIds.push_back(m_pUserIds[i]);  // loses a name saved before
            continue;
        }
        namedIds.push_back(m_pUserIds[i]);
        names.push_back(name);
    }
    if (!unnamedIds.empty()) set->DeletePropertyNames(static_cast<ULONG>(unnamedIds.size()), unnamedIds.data());
    if (!names.empty()) {
        set->WritePropertyNames(static_cast<ULONG>(names.size()), namedIds.data(), names.data());
    }
    hr = S_OK;
    if (count > 0) {
        std::vector<PROPSPEC> specs = SpecsOf(m_pUserIds.data(), count);
        std::vector<PROPVARIANT> values = WritableValues(m_pUserValues.data(), count);
        hr = set->WriteMultiple(count, specs.data(), values.data(), count + 1);
    }
    // The set's stream is written once, by the commit, and only when the
    // values were taken: a failed save leaves the stored set as it was.
    if (SUCCEEDED(hr)) hr = set->Commit(STGC_DEFAULT);
    if (FAILED(hr)) return hr;
    m_nUserStored = m_nUserCount;
    return S_OK;
} KVSTG_METHOD_GUARD
