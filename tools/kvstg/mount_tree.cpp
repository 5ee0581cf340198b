#include "mount_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "names.h"
#include "session.h"

namespace kvstg {

namespace {

constexpr DWORD kStreamRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kStreamWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr size_t kMaxName = 31;
const std::u16string kPropsName = u".props";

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

MountTree::MountTree(IStorage* root, bool readOnly, const struct stat& fileStat)
    : m_readOnly(readOnly), m_fileStat(fileStat) {
    auto top = std::make_unique<Node>();
    top->ino = kRootIno;
    top->kind = Kind::Storage;
    top->info.type = STGTY_STORAGE;
    top->folder = std::make_unique<Folder>();
    top->folder->storage = root;
    STATSTG st{};
    if (SUCCEEDED(root->Stat(&st, STATFLAG_NONAME))) {
        top->info.ctime = st.ctime;
        top->info.mtime = st.mtime;
    }
    m_nodes.emplace(kRootIno, std::move(top));
}

MountTree::~MountTree() {
    CloseAll();
    Release(Get(kRootIno));  // the root last
}

void MountTree::CloseAll() {
    for (Node* node : m_openStreams) {
        node->open->stream->Release();
        delete node->open;
        node->open = nullptr;
    }
    m_openStreams.clear();
}

int MountTree::ParseName(const char* shown, std::u16string* out) {
    std::vector<std::u16string> names;
    try {
        names = SplitPath(shown);
    } catch (const Failure&) {
        return -EINVAL;
    }
    if (names.size() != 1) return -EINVAL;
    if (names[0].size() > kMaxName) return -ENAMETOOLONG;
    *out = std::move(names[0]);
    return 0;
}

MountTree::Node* MountTree::Get(Ino ino) const {
    auto it = m_nodes.find(ino);
    return it == m_nodes.end() ? nullptr : it->second.get();
}

MountTree::Node* MountTree::Add(Node* parent, const std::u16string& name, Kind kind, const MountedElement& info) {
    auto node = std::make_unique<Node>();
    node->ino = m_nextIno++;
    node->parent = parent->ino;
    node->name = name;
    node->kind = kind;
    node->info = info;
    if (kind != Kind::Stream && kind != Kind::PropsFile) node->folder = std::make_unique<Folder>();
    Node* added = node.get();
    if (kind != Kind::PropsFolder) parent->folder->children[name] = added->ino;
    m_nodes.emplace(added->ino, std::move(node));
    return added;
}

void MountTree::Drop(Node* node) {
    // What hangs below it (an empty storage's ".props" view, that view's
    // files) goes with it.
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
        Node* at = pending.back();
        pending.pop_back();
        if (at->folder) {
            for (const auto& [name, ino] : at->folder->children) pending.push_back(Get(ino));
            if (at->folder->props) pending.push_back(Get(at->folder->props));
            at->folder->children.clear();
            at->folder->props = 0;
        }
        at->gone = true;
        m_dirty.erase(at);
        if (at->lookups == 0 && !at->open) m_nodes.erase(at->ino);
    }
}

void MountTree::Forget(Ino ino, uint64_t count) {
    Node* node = Get(ino);
    if (!node || ino == kRootIno) return;
    node->lookups = count < node->lookups ? node->lookups - count : 0;
    if (node->gone && node->lookups == 0 && !node->open) m_nodes.erase(ino);
}

int MountTree::Opened(Node* storage) {
    if (storage->folder->storage) return 0;
    // The storages above, outermost first.
    std::vector<Node*> chain;
    for (Node* at = storage; !at->folder->storage; at = Get(at->parent)) chain.push_back(at);
    DWORD mode = (m_readOnly ? STGM_READ : STGM_READWRITE) | STGM_SHARE_EXCLUSIVE;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Node* node = *it;
        IStorage* parent = Get(node->parent)->folder->storage;
        IStorage* opened = nullptr;
        HRESULT hr = parent->OpenStorage(node->name.c_str(), nullptr, mode, nullptr, 0, &opened);
        if (FAILED(hr)) return -ErrnoFor(hr);
        node->folder->storage = opened;
    }
    return 0;
}

void MountTree::Release(Node* storage) {
    if (!storage || !storage->folder || !storage->folder->storage) return;
    // Innermost first: every open storage below, then this one. A storage
    // below can be open only while its parent is.
    std::vector<Node*> order{storage};
    for (size_t i = 0; i < order.size(); ++i) {
        for (const auto& [name, ino] : order[i]->folder->children) {
            Node* child = Get(ino);
            if (child->folder && child->folder->storage) order.push_back(child);
        }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        (*it)->folder->storage->Release();
        (*it)->folder->storage = nullptr;
    }
}

