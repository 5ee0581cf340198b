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

namespace kvstg {

namespace {

constexpr uint32_t kMiniSectorSize = 64;
constexpr LONG kChildWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr size_t kWriteChunk = 1 << 20;
const char16_t kLostAndFound[] = u"lost+found";

// An element placed in the copy: its entry and where it goes.
struct Placed {
    uint32_t index;
    Path path;
};

// Names compare as the format compares them (letter case aside), so two
// entries of one storage never ask for one name.
std::u16string Key(const std::u16string& name) {
    std::u16string key = name;
    for (char16_t& c : key) {
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c = static_cast<char16_t>(c - 0x20);
    }
    return key;
}

class Recovery {
public:
    Recovery(const RawFile& raw, uint32_t sectorSize) : m_raw(raw), m_layout(raw, sectorSize) { ReadDirectory(); }

    bool HasRoot() const { return !m_present.empty() && m_present[0] && m_entries[0].type == 5; }
    bool HasDirectory() const { return !m_present.empty() && m_present[0]; }
    size_t Entries() const { return static_cast<size_t>(std::count(m_present.begin(), m_present.end(), true)); }
    const RawLayout& layout() const { return m_layout; }
    const RawEntry& entry(uint32_t index) const { return m_entries[index]; }
    const std::string& note() const { return m_note; }

    // The elements in the order they are made (each storage before what it
    // holds), with the problems of the tree as losses.
    std::vector<Placed> Place(std::vector<Loss>* lost) {
        std::vector<Placed> placed;
        std::vector<bool> visited(m_entries.size(), false);
        visited[0] = true;
        Walk(0, {}, &placed, &visited, lost);
        // What the root does not reach: storages with what they hold, then
        // streams, below lost+found.
        Path lostAndFound;
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t i = 1; i < m_entries.size(); ++i) {
                if (!m_present[i] || visited[i] || m_entries[i].type != (pass == 0 ? 1 : 2)) continue;
                if (lostAndFound.empty()) {
                    lostAndFound = Unique(Path{}, kLostAndFound);
                    placed.push_back({kNoStream, lostAndFound});
                }
                visited[i] = true;
                Path path = Unique(lostAndFound, m_entries[i].name);
                placed.push_back({i, path});
                if (m_entries[i].type == 1) Walk(i, path, &placed, &visited, lost);
            }
        }
        return placed;
    }

    // The bytes of stream `index` handed to `sink` in order, once its chain
    // is known to hold all of them; "" then, else why it cannot be read.
    template <class Sink>
    std::string ReadStream(uint32_t index, Sink&& sink) const {
        // The format fixes the cutoff at 4096 bytes, whatever a damaged header says.
        const RawEntry& e = m_entries[index];
        return e.size < 4096 ? ReadSmall(e, sink) : ReadLarge(e, sink);
    }

private:
    void ReadDirectory() {
        const uint32_t version = m_layout.version();
        auto rootAt = [&](uint32_t sector) {
            RawEntry e;
            return ParseEntry(m_raw, m_layout.Offset(sector), version, &e, true) && e.type == 5;
        };
        std::vector<uint32_t> chain = m_layout.directoryChain();
        if (chain.empty() || !rootAt(chain[0])) {
            // The header's directory is lost: a sector that reads as the start
            // of a directory (a root entry and nothing but entries, strictly
            // read) and whose chain gives the most sectors stands for it.
            std::vector<uint32_t> best;
            for (uint64_t s = 0; s < m_layout.sectorCount() && s <= kMaxRegular; ++s) {
                if (!StartsDirectory(static_cast<uint32_t>(s))) continue;
                std::string ignored;
                std::vector<uint32_t> candidate = m_layout.Chain(static_cast<uint32_t>(s), &ignored);
                if (candidate.size() > best.size()) best = std::move(candidate);
            }
            if (!best.empty()) {
                m_note = "the header's directory holds no root entry; took the directory at sector " +
                         std::to_string(best[0]);
                chain = std::move(best);
            } else if (!chain.empty()) {
                m_note = "no root entry is left; the first entry of the header's directory stands for it";
            }
        }
        const uint32_t perSector = m_layout.sectorSize() / 128;
        m_entries.resize(chain.size() * perSector);
        m_present.resize(m_entries.size(), false);
        for (size_t k = 0; k < chain.size(); ++k) {
            for (uint32_t slot = 0; slot < perSector; ++slot) {
                size_t i = k * perSector + slot;
                m_present[i] =
                    ParseEntry(m_raw, m_layout.Offset(chain[k]) + 128ull * slot, version, &m_entries[i], true);
            }
        }
        if (HasDirectory()) ReadMiniStream();
    }

