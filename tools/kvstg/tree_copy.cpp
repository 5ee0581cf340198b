// Tree walks and copies without recursion (see tree_copy.h).
#include "tree_copy.h"

#include "names.h"

#include <cstdio>

namespace kvstg {

namespace {

constexpr LONG kChunk = 1 << 20;
constexpr LONG kChildRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr LONG kChildWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

KvComPtr<IkStorage> Hold(IkStorage* storage) {
    storage->AddRef();  // the holder's own reference
    return KvComPtr<IkStorage>(storage);
}

Path Below(const Path& at, const std::u16string& name) {
    Path path = at;
    path.push_back(name);
    return path;
}

uint64_t SizeOf(IkStream* stream, const Path& path) {
    LONG size = 0;
    Check(stream->GetSize(&size), "size of " + PrintPath(path));
    return static_cast<ULONG>(size);
}

// A copy replaces an element of its own kind, never one of the other.
void RefuseOtherKind(Session& session, IkStorage* to, const std::u16string& name, const std::u16string& newName,
                     SHORT type) {
    SHORT existing = session.TypeOf(to, newName);
    if (existing != 0 && existing != type) {
        throw Failure("cp " + PrintName(name),
                      PrintName(newName) + " exists and is a " + (existing == STGTY_STORAGE ? "storage" : "stream"),
                      STG_E_FILEALREADYEXISTS);
    }
}

// One storage being copied: its source and copy, its children and how far
// the copy of them has come.
struct Frame {
    KvComPtr<IkStorage> source, copy;
    Path base;                  // the bottom frame's path; empty above it
    std::u16string sourceName;  // the source's name in its parent (above the bottom)
    std::u16string name;        // the copy's name in its parent (above the bottom)
    Children children;
    size_t next = 0;
};

// The source path of the top frame's child `name`, for messages only: it
// is built when needed, as trees may be many thousands deep.
Path PathOf(const std::vector<Frame>& stack, const std::u16string& name) {
    Path path = stack.front().base;
    for (size_t i = 1; i < stack.size(); ++i) path.push_back(stack[i].sourceName);
    path.push_back(name);
    return path;
}

void CheckAt(HRESULT hr, const char* what, const std::vector<Frame>& stack, const std::u16string& name) {
    if (FAILED(hr)) Check(hr, what + PrintPath(PathOf(stack, name)));
}

// Copies the whole of `from` into `to` (both at their start), in chunks.
void CopyStream(IkStream* from, IkStream* to, const std::vector<Frame>& stack, const std::u16string& name,
                Progress& progress) {
    LONG size = 0;
    CheckAt(from->GetSize(&size), "size of ", stack, name);
    uint64_t remaining = static_cast<ULONG>(size);
    LONG position = 0;
    CheckAt(from->Seek(0, STREAM_SEEK_SET, &position), "read ", stack, name);
    while (remaining > 0) {
        LONG n = static_cast<LONG>(std::min<uint64_t>(remaining, kChunk));
        LONG_PTR block = 0;
        CheckAt(from->GetBlock(-1, n, &block), "read ", stack, name);
        CheckAt(to->PutBlock(-1, n, block), "write ", stack, name);
        remaining -= static_cast<uint64_t>(n);
        progress.Advance(static_cast<uint64_t>(n));
    }
}

HRESULT ListInto(IkStorage* storage, Children& children) {
    SHORT type = 0;
    KvBstr name;
    HRESULT hr = storage->EnumDirectory(KVSTG_STG_ENUM_START, &type, name.out());
    for (; hr == S_OK; hr = storage->EnumDirectory(KVSTG_STG_ENUM_NEXT, &type, name.out())) {
        children.emplace_back(Wide(name.get()), type);
    }
    return FAILED(hr) ? hr : S_OK;
}

// The storage's own fields once its contents are in: its class id and state
// bits, and, once the copy is closed, its times in the parent, as stored
// (compound files keep no access time).
void FinishStorage(Frame& done, IkStorage* parent) {
    CLSID clsid;
    if (done.source->GetClass(reinterpret_cast<LONG_PTR>(&clsid)) == S_OK) {
        done.copy->SetClass(reinterpret_cast<LONG_PTR>(&clsid));
    }
    LONG_PTR sourceAddress = 0, copyAddress = 0, parentAddress = 0;
    STATSTG stat = {};
    bool haveStat = done.source->GetIStorage(&sourceAddress) == S_OK &&
                    reinterpret_cast<IStorage*>(sourceAddress)->Stat(&stat, STATFLAG_NONAME) == S_OK;
    if (haveStat && stat.grfStateBits != 0 && done.copy->GetIStorage(&copyAddress) == S_OK) {
        reinterpret_cast<IStorage*>(copyAddress)->SetStateBits(stat.grfStateBits, 0xFFFFFFFFu);
    }
    done.copy.reset();
    bool timed = (stat.ctime.dwLowDateTime | stat.ctime.dwHighDateTime | stat.mtime.dwLowDateTime |
                  stat.mtime.dwHighDateTime) != 0;
    if (parent != nullptr && haveStat && timed && parent->GetIStorage(&parentAddress) == S_OK) {
        std::u16string name = done.name;
        reinterpret_cast<IStorage*>(parentAddress)
            ->SetElementTimes(reinterpret_cast<const WCHAR*>(name.c_str()), &stat.ctime, nullptr, &stat.mtime);
    }
    SetErrorInfo(0, nullptr);  // a class id or time that cannot be kept is no failure of the copy
}

// Copies the trees of the frames on `stack` above its first `floor` ones,
// which stay (they hold the storages the copies go into).
void Run(Session& session, std::vector<Frame>& stack, size_t floor, Progress& progress, std::vector<Loss>* losses) {
    while (stack.size() > floor) {
        Frame& f = stack.back();
        if (f.next == f.children.size()) {
            Frame done = std::move(stack.back());
            stack.pop_back();
            FinishStorage(done, stack.empty() ? nullptr : stack.back().copy.get());
            continue;
        }
        const auto [name, type] = f.children[f.next++];
        KvBstr target = Text(name);
        try {
            RefuseOtherKind(session, f.copy.get(), name, name, type);
            if (type == STGTY_STREAM) {
                KvComPtr<IkStream> source;
                CheckAt(f.source->OpenStream(target.get(), kChildRead, source.out()), "open ", stack, name);
                KvComPtr<IkStream> copy;
                CheckAt(f.copy->CreateStream(target.get(), kChildWrite | STGM_CREATE, copy.out()), "create ", stack,
                        name);
                try {
                    CopyStream(source.get(), copy.get(), stack, name, progress);
                } catch (const Failure&) {
                    // Nothing half-copied stays in the copy.
                    copy.reset();
                    if (losses != nullptr) f.copy->DestroyElement(target.get());
                    throw;
                }
            } else if (type == STGTY_STORAGE) {
                Frame child;
                KvComPtr<IkStorage>& source = child.source;
                HRESULT hr = f.source->OpenStorage(target.get(), kChildRead, source.out());
                CheckAt(hr, "open ", stack, name);
                CheckAt(f.copy->CreateStorage(target.get(), kChildWrite | STGM_CREATE, child.copy.out()), "create ",
                        stack, name);
                hr = ListInto(child.source.get(), child.children);
                CheckAt(hr, "list ", stack, name);
                child.sourceName = name;
                child.name = name;
                stack.push_back(std::move(child));
            }
        } catch (const Failure& failure) {
            if (losses == nullptr) throw;
            SetErrorInfo(0, nullptr);
            std::string reason = failure.what();
            if (failure.code != 0) {
                char code[16];
                std::snprintf(code, sizeof code, "0x%08X: ", static_cast<unsigned>(failure.code));
                reason = code + reason;
            }
            losses->push_back({PathOf(stack, name), reason});
            if (type == STGTY_STORAGE && session.TypeOf(stack.back().copy.get(), name) == STGTY_STORAGE) {
                stack.back().copy->DestroyElement(target.get());
            }
        }
    }
}

}  // namespace

Children ListChildren(IkStorage* storage, const Path& at) {
    Children children;
    if (HRESULT hr = ListInto(storage, children); FAILED(hr)) Check(hr, "list " + PrintPath(at));
    return children;
}

uint64_t TreeSize(Session& session, IkStorage* storage) {
    uint64_t total = 0;
    std::vector<std::pair<KvComPtr<IkStorage>, Children>> stack;
    stack.emplace_back(Hold(storage), Children());
    try {
        stack.back().second = ListChildren(storage, {});
    } catch (const Failure&) {
        return 0;
    }
    while (!stack.empty()) {
        if (stack.back().second.empty()) {
            stack.pop_back();
            continue;
        }
        auto [name, type] = stack.back().second.back();
        stack.back().second.pop_back();
        IkStorage* parent = stack.back().first.get();
        try {
            if (type == STGTY_STREAM) {
                total += SizeOf(session.OpenStream(parent, name, Access::Read).get(), {name});
            } else if (type == STGTY_STORAGE) {
                KvComPtr<IkStorage> child = session.OpenStorage(parent, {name}, Access::Read).chain.back();
                Children below = ListChildren(child.get(), {name});
                stack.emplace_back(std::move(child), std::move(below));
            }
        } catch (const Failure&) {
            SetErrorInfo(0, nullptr);  // counted as nothing; the copy reports it
        }
    }
    return total;
}

void CopyElement(Session& session, IkStorage* from, const Path& at, const std::u16string& name, SHORT type,
                 IkStorage* to, const std::u16string& newName, Progress& progress, std::vector<Loss>* losses) {
    RefuseOtherKind(session, to, name, newName, type);
    Path path = Below(at, name);
    KvBstr target = Text(newName);
    if (type == STGTY_STREAM) {
        KvComPtr<IkStream> source = session.OpenStream(from, path, Access::Read);
        KvComPtr<IkStream> copy;
        Check(to->CreateStream(target.get(), kChildWrite | STGM_CREATE, copy.out()), "create " + PrintName(newName));
        std::vector<Frame> here(1);
        here[0].base = at;
        CopyStream(source.get(), copy.get(), here, name, progress);
        return;
    }
    // The bottom frame holds `to` alone: the storage's times are set in it,
    // and it stays when the walk ends.
    std::vector<Frame> stack(1);
    stack[0].source = Hold(from);
    stack[0].copy = Hold(to);
    stack[0].base = at;
    Frame element;
    element.source = session.OpenStorage(from, {name}, Access::Read).chain.back();
    Check(to->CreateStorage(target.get(), kChildWrite | STGM_CREATE, element.copy.out()),
          "create " + PrintName(newName));
    element.children = ListChildren(element.source.get(), path);
    element.sourceName = name;
    element.name = newName;
    stack.push_back(std::move(element));
    Run(session, stack, 1, progress, losses);
}

void CopyContents(Session& session, IkStorage* from, const Path& at, IkStorage* to, Progress& progress,
                  std::vector<Loss>* losses) {
    std::vector<Frame> stack(1);
    stack[0].source = Hold(from);
    stack[0].copy = Hold(to);
    stack[0].base = at;
    stack[0].children = ListChildren(from, at);
    Run(session, stack, 0, progress, losses);
}

}  // namespace kvstg
