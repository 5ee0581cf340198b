// What kvstg.olefile asks of the file layer, each in one call: a file opened
// for reading with its whole tree (read whole from its path, or copied from
// bytes, into a memory block the engine opens), the tree of a file opened
// otherwise, and a stream's bytes.
//
// A refusal by the platform comes back as its HRESULT (an int), which the
// Python layer turns into its exception: damaged files are common input
// here, and a refusal costs no C++ exception on its way out. Failures of
// the operating system (a missing file) raise OSError as os.open does.
// Elements come as flat tuples in walk order, each storage before what it
// holds: (parent index or -1, name, type, size, class id as olefile's text,
// state bits, created, modified, path, name in lower case), times as
// FILETIME counts, with dictionaries that find them by path.
#include "files_module.h"

#include "file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace kvpy {

namespace {

// Takes over a new reference; raises for the null of a failed call.
py::object Own(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

py::object Text(const char* text) { return Own(PyUnicode_FromString(text)); }

// A class id as olefile shows it: upper-case hex without braces, "" for null.
py::object ClsidText(const CLSID& id) {
    static const CLSID null{};
    if (std::memcmp(&id, &null, sizeof id) == 0) return Text("");
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(id.Data1),
                  unsigned(id.Data2), unsigned(id.Data3), id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
                  id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return Text(text);
}

py::tuple Tuple(std::initializer_list<py::object> items) {
    py::tuple t(items.size());
    Py_ssize_t i = 0;
    for (const py::object& item : items) PyTuple_SET_ITEM(t.ptr(), i++, py::object(item).release().ptr());
    return t;
}

py::object Int(int64_t n) { return Own(PyLong_FromLongLong(n)); }
py::object Unsigned(uint64_t n) { return Own(PyLong_FromUnsignedLongLong(n)); }

// `prefix` (a tuple) with `name` after it.
py::object Extended(PyObject* prefix, PyObject* name) {
    const Py_ssize_t n = PyTuple_GET_SIZE(prefix);
    py::object out = Own(PyTuple_New(n + 1));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(prefix, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(out.ptr(), i, item);
    }
    Py_INCREF(name);
    PyTuple_SET_ITEM(out.ptr(), n, name);
    return out;
}

// The elements in listdir's order (indices, 1 the first element): depth
// first, each storage's elements sorted by name as Python sorts texts
// (stably: equal names keep the walk's order). `rows` are the walk's tuples.
py::list ListingOrder(const std::vector<WalkEntry>& entries, const py::list& rows) {
    std::vector<std::vector<uint32_t>> kids(entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i) kids[size_t(entries[i].parent + 1)].push_back(uint32_t(i + 1));
    auto name = [&](uint32_t index) { return PyTuple_GET_ITEM(PyList_GET_ITEM(rows.ptr(), index - 1), 1); };
    for (std::vector<uint32_t>& list : kids) {
        if (list.size() > 1)
            std::stable_sort(list.begin(), list.end(),
                             [&](uint32_t a, uint32_t b) { return PyUnicode_Compare(name(a), name(b)) < 0; });
    }
    py::list order(entries.size());
    Py_ssize_t n = 0;
    // (storage, next of its sorted elements), without recursion on depth.
    std::vector<std::pair<uint32_t, size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        auto& [storage, next] = stack.back();
        if (next == kids[storage].size()) {
            stack.pop_back();
            continue;
        }
        const uint32_t child = kids[storage][next++];
        PyList_SET_ITEM(order.ptr(), n++, Int(child).release().ptr());
        if (entries[child - 1].stat.type == STGTY_STORAGE) stack.emplace_back(child, 0);
    }
    return order;
}

// How many elements have a name (in lower case) another element of their
// storage had before them in the walk.
size_t Duplicates(const std::vector<WalkEntry>& entries, const py::list& rows) {
    std::vector<py::object> seen(entries.size() + 1);  // by storage, made when first needed
    size_t count = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t parent = size_t(entries[i].parent + 1);
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(rows.ptr(), Py_ssize_t(i)), 9);
        if (!seen[parent]) seen[parent] = py::dict();
        const int had = PyDict_Contains(seen[parent].ptr(), key);
        if (had < 0 || PyDict_SetItem(seen[parent].ptr(), key, Py_None) != 0) throw py::error_already_set();
        count += size_t(had);
    }
    return count;
}

