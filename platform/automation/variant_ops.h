// Internal VARIANT helpers shared by copying and coercion.
#pragma once

#include <kvplatform/automation.h>

namespace kv::automation {

struct ParsedNumber;

// A deep copy of `src` into `out` (uninitialised); on failure `out` is
// VT_EMPTY. References (VT_BYREF) are copied as references.
HRESULT copy_variant_value(VARIANT* out, const VARIANT* src);
// As above, but a reference is replaced by a copy of what it points at.
HRESULT copy_dereferenced(VARIANT* out, const VARIANT* src);
// Clears `dest` and moves `fresh` into it; if `dest` cannot be cleared,
// `fresh` is released instead and the failure returned.
HRESULT replace_variant(VARIANT* dest, VARIANT* fresh);

// VariantChangeTypeEx's conversion of a value (no reference) into `out`
// (uninitialised; VT_EMPTY on failure), with VARIANT_* flags.
HRESULT change_type(const VARIANT& src, VARTYPE vt, LCID lcid, USHORT flags, VARIANT* out);
// What an operand of the variant arithmetic stands for: the value behind a
// reference, an object's default member (followed while it is an object),
// or a copy of the value itself; `out` belongs to the caller.
HRESULT operand_value(const VARIANT& in, VARIANT* out);
// Parsed text as a value of `vt` (an integer type, R4, R8, CY or DECIMAL),
// as a conversion from text gives it; DISP_E_OVERFLOW when it does not fit.
HRESULT value_from_parsed(const ParsedNumber& n, VARTYPE vt, VARIANT* out);

}  // namespace kv::automation
