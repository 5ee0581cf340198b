// Typed values: self-describing records.
//
// Not served yet: each member answers E_NOTIMPL until this transfer is built.
#include "stream/stream_object.h"

STDMETHODIMP CkStream::VariantPut(LONG, VARIANT*) { return E_NOTIMPL; }
STDMETHODIMP CkStream::VariantGet(LONG, VARIANT*) { return E_NOTIMPL; }
