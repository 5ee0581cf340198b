// Internal VARIANT helpers shared by copying and coercion.
#pragma once

#include <kvplatform/automation.h>

namespace kv::automation {

// A deep copy of `src` into `out` (uninitialised); on failure `out` is
// VT_EMPTY. References (VT_BYREF) are copied as references.
HRESULT copy_variant_value(VARIANT* out, const VARIANT* src);
// As above, but a reference is replaced by a copy of what it points at.
HRESULT copy_dereferenced(VARIANT* out, const VARIANT* src);
// Clears `dest` and moves `fresh` into it; if `dest` cannot be cleared,
// `fresh` is released instead and the failure returned.
HRESULT replace_variant(VARIANT* dest, VARIANT* fresh);

}  // namespace kv::automation
