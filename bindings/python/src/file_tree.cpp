// The compound file behind kvstg.open and kvstg.olefile: elements by path
// over the platform's storages and streams (see file_tree.h).
#include "file_tree.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace kvpy {

namespace {

constexpr ULONG kIoChunk = 1u << 30;  // one platform call moves at most this much
const HRESULT kNotEmpty = HRESULT_FROM_WIN32(145);  // ERROR_DIR_NOT_EMPTY


uint64_t Units(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

ElementPath ParentOf(const ElementPath& path) { return ElementPath(path.begin(), path.end() - 1); }

// Names under the simple upper-casing of single units that element lookups
// use. ASCII letters map as the engine maps them, whatever the locale (and
// without a call into the C library); other units through towupper.
wint_t Upper(char16_t unit) {
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? wint_t(unit - 0x20) : wint_t(unit);
    return std::towupper(wint_t(unit));
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool NameLess(const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return Upper(x) < Upper(y); });
}

bool StartsWith(const ElementPath& path, const ElementPath& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin(), SameName);
}

}  // namespace

bool PathLess::operator()(const ElementPath& a, const ElementPath& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), NameLess);
}

bool PathLess::operator()(const ElementPath& a, const PathPrefix& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.path.begin(), b.path.begin() + ptrdiff_t(b.depth),
                                        NameLess);
}

bool PathLess::operator()(const PathPrefix& a, const ElementPath& b) const {
    return std::lexicographical_compare(a.path.begin(), a.path.begin() + ptrdiff_t(a.depth), b.begin(), b.end(),
                                        NameLess);
}

void FromStatstg(const STATSTG& st, ElementStat* out) {
    if (st.pwcsName) out->name = std::u16string(st.pwcsName);
    out->type = st.type;
    out->size = st.cbSize.QuadPart;
    out->clsid = st.clsid;
    out->state = st.grfStateBits;
    out->ctime = Units(st.ctime);
    out->mtime = Units(st.mtime);
}

FileTree::FileTree(IStorage* root, ILockBytes* bytes, DWORD mode) : m_root(root), m_bytes(bytes), m_mode(mode) {}

FileTree::~FileTree() { Close(); }

HRESULT FileTree::OpenFile(const std::u16string& name, DWORD mode, bool create, std::shared_ptr<FileTree>* out) {
    IStorage* root = nullptr;
    HRESULT hr = create ? StgCreateDocfile(name.c_str(), mode, 0, &root)
                        : StgOpenStorage(name.c_str(), nullptr, mode, nullptr, 0, &root);
    if (FAILED(hr)) return hr;
    out->reset(new FileTree(root, nullptr, mode));
    return S_OK;
}

HRESULT FileTree::OpenMemory(const uint8_t* data, size_t size, DWORD mode, bool create,
                             std::shared_ptr<FileTree>* out) {
    if (!create) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
        if (!block) return STG_E_INSUFFICIENTMEMORY;
        if (size) {
            void* p = GlobalLock(block);
            std::memcpy(p, data, size);
            GlobalUnlock(block);
        }
        return OpenBlock(block, mode, out);
    }
    Ref<ILockBytes> bytes;
    HRESULT hr = CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.put());
    if (FAILED(hr)) return hr;
    IStorage* root = nullptr;
    if (hr = StgCreateDocfileOnILockBytes(bytes.get(), mode | STGM_CREATE, 0, &root); FAILED(hr)) return hr;
    ILockBytes* kept = bytes.get();
    kept->AddRef();
    out->reset(new FileTree(root, kept, mode));
    return S_OK;
}

HRESULT FileTree::OpenBlock(HGLOBAL block, DWORD mode, std::shared_ptr<FileTree>* out) {
    Ref<ILockBytes> bytes;
    HRESULT hr = CreateILockBytesOnHGlobal(block, TRUE, bytes.put());
    if (FAILED(hr)) {
        GlobalFree(block);
        return hr;
    }
    IStorage* root = nullptr;
    if (hr = StgOpenStorageOnILockBytes(bytes.get(), nullptr, mode, nullptr, 0, &root); FAILED(hr)) return hr;
    ILockBytes* kept = bytes.get();
    kept->AddRef();
    out->reset(new FileTree(root, kept, mode));
    return S_OK;
}

