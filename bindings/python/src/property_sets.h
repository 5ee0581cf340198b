// The property sets of one storage of a FileTree, read and changed whole
// through the platform's IPropertySetStorage and IPropertyStorage. Nothing
// here knows Python.
//
// A read gives every property of the set with the type it is stored as and
// its name from the set's dictionary. A change is one request: deletions,
// then writes (a name without a PROPID gets the first free one from 2 on),
// then the set's commit; the platform makes a failed request change nothing.
#pragma once

#include "file_tree.h"

#include <string>
#include <vector>

namespace kvpy {

// A PROPVARIANT owned by its holder.
struct PropValue {
    PROPVARIANT v;
    PropValue() { PropVariantInit(&v); }
    ~PropValue() { PropVariantClear(&v); }
    PropValue(PropValue&& o) noexcept : v(o.v) { PropVariantInit(&o.v); }
    PropValue& operator=(PropValue&& o) noexcept {
        std::swap(v, o.v);
        return *this;
    }
    PropValue(const PropValue&) = delete;
    PropValue& operator=(const PropValue&) = delete;
};

struct PropertyEntry {
    PROPID id = 0;
    VARTYPE stored = VT_EMPTY;  // the type tag in the set's bytes
    bool named = false;
    std::u16string name;
    PropValue value;            // as the platform reads it (VT_EMPTY when it cannot)
    HRESULT read = S_OK;        // why the value could not be read
};

struct SetContents {
    UINT code_page = 0;
    CLSID clsid{};
    DWORD flags = 0;                    // PROPSETFLAG_*
    std::vector<PropertyEntry> entries;  // in the set's order; the code page is not one of them
};

struct PropertyChange {
    bool by_name = false;  // a name (from the dictionary, made when new) instead of `id`
    PROPID id = 0;
    std::u16string name;
    bool remove = false;  // delete the property (and its name)
    PropValue value;
};

// The FMTIDs of the storage's sets.
HRESULT ListSets(FileTree& tree, const ElementPath& path, std::vector<FMTID>* out);
// STG_E_FILENOTFOUND when the storage has no such set.
HRESULT ReadSet(FileTree& tree, const ElementPath& path, const FMTID& fmtid, SetContents* out);
// The first set in the stream at `path`, whatever its name (as readers of
// property-set streams by name see it); `*fmtid` gets its FMTID.
HRESULT ReadStreamSet(FileTree& tree, const ElementPath& path, FMTID* fmtid, SetContents* out);
// Applies `changes` to the set, creating it (with `create_flags`, e.g.
// PROPSETFLAG_ANSI) when missing; `code_page`, when not 0, is written into a
// new set before anything else.
HRESULT ChangeSet(FileTree& tree, const ElementPath& path, const FMTID& fmtid, std::vector<PropertyChange>& changes,
                  DWORD create_flags, UINT code_page);
// Removes the whole set.
HRESULT DeleteSet(FileTree& tree, const ElementPath& path, const FMTID& fmtid);

}  // namespace kvpy