// The walk of the whole tree: (root's class id, state, created, modified);
// the elements, each with its path as stored (a tuple of names) and its name
// in lower case after the fields above; the storages a tolerant walk could
// not list (index, HRESULT, message); two dictionaries of element indices
// (0 the root, then the elements' order + 1): by path as stored and by path
// in lower case, where the first of equal keys wins and a stored path gives
// the element its lower-case path finds; the indices in listdir's order; and
// the count of duplicate names. Or the HRESULT.
py::object WalkTuples(FileTree& tree) {
    std::vector<WalkEntry> entries;
    std::vector<WalkProblem> problems;
    ElementStat root;
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr = tree.Stat({}, &root);
        if (SUCCEEDED(hr)) hr = tree.Walk({}, true, &entries, &problems);
    }
    if (FAILED(hr)) return Int(int32_t(hr));
    static PyObject* const lower = PyUnicode_InternFromString("lower");
    py::list out(entries.size());
    py::dict exact, by_lower;
    // Paths as stored and in lower case, by index (0 the root).
    std::vector<py::object> stored{Own(PyTuple_New(0))}, lowered{stored[0]};
    stored.reserve(entries.size() + 1);
    lowered.reserve(entries.size() + 1);
    py::object zero = Int(0);
    if (PyDict_SetItem(exact.ptr(), stored[0].ptr(), zero.ptr()) != 0 ||
        PyDict_SetItem(by_lower.ptr(), stored[0].ptr(), zero.ptr()) != 0)
        throw py::error_already_set();
    for (size_t i = 0; i < entries.size(); ++i) {
        const ElementStat& s = entries[i].stat;
        const size_t parent = size_t(entries[i].parent + 1);
        py::object name = StrFromUtf16(s.name);
        py::object key = Own(PyObject_CallMethodNoArgs(name.ptr(), lower));
        stored.push_back(Extended(stored[parent].ptr(), name.ptr()));
        lowered.push_back(Extended(lowered[parent].ptr(), key.ptr()));
        py::object index = Int(int64_t(i + 1));
        PyObject* winner = PyDict_SetDefault(by_lower.ptr(), lowered.back().ptr(), index.ptr());
        if (!winner || !PyDict_SetDefault(exact.ptr(), stored.back().ptr(), winner)) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), Py_ssize_t(i),
                        Tuple({Int(entries[i].parent), std::move(name), Int(s.type), Unsigned(s.size),
                               ClsidText(s.clsid), Unsigned(s.state), Unsigned(s.ctime), Unsigned(s.mtime),
                               stored.back(), std::move(key)})
                            .release()
                            .ptr());
    }
    py::list issues;
    for (const WalkProblem& p : problems)
        issues.append(Tuple({Int(p.entry), Int(int32_t(p.hr)), Text(StorageMessage(p.hr).c_str())}));
    return Tuple({Tuple({ClsidText(root.clsid), Unsigned(root.state), Unsigned(root.ctime), Unsigned(root.mtime)}),
                  out, std::move(issues), std::move(exact), std::move(by_lower), ListingOrder(entries, out),
                  Int(int64_t(Duplicates(entries, out)))});
}

// The root entry's own name and size (the mini stream's), which the engine
// does not report, from the directory's first entry; ("Root Entry", 0) when
// the header or the entry is out of reach.
py::tuple RootEntry(const uint8_t* data, size_t size) {
    auto u16 = [&](size_t at) { return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (size >= 52) {
        const uint32_t shift = u16(30);
        const uint64_t first = uint64_t(u32(48)) + 1;
        if (shift < 64 && first <= (UINT64_MAX >> shift)) {
            const uint64_t offset = first << shift;
            if (offset < size && size - offset >= 124) {
                const uint8_t* entry = data + offset;
                const uint32_t length = u16(offset + 64);
                const size_t name_bytes = length > 2 ? std::min<uint32_t>(length, 64) - 2 : 0;
                int little = -1;
                py::object name = Own(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(entry),
                                                            Py_ssize_t(name_bytes), "replace", &little));
                if (PyUnicode_GET_LENGTH(name.ptr()) == 0) name = Text("Root Entry");
                return Tuple({std::move(name), Unsigned(u32(offset + 120))});
            }
        }
    }
    return Tuple({Text("Root Entry"), Int(0)});
}