void FileTree::Close() {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_streams.clear();
    // Innermost first: a storage's path sorts after its parent's.
    while (!m_storages.empty()) m_storages.erase(std::prev(m_storages.end()));
    m_root.reset();
}

HRESULT FileTree::Commit(DWORD flags) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    return m_root->Commit(flags);
}

HRESULT FileTree::Revert() {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    // What is open below the root goes with the changes; a held stream's
    // handles learn it from the platform (STG_E_REVERTED).
    m_streams.clear();
    while (!m_storages.empty()) m_storages.erase(std::prev(m_storages.end()));
    return m_root->Revert();
}

DWORD FileTree::ChildMode(bool write) const {
    // Children of a writable file open for writing, so that one opening
    // serves readers and writers alike.
    return ((write || writable()) ? STGM_READWRITE : STGM_READ) | STGM_SHARE_EXCLUSIVE;
}

HRESULT FileTree::Storage(const ElementPath& path, size_t depth, bool create, IStorage** out) {
    *out = nullptr;
    if (!m_root) return STG_E_REVERTED;
    if (depth == 0) {
        *out = m_root.get();
        return S_OK;
    }
    auto found = m_storages.find(PathPrefix{path, depth});
    if (found != m_storages.end()) {
        *out = found->second.get();
        return S_OK;
    }
    IStorage* parent = nullptr;
    if (HRESULT hr = Storage(path, depth - 1, create, &parent); FAILED(hr)) return hr;
    const std::u16string& name = path[depth - 1];
    Ref<IStorage> opened;
    HRESULT hr = parent->OpenStorage(name.c_str(), nullptr, ChildMode(false), nullptr, 0, opened.put());
    if (hr == STG_E_FILENOTFOUND && create && writable())
        hr = parent->CreateStorage(name.c_str(), ChildMode(true), 0, 0, opened.put());
    if (FAILED(hr)) return hr;
    *out = opened.get();
    m_storages.emplace(ElementPath(path.begin(), path.begin() + ptrdiff_t(depth)), std::move(opened));
    return S_OK;
}

HRESULT FileTree::Parent(const ElementPath& path, bool create, IStorage** out) {
    if (path.empty()) {
        *out = nullptr;
        return STG_E_INVALIDPARAMETER;
    }
    return Storage(path, path.size() - 1, create, out);
}

HRESULT FileTree::StorageAt(const ElementPath& path, IStorage** out) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return Storage(path, false, out);
}

bool FileTree::Busy(const ElementPath& path) const {
    for (auto it = m_streams.lower_bound(path); it != m_streams.end() && StartsWith(it->first, path); ++it)
        if (it->second.holders > 0) return true;
    return false;
}

void FileTree::Forget(const ElementPath& path) {
    // Paths below `path` sort right after it; innermost go first.
    std::vector<ElementPath> doomed;
    for (auto it = m_storages.lower_bound(path); it != m_storages.end() && StartsWith(it->first, path); ++it)
        doomed.push_back(it->first);
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) m_storages.erase(*it);
}

HRESULT FileTree::RootStat(ElementStat* out) {
    STATSTG st{};
    if (HRESULT hr = m_root->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    FromStatstg(st, out);
    out->type = STGTY_STORAGE;
    return S_OK;
}

HRESULT FileTree::Stat(const ElementPath& path, ElementStat* out) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    if (path.empty()) return RootStat(out);
    STATSTG st{};
    HRESULT hr;
    if (auto held = m_streams.find(path); held != m_streams.end()) {
        hr = held->second.stream->Stat(&st, STATFLAG_NONAME);
    } else if (auto cached = m_storages.find(path); cached != m_storages.end()) {
        hr = cached->second->Stat(&st, STATFLAG_NONAME);
    } else {
        IStorage* parent = nullptr;
        if (hr = Parent(path, false, &parent); FAILED(hr)) return hr;
        Ref<IStream> stream;
        hr = parent->OpenStream(path.back().c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put());
        if (SUCCEEDED(hr)) {
            hr = stream->Stat(&st, STATFLAG_NONAME);
        } else if (hr == STG_E_FILENOTFOUND) {
            IStorage* storage = nullptr;
            if (hr = Storage(path, false, &storage); SUCCEEDED(hr)) hr = storage->Stat(&st, STATFLAG_NONAME);
        }
    }
    if (FAILED(hr)) return hr;
    FromStatstg(st, out);
    out->name = path.back();
    return S_OK;
}