int MountTree::Listed(Node* storage) {
    Folder& folder = *storage->folder;
    if (folder.listed) return 0;
    if (int e = Opened(storage)) return e;
    IEnumSTATSTG* elements = nullptr;
    HRESULT hr = folder.storage->EnumElements(0, nullptr, 0, &elements);
    if (FAILED(hr)) return -ErrnoFor(hr);
    STATSTG st;
    ULONG fetched = 0;
    std::vector<Node*> added;
    while ((hr = elements->Next(1, &st, &fetched)) == S_OK && fetched == 1) {
        if (!st.pwcsName) continue;
        if (st.type == STGTY_STORAGE || st.type == STGTY_STREAM) {
            MountedElement info;
            info.type = st.type;
            info.size = st.cbSize.QuadPart;
            info.ctime = st.ctime;
            info.mtime = st.mtime;
            std::u16string name(st.pwcsName);
            if (!folder.children.count(name))
                added.push_back(Add(storage, name, st.type == STGTY_STORAGE ? Kind::Storage : Kind::Stream, info));
        }
        CoTaskMemFree(st.pwcsName);
    }
    elements->Release();
    if (FAILED(hr)) {
        for (Node* node : added) {
            folder.children.erase(node->name);
            m_nodes.erase(node->ino);
        }
        return -ErrnoFor(hr);
    }
    folder.listed = true;
    Changed(storage);
    return 0;
}

int MountTree::Child(Node* storage, const std::u16string& name, Node** out) {
    if (int e = Listed(storage)) return e;
    auto it = storage->folder->children.find(name);
    if (it == storage->folder->children.end()) return -ENOENT;
    *out = Get(it->second);
    return 0;
}

bool MountTree::SameNameTaken(Node* storage, const std::u16string& name, const Node* except) const {
    for (const auto& [other, ino] : storage->folder->children) {
        if (SameNameToEngine(other, name) && !(except && except->ino == ino)) return true;
    }
    return false;
}

bool MountTree::Busy(const Node* node) const {
    for (const Node* open : m_openStreams) {
        for (const Node* at = open;; at = Get(at->parent)) {
            if (at == node) return true;
            if (at->ino == kRootIno) break;
        }
    }
    return false;
}

bool MountTree::IsPropsFile(Ino ino) const {
    const Node* node = Get(ino);
    return node && node->kind == Kind::PropsFile;
}

void MountTree::FillStat(const Node* node, struct stat* st) const {
    std::memset(st, 0, sizeof *st);
    bool folder = node->kind == Kind::Storage || node->kind == Kind::PropsFolder;
    bool props = node->kind == Kind::PropsFolder || node->kind == Kind::PropsFile;
    mode_t write = m_readOnly || props ? 0 : 0200;
    st->st_ino = node->ino;
    st->st_mode = folder ? (S_IFDIR | 0555 | write) : (S_IFREG | 0444 | write);
    st->st_nlink = folder ? 2 : 1;
    st->st_uid = m_fileStat.st_uid;
    st->st_gid = m_fileStat.st_gid;
    st->st_size = off_t(node->info.size);
    st->st_blksize = 4096;
    st->st_blocks = off_t((node->info.size + 511) / 512);
    // Elements that keep no times (streams, by the format) show the file's.
    const MountedElement& times = props ? Get(node->kind == Kind::PropsFile ? Get(node->parent)->parent : node->parent)->info
                                     : node->info;
    st->st_mtim = IsZero(times.mtime) ? m_fileStat.st_mtim : TimespecOf(times.mtime);
    st->st_ctim = IsZero(times.ctime) ? st->st_mtim : TimespecOf(times.ctime);
    st->st_atim = st->st_mtim;
}

const std::vector<PropertySetFile>* MountTree::Sets(Node* storage) {
    if (Listed(storage) != 0) return nullptr;
    Folder& folder = *storage->folder;
    // A storage's own element of that name wins.
    if (folder.children.count(kPropsName)) return nullptr;
    if (!folder.setsRead) {
        folder.sets.clear();
        bool maybe = false;
        for (const auto& [name, ino] : folder.children) maybe = maybe || (!name.empty() && name[0] == u'\x05');
        if (maybe && Opened(storage) == 0) folder.sets = PropertySetFiles(folder.storage);
        folder.setsRead = true;
    }
    return folder.sets.empty() ? nullptr : &folder.sets;
}