// The file at `path` (bytes, as the file system names it) read whole into a
// new moveable block; null with errno set when it cannot be read, and with
// *too_large when it holds more than `limit` bytes.
HGLOBAL ReadWholeFile(const char* path, uint64_t limit, size_t* size, bool* too_large) {
    *too_large = false;
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    HGLOBAL block = nullptr;
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (uint64_t(st.st_size) > limit) {
        *too_large = true;
    } else if (!(block = GlobalAlloc(GMEM_MOVEABLE, size_t(st.st_size)))) {
        error = ENOMEM;
    } else {
        auto* into = static_cast<uint8_t*>(GlobalLock(block));
        size_t done = 0, want = size_t(st.st_size);
        while (done < want) {
            ssize_t got = ::read(fd, into + done, want - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error = errno;
            if (got <= 0) break;
            done += size_t(got);
        }
        GlobalUnlock(block);
        if (!error && done < want) {
            // The file was cut while it was read: what it still held.
            HGLOBAL smaller = GlobalReAlloc(block, done, GMEM_MOVEABLE);
            if (smaller) block = smaller;
            else error = ENOMEM;
        }
        if (error) block = GlobalFree(block);
        *size = done;
    }
    ::close(fd);
    errno = error;
    return block;
}

// A file for reading: `source` is a path (str) read whole when it holds at
// most `limit` bytes (None when it holds more), or a buffer holding the
// file's bytes. Gives (tree, file size, first 512 bytes, root name, root
// size, then the walk's five parts) or the HRESULT of a refusal.
py::object OleOpen(py::handle source, uint64_t limit) {
    EnsureThreadInitialized();
    HGLOBAL block = nullptr;
    size_t size = 0;
    if (PyUnicode_Check(source.ptr())) {
        py::object encoded = Own(PyUnicode_EncodeFSDefault(source.ptr()));
        const char* path = PyBytes_AS_STRING(encoded.ptr());
        if (std::strlen(path) != size_t(PyBytes_GET_SIZE(encoded.ptr()))) throw py::value_error("embedded null byte");
        bool too_large = false;
        int error = 0;
        {
            py::gil_scoped_release unlocked;
            block = ReadWholeFile(path, limit, &size, &too_large);
            error = errno;
        }
        if (too_large) return py::none();
        if (!block) {
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source.ptr());
            throw py::error_already_set();
        }
    } else {
        py::buffer_info info = py::reinterpret_borrow<py::buffer>(source).request();
        size = size_t(info.size * info.itemsize);
        if (!(block = GlobalAlloc(GMEM_MOVEABLE, size))) throw std::bad_alloc();
        if (size) {
            std::memcpy(GlobalLock(block), info.ptr, size);
            GlobalUnlock(block);
        }
    }
    py::object head;
    py::tuple root;
    {
        const auto* data = static_cast<const uint8_t*>(size ? GlobalLock(block) : nullptr);
        struct Unlock {
            HGLOBAL block;
            bool locked;
            ~Unlock() {
                if (locked) GlobalUnlock(block);
            }
        } unlock{block, data != nullptr};
        const size_t head_size = std::min<size_t>(size, 512);
        head = Own(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), Py_ssize_t(head_size)));
        root = RootEntry(data, size);
    }
    std::shared_ptr<FileTree> tree;
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr = FileTree::OpenBlock(block, STGM_READ | STGM_SHARE_DENY_WRITE, &tree);
    }
    if (FAILED(hr)) return Int(int32_t(hr));
    py::object walked = WalkTuples(*tree);
    if (!PyTuple_Check(walked.ptr())) return walked;
    py::tuple w = py::reinterpret_borrow<py::tuple>(walked);
    return Tuple({py::cast(Tree(std::move(tree))), Unsigned(size), std::move(head), root[0], root[1], w[0], w[1],
                  w[2], w[3], w[4], w[5], w[6]});
}

// The whole of a stream as bytes, or the HRESULT of a failure.
py::object OleRead(Tree& self, py::handle names) {
    ElementPath path = PathFrom(names);
    py::object bytes;
    HRESULT hr = ReadWholeStream(self.get(), path, &bytes);
    return FAILED(hr) ? Int(int32_t(hr)) : bytes;
}

}  // namespace

void BindOleFile(py::module_& m) {
    m.def("ole_open", &OleOpen, py::arg("source"), py::arg("limit"));
    m.def("ole_walk", [](Tree& t) { return WalkTuples(t.get()); });
    m.def("ole_read", &OleRead);
}

}  // namespace kvpy
