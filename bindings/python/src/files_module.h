// The file layer's classes and functions in the extension module _kvstg,
// and what its other binding files share: the tree as Python holds it,
// paths and statistics in their Python forms, whole-stream reads.
#pragma once

#include "file_errors.h"
#include "file_tree.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace kvpy {

namespace py = pybind11;

// One open compound file as Python holds it.
class Tree {
public:
    explicit Tree(std::shared_ptr<FileTree> tree) : m_tree(std::move(tree)) {}
    FileTree& get() const { return *m_tree; }
    const std::shared_ptr<FileTree>& shared() const { return m_tree; }

private:
    std::shared_ptr<FileTree> m_tree;
};

// A path from a sequence of element names (str).
ElementPath PathFrom(const py::handle& names);
// A path as the text error messages name it ("a/b/c").
py::object PathText(const ElementPath& path);
// Raises the storage error for a failed `hr`, naming `path` (its text made
// only then).
inline void CheckPath(HRESULT hr, const ElementPath& path) {
    if (FAILED(hr)) RaiseStorageError(hr, PathText(path));
}

// The whole of the stream at `path` into `*out` (a bytes object), without
// the interpreter lock while the platform reads; the HRESULT of a failure
// (nothing raised).
HRESULT ReadWholeStream(FileTree& tree, const ElementPath& path, py::object* out);

// Initializes the platform for the calling thread, once.
void EnsureThreadInitialized();

void BindFiles(py::module_& m);
// kvstg.olefile's calls (olefile_module.cpp).
void BindOleFile(py::module_& m);

}  // namespace kvpy