MountTree::Node* MountTree::PropsFolder(Node* storage) {
    const std::vector<PropertySetFile>* sets = Sets(storage);
    Node* props = storage->folder->props ? Get(storage->folder->props) : nullptr;
    if (!sets) {
        if (props) {
            storage->folder->props = 0;
            Drop(props);
        }
        return nullptr;
    }
    if (!props) {
        MountedElement info;
        info.type = STGTY_STORAGE;
        props = Add(storage, kPropsName, Kind::PropsFolder, info);
        storage->folder->props = props->ino;
    }
    return props;
}

int MountTree::ListProps(Node* folder) {
    const std::vector<PropertySetFile>* sets = Sets(Get(folder->parent));
    if (!sets) return -ENOENT;
    // The files follow the sets: each keeps its number while its set stays.
    std::map<std::u16string, Ino> kept;
    for (const PropertySetFile& set : *sets) {
        std::u16string name(set.name.begin(), set.name.end());
        auto it = folder->folder->children.find(name);
        Node* file = nullptr;
        if (it != folder->folder->children.end()) {
            file = Get(it->second);
            folder->folder->children.erase(it);
        } else {
            MountedElement info;
            info.type = STGTY_STREAM;
            file = Add(folder, name, Kind::PropsFile, info);
            folder->folder->children.erase(name);
        }
        file->info.size = set.text.size();
        kept[name] = file->ino;
    }
    for (const auto& [name, ino] : folder->folder->children) Drop(Get(ino));
    folder->folder->children = std::move(kept);
    folder->folder->cursorIndex = SIZE_MAX;
    return 0;
}

int MountTree::Lookup(Ino parent, const char* shown, Ino* ino, struct stat* st) {
    Node* dir = Get(parent);
    if (!dir) return -ENOENT;
    std::u16string name;
    if (int e = ParseName(shown, &name)) return e;
    Node* found = nullptr;
    if (dir->kind == Kind::PropsFolder) {
        if (int e = ListProps(dir)) return e;
        auto it = dir->folder->children.find(name);
        if (it == dir->folder->children.end()) return -ENOENT;
        found = Get(it->second);
    } else if (dir->kind == Kind::Storage) {
        int e = Child(dir, name, &found);
        if (e == -ENOENT && name == kPropsName) found = PropsFolder(dir);
        if (!found) return e ? e : -ENOENT;
    } else {
        return -ENOTDIR;
    }
    ++found->lookups;
    *ino = found->ino;
    return Stat(found->ino, st);
}

int MountTree::Stat(Ino ino, struct stat* st) {
    Node* node = Get(ino);
    if (!node || node->gone) return -ENOENT;
    if (node->kind == Kind::PropsFile || node->kind == Kind::PropsFolder) {
        // The sets' text is made anew when they change.
        Node* folder = node->kind == Kind::PropsFile ? Get(node->parent) : node;
        if (folder->gone || ListProps(folder) != 0 || node->gone) return -ENOENT;
    }
    FillStat(node, st);
    // An open stream's size is the stream's own, written or not.
    if (node->open && node->open->stream) {
        STATSTG now{};
        if (SUCCEEDED(node->open->stream->Stat(&now, STATFLAG_NONAME))) st->st_size = off_t(now.cbSize.QuadPart);
    }
    return 0;
}

int MountTree::Open(Ino ino, bool write, OpenStream** out) {
    Node* node = Get(ino);
    if (!node || node->gone) return -ENOENT;
    if (node->kind == Kind::Storage || node->kind == Kind::PropsFolder) return -EISDIR;
    if (node->kind == Kind::PropsFile) {
        if (write) return -EROFS;
        Node* folder = Get(node->parent);
        if (ListProps(folder) != 0 || node->gone) return -ENOENT;
        for (const PropertySetFile& f : *Sets(Get(folder->parent))) {
            if (std::u16string(f.name.begin(), f.name.end()) != node->name) continue;
            // Each opening reads its own copy, so it stays whole while the sets change.
            auto open = std::make_unique<OpenStream>();
            open->node = node;
            open->text = f.text;
            open->opens = 1;
            *out = open.release();
            return 0;
        }
        return -ENOENT;
    }
    if (write && m_readOnly) return -EROFS;
    if (OpenStream* open = node->open) {
        if (write && !open->writable) return -EBUSY;  // opened for reading first; the engine allows one opening
        ++open->opens;
        *out = open;
        return 0;
    }
    Node* parent = Get(node->parent);
    if (int e = Opened(parent)) return e;
    IStream* stream = nullptr;
    // A writable mount opens every stream for writing, so a later writer of
    // the same file shares the one opening the engine allows.
    bool writable = !m_readOnly;
    HRESULT hr = parent->folder->storage->OpenStream(node->name.c_str(), nullptr, writable ? kStreamWrite : kStreamRead,
                                                     0, &stream);
    if (FAILED(hr)) return -ErrnoFor(hr);
    auto open = std::make_unique<OpenStream>();
    open->node = node;
    open->stream = stream;
    open->writable = writable;
    open->opens = 1;
    node->open = open.release();
    m_openStreams.insert(node);
    *out = node->open;
    return 0;
}

