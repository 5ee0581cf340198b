// Pictures and persisted objects.
//
// Not served yet: each member answers E_NOTIMPL until this transfer is built.
#include "stream/stream_object.h"

STDMETHODIMP CkStream::PutPicture(IUnknown*) { return E_NOTIMPL; }
STDMETHODIMP CkStream::GetPicture(IUnknown**) { return E_NOTIMPL; }
STDMETHODIMP CkStream::GetObject(IUnknown**) { return E_NOTIMPL; }
STDMETHODIMP CkStream::PutObject(IUnknown*) { return E_NOTIMPL; }
