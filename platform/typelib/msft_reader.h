// Reads a type library in the standard binary format into LibraryData.
//
// The bytes are outside input: every offset, count and length is checked
// against the bytes present before it is followed, chains of type
// descriptions are bounded, and every reference is checked to name a type
// of the library or one of its imports. Nothing is read outside `data`.
// On failure `out` is left unspecified and the result is
// TYPE_E_CANTLOADLIBRARY (not a type library of this format) or
// TYPE_E_INVALIDSTATE (a damaged one).
#pragma once

#include "typelib/library_data.h"

#include <cstddef>

namespace kv::typelib {

HRESULT read_msft(const BYTE* data, size_t size, LibraryData& out);

// Sets the pointers between the records of a type (FUNCDESC to its
// arguments, VARDESC to its value) once the type is complete.
void link_type(TypeData& type);

}  // namespace kv::typelib
