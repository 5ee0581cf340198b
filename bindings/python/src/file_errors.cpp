// Result codes of the file layer as texts and Python exceptions.
#include "file_errors.h"

#include <cstdio>

namespace kvpy {

namespace {

// Released at the interpreter's exit, before static objects go.
py::object* g_factory = new py::object();

}  // namespace

std::string StorageMessage(HRESULT hr) {
    switch (hr) {
    case STG_E_FILENOTFOUND: return "No such file or element";
    case STG_E_PATHNOTFOUND: return "No such path";
    case STG_E_ACCESSDENIED: return "Access denied (opened read-only, or the element is open)";
    case STG_E_SHAREVIOLATION: return "The file is open elsewhere in a mode that excludes this one";
    case STG_E_LOCKVIOLATION: return "The file is locked by another opening";
    case STG_E_FILEALREADYEXISTS: return "The element already exists";
    case STG_E_INVALIDNAME: return "Not a valid element name (at most 31 characters, none of / \\ : !)";
    case STG_E_INVALIDPARAMETER: return "Invalid argument";
    case STG_E_INVALIDFUNCTION: return "Not possible for this element";
    case STG_E_INVALIDFLAG: return "Invalid mode";
    case STG_E_INVALIDHEADER: return "Not a compound file, or its header is damaged";
    case STG_E_DOCFILECORRUPT: return "The compound file is damaged";
    case STG_E_OLDFORMAT: return "The compound file has a format this reader does not know";
    case STG_E_OLDDLL: return "The compound file was written by a newer version of the format";
    case STG_E_READFAULT: return "Reading the file failed";
    case STG_E_WRITEFAULT: return "Writing the file failed";
    case STG_E_MEDIUMFULL: return "No space left on the device";
    case STG_E_INSUFFICIENTMEMORY: return "Out of memory";
    case STG_E_REVERTED: return "The file or element is closed, or its changes were reverted";
    case STG_E_NOTCURRENT: return "The file changed since it was opened";
    case STG_E_DOCFILETOOLARGE: return "The compound file would grow past its format's limit";
    case STG_E_TOOMANYOPENFILES: return "Too many open files";
    case STG_E_DISKISWRITEPROTECTED: return "The device is read-only";
    case STG_E_PROPSETMISMATCHED: return "A property of that type cannot be stored in this property set";
    case STG_E_UNIMPLEMENTEDFUNCTION: return "The property set holds a value of a type that cannot be read";
    case HRESULT_FROM_WIN32(145): return "The storage is not empty";
    case HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION): return "The text is not valid in the set's code page";
    case E_OUTOFMEMORY: return "Out of memory";
    default: {
        char text[48];
        std::snprintf(text, sizeof text, "Storage error 0x%08X", unsigned(hr));
        return text;
    }
    }
}

void RaiseStorageError(HRESULT hr, const std::string& what) {
    RaiseStorageError(hr, what.empty() ? py::object(py::none()) : py::object(py::str(what)));
}

void RaiseStorageError(HRESULT hr, py::object what) {
    std::string message = StorageMessage(hr);
    if (!*g_factory) throw std::runtime_error(message);
    py::object error = (*g_factory)(py::int_(int32_t(hr)), py::str(message), std::move(what));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void SetStorageErrorFactory(py::object factory) {
    if (!*g_factory) {
        auto atexit = py::module_::import("atexit");
        atexit.attr("register")(py::cpp_function([]() { *g_factory = py::object(); }));
    }
    *g_factory = std::move(factory);
}

}  // namespace kvpy