    bool StartsDirectory(uint32_t sector) const {
        if (!m_layout.Whole(sector)) return false;
        const uint64_t at = m_layout.Offset(sector);
        RawEntry e;
        if (!ParseEntry(m_raw, at, m_layout.version(), &e) || e.type != 5) return false;
        for (uint32_t slot = 1; slot < m_layout.sectorSize() / 128; ++slot) {
            const uint8_t* b = m_raw.Bytes(at + 128ull * slot, 128);
            if (b[0x42] != 0 && !ParseEntry(m_raw, at + 128ull * slot, m_layout.version(), &e)) return false;
        }
        return true;
    }

    void ReadMiniStream() {
        const RawEntry& root = m_entries[0];
        std::string why;
        // The mini stream is what its chain holds: a root whose size falls
        // short of the mini sectors in use hides nothing, as other readers
        // find.
        m_miniStream = root.start <= kMaxRegular ? m_layout.Chain(root.start, &why) : std::vector<uint32_t>();
        m_miniStreamSize = m_miniStream.size() * uint64_t(m_layout.sectorSize());
        if (m_layout.header().firstMiniFat > kMaxRegular) return;
        for (uint32_t s : m_layout.Chain(m_layout.header().firstMiniFat, &why)) {
            for (uint32_t i = 0; i < m_layout.sectorSize() / 4; ++i) {
                uint32_t link = kFreeSector;
                bool known = m_raw.U32(m_layout.Offset(s) + 4ull * i, &link);
                m_miniFat.push_back(known ? link : kFreeSector);
                m_miniFatKnown.push_back(known);
            }
        }
    }

    // A name below `parent` that none of its elements has yet.
    Path Unique(const Path& parent, const std::u16string& name) {
        std::set<std::u16string>& used = m_used[parent];
        std::u16string chosen = name;
        for (int n = 2; !used.insert(Key(chosen)).second; ++n) {
            std::u16string suffix = u"~" + Utf16(std::to_string(n));
            chosen = name.substr(0, 31 - std::min<size_t>(31, suffix.size())) + suffix;
        }
        Path path = parent;
        path.push_back(chosen);
        return path;
    }

    // The tree below storage `storage` (at `path`), each entry once.
    void Walk(uint32_t storage, const Path& path, std::vector<Placed>* placed, std::vector<bool>* visited,
              std::vector<Loss>* lost) {
        std::vector<std::pair<uint32_t, Path>> storages = {{storage, path}};
        while (!storages.empty()) {
            auto [parent, at] = std::move(storages.back());
            storages.pop_back();
            std::vector<uint32_t> nodes = {m_entries[parent].child};
            while (!nodes.empty()) {
                uint32_t i = nodes.back();
                nodes.pop_back();
                if (i == kNoStream) continue;
                if (i >= m_entries.size() || !m_present[i]) {
                    lost->push_back({at, "a link to directory entry " + std::to_string(i) +
                                             (i >= m_entries.size() ? ", past the directory's end"
                                                                    : ", which holds no element")});
                    continue;
                }
                if ((*visited)[i]) {
                    lost->push_back({at, "directory entry " + std::to_string(i) + " is reached twice (a cycle)"});
                    continue;
                }
                (*visited)[i] = true;
                nodes.push_back(m_entries[i].right);
                nodes.push_back(m_entries[i].left);
                if (m_entries[i].type == 5) continue;  // a root entry below the root stands for nothing
                Path child = Unique(at, m_entries[i].name);
                placed->push_back({i, child});
                if (m_entries[i].type == 1) storages.push_back({i, child});
            }
        }
    }

