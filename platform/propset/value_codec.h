// Property values on disk (a type, two bytes of padding, the value, padded
// to a multiple of 4 bytes) and in memory (PROPVARIANT).
//
// The decoder never reads past the bytes it is given and sizes nothing by a
// count that the remaining bytes cannot hold: a vector of n elements needs at
// least n times the smallest element's size still unread. Strings are stored
// in the set's code page; in memory VT_LPSTR is in the ANSI code page.
// A VT_LPSTR value whose text the ANSI code page cannot hold whole decodes
// as VT_LPWSTR with the exact characters (a vector of texts with one such
// text as VT_VECTOR | VT_LPWSTR).
// Everything a decoded value points to is allocated with the task allocator
// (VT_BSTR with SysAllocString*) and is freed by PropVariantClear.
#pragma once

#include "propset/bytes.h"

#include <kvplatform/propset.h>

namespace kvprop {

// Whether this code reads and writes values of type `vt` (other types read
// from a set are kept as their bytes and written back unchanged): a table
// by type, scalars in the first row, vectors' elements in the second.
struct KnownTypeTable {
    bool rows[2][128];
    uint8_t scalar_bytes[128];  // a fixed-size scalar's bytes held in place, else 0
};
extern const KnownTypeTable kKnownTypes;
inline bool is_known_type(VARTYPE vt) {
    return (vt & ~(VT_VECTOR | 0x7F)) == 0 && kKnownTypes.rows[(vt & VT_VECTOR) ? 1 : 0][vt & 0x7F];
}
// The bytes of a fixed-size scalar held in the PROPVARIANT itself (VT_I4,
// VT_FILETIME...), or 0 for any other type (VT_CLSID among them).
inline size_t fixed_scalar_bytes(VARTYPE vt) { return vt < 128 ? kKnownTypes.scalar_bytes[vt] : 0; }

// The size in bytes (padding included, though the last value of a set may
// lack its padding) of the value at the start of `data`, checking that it is
// well formed for a set of that code page; false when it is not or runs
// past `size`. Nothing is allocated.
bool measure_value(const uint8_t* data, size_t size, UINT code_page, size_t* used);

// Decodes the value at the start of `data` into `*out` (left VT_EMPTY on
// failure). STG_E_INVALIDHEADER for malformed bytes, STG_E_INSUFFICIENTMEMORY,
// or HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) for text the set's code
// page cannot convert.
HRESULT decode_value(const uint8_t* data, size_t size, UINT code_page, PROPVARIANT* out);

// decode_value for a value a set holds, which the set's parser measured
// already (a scalar is not measured again).
HRESULT decode_stored_value(const uint8_t* data, size_t size, UINT code_page, PROPVARIANT* out);

// Encodes `value` for a set of code page `code_page`, padded to 4 bytes.
// STG_E_INVALIDPARAMETER for a type a property set cannot hold or a value
// whose pointers are missing.
HRESULT encode_value(const PROPVARIANT& value, UINT code_page, Bytes* out);
// The same, appended to what `out` holds (which stays as it was on failure).
HRESULT append_value(const PROPVARIANT& value, UINT code_page, Bytes* out);

}  // namespace kvprop