namespace {

// Every element of `storage`, in the platform's order.
HRESULT ListStorage(IStorage* storage, std::vector<ElementStat>* out) {
    Ref<IEnumSTATSTG> elements;
    if (HRESULT hr = storage->EnumElements(0, nullptr, 0, elements.put()); FAILED(hr)) return hr;
    STATSTG batch[64];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = elements->Next(64, batch, &got);
        if (FAILED(hr)) return hr;
        for (ULONG i = 0; i < got; ++i) {
            ElementStat e;
            FromStatstg(batch[i], &e);
            CoTaskMemFree(batch[i].pwcsName);
            out->push_back(std::move(e));
        }
        if (hr == S_FALSE || got == 0) return S_OK;
    }
}

}  // namespace

HRESULT FileTree::List(const ElementPath& path, std::vector<ElementStat>* out) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    IStorage* storage = nullptr;
    if (HRESULT hr = Storage(path, false, &storage); FAILED(hr)) return hr;
    return ListStorage(storage, out);
}

HRESULT FileTree::Walk(const ElementPath& path, bool tolerant, std::vector<WalkEntry>* out,
                       std::vector<WalkProblem>* problems) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    IStorage* start = nullptr;
    if (HRESULT hr = Storage(path, false, &start); FAILED(hr)) return hr;
    // Depth first without recursion: each frame holds its storage open while
    // what lies below it is walked (a storage cached by the tree is borrowed,
    // as it cannot be opened twice).
    struct Frame {
        IStorage* storage;
        Ref<IStorage> owned;
        ElementPath path;
        int64_t index;
        std::vector<ElementStat> children;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](IStorage* storage, Ref<IStorage> owned, ElementPath at, int64_t index) -> HRESULT {
        Frame f{storage, std::move(owned), std::move(at), index, {}, 0};
        HRESULT hr = ListStorage(storage, &f.children);
        if (FAILED(hr)) {
            if (!tolerant) return hr;
            problems->push_back({index, hr});
        }
        stack.push_back(std::move(f));
        return S_OK;
    };
    if (HRESULT hr = enter(start, Ref<IStorage>(), path, -1); FAILED(hr)) return hr;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.children.size()) {
            stack.pop_back();
            continue;
        }
        ElementStat& child = top.children[top.next++];
        int64_t index = int64_t(out->size());
        out->push_back({child, top.index});
        if (child.type != STGTY_STORAGE) continue;
        ElementPath at = top.path;
        at.push_back(child.name);
        IStorage* storage = nullptr;
        Ref<IStorage> owned;
        if (auto cached = m_storages.find(at); cached != m_storages.end()) {
            storage = cached->second.get();
        } else {
            HRESULT hr = top.storage->OpenStorage(child.name.c_str(), nullptr, ChildMode(false), nullptr, 0,
                                                  owned.put());
            if (FAILED(hr)) {
                if (!tolerant) return hr;
                problems->push_back({index, hr});
                continue;
            }
            storage = owned.get();
        }
        if (HRESULT hr = enter(storage, std::move(owned), std::move(at), index); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT FileTree::OpenStream(const ElementPath& path, bool write, bool create, bool parents, bool truncate,
                             Ref<IStream>* out) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    out->reset();
    if (!m_root) return STG_E_REVERTED;
    if ((write || create || truncate) && !writable()) return STG_E_ACCESSDENIED;
    if (auto held = m_streams.find(path); held != m_streams.end()) {
        *out = held->second.stream;
    } else {
        IStorage* parent = nullptr;
        if (HRESULT hr = Parent(path, create && parents, &parent); FAILED(hr)) return hr;
        HRESULT hr = parent->OpenStream(path.back().c_str(), nullptr, ChildMode(write), 0, out->put());
        if (hr == STG_E_FILENOTFOUND && create)
            hr = parent->CreateStream(path.back().c_str(), ChildMode(true), 0, 0, out->put());
        if (FAILED(hr)) return hr;
    }
    if (truncate) {
        ULARGE_INTEGER zero{};
        if (HRESULT hr = (*out)->SetSize(zero); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT FileTree::HoldStream(const ElementPath& path, bool write, bool create, bool parents, bool truncate,
                             Ref<IStream>* out) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (HRESULT hr = OpenStream(path, write, create, parents, truncate, out); FAILED(hr)) return hr;
    HeldStream& held = m_streams[path];
    if (!held.stream) held.stream = *out;
    ++held.holders;
    return S_OK;
}

void FileTree::StreamClosed(const ElementPath& path) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    auto held = m_streams.find(path);
    if (held != m_streams.end() && --held->second.holders <= 0) m_streams.erase(held);
}

HRESULT FileTree::Write(const ElementPath& path, const uint8_t* data, size_t size) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    Ref<IStream> stream;
    if (HRESULT hr = OpenStream(path, true, true, true, false, &stream); FAILED(hr)) return hr;
    ULARGE_INTEGER length;
    length.QuadPart = size;
    if (HRESULT hr = stream->SetSize(length); FAILED(hr)) return hr;
    return WriteAll(stream.get(), data, size);
}

