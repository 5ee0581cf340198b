// Property sets of a storage, read and changed whole (see property_sets.h).
#include "property_sets.h"

#include <algorithm>
#include <cstring>

namespace kvpy {

namespace {

HRESULT SetStorage(FileTree& tree, const ElementPath& path, Ref<IPropertySetStorage>* out) {
    IStorage* storage = nullptr;
    if (HRESULT hr = tree.StorageAt(path, &storage); FAILED(hr)) return hr;
    return storage->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(out->put()));
}

// Reads each property alone: a set may hold a value the platform cannot
// read, which fails a request naming it with the others.
void ReadEach(IPropertyStorage* set, std::vector<PropertyEntry>* entries) {
    for (PropertyEntry& e : *entries) {
        PROPSPEC spec{};
        spec.ulKind = PRSPEC_PROPID;
        spec.propid = e.id;
        HRESULT hr = set->ReadMultiple(1, &spec, &e.value.v);
        if (FAILED(hr)) e.read = hr;
    }
}

}  // namespace

HRESULT ListSets(FileTree& tree, const ElementPath& path, std::vector<FMTID>* out) {
    std::lock_guard<std::recursive_mutex> g(tree.mutex());
    Ref<IPropertySetStorage> sets;
    if (HRESULT hr = SetStorage(tree, path, &sets); FAILED(hr)) return hr;
    Ref<IEnumSTATPROPSETSTG> each;
    if (HRESULT hr = sets->Enum(each.put()); FAILED(hr)) return hr;
    for (;;) {
        STATPROPSETSTG st[16];
        ULONG got = 0;
        HRESULT hr = each->Next(16, st, &got);
        if (FAILED(hr)) return hr;
        for (ULONG i = 0; i < got; ++i) out->push_back(st[i].fmtid);
        if (hr == S_FALSE || got == 0) return S_OK;
    }
}

namespace {

HRESULT ReadOpenSet(IPropertyStorage* set, SetContents* out);

}  // namespace

HRESULT ReadSet(FileTree& tree, const ElementPath& path, const FMTID& fmtid, SetContents* out) {
    std::lock_guard<std::recursive_mutex> g(tree.mutex());
    Ref<IPropertySetStorage> sets;
    if (HRESULT hr = SetStorage(tree, path, &sets); FAILED(hr)) return hr;
    Ref<IPropertyStorage> set;
    if (HRESULT hr = sets->Open(fmtid, STGM_READ | STGM_SHARE_EXCLUSIVE, set.put()); FAILED(hr)) return hr;
    return ReadOpenSet(set.get(), out);
}

HRESULT ReadStreamSet(FileTree& tree, const ElementPath& path, FMTID* fmtid, SetContents* out) {
    std::lock_guard<std::recursive_mutex> g(tree.mutex());
    Ref<IStream> stream;
    if (HRESULT hr = tree.HoldStream(path, false, false, false, false, &stream); FAILED(hr)) return hr;
    struct Release {
        FileTree& tree;
        const ElementPath& path;
        ~Release() { tree.StreamClosed(path); }
    } release{tree, path};
    // The first section's FMTID follows the 28-byte header (byte order,
    // version, system id, class id) and the section count.
    uint8_t head[48] = {};
    uint64_t got = 0;
    if (HRESULT hr = FileTree::ReadAll(stream.get(), head, sizeof head, &got); FAILED(hr)) return hr;
    if (got < sizeof head || head[0] != 0xFE || head[1] != 0xFF) return STG_E_INVALIDHEADER;
    std::memcpy(fmtid, head + 28, sizeof *fmtid);
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    Ref<IPropertyStorage> set;
    if (HRESULT hr = StgOpenPropStg(stream.get(), *fmtid, PROPSETFLAG_DEFAULT, 0, set.put()); FAILED(hr)) return hr;
    return ReadOpenSet(set.get(), out);
}

