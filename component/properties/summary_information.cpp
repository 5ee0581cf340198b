// The Summary Information cache of the storage object.
//
// Not served yet: each member answers E_NOTIMPL until this transfer is built.
#include "storage/storage_object.h"

STDMETHODIMP CkStorage::siSetTitle(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetTitle(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetSubject(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetSubject(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetAuthor(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetAuthor(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetKeywords(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetKeywords(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetComments(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetComments(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetTemplate(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetTemplate(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetLastAuthor(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetLastAuthor(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siIncrementRevNum() { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetRevNum(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetRevNum(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siStartEditTimer() { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siAddEditTimerToTotal() { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetTotalEditTime(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetTotalEditTime(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siRecordPrintDate() { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetLastPrintDate(DATE*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siRecordCreateDate() { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetCreateDate(DATE*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siRecordSaveDate() { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetLastSaveDate(DATE*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetNumberOfPages(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetNumberOfPages(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetNumberOfWords(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetNumberOfWords(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetNumberOfCharacters(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetNumberOfCharacters(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetApplication(BSTR) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetApplication(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSetSecurity(LONG) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siGetSecurity(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siSaveSummaryInfo() { return E_NOTIMPL; }
STDMETHODIMP CkStorage::siOpenSummaryInfo(LONG*) { return E_NOTIMPL; }
