// Raw values: Put and Get move bare little-endian bytes.
//
// Not served yet: each member answers E_NOTIMPL until this transfer is built.
#include "stream/stream_object.h"

STDMETHODIMP CkStream::Put(LONG, VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CkStream::Get(LONG, VARIANT*) { return E_NOTIMPL; }
