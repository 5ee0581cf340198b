#include "properties/fixed_set.h"

#include <new>
#include <vector>

#include "foundation/com_ptr.h"
#include "properties/property_entry.h"

namespace kvprops {

HRESULT OpenOrCreateSet(IPropertySetStorage* sets, REFFMTID fmtid, IPropertyStorage** set) {
    // Transacted, a set writes its stream once, at its commit. The platform's
    // documentation offers transactions to non-simple sets only, and an
    // implementation that keeps to it refuses the flag (STG_E_INVALIDFLAG):
    // the set is then worked on directly.
    *set = nullptr;
    HRESULT hr = sets->Open(fmtid, kOpenSetMode | STGM_TRANSACTED, set);
    if (hr == STG_E_INVALIDFLAG) {
        *set = nullptr;
        hr = sets->Open(fmtid, kOpenSetMode, set);
    }
    if (SUCCEEDED(hr)) return S_OK;
    *set = nullptr;
    // Only a set that is not there is made: one that cannot be opened (damaged,
    // locked, written by a newer program) may hold what a new set would drop.
    if (hr != STG_E_FILENOTFOUND) return hr;
    hr = sets->Create(fmtid, nullptr, PROPSETFLAG_ANSI, kCreateSetMode | STGM_TRANSACTED, set);
    if (hr == STG_E_INVALIDFLAG) {
        *set = nullptr;
        hr = sets->Create(fmtid, nullptr, PROPSETFLAG_ANSI, kCreateSetMode, set);
    }
    if (FAILED(hr)) *set = nullptr;
    return hr;
}

HRESULT LoadFixedSet(IStorage* storage, const FixedSet& table, PROPVARIANT* cache, LONG* loaded) try {
    *loaded = 0;
    KvComPtr<IPropertySetStorage> sets;
    HRESULT hr = storage->QueryInterface(IID_IPropertySetStorage, sets.out_void());
    if (FAILED(hr)) return hr;
    KvComPtr<IPropertyStorage> set;
    hr = sets->Open(*table.fmtid, kOpenSetMode, set.out());
    if (FAILED(hr)) return hr == STG_E_FILENOTFOUND ? S_OK : hr;

    std::vector<PROPSPEC> specs = SpecsOf(table.ids, table.count);
    std::vector<PROPVARIANT> fresh(table.count);
    for (PROPVARIANT& value : fresh) PropVariantInit(&value);
    hr = set->ReadMultiple(table.count, specs.data(), fresh.data());
    if (FAILED(hr)) {
        FreePropVariantArray(table.count, fresh.data());
        return S_FALSE;
    }
    for (ULONG i = 0; i < table.count; ++i) {
        ClearEntry(cache[i]);
        cache[i] = fresh[i];
    }
    *loaded = 1;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT SaveFixedSet(IStorage* storage, const FixedSet& table, const PROPVARIANT* cache) try {
    KvComPtr<IPropertySetStorage> sets;
    HRESULT hr = storage->QueryInterface(IID_IPropertySetStorage, sets.out_void());
    if (FAILED(hr)) return hr;
    KvComPtr<IPropertyStorage> set;
    hr = OpenOrCreateSet(sets.get(), *table.fmtid, set.out());
    if (FAILED(hr)) return hr;
    std::vector<PROPSPEC> specs = SpecsOf(table.ids, table.count);
    std::vector<PROPVARIANT> values = WritableValues(cache, table.count);
    hr = set->WriteMultiple(table.count, specs.data(), values.data(), table.firstName);
    // The one write of the set's stream; a failed request is not committed.
    if (SUCCEEDED(hr)) hr = set->Commit(STGC_DEFAULT);
    return FAILED(hr) ? hr : S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

}  // namespace kvprops