int MountTree::Create(Ino parentIno, const char* shown, OpenStream** out, Ino* ino, struct stat* st) {
    Node* parent = Get(parentIno);
    if (!parent) return -ENOENT;
    if (m_readOnly || parent->kind == Kind::PropsFolder) return -EROFS;
    if (parent->kind != Kind::Storage) return -ENOTDIR;
    std::u16string name;
    if (int e = ParseName(shown, &name)) return e;
    Node* existing = nullptr;
    int e = Child(parent, name, &existing);
    if (e == 0) {
        if (existing->kind != Kind::Stream) return -EISDIR;
        if (int opened = Open(existing->ino, true, out)) return opened;
        ++existing->lookups;
        *ino = existing->ino;
        return Stat(existing->ino, st);
    }
    if (e != -ENOENT) return e;
    if (SameNameTaken(parent, name, nullptr)) return -EEXIST;
    if (int opened = Opened(parent)) return opened;
    IStream* stream = nullptr;
    HRESULT hr = parent->folder->storage->CreateStream(name.c_str(), kStreamWrite | STGM_FAILIFTHERE, 0, 0, &stream);
    if (FAILED(hr)) return -ErrnoFor(hr);
    MountedElement info;
    info.type = STGTY_STREAM;
    Node* node = Add(parent, name, Kind::Stream, info);
    Changed(parent);
    m_uncommitted = true;
    auto open = std::make_unique<OpenStream>();
    open->node = node;
    open->stream = stream;
    open->writable = true;
    open->opens = 1;
    node->open = open.release();
    m_openStreams.insert(node);
    node->dirty = true;
    m_dirty.insert(node);
    ++node->lookups;
    *out = node->open;
    *ino = node->ino;
    FillStat(node, st);
    return 0;
}

int MountTree::Flush(OpenStream* stream) {
    if (!stream->writable || !stream->node->dirty) return 0;
    return Reserve();
}

void MountTree::Close(OpenStream* stream) {
    Node* node = stream->node;
    if (!stream->stream) {  // a ".props" file, owned by its opening alone
        delete stream;
        return;
    }
    if (--stream->opens > 0) return;
    STATSTG st{};
    if (SUCCEEDED(stream->stream->Stat(&st, STATFLAG_NONAME))) {
        node->info.size = st.cbSize.QuadPart;
        if (stream->writable && !node->gone) Changed(Get(node->parent));
    }
    stream->stream->Release();
    delete stream;
    node->open = nullptr;
    m_openStreams.erase(node);
    if (node->gone && node->lookups == 0) m_nodes.erase(node->ino);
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
    m_uncommitted = true;
    stream->node->dirty = true;
    m_dirty.insert(stream->node);
    return 0;
}

int MountTree::Truncate(Ino ino, OpenStream* stream, uint64_t size) {
    Node* node = Get(ino);
    if (!node || node->gone) return -ENOENT;
    if (m_readOnly || node->kind == Kind::PropsFile || node->kind == Kind::PropsFolder) return -EROFS;
    if (node->kind == Kind::Storage) return -EISDIR;
    OpenStream* opened = stream;
    if (!opened) {
        if (int e = Open(ino, true, &opened)) return e;
    }
    ULARGE_INTEGER newSize;
    newSize.QuadPart = size;
    HRESULT hr = opened->stream->SetSize(newSize);
    if (SUCCEEDED(hr)) {
        m_uncommitted = true;
        node->dirty = true;
        m_dirty.insert(node);
        node->info.size = size;
    }
    if (!stream) Close(opened);
    return FAILED(hr) ? -ErrnoFor(hr) : 0;
}

