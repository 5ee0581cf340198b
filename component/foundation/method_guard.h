// The one guard at the component's entries: no C++ exception leaves an
// interface method or an entry point of the module, where no client could
// catch it (the codecs, the caches and the dispatch layer allocate with the
// standard library, which throws when memory runs out).
//
// A body is written as a function-try-block ending in the guard:
//     STDMETHODIMP CkStream::VariantGet(LONG lSeekPosition, VARIANT* retval) try {
//         ...
//     } KVSTG_METHOD_GUARD
// It answers E_OUTOFMEMORY for std::bad_alloc and E_UNEXPECTED for anything
// else thrown. What the method had changed before the throw is its own
// business: the guard only keeps the exception inside.
#pragma once

#include <new>

#include "foundation/platform.h"

// Called inside a catch handler only: classifies the exception in flight.
inline HRESULT KvMethodFailure() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

#define KVSTG_METHOD_GUARD       \
    catch (...) {                \
        return KvMethodFailure(); \
    }
