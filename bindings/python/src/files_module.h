// The file layer's classes and functions in the extension module _kvstg.
#pragma once

#include <pybind11/pybind11.h>

namespace kvpy {

void BindFiles(pybind11::module_& m);

}  // namespace kvpy