namespace {

HRESULT ReadOpenSet(IPropertyStorage* set, SetContents* out) {
    STATPROPSETSTG st{};
    if (SUCCEEDED(set->Stat(&st))) {
        out->clsid = st.clsid;
        out->flags = st.grfFlags;
    }
    PROPSPEC code_page{};
    code_page.ulKind = PRSPEC_PROPID;
    code_page.propid = PID_CODEPAGE;
    PropValue cp;
    if (set->ReadMultiple(1, &code_page, &cp.v) == S_OK && (cp.v.vt == VT_I2 || cp.v.vt == VT_UI2))
        out->code_page = cp.v.uiVal;

    Ref<IEnumSTATPROPSTG> each;
    if (HRESULT hr = set->Enum(each.put()); FAILED(hr)) return hr;
    for (;;) {
        STATPROPSTG batch[32];
        ULONG got = 0;
        HRESULT hr = each->Next(32, batch, &got);
        if (FAILED(hr)) return hr;
        for (ULONG i = 0; i < got; ++i) {
            PropertyEntry e;
            e.id = batch[i].propid;
            e.stored = batch[i].vt;
            if (batch[i].lpwstrName) {
                e.named = true;
                e.name = batch[i].lpwstrName;
                CoTaskMemFree(batch[i].lpwstrName);
            }
            out->entries.push_back(std::move(e));
        }
        if (hr == S_FALSE || got == 0) break;
    }
    if (out->entries.empty()) return S_OK;
    std::vector<PROPSPEC> specs(out->entries.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        specs[i].ulKind = PRSPEC_PROPID;
        specs[i].propid = out->entries[i].id;
    }
    std::vector<PROPVARIANT> values(specs.size());
    HRESULT hr = set->ReadMultiple(ULONG(specs.size()), specs.data(), values.data());
    if (FAILED(hr)) {
        ReadEach(set, &out->entries);
        return S_OK;
    }
    for (size_t i = 0; i < specs.size(); ++i) out->entries[i].value.v = values[i];  // ownership moves
    return S_OK;
}

}  // namespace

HRESULT ChangeSet(FileTree& tree, const ElementPath& path, const FMTID& fmtid, std::vector<PropertyChange>& changes,
                  DWORD create_flags, UINT code_page) {
    std::lock_guard<std::recursive_mutex> g(tree.mutex());
    if (!tree.writable()) return STG_E_ACCESSDENIED;
    Ref<IPropertySetStorage> sets;
    if (HRESULT hr = SetStorage(tree, path, &sets); FAILED(hr)) return hr;
    // Transacted: nothing reaches the set's stream unless every step succeeds.
    const DWORD mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
    Ref<IPropertyStorage> set;
    HRESULT hr = sets->Open(fmtid, mode, set.put());
    bool made = false;
    if (hr == STG_E_FILENOTFOUND) {
        hr = sets->Create(fmtid, nullptr, create_flags, mode | STGM_CREATE, set.put());
        made = SUCCEEDED(hr);
    }
    if (FAILED(hr)) return hr;
    if (made && code_page) {
        PROPSPEC spec{};
        spec.ulKind = PRSPEC_PROPID;
        spec.propid = PID_CODEPAGE;
        PROPVARIANT cp;
        PropVariantInit(&cp);
        cp.vt = VT_I2;
        cp.uiVal = USHORT(code_page);
        if (hr = set->WriteMultiple(1, &spec, &cp, PID_FIRST_USABLE); FAILED(hr)) return hr;
    }
    std::vector<PROPID> removed;
    for (const PropertyChange& c : changes)
        if (c.remove) removed.push_back(c.id);
    if (!removed.empty()) {
        std::vector<PROPSPEC> specs(removed.size());
        for (size_t i = 0; i < removed.size(); ++i) {
            specs[i].ulKind = PRSPEC_PROPID;
            specs[i].propid = removed[i];
        }
        if (hr = set->DeleteMultiple(ULONG(specs.size()), specs.data()); FAILED(hr)) return hr;
        if (hr = set->DeletePropertyNames(ULONG(removed.size()), removed.data()); FAILED(hr)) return hr;
    }
    std::vector<PROPSPEC> specs;
    std::vector<PROPVARIANT> values;
    for (PropertyChange& c : changes) {
        if (c.remove) continue;
        PROPSPEC spec{};
        if (c.by_name) {
            spec.ulKind = PRSPEC_LPWSTR;
            spec.lpwstr = c.name.data();
        } else {
            spec.ulKind = PRSPEC_PROPID;
            spec.propid = c.id;
        }
        specs.push_back(spec);
        values.push_back(c.value.v);  // borrowed: `changes` keeps owning it
    }
    if (!specs.empty()) {
        if (hr = set->WriteMultiple(ULONG(specs.size()), specs.data(), values.data(), PID_FIRST_USABLE); FAILED(hr))
            return hr;
    }
    return set->Commit(STGC_DEFAULT);
}

HRESULT DeleteSet(FileTree& tree, const ElementPath& path, const FMTID& fmtid) {
    std::lock_guard<std::recursive_mutex> g(tree.mutex());
    if (!tree.writable()) return STG_E_ACCESSDENIED;
    Ref<IPropertySetStorage> sets;
    if (HRESULT hr = SetStorage(tree, path, &sets); FAILED(hr)) return hr;
    return sets->Delete(fmtid);
}

}  // namespace kvpy