HRESULT FileTree::MakeStorage(const ElementPath& path, bool parents, bool exist_ok) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    if (path.empty()) return exist_ok ? S_OK : STG_E_FILEALREADYEXISTS;
    if (!writable()) return STG_E_ACCESSDENIED;
    IStorage* parent = nullptr;
    if (HRESULT hr = Parent(path, parents, &parent); FAILED(hr)) return hr;
    IStorage* existing = nullptr;
    HRESULT hr = Storage(path, false, &existing);
    if (SUCCEEDED(hr)) return exist_ok ? S_OK : STG_E_FILEALREADYEXISTS;
    if (hr != STG_E_FILENOTFOUND) return hr;
    Ref<IStorage> made;
    if (hr = parent->CreateStorage(path.back().c_str(), ChildMode(true), 0, 0, made.put()); FAILED(hr)) return hr;
    m_storages.emplace(path, std::move(made));
    return S_OK;
}

HRESULT FileTree::Remove(const ElementPath& path, bool recursive) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    if (path.empty() || !writable() || Busy(path)) return STG_E_ACCESSDENIED;
    ElementStat st;
    if (HRESULT hr = Stat(path, &st); FAILED(hr)) return hr;
    if (st.type == STGTY_STORAGE && !recursive) {
        std::vector<ElementStat> inside;
        if (HRESULT hr = List(path, &inside); FAILED(hr)) return hr;
        if (!inside.empty()) return kNotEmpty;
    }
    Forget(path);
    IStorage* parent = nullptr;
    if (HRESULT hr = Parent(path, false, &parent); FAILED(hr)) return hr;
    return parent->DestroyElement(path.back().c_str());
}

HRESULT FileTree::Move(const ElementPath& from, const ElementPath& to) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    if (from.empty() || to.empty() || !writable() || Busy(from)) return STG_E_ACCESSDENIED;
    if (StartsWith(to, from) && to.size() > from.size()) return STG_E_ACCESSDENIED;  // into itself
    ElementStat st;
    if (HRESULT hr = Stat(from, &st); FAILED(hr)) return hr;
    const bool same_parent = from.size() == to.size() && StartsWith(to, ParentOf(from));
    // Names compare without regard to letter case: a new case of the same
    // name is a rename, any other existing name is taken.
    if (SUCCEEDED(Stat(to, &st)) && !(same_parent && SameName(from.back(), to.back())))
        return STG_E_FILEALREADYEXISTS;
    Forget(from);
    IStorage* source = nullptr;
    if (HRESULT hr = Parent(from, false, &source); FAILED(hr)) return hr;
    if (same_parent) return source->RenameElement(from.back().c_str(), to.back().c_str());
    IStorage* target = nullptr;
    if (HRESULT hr = Parent(to, false, &target); FAILED(hr)) return hr;
    return source->MoveElementTo(from.back().c_str(), target, to.back().c_str(), STGMOVE_MOVE);
}

