// Failures of the file layer as Python exceptions. The C++ side knows the
// result code, a message for it and the element concerned; the Python layer
// (kvstg._files) picks the exception class: FileNotFoundError,
// PermissionError, FileExistsError, kvstg.CorruptFileError, ...
#pragma once

#include <pybind11/pybind11.h>

#include <kvplatform/platform.h>

#include <string>

namespace kvpy {

namespace py = pybind11;

// The text for a platform result code ("The element was not found." ...).
std::string StorageMessage(HRESULT hr);

// Raises the Python layer's exception for `hr` (with the interpreter lock
// held); `what` names the file or element, or is empty.
[[noreturn]] void RaiseStorageError(HRESULT hr, const std::string& what);
// The same with `what` as a Python object: a str, or None for nothing named.
[[noreturn]] void RaiseStorageError(HRESULT hr, py::object what);

inline void CheckStorage(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) RaiseStorageError(hr, what);
}

// kvstg._files hands its factory over: factory(hresult, message, what) gives
// the exception to raise.
void SetStorageErrorFactory(py::object factory);

}  // namespace kvpy
