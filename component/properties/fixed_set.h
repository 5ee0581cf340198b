// Load and save of a fixed property cache (Summary Information, Document
// Summary Information): one batch read and one batch write of a table of
// PROPIDs against an array of entries in the same order.
//
// A load replaces the cache only when the read succeeded; a failed read
// leaves the cache as it was. A save never changes the cache. Properties of
// the set that the table does not name are never read or written.
//
// A save works on its set transacted: its requests change the set in memory
// and one commit writes the set's stream once, only when the requests
// succeeded, so a failed save leaves the stored set as it was.
#pragma once

#include "foundation/platform.h"

namespace kvprops {

struct FixedSet {
    const FMTID* fmtid;
    const PROPID* ids;
    ULONG count;
    PROPID firstName;  // the first-name PROPID argument of the write
};

// The mode in which the caches open an existing set and create a new one.
constexpr DWORD kOpenSetMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kCreateSetMode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;

// Opens `fmtid`, creating it (ANSI, no class) when the storage has no such
// set. A set that is there but cannot be opened is left alone: the failure
// code of the opening, else of the creation.
HRESULT OpenOrCreateSet(IPropertySetStorage* sets, REFFMTID fmtid, IPropertyStorage** set);

// *loaded: 1 when the cache was filled, else 0. A missing set is S_OK with 0,
// a failed read S_FALSE with 0; other failures are returned as they are.
HRESULT LoadFixedSet(IStorage* storage, const FixedSet& table, PROPVARIANT* cache, LONG* loaded);
HRESULT SaveFixedSet(IStorage* storage, const FixedSet& table, const PROPVARIANT* cache);

}  // namespace kvprops
