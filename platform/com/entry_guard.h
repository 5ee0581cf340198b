// The one guard at the platform's entries: no C++ exception leaves an
// interface method or a C function, where no client could catch it.
//
// A body is written as a function-try-block ending in a guard:
//     STDMETHOD(Read)(...) override try { ... } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
//     KVAPI BSTR F(...) try { ... } KV_ENTRY_GUARD_VALUE(nullptr)
// KV_ENTRY_GUARD answers the entry's own out-of-memory code when the standard
// library runs out of memory (std::bad_alloc) and E_UNEXPECTED for anything
// else thrown. KV_ENTRY_GUARD_VALUE answers the entry's failure value and
// sets the thread's last error (ERROR_NOT_ENOUGH_MEMORY for a lack of memory,
// else ERROR_INVALID_FUNCTION); KV_ENTRY_GUARD_VOID only sets it.
#pragma once

#include <kvplatform/codepage.h>
#include <kvplatform/hresult.h>

#include <new>

namespace kv {

// Called inside a catch handler only: classifies the exception in flight.
inline HRESULT entry_failure(HRESULT out_of_memory) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return out_of_memory;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

inline void note_entry_failure() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INVALID_FUNCTION);
    }
}

// Runs f() (which answers an HRESULT) and answers as the guard does, for a
// step whose failure its caller must still clean up after.
template <class F>
HRESULT guarded(HRESULT out_of_memory, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return entry_failure(out_of_memory);
    }
}

}  // namespace kv

#define KV_ENTRY_GUARD(out_of_memory) \
    catch (...) {                     \
        return ::kv::entry_failure(out_of_memory); \
    }
#define KV_ENTRY_GUARD_VALUE(failure) \
    catch (...) {                     \
        ::kv::note_entry_failure();   \
        return failure;               \
    }
#define KV_ENTRY_GUARD_VOID \
    catch (...) {           \
        ::kv::note_entry_failure(); \
    }
