// The user-defined property cache of the storage object.
//
// Not served yet: each member answers E_NOTIMPL until this transfer is built.
#include "storage/storage_object.h"

STDMETHODIMP CkStorage::dsiOpenUserSummaryInfo(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiUserSet(LONG, BSTR, VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiUserGet(LONG, VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiUserAdd(BSTR, VARIANT*, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiUserDirectory(LONG, BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiUserDelete(LONG, LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiUserCount(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CkStorage::dsiSaveUserSummaryInfo() { return E_NOTIMPL; }
