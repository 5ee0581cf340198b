// The end of the storage object's three property caches: final release
// frees every text, name and value they own.
#include "properties/property_entry.h"
#include "storage/storage_object.h"

void CkStorage::FreePropertyCaches() {
    for (PROPVARIANT& entry : m_siProps) kvprops::ClearEntry(entry);
    for (PROPVARIANT& entry : m_dsiProps) kvprops::ClearEntry(entry);
    FreeUserLists();
    m_nUserCount = 0;
    m_nUserStored = 0;
    m_bUserLists = false;
}