    template <class Sink>
    std::string ReadLarge(const RawEntry& e, Sink& sink) const {
        const uint32_t ss = m_layout.sectorSize();
        const uint64_t need = e.size / ss + (e.size % ss != 0);  // no overflow for sizes near 2^64
        std::vector<uint32_t> sectors;
        std::vector<bool> seen;
        uint32_t s = e.start;
        while (sectors.size() < need) {
            if (s == kEndOfChain || s == kFreeSector) {
                return "its chain ends after " + std::to_string(sectors.size()) + " of the " + std::to_string(need) +
                       " sectors its size of " + std::to_string(e.size) + " bytes needs";
            }
            if (s > kMaxRegular || s >= m_layout.sectorCount()) {
                return "its chain leads to " +
                       (s > kMaxRegular ? std::string("a reserved value") : "sector " + std::to_string(s)) +
                       (s > kMaxRegular ? "" : ", past the end of the file");
            }
            if (seen.size() <= s) seen.resize(std::max<size_t>(s + 1, seen.size() * 2), false);
            if (seen[s]) return "its chain returns to sector " + std::to_string(s);
            seen[s] = true;
            sectors.push_back(s);
            if (sectors.size() == need) break;
            if (!m_layout.Next(s, &s)) {
                return "the FAT entry of its sector " + std::to_string(sectors.back()) +
                       " is no longer in the file";
            }
        }
        uint64_t remaining = e.size;
        for (uint32_t sector : sectors) {
            uint64_t n = std::min<uint64_t>(remaining, ss);
            if (!m_raw.Has(m_layout.Offset(sector), n)) {
                return "the file ends inside its data (sector " + std::to_string(sector) + ")";
            }
            remaining -= n;
        }
        remaining = e.size;
        for (uint32_t sector : sectors) {
            uint64_t n = std::min<uint64_t>(remaining, ss);
            sink(m_raw.Bytes(m_layout.Offset(sector), n), static_cast<size_t>(n));
            remaining -= n;
        }
        return "";
    }

    template <class Sink>
    std::string ReadSmall(const RawEntry& e, Sink& sink) const {
        const uint64_t need = e.size / kMiniSectorSize + (e.size % kMiniSectorSize != 0);
        const uint32_t ss = m_layout.sectorSize();
        std::vector<uint32_t> sectors;
        std::vector<bool> seen;
        uint32_t s = e.start;
        while (sectors.size() < need) {
            if (s == kEndOfChain || s == kFreeSector) {
                return "its mini chain ends after " + std::to_string(sectors.size()) + " of the " +
                       std::to_string(need) + " mini sectors its size of " + std::to_string(e.size) + " bytes needs";
            }
            if (s > kMaxRegular || (uint64_t(s) + 1) * kMiniSectorSize > m_miniStreamSize) {
                return "its mini chain leads past the mini stream the file still holds (mini sector " +
                       std::to_string(s) + ")";
            }
            if (seen.size() <= s) seen.resize(std::max<size_t>(s + 1, seen.size() * 2), false);
            if (seen[s]) return "its mini chain returns to mini sector " + std::to_string(s);
            seen[s] = true;
            sectors.push_back(s);
            if (sectors.size() == need) break;
            if (s >= m_miniFat.size() || !m_miniFatKnown[s]) {
                return "the mini FAT entry of its mini sector " + std::to_string(s) + " is no longer in the file";
            }
            s = m_miniFat[s];
        }
        uint64_t remaining = e.size;
        for (uint32_t mini : sectors) {
            uint64_t at = uint64_t(mini) * kMiniSectorSize;
            uint64_t n = std::min<uint64_t>(remaining, kMiniSectorSize);
            uint32_t sector = m_miniStream[at / ss];
            const uint8_t* bytes = m_raw.Bytes(m_layout.Offset(sector) + at % ss, n);
            if (bytes == nullptr) return "the file ends inside its data (mini sector " + std::to_string(mini) + ")";
            remaining -= n;
        }
        remaining = e.size;
        for (uint32_t mini : sectors) {
            uint64_t at = uint64_t(mini) * kMiniSectorSize;
            uint64_t n = std::min<uint64_t>(remaining, kMiniSectorSize);
            sink(m_raw.Bytes(m_layout.Offset(m_miniStream[at / ss]) + at % ss, n), static_cast<size_t>(n));
            remaining -= n;
        }
        return "";
    }

    const RawFile& m_raw;
    RawLayout m_layout;
    std::vector<RawEntry> m_entries;
    std::vector<bool> m_present;
    std::vector<uint32_t> m_miniStream;
    uint64_t m_miniStreamSize = 0;
    std::vector<uint32_t> m_miniFat;
    std::vector<bool> m_miniFatKnown;
    std::map<Path, std::set<std::u16string>> m_used;
    std::string m_note;
};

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
    std::unique_ptr<Recovery> recovery;
    for (uint32_t size : {0u, 512u, 4096u}) {
        auto attempt = std::make_unique<Recovery>(raw, size);
        if (attempt->HasRoot() && (!recovery || attempt->Entries() > recovery->Entries())) recovery = std::move(attempt);
        if (size == 0 && recovery) break;
    }
    if (!recovery) {
        auto attempt = std::make_unique<Recovery>(raw, 0);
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
