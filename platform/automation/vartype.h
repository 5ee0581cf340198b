// Which VARTYPEs a VARIANT or an array may hold, and their value sizes.
#pragma once

#include <kvplatform/automation.h>

namespace kv::automation {

// Size of a value of a base type as an array element or behind VT_BYREF; 0
// for a type that has no such value.
inline ULONG vartype_size(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: case VT_INT_PTR: case VT_UINT_PTR: return sizeof(void*);
        case VT_DECIMAL: return sizeof(DECIMAL);
        case VT_VARIANT: return sizeof(VARIANT);
        default: return 0;
    }
}

// A base type a VARIANT can hold directly (VT_EMPTY to VT_UINT, without
// VT_VARIANT itself). Records are not supported by this runtime.
inline bool is_scalar_vartype(VARTYPE vt) {
    return vt <= VT_DECIMAL ? vt != VT_VARIANT : (vt >= VT_I1 && vt <= VT_UINT);
}

// A base type the VARIANT lifetime calls (clear, copy) accept: the scalars,
// VT_VARIANT and VT_RECORD. Only the coercion is stricter.
inline bool is_held_base(VARTYPE base) {
    return base <= VT_DECIMAL ? base != 15 : ((base >= VT_I1 && base <= VT_UINT) || base == VT_RECORD);
}

// A type VariantClear and VariantCopy accept: a held base type alone, or from
// VT_I2 on with VT_ARRAY, VT_BYREF or both. Clearing also takes VT_CLSID,
// whose value it leaves alone.
inline bool is_held_type(VARTYPE vt, bool clearing) {
    VARTYPE base = vt & VT_TYPEMASK;
    VARTYPE modifiers = vt & static_cast<VARTYPE>(~VT_TYPEMASK);
    if (modifiers & static_cast<VARTYPE>(~(VT_ARRAY | VT_BYREF))) return false;
    if (clearing && base == VT_CLSID) return true;
    return is_held_base(base) && (modifiers == 0 || base >= VT_I2);
}

// A type a VARIANT may carry into a conversion: a scalar, an array of
// element types, or a reference to either (a reference may also point at a
// VARIANT).
inline bool is_valid_variant_type(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    VARTYPE modifiers = vt & static_cast<VARTYPE>(~VT_TYPEMASK);
    if (modifiers & static_cast<VARTYPE>(~(VT_ARRAY | VT_BYREF))) return false;
    if (modifiers == 0) return is_scalar_vartype(base);
    if (base == VT_EMPTY || base == VT_NULL) return false;
    return base == VT_VARIANT || is_scalar_vartype(base);
}

}  // namespace kv::automation
