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

STDMETHODIMP CkStorage::dsiSetScaleCrop(LONG bScaleCrop) try {
    return StoreFlag(m_dsiProps[kScaleCrop], bScaleCrop);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetScaleCrop(LONG* retval) try {
    return ReadFlagAsLong(m_dsiProps[kScaleCrop], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetLinksUpToDate(LONG bLinksUpToDate) try {
    return StoreFlag(m_dsiProps[kLinksUpToDate], bLinksUpToDate);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetLinksUpToDate(LONG* retval) try {
    return ReadFlagAsLong(m_dsiProps[kLinksUpToDate], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetCategory(BSTR szCategory) try {
    return StoreText(m_dsiProps[kCategory], szCategory);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetCategory(BSTR* retval) try {
    return ReadText(m_dsiProps[kCategory], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetPresentationTarget(BSTR szPresentationTarget) try {
    return StoreText(m_dsiProps[kPresentationTarget], szPresentationTarget);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetPresentationTarget(BSTR* retval) try {
    return ReadText(m_dsiProps[kPresentationTarget], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetManager(BSTR szManager) try {
    return StoreText(m_dsiProps[kManager], szManager);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetManager(BSTR* retval) try {
    return ReadText(m_dsiProps[kManager], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetCompany(BSTR szCompany) try {
    return StoreText(m_dsiProps[kCompany], szCompany);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetCompany(BSTR* retval) try {
    return ReadText(m_dsiProps[kCompany], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetNumBytes(LONG lBytes) try {
    return StoreLong(m_dsiProps[kBytes], lBytes);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetNumBytes(LONG* retval) try {
    return ReadLong(m_dsiProps[kBytes], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetNumLines(LONG lLines) try {
    return StoreLong(m_dsiProps[kLines], lLines);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetNumLines(LONG* retval) try {
    return ReadLong(m_dsiProps[kLines], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetNumParagraphs(LONG lParagraphs) try {
    return StoreLong(m_dsiProps[kParagraphs], lParagraphs);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetNumParagraphs(LONG* retval) try {
    return ReadLong(m_dsiProps[kParagraphs], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetNumSlides(LONG lSlides) try {
    return StoreLong(m_dsiProps[kSlides], lSlides);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetNumSlides(LONG* retval) try {
    return ReadLong(m_dsiProps[kSlides], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetNumNotes(LONG lNotes) try {
    return StoreLong(m_dsiProps[kNotes], lNotes);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetNumNotes(LONG* retval) try {
    return ReadLong(m_dsiProps[kNotes], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetNumHiddenSlides(LONG lHiddenSlides) try {
    return StoreLong(m_dsiProps[kHiddenSlides], lHiddenSlides);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetNumHiddenSlides(LONG* retval) try {
    return ReadLong(m_dsiProps[kHiddenSlides], retval);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiSetNumMMClips(LONG lMMClips) try {
    return StoreLong(m_dsiProps[kMMClips], lMMClips);
} KVSTG_METHOD_GUARD
STDMETHODIMP CkStorage::dsiGetNumMMClips(LONG* retval) try {
    return ReadLong(m_dsiProps[kMMClips], retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::dsiOpenDocSummaryInfo(LONG* retval) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (retval == nullptr) return E_POINTER;
    return LoadFixedSet(m_pStorage, kDocSummarySet, m_dsiProps, retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::dsiSaveDocSummaryInfo() try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    return SaveFixedSet(m_pStorage, kDocSummarySet, m_dsiProps);
} KVSTG_METHOD_GUARD
