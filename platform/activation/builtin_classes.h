// The classes the platform itself serves in-process, before the registry is
// asked: one table of class ids and class-object makers.
//
// The table is fixed at build time and read without a lock; a maker returns a
// new class object with one reference, or an error, and never throws.
#pragma once

#include <kvplatform/unknown.h>

namespace kv::activation {

// The class object of a built-in class; CLASS_E_CLASSNOTAVAILABLE when the
// platform serves no class of that id.
HRESULT get_builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace kv::activation
