// The file layer's part of _kvstg: compound files, their streams and their
// property sets over the platform directly, for kvstg.open and
// kvstg.olefile (kvstg/_files.py, kvstg/_properties.py, kvstg/olefile.py).
//
// Paths arrive as sequences of element names; class ids and FMTIDs as their
// 16 stored bytes; times as 100-ns FILETIME counts. Every call releases the
// interpreter lock while the platform works and takes the tree's mutex only
// without it (so a thread waiting for one never holds the other).
#include "files_module.h"

#include "file_errors.h"
#include "file_text.h"
#include "file_tree.h"
#include "property_sets.h"
#include "property_values.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace kvpy {

void EnsureThreadInitialized() {
    thread_local bool initialized = false;
    if (!initialized) {
        CoInitialize(nullptr);
        initialized = true;
    }
}

ElementPath PathFrom(const py::handle& names) {
    ElementPath path;
    for (py::handle name : names) path.push_back(Utf16FromStr(name));
    return path;
}

py::object PathText(const ElementPath& path) {
    if (path.empty()) return py::none();
    std::u16string joined;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) joined += u'/';
        joined += path[i];
    }
    return StrFromUtf16(joined);
}

namespace {

py::bytes GuidBytes(const GUID& g) { return py::bytes(reinterpret_cast<const char*>(&g), sizeof g); }

GUID GuidFrom(py::handle value) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(value.ptr()) || PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0 || size != 16)
        throw py::value_error("a class id or FMTID is 16 bytes");
    GUID g;
    std::memcpy(&g, data, 16);
    return g;
}

py::tuple StatTuple(const ElementStat& s) {
    return py::make_tuple(StrFromUtf16(s.name), s.type, s.size, GuidBytes(s.clsid), s.state, s.ctime, s.mtime);
}

FILETIME TimeFrom(py::handle units) {
    uint64_t n = units.cast<uint64_t>();
    return FILETIME{DWORD(n), DWORD(n >> 32)};
}

// A stream a caller holds open (a file object's raw stream).
class StreamHandle {
public:
    StreamHandle(std::shared_ptr<FileTree> tree, Ref<IStream> stream, ElementPath path, bool writable)
        : m_tree(std::move(tree)), m_stream(std::move(stream)), m_path(std::move(path)), m_writable(writable) {}
    ~StreamHandle() { Close(); }

    bool closed() const { return !m_stream; }
    bool writable() const { return m_writable; }

    void Close() {
        if (!m_stream) return;
        // One step under the tree's lock: between giving up the shared
        // opening and releasing it, another thread would find the stream
        // neither shared nor free, and the engine would refuse to open it.
        std::lock_guard<std::recursive_mutex> g(m_tree->mutex());
        m_tree->StreamClosed(m_path);
        m_stream.reset();
    }

    size_t ReadInto(uint64_t offset, py::buffer target) {
        py::buffer_info info = target.request(true);
        const size_t want = size_t(info.size * info.itemsize);
        auto* into = static_cast<uint8_t*>(info.ptr);
        HRESULT hr;
        size_t done = 0;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::recursive_mutex> g(m_tree->mutex());
            hr = Usable();
            if (SUCCEEDED(hr)) hr = Seek(offset);
            while (SUCCEEDED(hr) && done < want) {
                ULONG got = 0;
                ULONG chunk = ULONG(std::min<size_t>(want - done, 1u << 30));
                hr = m_stream->Read(into + done, chunk, &got);
                if (got == 0) break;
                done += got;
            }
        }
        CheckPath(hr, m_path);
        return done;
    }

    size_t WriteAt(uint64_t offset, py::buffer source) {
        py::buffer_info info = source.request();
        const size_t size = size_t(info.size * info.itemsize);
        HRESULT hr;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::recursive_mutex> g(m_tree->mutex());
            hr = Usable();
            if (SUCCEEDED(hr) && !m_writable) hr = STG_E_ACCESSDENIED;
            if (SUCCEEDED(hr)) hr = Seek(offset);
            for (size_t done = 0; SUCCEEDED(hr) && done < size;) {
                ULONG put = 0;
                ULONG chunk = ULONG(std::min<size_t>(size - done, 1u << 30));
                hr = m_stream->Write(static_cast<const uint8_t*>(info.ptr) + done, chunk, &put);
                if (SUCCEEDED(hr) && put == 0) hr = STG_E_WRITEFAULT;
                done += put;
            }
        }
        CheckPath(hr, m_path);
        return size;
    }

    uint64_t Size() {
        STATSTG st{};
        HRESULT hr;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::recursive_mutex> g(m_tree->mutex());
            hr = Usable();
            if (SUCCEEDED(hr)) hr = m_stream->Stat(&st, STATFLAG_NONAME);
        }
        CheckPath(hr, m_path);
        return st.cbSize.QuadPart;
    }

    void Truncate(uint64_t size) {
        HRESULT hr;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::recursive_mutex> g(m_tree->mutex());
            hr = Usable();
            if (SUCCEEDED(hr) && !m_writable) hr = STG_E_ACCESSDENIED;
            ULARGE_INTEGER n;
            n.QuadPart = size;
            if (SUCCEEDED(hr)) hr = m_stream->SetSize(n);
        }
        CheckPath(hr, m_path);
    }

