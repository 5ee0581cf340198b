// Property values between PROPVARIANT and the plain Python values the
// Python layer (kvstg._properties) builds its types on. Both ways the type
// tag travels beside the value; the plain forms are:
//   VT_EMPTY, VT_NULL            None
//   integers, VT_ERROR           int
//   VT_R4, VT_R8, VT_DATE        float (a DATE as its day count)
//   VT_CY                        int, the value in ten-thousandths
//   VT_DECIMAL                   (scale, negative, high 32 bits, low 64 bits)
//   VT_BOOL                      bool
//   VT_LPSTR, VT_LPWSTR, VT_BSTR str
//   VT_FILETIME                  int, 100-ns units
//   VT_CLSID                     bytes, the 16 bytes as stored (uuid bytes_le)
//   VT_BLOB                      bytes
//   VT_CF                        (format, bytes)
//   VT_VECTOR | t                list of the element forms; elements of
//                                VT_VARIANT are (type, value) pairs
// A type outside these gives None on the way out and TypeError on the way in.
#pragma once

#include <pybind11/pybind11.h>

#include <kvplatform/platform.h>

namespace kvpy {

namespace py = pybind11;

py::object PlainValue(const PROPVARIANT& v);
// Fills `out` (empty) as type `vt` from `value`; TypeError, ValueError or
// OverflowError when the value has no such form.
void FromPlainValue(VARTYPE vt, py::handle value, PROPVARIANT* out);

}  // namespace kvpy