int MountTree::MakeStorage(Ino parentIno, const char* shown, Ino* ino, struct stat* st) {
    Node* parent = Get(parentIno);
    if (!parent) return -ENOENT;
    if (m_readOnly || parent->kind == Kind::PropsFolder) return -EROFS;
    if (parent->kind != Kind::Storage) return -ENOTDIR;
    std::u16string name;
    if (int e = ParseName(shown, &name)) return e;
    if (int e = Listed(parent)) return e;
    if (SameNameTaken(parent, name, nullptr)) return -EEXIST;
    if (int e = Opened(parent)) return e;
    IStorage* created = nullptr;
    HRESULT hr = parent->folder->storage->CreateStorage(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                                        &created);
    if (FAILED(hr)) return -ErrnoFor(hr);
    MountedElement info;
    info.type = STGTY_STORAGE;
    STATSTG stat{};
    if (SUCCEEDED(created->Stat(&stat, STATFLAG_NONAME))) {
        info.ctime = stat.ctime;
        info.mtime = stat.mtime;
    }
    if (IsZero(info.mtime)) info.ctime = info.mtime = Now();
    Node* node = Add(parent, name, Kind::Storage, info);
    node->folder->storage = created;
    node->folder->listed = true;  // new and empty
    Changed(parent);
    m_uncommitted = true;
    ++node->lookups;
    *ino = node->ino;
    FillStat(node, st);
    return 0;
}

int MountTree::Remove(Ino parentIno, const char* shown, bool storage) {
    Node* parent = Get(parentIno);
    if (!parent) return -ENOENT;
    if (m_readOnly || parent->kind == Kind::PropsFolder) return -EROFS;
    if (parent->kind != Kind::Storage) return -ENOTDIR;
    std::u16string name;
    if (int e = ParseName(shown, &name)) return e;
    Node* node = nullptr;
    if (int e = Child(parent, name, &node)) return e == -ENOENT && name == kPropsName && Sets(parent) ? -EROFS : e;
    if (storage && node->kind != Kind::Storage) return -ENOTDIR;
    if (!storage && node->kind == Kind::Storage) return -EISDIR;
    if (storage) {
        if (int e = Listed(node)) return e;
        if (!node->folder->children.empty()) return -ENOTEMPTY;
    }
    if (Busy(node)) return -EBUSY;
    Release(node);
    if (int e = Opened(parent)) return e;
    HRESULT hr = parent->folder->storage->DestroyElement(name.c_str());
    if (FAILED(hr)) return -ErrnoFor(hr);
    parent->folder->children.erase(name);
    Drop(node);
    Changed(parent);
    m_uncommitted = true;
    return 0;
}

int MountTree::Rename(Ino parentIno, const char* shown, Ino newParentIno, const char* newShown, bool noReplace) {
    Node* fromParent = Get(parentIno);
    Node* toParent = Get(newParentIno);
    if (!fromParent || !toParent) return -ENOENT;
    if (m_readOnly || fromParent->kind == Kind::PropsFolder || toParent->kind == Kind::PropsFolder) return -EROFS;
    if (fromParent->kind != Kind::Storage || toParent->kind != Kind::Storage) return -ENOTDIR;
    std::u16string from, to;
    if (int e = ParseName(shown, &from)) return e;
    if (int e = ParseName(newShown, &to)) return e;
    Node* moved = nullptr;
    if (int e = Child(fromParent, from, &moved)) return e;
    // Not into itself or below it.
    for (Node* at = toParent;; at = Get(at->parent)) {
        if (at == moved) return -EINVAL;
        if (at->ino == kRootIno) break;
    }
    if (int e = Listed(toParent)) return e;
    if (fromParent == toParent && from == to) return 0;
    bool storage = moved->kind == Kind::Storage;
    if (Busy(moved)) return -EBUSY;
    if (auto existing = toParent->folder->children.find(to); existing != toParent->folder->children.end()) {
        // rename() replaces its target, a file by a file and a folder by a
        // folder that is empty.
        if (noReplace) return -EEXIST;
        bool targetStorage = Get(existing->second)->kind == Kind::Storage;
        if (storage && !targetStorage) return -ENOTDIR;
        if (!storage && targetStorage) return -EISDIR;
        if (int e = Remove(toParent->ino, PrintName(to).c_str(), targetStorage)) return e;
    } else if (SameNameTaken(toParent, to, fromParent == toParent ? moved : nullptr)) {
        // Only a change of letter case within one storage is the same element.
        return -EEXIST;
    }
    Release(moved);
    if (int e = Opened(fromParent)) return e;
    if (int e = Opened(toParent)) return e;
    HRESULT hr = toParent == fromParent
                     ? fromParent->folder->storage->RenameElement(from.c_str(), to.c_str())
                     : fromParent->folder->storage->MoveElementTo(from.c_str(), toParent->folder->storage, to.c_str(),
                                                                  STGMOVE_MOVE);
    if (FAILED(hr)) return -ErrnoFor(hr);
    fromParent->folder->children.erase(from);
    toParent->folder->children[to] = moved->ino;
    moved->parent = toParent->ino;
    moved->name = to;
    Changed(fromParent);
    Changed(toParent);
    m_uncommitted = true;
    return 0;
}

