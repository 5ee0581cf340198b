// The reference a Python object holds on a platform object: one counted
// reference, dropped when the Python object goes or when it is released
// explicitly; a released object refuses every further use.
#pragma once

#include <pybind11/pybind11.h>

#include <kvplatform/platform.h>

namespace kvpy {

namespace py = pybind11;

class ComObject {
public:
    // Takes over one reference of `unknown`; asks it for IDispatch.
    explicit ComObject(IUnknown* unknown);
    ~ComObject() { Release(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // Throws ValueError once released.
    IUnknown* Unknown() const;
    // Throws TypeError for an object without late binding.
    IDispatch* Dispatch() const;
    bool HasDispatch() const { return m_dispatch != nullptr; }
    bool Released() const { return m_unknown == nullptr; }
    void Release();
    // The identity of the object (its IUnknown), for comparing and hashing.
    uintptr_t Identity() const { return m_identity; }

private:
    IUnknown* m_unknown = nullptr;
    IDispatch* m_dispatch = nullptr;
    uintptr_t m_identity = 0;
};

// A new Python wrapper owning one reference of `unknown` (null gives None).
py::object Wrap(IUnknown* unknown);

}  // namespace kvpy
