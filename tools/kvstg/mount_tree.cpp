#include "mount_tree.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "names.h"
#include "session.h"

namespace kvstg {

namespace {

constexpr DWORD kStreamRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kStreamWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr size_t kMaxName = 31;

bool IsZero(const FILETIME& t) { return t.dwLowDateTime == 0 && t.dwHighDateTime == 0; }

struct timespec TimespecOf(const FILETIME& t) {
    // 100-ns units since 1601 to seconds and nanoseconds since 1970.
    constexpr uint64_t kEpochDifference = 116444736000000000ull;
    uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    struct timespec ts{};
    if (ticks >= kEpochDifference) {
        ticks -= kEpochDifference;
        ts.tv_sec = time_t(ticks / 10000000u);
        ts.tv_nsec = long(ticks % 10000000u) * 100;
    }
    return ts;
}

FILETIME FiletimeOf(const struct timespec& ts) {
    constexpr uint64_t kEpochDifference = 116444736000000000ull;
    uint64_t ticks = ts.tv_sec < 0 ? 0 : uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100 + kEpochDifference;
    return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

FILETIME Now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return FiletimeOf(ts);
}

ElementPath ParentOf(const ElementPath& path) { return ElementPath(path.begin(), path.end() - 1); }

bool IsBelow(const ElementPath& path, const ElementPath& top) {
    return path.size() >= top.size() && std::equal(top.begin(), top.end(), path.begin());
}

// Names compare as the format compares them (case-insensitively), so two
// names that differ only in letter case are one element to the engine.
bool SameNameToEngine(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

int ErrnoFor(HRESULT hr) {
    switch (hr) {
        case S_OK: return 0;
        case STG_E_FILENOTFOUND:
        case STG_E_PATHNOTFOUND: return ENOENT;
        case STG_E_FILEALREADYEXISTS: return EEXIST;
        case STG_E_ACCESSDENIED:
        case STG_E_SHAREVIOLATION:
        case STG_E_LOCKVIOLATION: return EBUSY;
        case STG_E_INVALIDNAME: return EINVAL;
        case STG_E_MEDIUMFULL: return ENOSPC;
        case STG_E_INSUFFICIENTMEMORY:
        case E_OUTOFMEMORY: return ENOMEM;
        case STG_E_DOCFILETOOLARGE: return EFBIG;
        case STG_E_REVERTED: return ESTALE;
        case STG_E_INVALIDFUNCTION: return EINVAL;
        default: return EIO;
    }
}

MountTree::MountTree(IStorage* root, bool readOnly, const struct stat& fileTimes)
    : m_readOnly(readOnly), m_fileTimes(fileTimes) {
    auto top = std::make_unique<Storage>();
    top->storage = root;
    STATSTG st{};
    if (SUCCEEDED(root->Stat(&st, STATFLAG_NONAME))) {
        top->ctime = st.ctime;
        top->mtime = st.mtime;
    }
    m_storages.emplace(ElementPath{}, std::move(top));
}

MountTree::~MountTree() {
    for (auto& [path, stream] : m_streams) stream->stream->Release();
    m_streams.clear();
    // Innermost first: a longer path sorts after its parent.
    for (auto it = m_storages.rbegin(); it != m_storages.rend(); ++it) it->second->storage->Release();
}

bool MountTree::ParsePath(const char* path, ElementPath* out, int* error) {
    try {
        *out = SplitPath(path);
    } catch (const Failure&) {
        *error = EINVAL;
        return false;
    }
    for (const std::u16string& name : *out) {
        if (name.size() > kMaxName) {
            *error = ENAMETOOLONG;
            return false;
        }
    }
    return true;
}

int MountTree::Listed(Storage* storage) {
    if (storage->listed) return 0;
    IEnumSTATSTG* elements = nullptr;
    HRESULT hr = storage->storage->EnumElements(0, nullptr, 0, &elements);
    if (FAILED(hr)) return -ErrnoFor(hr);
    STATSTG st;
    ULONG fetched = 0;
    while ((hr = elements->Next(1, &st, &fetched)) == S_OK && fetched == 1) {
        if (st.pwcsName) {
            MountedElement info;
            info.type = st.type;
            info.size = st.cbSize.QuadPart;
            info.ctime = st.ctime;
            info.mtime = st.mtime;
            if (st.type == STGTY_STORAGE || st.type == STGTY_STREAM)
                storage->children[std::u16string(st.pwcsName)] = info;
            CoTaskMemFree(st.pwcsName);
        }
    }
    elements->Release();
    if (FAILED(hr)) {
        storage->children.clear();
        return -ErrnoFor(hr);
    }
    storage->listed = true;
    return 0;
}

int MountTree::Find(const ElementPath& path, Storage** out) {
    if (auto it = m_storages.find(path); it != m_storages.end()) {
        *out = it->second.get();
        return 0;
    }
    // The nearest cached storage above, then down one name at a time.
    size_t depth = path.size();
    while (m_storages.find(ElementPath(path.begin(), path.begin() + depth)) == m_storages.end()) --depth;
    Storage* at = m_storages[ElementPath(path.begin(), path.begin() + depth)].get();
    for (; depth < path.size(); ++depth) {
        if (int e = Listed(at)) return e;
        auto child = at->children.find(path[depth]);
        if (child == at->children.end()) return -ENOENT;
        if (child->second.type != STGTY_STORAGE) return -ENOTDIR;
        IStorage* opened = nullptr;
        DWORD mode = (m_readOnly ? STGM_READ : STGM_READWRITE) | STGM_SHARE_EXCLUSIVE;
        HRESULT hr = at->storage->OpenStorage(path[depth].c_str(), nullptr, mode, nullptr, 0, &opened);
        if (FAILED(hr)) return -ErrnoFor(hr);
        auto storage = std::make_unique<Storage>();
        storage->storage = opened;
        storage->ctime = child->second.ctime;
        storage->mtime = child->second.mtime;
        at = storage.get();
        m_storages.emplace(ElementPath(path.begin(), path.begin() + depth + 1), std::move(storage));
    }
    *out = at;
    return 0;
}

int MountTree::Lookup(const ElementPath& path, Storage** parent, MountedElement** info) {
    if (path.empty()) return -EINVAL;
    if (int e = Find(ParentOf(path), parent)) return e;
    if (int e = Listed(*parent)) return e;
    auto it = (*parent)->children.find(path.back());
    if (it == (*parent)->children.end()) return -ENOENT;
    *info = &it->second;
    return 0;
}

void MountTree::FillStat(const MountedElement& info, struct stat* st) const {
    std::memset(st, 0, sizeof *st);
    bool storage = info.type == STGTY_STORAGE;
    mode_t write = m_readOnly ? 0 : 0200;
    st->st_mode = storage ? (S_IFDIR | 0555 | write) : (S_IFREG | 0444 | write);
    st->st_nlink = storage ? 2 : 1;
    st->st_uid = m_fileTimes.st_uid;
    st->st_gid = m_fileTimes.st_gid;
    st->st_size = off_t(info.size);
    st->st_blksize = 4096;
    st->st_blocks = off_t((info.size + 511) / 512);
    // Elements that keep no times (streams, by the format) show the file's.
    st->st_mtim = IsZero(info.mtime) ? m_fileTimes.st_mtim : TimespecOf(info.mtime);
    st->st_ctim = IsZero(info.ctime) ? st->st_mtim : TimespecOf(info.ctime);
    st->st_atim = st->st_mtim;
}

int MountTree::PropsDepth(const ElementPath& path) {
    if (!path.empty() && path.back() == u".props") return 1;
    if (path.size() >= 2 && path[path.size() - 2] == u".props") return 2;
    return 0;
}

const std::vector<PropertySetFile>* MountTree::Sets(Storage* storage) {
    if (Listed(storage) != 0) return nullptr;
    // A storage's own element of that name wins.
    if (storage->children.count(u".props")) return nullptr;
    if (!storage->setsRead) {
        storage->sets.clear();
        bool maybe = false;
        for (const auto& [name, info] : storage->children) maybe = maybe || (!name.empty() && name[0] == u'\x05');
        if (maybe) storage->sets = PropertySetFiles(storage->storage);
        storage->setsRead = true;
    }
    return storage->sets.empty() ? nullptr : &storage->sets;
}

int MountTree::StatProps(const ElementPath& path, struct stat* st) {
    int depth = PropsDepth(path);
    ElementPath owner(path.begin(), path.end() - depth);
    Storage* storage = nullptr;
    if (int e = Find(owner, &storage)) return e;
    const std::vector<PropertySetFile>* sets = Sets(storage);
    if (!sets) return -ENOENT;
    MountedElement info;
    info.mtime = storage->mtime;
    info.ctime = storage->ctime;
    if (depth == 1) {
        info.type = STGTY_STORAGE;
        FillStat(info, st);
    } else {
        const PropertySetFile* file = nullptr;
        for (const PropertySetFile& f : *sets) {
            if (std::u16string(f.name.begin(), f.name.end()) == path.back()) file = &f;
        }
        if (!file) return -ENOENT;
        info.type = STGTY_STREAM;
        info.size = file->text.size();
        FillStat(info, st);
    }
    st->st_mode &= ~mode_t(0222);  // read-only
    return 0;
}

int MountTree::OpenProps(const ElementPath& path, OpenStream** out) {
    if (PropsDepth(path) != 2) return -EISDIR;
    Storage* storage = nullptr;
    if (int e = Find(ElementPath(path.begin(), path.end() - 2), &storage)) return e;
    const std::vector<PropertySetFile>* sets = Sets(storage);
    if (!sets) return -ENOENT;
    for (const PropertySetFile& f : *sets) {
        if (std::u16string(f.name.begin(), f.name.end()) != path.back()) continue;
        // Each opening reads its own copy, so it stays whole while the sets change.
        auto open = std::make_unique<OpenStream>();
        open->path = path;
        open->text = f.text;
        open->opens = 1;
        *out = open.release();
        return 0;
    }
    return -ENOENT;
}

int MountTree::Stat(const ElementPath& path, struct stat* st) {
    if (PropsDepth(path)) return StatProps(path, st);
    if (path.empty()) {
        MountedElement root;
        root.type = STGTY_STORAGE;
        root.ctime = m_storages[ElementPath{}]->ctime;
        root.mtime = m_storages[ElementPath{}]->mtime;
        FillStat(root, st);
        return 0;
    }
    Storage* parent = nullptr;
    MountedElement* info = nullptr;
    if (int e = Lookup(path, &parent, &info)) return e;
    MountedElement shown = *info;
    // An open stream's size is the stream's own, written or not.
    if (auto open = m_streams.find(path); open != m_streams.end()) {
        STATSTG now{};
        if (SUCCEEDED(open->second->stream->Stat(&now, STATFLAG_NONAME))) shown.size = now.cbSize.QuadPart;
    }
    FillStat(shown, st);
    return 0;
}

int MountTree::Open(const ElementPath& path, bool write, OpenStream** out) {
    if (PropsDepth(path)) return write ? -EROFS : OpenProps(path, out);
    if (write && m_readOnly) return -EROFS;
    if (auto it = m_streams.find(path); it != m_streams.end()) {
        OpenStream* open = it->second.get();
        if (write && !open->writable) return -EBUSY;  // opened for reading first; the engine allows one opening
        ++open->opens;
        *out = open;
        return 0;
    }
    Storage* parent = nullptr;
    MountedElement* info = nullptr;
    if (int e = Lookup(path, &parent, &info)) return e;
    if (info->type != STGTY_STREAM) return -EISDIR;
    IStream* stream = nullptr;
    // A writable mount opens every stream for writing, so a later writer of
    // the same file shares the one opening the engine allows.
    bool writable = !m_readOnly;
    HRESULT hr = parent->storage->OpenStream(path.back().c_str(), nullptr, writable ? kStreamWrite : kStreamRead, 0,
                                             &stream);
    if (FAILED(hr)) return -ErrnoFor(hr);
    auto open = std::make_unique<OpenStream>();
    open->path = path;
    open->stream = stream;
    open->writable = writable;
    open->opens = 1;
    *out = open.get();
    m_streams.emplace(path, std::move(open));
    return 0;
}

int MountTree::Create(const ElementPath& path, OpenStream** out) {
    if (m_readOnly || PropsDepth(path)) return -EROFS;
    if (path.empty()) return -EEXIST;
    Storage* parent = nullptr;
    if (int e = Find(ParentOf(path), &parent)) return e;
    if (int e = Listed(parent)) return e;
    if (parent->children.count(path.back())) return Open(path, true, out);
    for (const auto& [name, info] : parent->children) {
        if (SameNameToEngine(name, path.back())) return -EEXIST;
    }
    IStream* stream = nullptr;
    HRESULT hr = parent->storage->CreateStream(path.back().c_str(), kStreamWrite | STGM_FAILIFTHERE, 0, 0, &stream);
    if (FAILED(hr)) return -ErrnoFor(hr);
    MountedElement info;
    info.type = STGTY_STREAM;
    parent->children[path.back()] = info;
    Changed(parent);
    auto open = std::make_unique<OpenStream>();
    open->path = path;
    open->stream = stream;
    open->writable = true;
    open->opens = 1;
    *out = open.get();
    m_streams.emplace(path, std::move(open));
    return 0;
}

void MountTree::Close(OpenStream* stream) {
    if (!stream->stream) {  // a ".props" file, owned by its opening alone
        delete stream;
        return;
    }
    if (--stream->opens > 0) return;
    STATSTG st{};
    if (SUCCEEDED(stream->stream->Stat(&st, STATFLAG_NONAME))) {
        Storage* parent = nullptr;
        MountedElement* info = nullptr;
        if (Lookup(stream->path, &parent, &info) == 0) {
            info->size = st.cbSize.QuadPart;
            if (stream->writable) Changed(parent);
        }
    }
    stream->stream->Release();
    m_streams.erase(stream->path);  // frees `stream`
}

int MountTree::Read(OpenStream* stream, char* buffer, size_t size, uint64_t offset, size_t* done) {
    if (!stream->stream) {
        size_t from = offset < stream->text.size() ? size_t(offset) : stream->text.size();
        *done = std::min(size, stream->text.size() - from);
        std::memcpy(buffer, stream->text.data() + from, *done);
        return 0;
    }
    LARGE_INTEGER at;
    at.QuadPart = int64_t(offset);
    HRESULT hr = stream->stream->Seek(at, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return -ErrnoFor(hr);
    ULONG read = 0;
    hr = stream->stream->Read(buffer, ULONG(size), &read);
    if (FAILED(hr)) return -ErrnoFor(hr);
    *done = read;
    return 0;
}

int MountTree::Write(OpenStream* stream, const char* buffer, size_t size, uint64_t offset, size_t* done) {
    if (!stream->writable) return -EBADF;
    LARGE_INTEGER at;
    at.QuadPart = int64_t(offset);
    HRESULT hr = stream->stream->Seek(at, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return -ErrnoFor(hr);
    ULONG written = 0;
    hr = stream->stream->Write(buffer, ULONG(size), &written);
    if (FAILED(hr)) return -ErrnoFor(hr);
    *done = written;
    return 0;
}

int MountTree::Truncate(const ElementPath& path, OpenStream* stream, uint64_t size) {
    if (m_readOnly || PropsDepth(path)) return -EROFS;
    OpenStream* opened = stream;
    if (!opened) {
        if (int e = Open(path, true, &opened)) return e;
    }
    ULARGE_INTEGER newSize;
    newSize.QuadPart = size;
    HRESULT hr = opened->stream->SetSize(newSize);
    if (!stream) Close(opened);
    return FAILED(hr) ? -ErrnoFor(hr) : 0;
}

int MountTree::MakeStorage(const ElementPath& path) {
    if (m_readOnly || PropsDepth(path)) return -EROFS;
    if (path.empty()) return -EEXIST;
    Storage* parent = nullptr;
    if (int e = Find(ParentOf(path), &parent)) return e;
    if (int e = Listed(parent)) return e;
    for (const auto& [name, info] : parent->children) {
        if (SameNameToEngine(name, path.back())) return -EEXIST;
    }
    IStorage* created = nullptr;
    HRESULT hr = parent->storage->CreateStorage(path.back().c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                                &created);
    if (FAILED(hr)) return -ErrnoFor(hr);
    MountedElement info;
    info.type = STGTY_STORAGE;
    STATSTG st{};
    if (SUCCEEDED(created->Stat(&st, STATFLAG_NONAME))) {
        info.ctime = st.ctime;
        info.mtime = st.mtime;
    }
    if (IsZero(info.mtime)) info.ctime = info.mtime = Now();
    parent->children[path.back()] = info;
    Changed(parent);
    auto storage = std::make_unique<Storage>();
    storage->storage = created;
    storage->listed = true;  // new and empty
    storage->ctime = info.ctime;
    storage->mtime = info.mtime;
    m_storages.emplace(path, std::move(storage));
    return 0;
}

bool MountTree::Busy(const ElementPath& path) const {
    // Paths below `path` sort right after it.
    auto it = m_streams.lower_bound(path);
    return it != m_streams.end() && IsBelow(it->first, path);
}

void MountTree::Forget(const ElementPath& path) {
    auto first = m_storages.lower_bound(path);
    auto last = first;
    while (last != m_storages.end() && IsBelow(last->first, path)) ++last;
    // Innermost first.
    for (auto it = std::make_reverse_iterator(last); it != std::make_reverse_iterator(first); ++it)
        it->second->storage->Release();
    m_storages.erase(first, last);
}

int MountTree::Remove(const ElementPath& path, bool storage) {
    if (m_readOnly || PropsDepth(path)) return -EROFS;
    if (path.empty()) return -EBUSY;
    Storage* parent = nullptr;
    MountedElement* info = nullptr;
    if (int e = Lookup(path, &parent, &info)) return e;
    if (storage && info->type != STGTY_STORAGE) return -ENOTDIR;
    if (!storage && info->type == STGTY_STORAGE) return -EISDIR;
    if (storage) {
        Storage* self = nullptr;
        if (int e = Find(path, &self)) return e;
        if (int e = Listed(self)) return e;
        if (!self->children.empty()) return -ENOTEMPTY;
    }
    if (Busy(path)) return -EBUSY;
    Forget(path);
    HRESULT hr = parent->storage->DestroyElement(path.back().c_str());
    if (FAILED(hr)) return -ErrnoFor(hr);
    parent->children.erase(path.back());
    Changed(parent);
    return 0;
}

int MountTree::Rename(const ElementPath& from, const ElementPath& to, bool noReplace) {
    if (m_readOnly || PropsDepth(from) || PropsDepth(to)) return -EROFS;
    if (from.empty() || to.empty()) return -EBUSY;
    if (IsBelow(to, from) && to != from) return -EINVAL;  // into itself
    Storage* fromParent = nullptr;
    MountedElement* fromInfo = nullptr;
    if (int e = Lookup(from, &fromParent, &fromInfo)) return e;
    Storage* toParent = nullptr;
    if (int e = Find(ParentOf(to), &toParent)) return e;
    if (int e = Listed(toParent)) return e;
    if (from == to) return 0;
    MountedElement moved = *fromInfo;
    bool storage = moved.type == STGTY_STORAGE;
    if (auto existing = toParent->children.find(to.back()); existing != toParent->children.end()) {
        // rename() replaces its target, a file by a file and a folder by a
        // folder that is empty.
        if (noReplace) return -EEXIST;
        bool targetStorage = existing->second.type == STGTY_STORAGE;
        if (storage && !targetStorage) return -ENOTDIR;
        if (!storage && targetStorage) return -EISDIR;
        if (int e = Remove(to, targetStorage)) return e;
    } else {
        for (const auto& [name, info] : toParent->children) {
            // Only a change of letter case within one storage is the same element.
            if (SameNameToEngine(name, to.back()) && !(toParent == fromParent && name == from.back())) return -EEXIST;
        }
    }
    if (Busy(from)) return -EBUSY;
    Forget(from);
    HRESULT hr = toParent == fromParent
                     ? fromParent->storage->RenameElement(from.back().c_str(), to.back().c_str())
                     : fromParent->storage->MoveElementTo(from.back().c_str(), toParent->storage, to.back().c_str(),
                                                          STGMOVE_MOVE);
    if (FAILED(hr)) return -ErrnoFor(hr);
    fromParent->children.erase(from.back());
    toParent->children[to.back()] = moved;
    Changed(fromParent);
    Changed(toParent);
    return 0;
}

int MountTree::SetTimes(const ElementPath& path, const struct timespec times[2]) {
    if (m_readOnly || PropsDepth(path)) return -EROFS;
    if (path.empty()) return 0;  // the root's times are the file's
    Storage* parent = nullptr;
    MountedElement* info = nullptr;
    if (int e = Lookup(path, &parent, &info)) return e;
    // The format keeps times for storages only; a stream's are not stored.
    if (info->type != STGTY_STORAGE) return 0;
    if (times[1].tv_nsec == UTIME_OMIT) return 0;
    FILETIME mtime = times[1].tv_nsec == UTIME_NOW ? Now() : FiletimeOf(times[1]);
    HRESULT hr = parent->storage->SetElementTimes(path.back().c_str(), nullptr, nullptr, &mtime);
    if (FAILED(hr)) return -ErrnoFor(hr);
    info->mtime = mtime;
    return 0;
}

int MountTree::Commit() {
    if (m_readOnly) return 0;
    HRESULT hr = m_storages[ElementPath{}]->storage->Commit(STGC_DEFAULT);
    return FAILED(hr) ? -ErrnoFor(hr) : 0;
}

}  // namespace kvstg
