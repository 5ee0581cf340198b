// Text fields: delimited strings.
//
// Not served yet: each member answers E_NOTIMPL until this transfer is built.
#include "stream/stream_object.h"

STDMETHODIMP CkStream::PutString(BSTR, SHORT, SHORT) { return E_NOTIMPL; }
STDMETHODIMP CkStream::GetString(BSTR*) { return E_NOTIMPL; }
