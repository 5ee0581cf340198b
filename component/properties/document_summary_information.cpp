// The Document Summary Information cache of the storage object: 13 entries
// in PROPID order (the heading pairs and document parts, PROPIDs 12 and 13,
// are not part of it and stay in the set as they are).
#include "foundation/constants.h"
#include "properties/fixed_set.h"
#include "properties/property_entry.h"
#include "storage/storage_object.h"

using namespace kvprops;

namespace {

enum DocSummaryEntry : ULONG {
    kCategory, kPresentationTarget, kBytes, kLines, kParagraphs, kSlides, kNotes, kHiddenSlides, kMMClips,
    kScaleCrop, kManager, kCompany, kLinksUpToDate,
};

const PROPID kDocSummaryIds[CkStorage::kDocSummaryEntries] = {
    PIDDSI_CATEGORY,  PIDDSI_PRESFORMAT,  PIDDSI_BYTECOUNT,  PIDDSI_LINECOUNT, PIDDSI_PARCOUNT,
    PIDDSI_SLIDECOUNT, PIDDSI_NOTECOUNT, PIDDSI_HIDDENCOUNT, PIDDSI_MMCLIPCOUNT, PIDDSI_SCALE,
    PIDDSI_MANAGER,   PIDDSI_COMPANY,     PIDDSI_LINKSDIRTY,
};
const VARTYPE kDocSummaryTags[CkStorage::kDocSummaryEntries] = {
    VT_LPSTR, VT_LPSTR, VT_I4, VT_I4, VT_I4, VT_I4, VT_I4, VT_I4, VT_I4, VT_BOOL, VT_LPSTR, VT_LPSTR, VT_BOOL,
};
const kvprops::FixedSet kDocSummarySet = {&FMTID_DocSummaryInformation, kDocSummaryIds,
                                          CkStorage::kDocSummaryEntries, 14};

// A flag keeps the low 16 bits of the client's value as they are (1 stays
// 1, 65536 becomes 0); nothing is made -1 or 0.
HRESULT StoreFlag(PROPVARIANT& entry, LONG value) {
    ClearEntry(entry);
    entry.vt = VT_BOOL;
    entry.boolVal = static_cast<VARIANT_BOOL>(static_cast<USHORT>(value));
    return S_OK;
}

HRESULT ReadFlagAsLong(const PROPVARIANT& entry, LONG* retval) {
    if (retval == nullptr) return E_POINTER;
    SHORT flag = 0;
    ReadFlag(entry, &flag);
    *retval = flag;
    return S_OK;
}

}  // namespace

void CkStorage::ResetDocSummaryInformation() { SetDefaults(m_dsiProps, kDocSummaryTags, kDocSummaryEntries); }

STDMETHODIMP CkStorage::dsiSetScaleCrop(LONG bScaleCrop) { return StoreFlag(m_dsiProps[kScaleCrop], bScaleCrop); }
STDMETHODIMP CkStorage::dsiGetScaleCrop(LONG* retval) { return ReadFlagAsLong(m_dsiProps[kScaleCrop], retval); }
STDMETHODIMP CkStorage::dsiSetLinksUpToDate(LONG bLinksUpToDate) {
    return StoreFlag(m_dsiProps[kLinksUpToDate], bLinksUpToDate);
}
STDMETHODIMP CkStorage::dsiGetLinksUpToDate(LONG* retval) {
    return ReadFlagAsLong(m_dsiProps[kLinksUpToDate], retval);
}
STDMETHODIMP CkStorage::dsiSetCategory(BSTR szCategory) { return StoreText(m_dsiProps[kCategory], szCategory); }
STDMETHODIMP CkStorage::dsiGetCategory(BSTR* retval) { return ReadText(m_dsiProps[kCategory], retval); }
STDMETHODIMP CkStorage::dsiSetPresentationTarget(BSTR szPresentationTarget) {
    return StoreText(m_dsiProps[kPresentationTarget], szPresentationTarget);
}
STDMETHODIMP CkStorage::dsiGetPresentationTarget(BSTR* retval) {
    return ReadText(m_dsiProps[kPresentationTarget], retval);
}
STDMETHODIMP CkStorage::dsiSetManager(BSTR szManager) { return StoreText(m_dsiProps[kManager], szManager); }
STDMETHODIMP CkStorage::dsiGetManager(BSTR* retval) { return ReadText(m_dsiProps[kManager], retval); }
STDMETHODIMP CkStorage::dsiSetCompany(BSTR szCompany) { return StoreText(m_dsiProps[kCompany], szCompany); }
STDMETHODIMP CkStorage::dsiGetCompany(BSTR* retval) { return ReadText(m_dsiProps[kCompany], retval); }
STDMETHODIMP CkStorage::dsiSetNumBytes(LONG lBytes) { return StoreLong(m_dsiProps[kBytes], lBytes); }
STDMETHODIMP CkStorage::dsiGetNumBytes(LONG* retval) { return ReadLong(m_dsiProps[kBytes], retval); }
STDMETHODIMP CkStorage::dsiSetNumLines(LONG lLines) { return StoreLong(m_dsiProps[kLines], lLines); }
STDMETHODIMP CkStorage::dsiGetNumLines(LONG* retval) { return ReadLong(m_dsiProps[kLines], retval); }
STDMETHODIMP CkStorage::dsiSetNumParagraphs(LONG lParagraphs) {
    return StoreLong(m_dsiProps[kParagraphs], lParagraphs);
}
STDMETHODIMP CkStorage::dsiGetNumParagraphs(LONG* retval) { return ReadLong(m_dsiProps[kParagraphs], retval); }
STDMETHODIMP CkStorage::dsiSetNumSlides(LONG lSlides) { return StoreLong(m_dsiProps[kSlides], lSlides); }
STDMETHODIMP CkStorage::dsiGetNumSlides(LONG* retval) { return ReadLong(m_dsiProps[kSlides], retval); }
STDMETHODIMP CkStorage::dsiSetNumNotes(LONG lNotes) { return StoreLong(m_dsiProps[kNotes], lNotes); }
STDMETHODIMP CkStorage::dsiGetNumNotes(LONG* retval) { return ReadLong(m_dsiProps[kNotes], retval); }
STDMETHODIMP CkStorage::dsiSetNumHiddenSlides(LONG lHiddenSlides) {
    return StoreLong(m_dsiProps[kHiddenSlides], lHiddenSlides);
}
STDMETHODIMP CkStorage::dsiGetNumHiddenSlides(LONG* retval) { return ReadLong(m_dsiProps[kHiddenSlides], retval); }
STDMETHODIMP CkStorage::dsiSetNumMMClips(LONG lMMClips) { return StoreLong(m_dsiProps[kMMClips], lMMClips); }
STDMETHODIMP CkStorage::dsiGetNumMMClips(LONG* retval) { return ReadLong(m_dsiProps[kMMClips], retval); }

STDMETHODIMP CkStorage::dsiOpenDocSummaryInfo(LONG* retval) {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (retval == nullptr) return E_POINTER;
    return LoadFixedSet(m_pStorage, kDocSummarySet, m_dsiProps, retval);
}

STDMETHODIMP CkStorage::dsiSaveDocSummaryInfo() {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    return SaveFixedSet(m_pStorage, kDocSummarySet, m_dsiProps);
}