private:
    HRESULT Usable() const { return m_stream ? S_OK : STG_E_REVERTED; }
    HRESULT Seek(uint64_t offset) {
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(offset);
        return m_stream->Seek(at, STREAM_SEEK_SET, nullptr);
    }

    std::shared_ptr<FileTree> m_tree;
    Ref<IStream> m_stream;
    ElementPath m_path;
    bool m_writable;
};

Tree OpenFile(const py::str& name, DWORD mode, bool create) {
    EnsureThreadInitialized();
    std::u16string wide = Utf16FromStr(name);
    std::shared_ptr<FileTree> tree;
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr = FileTree::OpenFile(wide, mode, create, &tree);
    }
    CheckStorage(hr, name.cast<std::string>());
    return Tree(std::move(tree));
}

Tree OpenMemory(py::buffer data, DWORD mode, bool create) {
    EnsureThreadInitialized();
    py::buffer_info info = data.request();
    std::shared_ptr<FileTree> tree;
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr = FileTree::OpenMemory(static_cast<const uint8_t*>(info.ptr), size_t(info.size * info.itemsize), mode,
                                  create, &tree);
    }
    CheckStorage(hr, "");
    return Tree(std::move(tree));
}

// Runs `work` (returning an HRESULT) without the interpreter lock and raises
// for a failure, naming `path`.
template <class Work>
void Run(const ElementPath& path, Work work) {
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr = work();
    }
    CheckPath(hr, path);
}

// Runs `work` (returning an HRESULT) without the interpreter lock.
template <class Work>
HRESULT Unlocked(Work work) {
    py::gil_scoped_release unlocked;
    return work();
}

}  // namespace

