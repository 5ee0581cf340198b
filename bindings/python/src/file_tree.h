// One open compound file (on disk or in a memory block) as the file layer of
// the Python package reaches it: elements by path, through the platform's
// IStorage and IStream only. Nothing here knows Python; every call returns
// the platform's HRESULT.
//
// Invariants:
// - Every storage on the way to an open element stays open: the platform
//   reverts what is open below a storage that goes. Open storages are
//   cached by path (the root under the empty path) and released innermost
//   first.
// - The platform opens an element once at a time (share exclusive). A
//   stream a caller holds open is kept in `m_streams`; every further use of
//   it (another handle, a whole read or write) works through a clone.
// - An element is removed, renamed, moved or copied only when nothing is
//   open at or below it; its cached storages are released first.
// - The caches are keyed without regard to letter case, as names are
//   looked up: "Folder" and "FOLDER" are one element.
// - All state is guarded by the tree's mutex; callers release the Python
//   interpreter lock before calling in. A call that touches two trees takes
//   both mutexes together (std::scoped_lock).
#pragma once

#include <kvplatform/platform.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvpy {

// An owned interface reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : m_p(p) {}  // takes over one reference
    Ref(const Ref& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    Ref(Ref&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T** put() {
        reset();
        return &m_p;
    }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

using ElementPath = std::vector<std::u16string>;

// The first `depth` names of a path (a storage on its way), to look up
// without copying them.
struct PathPrefix {
    const ElementPath& path;
    size_t depth;
};

// Paths in the order of their names without regard to letter case (as the
// platform finds elements): one key per element, whatever case a caller uses.
struct PathLess {
    using is_transparent = void;
    bool operator()(const ElementPath& a, const ElementPath& b) const;
    bool operator()(const ElementPath& a, const PathPrefix& b) const;
    bool operator()(const PathPrefix& a, const ElementPath& b) const;
};

// What the platform tells of one element (STATSTG without its name's
// allocation).
struct ElementStat {
    std::u16string name;
    DWORD type = 0;  // STGTY_STORAGE or STGTY_STREAM
    uint64_t size = 0;
    CLSID clsid{};
    DWORD state = 0;
    uint64_t ctime = 0, mtime = 0;  // FILETIME as 100-ns units; 0 when never set
};

// An element met by a walk: its statistics and the index of its storage in
// the walk's list (-1 for the storage the walk started at).
struct WalkEntry {
    ElementStat stat;
    int64_t parent = -1;
};

// A storage a tolerant walk could not list, with why.
struct WalkProblem {
    int64_t entry = -1;  // index of the storage in the walk's list, -1 for the start
    HRESULT hr = S_OK;
};

class FileTree {
public:
    // Opens (or with `create`, creates) a compound file by name; `mode` is the
    // platform's grfMode for the root (STGM_CREATE replaces an existing file).
    static HRESULT OpenFile(const std::u16string& name, DWORD mode, bool create, std::shared_ptr<FileTree>* out);
    // A compound file in a new memory block holding a copy of `data`
    // (`create`: a new, empty compound file in a new block).
    static HRESULT OpenMemory(const uint8_t* data, size_t size, DWORD mode, bool create,
                              std::shared_ptr<FileTree>* out);
    // The compound file in `block` (a moveable memory block), which the tree
    // takes over: it is freed with the tree, or at once when this fails.
    static HRESULT OpenBlock(HGLOBAL block, DWORD mode, std::shared_ptr<FileTree>* out);
    ~FileTree();
    FileTree(const FileTree&) = delete;
    FileTree& operator=(const FileTree&) = delete;

    std::recursive_mutex& mutex() { return m_mutex; }
    bool writable() const { return (m_mode & 3) != STGM_READ; }
    bool transacted() const { return (m_mode & STGM_TRANSACTED) != 0; }
    bool in_memory() const { return static_cast<bool>(m_bytes); }
    bool closed() const { return !m_root; }

    // Releases every element and the file; later calls give STG_E_REVERTED.
    void Close();
    HRESULT Commit(DWORD flags);
    HRESULT Revert();

    HRESULT Stat(const ElementPath& path, ElementStat* out);
    HRESULT List(const ElementPath& path, std::vector<ElementStat>* out);
    // Every element below `path`, each storage followed by what it holds. A
    // tolerant walk records a storage it cannot list in `problems` and goes
    // on; otherwise the first failure ends it.
    HRESULT Walk(const ElementPath& path, bool tolerant, std::vector<WalkEntry>* out,
                 std::vector<WalkProblem>* problems);

    // A stream of its own for the caller (a clone when the stream is open
    // already). `create` makes a missing stream (and with `parents` the
    // storages on the way); `truncate` empties it.
    HRESULT OpenStream(const ElementPath& path, bool write, bool create, bool parents, bool truncate,
                       Ref<IStream>* out);
    // Marks a stream the caller keeps open (until StreamClosed) so that other
    // uses reach it through clones.
    HRESULT HoldStream(const ElementPath& path, bool write, bool create, bool parents, bool truncate,
                       Ref<IStream>* out);
    void StreamClosed(const ElementPath& path);
    // Replaces the stream's contents (making it, and the storages on the way,
    // when missing); the element keeps its class, state and times.
    HRESULT Write(const ElementPath& path, const uint8_t* data, size_t size);

    HRESULT MakeStorage(const ElementPath& path, bool parents, bool exist_ok);
    HRESULT Remove(const ElementPath& path, bool recursive);
    // Renames within a storage or moves to another; STG_E_FILEALREADYEXISTS
    // when `to` exists.
    HRESULT Move(const ElementPath& from, const ElementPath& to);
    // Copies an element (with everything below it) to `to` in `target`,
    // which may be this tree; STG_E_FILEALREADYEXISTS when `to` exists.
    HRESULT Copy(const ElementPath& from, FileTree& target, const ElementPath& to);
    HRESULT SetClass(const ElementPath& path, const CLSID& clsid);
    HRESULT SetState(const ElementPath& path, DWORD bits, DWORD mask);
    // Null leaves a time as it is.
    HRESULT SetTimes(const ElementPath& path, const FILETIME* ctime, const FILETIME* mtime);

    // The storage at `path` (opened and cached), for the property-set calls.
    // The caller holds the mutex while using it.
    HRESULT StorageAt(const ElementPath& path, IStorage** out);

    // A memory file's bytes: their count, then a copy into `buffer`.
    HRESULT MemorySize(uint64_t* size);
    HRESULT ReadMemory(uint8_t* buffer, uint64_t size);

    // Reads the whole of `stream` from offset 0 into `buffer` (`size` bytes);
    // `*done` gets the count read (fewer when the stream ends first).
    static HRESULT ReadAll(IStream* stream, uint8_t* buffer, uint64_t size, uint64_t* done);
    static HRESULT WriteAll(IStream* stream, const uint8_t* data, uint64_t size);

private:
    FileTree(IStorage* root, ILockBytes* bytes, DWORD mode);

    struct HeldStream {
        Ref<IStream> stream;
        int holders = 0;
    };

    HRESULT Storage(const ElementPath& path, bool create, IStorage** out) {
        return Storage(path, path.size(), create, out);
    }
    // The storage at the first `depth` names of `path`.
    HRESULT Storage(const ElementPath& path, size_t depth, bool create, IStorage** out);
    HRESULT Parent(const ElementPath& path, bool create, IStorage** out);
    DWORD ChildMode(bool write) const;
    bool Busy(const ElementPath& path) const;  // a stream open at or below path
    void Forget(const ElementPath& path);      // drops cached storages at and below path
    HRESULT RootStat(ElementStat* out);

    std::recursive_mutex m_mutex;
    Ref<IStorage> m_root;
    Ref<ILockBytes> m_bytes;
    DWORD m_mode;
    std::map<ElementPath, Ref<IStorage>, PathLess> m_storages;  // below the root
    std::map<ElementPath, HeldStream, PathLess> m_streams;
};

// Fills `out` from a STATSTG (whose name it does not free).
void FromStatstg(const STATSTG& st, ElementStat* out);

}  // namespace kvpy
