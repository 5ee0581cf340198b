// The two faces of a dual interface.
//
// The format keeps a dual interface once, as its table of operations
// (functions returning HRESULT, the result as a last [out, retval]
// argument). Clients first see its dispatch face: a dispatch interface whose
// members are IDispatch's seven followed by the interface's own, each
// returning its retval argument's type and taking the others. The table
// face stays reachable from it through GetRefTypeOfImplType(-1).
#pragma once

#include "typelib/library_data.h"

namespace kv::typelib {

bool is_stored_dual(const TypeData& type);

// Turns a dual interface as stored into its dispatch face owning its table
// face. Both are linked (link_type) afterwards by the caller.
void split_dual_faces(TypeData& type, LibraryData& lib);

// References to the standard library that a dispatch face adds (imports
// named by index; bit 0 set, above any offset the format can hold).
constexpr HREFTYPE kStdOleImportBase = 0xFFFF0001;

}  // namespace kv::typelib