HRESULT ReadWholeStream(FileTree& tree, const ElementPath& path, py::object* out) {
    // A small stream is read whole under one lock into this thread's buffer
    // (grown to the largest small stream it read), then copied into its bytes
    // object; a larger one straight into its own.
    constexpr uint64_t kSmall = 64 * 1024;
    thread_local std::unique_ptr<uint8_t[]> small;
    thread_local uint64_t small_capacity = 0;
    uint64_t small_size = 0;
    bool was_small = false;
    HRESULT hr = Unlocked([&] {
        std::lock_guard<std::recursive_mutex> g(tree.mutex());
        Ref<IStream> stream;
        HRESULT hr = tree.OpenStream(path, false, false, false, false, &stream);
        if (FAILED(hr)) return hr;
        STATSTG st{};
        if (hr = stream->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
        if (st.cbSize.QuadPart > kSmall) return S_OK;
        if (small_capacity < st.cbSize.QuadPart) {
            std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[size_t(st.cbSize.QuadPart)]);
            if (!larger) return STG_E_INSUFFICIENTMEMORY;
            small = std::move(larger);
            small_capacity = st.cbSize.QuadPart;
        }
        was_small = true;
        return FileTree::ReadAll(stream.get(), small.get(), st.cbSize.QuadPart, &small_size);
    });
    if (FAILED(hr)) return hr;
    if (was_small) {
        PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(small.get()), Py_ssize_t(small_size));
        if (!bytes) throw py::error_already_set();
        *out = py::reinterpret_steal<py::object>(bytes);
        return S_OK;
    }
    Ref<IStream> stream;
    STATSTG st{};
    // Held while it is read, so that other threads reach it too.
    hr = Unlocked([&] {
        HRESULT hr = tree.HoldStream(path, false, false, false, false, &stream);
        if (SUCCEEDED(hr)) {
            std::lock_guard<std::recursive_mutex> g(tree.mutex());
            hr = stream->Stat(&st, STATFLAG_NONAME);
            if (FAILED(hr)) tree.StreamClosed(path);
        }
        return hr;
    });
    if (FAILED(hr)) return hr;
    struct Release {
        FileTree& tree;
        const ElementPath& path;
        ~Release() { tree.StreamClosed(path); }
    } release{tree, path};
    const uint64_t size = st.cbSize.QuadPart;
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
    if (!raw) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(raw);
    uint64_t done = 0;
    hr = Unlocked([&] {
        std::lock_guard<std::recursive_mutex> g(tree.mutex());
        return FileTree::ReadAll(stream.get(), reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(raw)), size, &done);
    });
    if (FAILED(hr)) return hr;
    if (done < size) {
        // The stream was cut while it was read: what it still held.
        PyObject* resized = bytes.release().ptr();
        if (_PyBytes_Resize(&resized, Py_ssize_t(done)) != 0) throw py::error_already_set();
        bytes = py::reinterpret_steal<py::object>(resized);
    }
    *out = std::move(bytes);
    return S_OK;
}

namespace {

py::bytes ReadStream(Tree& self, const py::handle& names) {
    ElementPath path = PathFrom(names);
    py::object bytes;
    CheckPath(ReadWholeStream(self.get(), path, &bytes), path);
    return py::reinterpret_steal<py::bytes>(bytes.release());
}

void WriteStream(Tree& self, const py::handle& names, py::buffer data) {
    ElementPath path = PathFrom(names);
    py::buffer_info info = data.request();
    Run(path, [&] { return self.get().Write(path, static_cast<const uint8_t*>(info.ptr), size_t(info.size * info.itemsize)); });
}

std::unique_ptr<StreamHandle> OpenStreamHandle(Tree& self, const py::handle& names, bool write, bool create,
                                               bool parents, bool truncate) {
    ElementPath path = PathFrom(names);
    Ref<IStream> stream;
    Run(path, [&] { return self.get().HoldStream(path, write, create, parents, truncate, &stream); });
    return std::make_unique<StreamHandle>(self.shared(), std::move(stream), std::move(path), write);
}

py::tuple Walk(Tree& self, const py::handle& names, bool tolerant) {
    ElementPath path = PathFrom(names);
    std::vector<WalkEntry> entries;
    std::vector<WalkProblem> problems;
    ElementStat start;
    Run(path, [&] {
        HRESULT hr = self.get().Stat(path, &start);
        return SUCCEEDED(hr) ? self.get().Walk(path, tolerant, &entries, &problems) : hr;
    });
    py::list out(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        out[i] = py::make_tuple(entries[i].parent, StatTuple(entries[i].stat));
    py::list issues;
    for (const WalkProblem& p : problems) issues.append(py::make_tuple(p.entry, int32_t(p.hr), StorageMessage(p.hr)));
    return py::make_tuple(out, issues, StatTuple(start));
}

py::tuple SetTuple(const SetContents& set);

py::object ReadPropertySet(Tree& self, const py::handle& names, py::handle fmtid_bytes) {
    ElementPath path = PathFrom(names);
    GUID fmtid = GuidFrom(fmtid_bytes);
    SetContents set;
    HRESULT hr;
    {
        py::gil_scoped_release unlocked;
        hr = ReadSet(self.get(), path, fmtid, &set);
    }
    if (hr == STG_E_FILENOTFOUND) return py::none();
    CheckPath(hr, path);
    return SetTuple(set);
}

py::tuple SetTuple(const SetContents& set) {
    py::list entries;
    for (const PropertyEntry& e : set.entries) {
        entries.append(py::make_tuple(e.id, e.stored, e.named ? py::object(StrFromUtf16(e.name)) : py::object(py::none()),
                                      e.value.v.vt, PlainValue(e.value.v), int32_t(e.read)));
    }
    return py::make_tuple(set.code_page, GuidBytes(set.clsid), set.flags, entries);
}

py::tuple ReadStreamPropertySet(Tree& self, const py::handle& names) {
    ElementPath path = PathFrom(names);
    SetContents set;
    FMTID fmtid{};
    Run(path, [&] { return ReadStreamSet(self.get(), path, &fmtid, &set); });
    return py::make_tuple(GuidBytes(fmtid), SetTuple(set));
}

void ChangePropertySet(Tree& self, const py::handle& names, py::handle fmtid_bytes, const py::list& changes,
                       DWORD create_flags, UINT code_page) {
    ElementPath path = PathFrom(names);
    GUID fmtid = GuidFrom(fmtid_bytes);
    std::vector<PropertyChange> list;
    list.reserve(changes.size());
    for (py::handle item : changes) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        PropertyChange c;
        if (PyUnicode_Check(t[0].ptr())) {
            c.by_name = true;
            c.name = Utf16FromStr(t[0]);
            if (c.name.empty() || c.name.find(u'\0') != std::u16string::npos)
                throw py::value_error("a property name is a non-empty text without NUL characters");
        } else {
            c.id = t[0].cast<PROPID>();
        }
        c.remove = t[1].cast<bool>();
        if (!c.remove) FromPlainValue(t[2].cast<VARTYPE>(), t[3], &c.value.v);
        list.push_back(std::move(c));
    }
    Run(path, [&] { return ChangeSet(self.get(), path, fmtid, list, create_flags, code_page); });
}

}  // namespace

