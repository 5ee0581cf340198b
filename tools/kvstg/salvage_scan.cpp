// Salvage from the bytes as they stand (see salvage_scan.h).
#include "salvage_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "names.h"
#include "raw_file.h"
#include "raw_recovery.h"

namespace kvstg {

namespace {

constexpr LONG kChildWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr size_t kWriteChunk = 1 << 20;

bool IsSet(const FILETIME& t) { return (t.dwLowDateTime | t.dwHighDateTime) != 0; }

// The entry's class id and state bits on the storage made for it.
void KeepOwnFields(IkStorage* element, const RawEntry& e) {
    if (e.clsid != GUID_NULL) element->SetClass(reinterpret_cast<LONG_PTR>(&e.clsid));
    LONG_PTR address = 0;
    if (e.state != 0 && element->GetIStorage(&address) == S_OK) {
        reinterpret_cast<IStorage*>(address)->SetStateBits(e.state, 0xFFFFFFFFu);
    }
    SetErrorInfo(0, nullptr);  // a field that cannot be kept is no loss of data
}

// The entry's times on the element `name` of `parent`, once it is closed.
void KeepTimes(IkStorage* parent, const std::u16string& name, const RawEntry& e) {
    LONG_PTR address = 0;
    if ((IsSet(e.ctime) || IsSet(e.mtime)) && parent->GetIStorage(&address) == S_OK) {
        reinterpret_cast<IStorage*>(address)->SetElementTimes(reinterpret_cast<const WCHAR*>(name.c_str()), &e.ctime,
                                                              nullptr, &e.mtime);
    }
    SetErrorInfo(0, nullptr);
}

// Whether `path` is `top` or lies below it.
bool Within(const Path& path, const Path& top) {
    return path.size() >= top.size() && std::equal(top.begin(), top.end(), path.begin());
}

}  // namespace

ScanOutcome SalvageByScan(const std::string& file, Session& session, IkStorage* to, bool quiet,
                          const std::vector<Path>* only, const std::string& whyNotOpened) {
    RawFile raw(file);
    RawHeader header = ReadHeader(raw);
    if (!header.present) {
        throw Failure("salvage " + file, "not a compound file: " + std::to_string(raw.size()) +
                                             " bytes, fewer than the 512 of a header",
                      STG_E_INVALIDHEADER);
    }
    // The header's sector size, or where it is none, the one whose
    // directory holds a root entry.
    std::unique_ptr<RawRecovery> recovery;
    for (uint32_t size : {0u, 512u, 4096u}) {
        auto attempt = std::make_unique<RawRecovery>(raw, size);
        if (attempt->HasRoot() && (!recovery || attempt->Entries() > recovery->Entries())) recovery = std::move(attempt);
        if (size == 0 && recovery) break;
    }
    if (!recovery) {
        auto attempt = std::make_unique<RawRecovery>(raw, 0);
        if (attempt->HasDirectory()) recovery = std::move(attempt);
    }
    if (!recovery && !header.signature) {
        throw Failure("salvage " + file, "not a compound file: no compound-file signature, and no directory in its bytes",
                      STG_E_INVALIDHEADER);
    }
    if (!recovery) {
        throw Failure("salvage " + file, "no directory with a root entry is left in the file", STG_E_DOCFILECORRUPT);
    }
    ScanOutcome outcome;
    if (!only) {
        std::fprintf(stderr, "kvstg: salvage: %s does not open (%s); reading its sectors as they stand\n",
                     file.c_str(), whyNotOpened.c_str());
        if (!recovery->note().empty()) std::fprintf(stderr, "kvstg: salvage: %s\n", recovery->note().c_str());
    }
    std::vector<Loss> treeProblems;
    std::vector<Placed> placed = recovery->Place(&treeProblems);
    auto wanted = [&](const Path& path) {
        if (only == nullptr) return true;
        for (const Path& top : *only) {
            if (Within(path, top)) return true;
        }
        return false;
    };
    for (Loss& problem : treeProblems) {
        if (wanted(problem.path)) outcome.lost.push_back(std::move(problem));
    }
    if (only != nullptr) {
        std::vector<Placed> chosen;
        for (Placed& p : placed) {
            if (!wanted(p.path)) continue;
            for (const Path& top : *only) {
                if (p.path == top) outcome.found.push_back(top);
            }
            chosen.push_back(std::move(p));
        }
        placed = std::move(chosen);
    }
    uint64_t total = 0;
    for (const Placed& p : placed) {
        if (p.index != kNoStream && recovery->entry(p.index).type == 2) total += recovery->entry(p.index).size;
    }
    Progress progress("salvage " + file, total, quiet);
    if (only == nullptr) KeepOwnFields(to, recovery->entry(0));

    std::vector<char> buffer;
    buffer.reserve(kWriteChunk);
    for (const Placed& p : placed) {
        Path parentPath(p.path.begin(), p.path.end() - 1);
        const std::u16string& name = p.path.back();
        KvBstr text = Text(name);
        try {
            OpenedStorage parent = session.OpenStorage(to, parentPath, Access::Write, true);
            if (p.index == kNoStream || recovery->entry(p.index).type == 1) {
                KvComPtr<IkStorage> made;
                Check(parent->CreateStorage(text.get(), kChildWrite | STGM_CREATE, made.out()),
                      "create " + PrintPath(p.path));
                if (p.index != kNoStream) KeepOwnFields(made.get(), recovery->entry(p.index));
                continue;
            }
            // The chain is read whole before anything is written: a stream
            // whose chain and size disagree leaves nothing behind.
            KvComPtr<IkStream> stream;
            HRESULT failure = S_OK;
            auto flush = [&] {
                if (buffer.empty() || FAILED(failure)) return;
                failure = stream->PutBlock(-1, static_cast<LONG>(buffer.size()), reinterpret_cast<LONG_PTR>(buffer.data()));
                progress.Advance(buffer.size());
                buffer.clear();
            };
            std::string why = recovery->ReadStream(p.index, [](const uint8_t*, size_t) {});
            if (!why.empty()) {
                outcome.lost.push_back({p.path, why});
                continue;
            }
            Check(parent->CreateStream(text.get(), kChildWrite | STGM_CREATE, stream.out()), "create " + PrintPath(p.path));
            recovery->ReadStream(p.index, [&](const uint8_t* bytes, size_t n) {
                buffer.insert(buffer.end(), bytes, bytes + n);
                if (buffer.size() >= kWriteChunk) flush();
            });
            flush();
            Check(failure, "write " + PrintPath(p.path));
            ++outcome.streams;
        } catch (const Failure& f) {
            SetErrorInfo(0, nullptr);
            char code[16] = "";
            if (f.code != 0) std::snprintf(code, sizeof code, "0x%08X: ", static_cast<unsigned>(f.code));
            outcome.lost.push_back({p.path, code + std::string(f.what())});
        }
    }
    // Storages' times last: making what they hold would change them.
    for (const Placed& p : placed) {
        if (p.index == kNoStream || recovery->entry(p.index).type != 1) continue;
        try {
            OpenedStorage parent = session.OpenStorage(to, Path(p.path.begin(), p.path.end() - 1), Access::Write);
            KeepTimes(parent.get(), p.path.back(), recovery->entry(p.index));
        } catch (const Failure&) {
            SetErrorInfo(0, nullptr);  // a storage that could not be made was named already
        }
    }
    return outcome;
}

}  // namespace kvstg