int MountTree::SetTimes(Ino ino, const struct timespec* mtime) {
    Node* node = Get(ino);
    if (!node || node->gone) return -ENOENT;
    if (m_readOnly || node->kind == Kind::PropsFile || node->kind == Kind::PropsFolder) return -EROFS;
    if (ino == kRootIno) return 0;  // the root's times are the file's
    // The format keeps times for storages only; a stream's are not stored.
    if (node->kind != Kind::Storage) return 0;
    Node* parent = Get(node->parent);
    if (int e = Opened(parent)) return e;
    FILETIME when = mtime ? FiletimeOf(*mtime) : Now();
    HRESULT hr = parent->folder->storage->SetElementTimes(node->name.c_str(), nullptr, nullptr, &when);
    if (FAILED(hr)) return -ErrnoFor(hr);
    node->info.mtime = when;
    m_uncommitted = true;
    return 0;
}

// Room for the next commit, reserved past the file's end (the file's size
// stays as it is): a commit writes every changed stream anew and the file's
// tables after them, so that much at most. A write the commit would not
// have room for is refused here, where the writer sees it.
int MountTree::Reserve() {
    if (m_fd < 0) return 0;
    struct stat now;
    if (fstat(m_fd, &now) != 0) return 0;
    uint64_t changed = 0;
    for (const Node* node : m_dirty) {
        uint64_t size = node->open && node->open->stream ? 0 : node->info.size;
        if (node->open && node->open->stream) {
            STATSTG st{};
            if (SUCCEEDED(node->open->stream->Stat(&st, STATFLAG_NONAME))) size = st.cbSize.QuadPart;
        }
        changed += (size + 4095) / 4096 * 4096;
    }
    // The allocation tables (4 bytes a sector), the directory (128 bytes an
    // element) and a little slack.
    uint64_t need = changed + changed / 128 + uint64_t(m_nodes.size()) * 128 + 65536;
    uint64_t end = uint64_t(now.st_size) + need;
    if (end <= m_reservedEnd) return 0;
    if (fallocate(m_fd, FALLOC_FL_KEEP_SIZE, off_t(now.st_size), off_t(need)) != 0) {
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return -ENOSPC;
        return 0;  // a file system that cannot reserve: the commit finds out
    }
    m_reservedEnd = end;
    return 0;
}

int MountTree::Commit() {
    if (m_readOnly) return 0;
    HRESULT hr = Get(kRootIno)->folder->storage->Commit(STGC_DEFAULT);
    if (FAILED(hr)) return -ErrnoFor(hr);
    for (Node* node : m_dirty) node->dirty = false;
    m_dirty.clear();
    m_uncommitted = false;
    // What the commit did not take of the reserved room goes back.
    struct stat now;
    if (m_fd >= 0 && m_reservedEnd > 0 && fstat(m_fd, &now) == 0 && uint64_t(now.st_size) < m_reservedEnd) {
        fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, now.st_size, off_t(m_reservedEnd - now.st_size));
    }
    m_reservedEnd = 0;
    return 0;
}

HRESULT MountTree::SaveCopy(const std::u16string& file) {
    IStorage* copy = nullptr;
    HRESULT hr = StgCreateDocfile(file.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &copy);
    if (FAILED(hr)) return hr;
    hr = Get(kRootIno)->folder->storage->CopyTo(0, nullptr, nullptr, copy);
    if (SUCCEEDED(hr)) hr = copy->Commit(STGC_DEFAULT);
    copy->Release();
    if (FAILED(hr)) unlink(Utf8(file).c_str());
    return hr;
}

}  // namespace kvstg