void BindFiles(py::module_& m) {
    py::class_<Tree>(m, "FileTree")
        .def_static("open_file", &OpenFile, py::arg("name"), py::arg("mode"), py::arg("create"))
        .def_static("open_memory", &OpenMemory, py::arg("data"), py::arg("mode"), py::arg("create"))
        .def_property_readonly("writable", [](Tree& t) { return t.get().writable(); })
        .def_property_readonly("transacted", [](Tree& t) { return t.get().transacted(); })
        .def_property_readonly("in_memory", [](Tree& t) { return t.get().in_memory(); })
        .def_property_readonly("closed", [](Tree& t) { return t.get().closed(); })
        .def("close", [](Tree& t) {
            py::gil_scoped_release unlocked;
            t.get().Close();
        })
        .def("commit", [](Tree& t, DWORD flags) { Run({}, [&] { return t.get().Commit(flags); }); }, py::arg("flags") = 0)
        .def("revert", [](Tree& t) { Run({}, [&] { return t.get().Revert(); }); })
        .def("stat", [](Tree& t, const py::handle& names) {
            ElementPath path = PathFrom(names);
            ElementStat st;
            Run(path, [&] { return t.get().Stat(path, &st); });
            return StatTuple(st);
        })
        .def("listdir", [](Tree& t, const py::handle& names) {
            ElementPath path = PathFrom(names);
            std::vector<ElementStat> list;
            Run(path, [&] { return t.get().List(path, &list); });
            py::list out;
            for (const ElementStat& s : list) out.append(StatTuple(s));
            return out;
        })
        .def("walk", &Walk, py::arg("path"), py::arg("tolerant") = false)
        .def("read", &ReadStream)
        .def("write", &WriteStream)
        .def("open_stream", &OpenStreamHandle, py::arg("path"), py::arg("write"), py::arg("create"),
             py::arg("parents"), py::arg("truncate"))
        .def("makedirs", [](Tree& t, const py::handle& names, bool parents, bool exist_ok) {
            ElementPath path = PathFrom(names);
            Run(path, [&] { return t.get().MakeStorage(path, parents, exist_ok); });
        })
        .def("remove", [](Tree& t, const py::handle& names, bool recursive) {
            ElementPath path = PathFrom(names);
            Run(path, [&] { return t.get().Remove(path, recursive); });
        })
        .def("move", [](Tree& t, const py::handle& from, const py::handle& to) {
            ElementPath a = PathFrom(from), b = PathFrom(to);
            Run(a, [&] { return t.get().Move(a, b); });
        })
        .def("copy", [](Tree& t, const py::handle& from, Tree& target, const py::handle& to) {
            ElementPath a = PathFrom(from), b = PathFrom(to);
            Run(a, [&] { return t.get().Copy(a, target.get(), b); });
        })
        .def("set_clsid", [](Tree& t, const py::handle& names, py::handle clsid) {
            ElementPath path = PathFrom(names);
            GUID g = GuidFrom(clsid);
            Run(path, [&] { return t.get().SetClass(path, g); });
        })
        .def("set_state", [](Tree& t, const py::handle& names, DWORD bits, DWORD mask) {
            ElementPath path = PathFrom(names);
            Run(path, [&] { return t.get().SetState(path, bits, mask); });
        })
        .def("set_times", [](Tree& t, const py::handle& names, py::object ctime, py::object mtime) {
            ElementPath path = PathFrom(names);
            FILETIME c{}, mt{};
            if (!ctime.is_none()) c = TimeFrom(ctime);
            if (!mtime.is_none()) mt = TimeFrom(mtime);
            Run(path, [&] {
                return t.get().SetTimes(path, ctime.is_none() ? nullptr : &c, mtime.is_none() ? nullptr : &mt);
            });
        })
        .def("memory_bytes", [](Tree& t) {
            uint64_t size = 0;
            Run({}, [&] { return t.get().MemorySize(&size); });
            PyObject* raw = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
            if (!raw) throw py::error_already_set();
            py::object bytes = py::reinterpret_steal<py::object>(raw);
            Run({}, [&] { return t.get().ReadMemory(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(raw)), size); });
            return bytes;
        })
        .def("list_sets", [](Tree& t, const py::handle& names) {
            ElementPath path = PathFrom(names);
            std::vector<FMTID> ids;
            Run(path, [&] { return ListSets(t.get(), path, &ids); });
            py::list out;
            for (const FMTID& id : ids) out.append(GuidBytes(id));
            return out;
        })
        .def("read_set", &ReadPropertySet)
        .def("read_stream_set", &ReadStreamPropertySet)
        .def("change_set", &ChangePropertySet, py::arg("path"), py::arg("fmtid"), py::arg("changes"),
             py::arg("create_flags"), py::arg("code_page"))
        .def("delete_set", [](Tree& t, const py::handle& names, py::handle fmtid) {
            ElementPath path = PathFrom(names);
            GUID g = GuidFrom(fmtid);
            Run(path, [&] { return DeleteSet(t.get(), path, g); });
        });

    py::class_<StreamHandle>(m, "StreamHandle")
        .def_property_readonly("closed", &StreamHandle::closed)
        .def_property_readonly("writable", &StreamHandle::writable)
        .def("close", &StreamHandle::Close)
        .def("readinto", &StreamHandle::ReadInto, py::arg("offset"), py::arg("buffer"))
        .def("write", &StreamHandle::WriteAt, py::arg("offset"), py::arg("data"))
        .def("size", &StreamHandle::Size)
        .def("truncate", &StreamHandle::Truncate);

    BindOleFile(m);

    m.def("set_storage_error_factory", &SetStorageErrorFactory);
    m.def("storage_message", [](int32_t hr) { return StorageMessage(HRESULT(hr)); });
    m.def("ansi_code_page", [] { return GetACP(); });
    m.def("text_fits", [](UINT cp, const py::str& text) { return TextFits(cp == 0 ? GetACP() : cp, Utf16FromStr(text)); });
    m.def("encode_text", [](UINT cp, const py::str& text) {
        std::string bytes = TextToPage(cp == 0 ? GetACP() : cp, Utf16FromStr(text));
        return py::bytes(bytes);
    });
    m.def("decode_text", [](UINT cp, const py::bytes& data) -> py::object {
        std::string_view raw = data.cast<std::string_view>();
        std::u16string text;
        if (!TextFromPage(cp == 0 ? GetACP() : cp, raw.data(), raw.size(), &text)) return py::none();
        return StrFromUtf16(text);
    });
}

}  // namespace kvpy
