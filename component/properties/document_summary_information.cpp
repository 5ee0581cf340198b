// The Document Summary Information cache of the storage object.
//
// Not served yet: each member answers E_NOTIMPL until this transfer is built.
#include "storage/storage_object.h"

STDMETHODIMP CkStorage::dsiSetScaleCrop(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetScaleCrop(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetLinksUpToDate(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetLinksUpToDate(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetCategory(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetCategory(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetPresentationTarget(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetPresentationTarget(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetManager(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetManager(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetCompany(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetCompany(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetNumBytes(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetNumBytes(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetNumLines(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetNumLines(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetNumParagraphs(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetNumParagraphs(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetNumSlides(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetNumSlides(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetNumNotes(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetNumNotes(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetNumHiddenSlides(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetNumHiddenSlides(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSetNumMMClips(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiGetNumMMClips(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiOpenDocSummaryInfo(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSaveDocSummaryInfo() { return E_NOTIMPL; }
