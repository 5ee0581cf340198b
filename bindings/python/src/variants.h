// Python values and VARIANTs, both ways, as Python users of late-bound
// objects expect them:
//   None -> VT_NULL; bool -> VT_BOOL; int -> VT_I4, or VT_I8 past 32 bits;
//   float -> VT_R8; str -> VT_BSTR; datetime.datetime -> VT_DATE;
//   decimal.Decimal -> VT_CY; bytes, bytearray -> VT_ARRAY|VT_UI1;
//   array.array -> a typed array of its item type; list, tuple ->
//   VT_ARRAY|VT_VARIANT (nested lists nest); a wrapped object -> VT_DISPATCH
//   or VT_UNKNOWN.
// Back: integers, reals, texts, truth values, dates (to the millisecond),
// currency and decimals as above; VT_EMPTY and VT_NULL as None; arrays of
// VT_UI1 as bytes, other arrays as (nested) tuples; objects wrapped.
#pragma once

#include <pybind11/pybind11.h>

#include <kvplatform/platform.h>

namespace kvpy {

namespace py = pybind11;

// An owned VARIANT, cleared when it goes.
struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// Fills `out` (initialised, empty) from `value`; throws py::type_error
// for a value that has no VARIANT form.
void ToVariant(py::handle value, VARIANT* out);
// The Python value of `in` (by-reference values followed).
py::object FromVariant(const VARIANT& in);

// UTF-16 <-> Python str.
py::str FromWide(const OLECHAR* text, size_t length);
std::u16string ToWide(py::handle text);

}  // namespace kvpy