HRESULT FileTree::Copy(const ElementPath& from, FileTree& target, const ElementPath& to) {
    std::unique_lock<std::recursive_mutex> mine(m_mutex, std::defer_lock), theirs(target.m_mutex, std::defer_lock);
    if (&target == this) mine.lock();
    else std::lock(mine, theirs);
    if (!m_root || !target.m_root) return STG_E_REVERTED;
    if (from.empty() || to.empty()) return STG_E_INVALIDPARAMETER;
    if (!target.writable() || Busy(from)) return STG_E_ACCESSDENIED;
    if (&target == this && StartsWith(to, from)) return STG_E_ACCESSDENIED;  // into itself
    ElementStat st;
    if (HRESULT hr = Stat(from, &st); FAILED(hr)) return hr;
    if (SUCCEEDED(target.Stat(to, &st))) return STG_E_FILEALREADYEXISTS;
    Forget(from);
    IStorage* source = nullptr;
    if (HRESULT hr = Parent(from, false, &source); FAILED(hr)) return hr;
    IStorage* destination = nullptr;
    if (HRESULT hr = target.Parent(to, true, &destination); FAILED(hr)) return hr;
    return source->MoveElementTo(from.back().c_str(), destination, to.back().c_str(), STGMOVE_COPY);
}

HRESULT FileTree::SetClass(const ElementPath& path, const CLSID& clsid) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    if (!writable()) return STG_E_ACCESSDENIED;
    IStorage* storage = nullptr;
    HRESULT hr = Storage(path, false, &storage);
    if (hr == STG_E_FILENOTFOUND) {
        ElementStat st;
        if (SUCCEEDED(Stat(path, &st))) return STG_E_INVALIDFUNCTION;  // a stream has no class of its own to set
    }
    if (FAILED(hr)) return hr;
    return storage->SetClass(clsid);
}

HRESULT FileTree::SetState(const ElementPath& path, DWORD bits, DWORD mask) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    if (!writable()) return STG_E_ACCESSDENIED;
    IStorage* storage = nullptr;
    HRESULT hr = Storage(path, false, &storage);
    if (hr == STG_E_FILENOTFOUND) {
        ElementStat st;
        if (SUCCEEDED(Stat(path, &st))) return STG_E_INVALIDFUNCTION;
    }
    if (FAILED(hr)) return hr;
    return storage->SetStateBits(bits, mask);
}

HRESULT FileTree::SetTimes(const ElementPath& path, const FILETIME* ctime, const FILETIME* mtime) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_root) return STG_E_REVERTED;
    if (!writable()) return STG_E_ACCESSDENIED;
    if (path.empty()) return m_root->SetElementTimes(nullptr, ctime, nullptr, mtime);
    ElementStat st;
    if (HRESULT hr = Stat(path, &st); FAILED(hr)) return hr;
    IStorage* parent = nullptr;
    if (HRESULT hr = Parent(path, false, &parent); FAILED(hr)) return hr;
    return parent->SetElementTimes(path.back().c_str(), ctime, nullptr, mtime);
}

HRESULT FileTree::MemorySize(uint64_t* size) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    *size = 0;
    if (!m_bytes) return STG_E_INVALIDFUNCTION;
    STATSTG st{};
    if (HRESULT hr = m_bytes->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    *size = st.cbSize.QuadPart;
    return S_OK;
}

HRESULT FileTree::ReadMemory(uint8_t* buffer, uint64_t size) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_bytes) return STG_E_INVALIDFUNCTION;
    for (uint64_t done = 0; done < size;) {
        ULONG want = ULONG(std::min<uint64_t>(size - done, kIoChunk)), got = 0;
        ULARGE_INTEGER at;
        at.QuadPart = done;
        if (HRESULT hr = m_bytes->ReadAt(at, buffer + done, want, &got); FAILED(hr)) return hr;
        if (got == 0) return STG_E_READFAULT;
        done += got;
    }
    return S_OK;
}

HRESULT FileTree::ReadAll(IStream* stream, uint8_t* buffer, uint64_t size, uint64_t* done) {
    *done = 0;
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    while (*done < size) {
        ULONG want = ULONG(std::min<uint64_t>(size - *done, kIoChunk)), got = 0;
        if (HRESULT hr = stream->Read(buffer + *done, want, &got); FAILED(hr)) return hr;
        if (got == 0) break;
        *done += got;
    }
    return S_OK;
}

HRESULT FileTree::WriteAll(IStream* stream, const uint8_t* data, uint64_t size) {
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    for (uint64_t done = 0; done < size;) {
        ULONG want = ULONG(std::min<uint64_t>(size - done, kIoChunk)), put = 0;
        if (HRESULT hr = stream->Write(data + done, want, &put); FAILED(hr)) return hr;
        if (put == 0) return STG_E_WRITEFAULT;
        done += put;
    }
    return S_OK;
}

}  // namespace kvpy
