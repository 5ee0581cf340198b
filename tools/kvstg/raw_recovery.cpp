// The reading half of salvage (see raw_recovery.h).
#include "raw_recovery.h"

namespace kvstg {

namespace {

constexpr uint32_t kMiniSectorSize = 64;
constexpr char16_t kLostAndFound[] = u"lost+found";

// Names compare as the format compares them (letter case aside), so two
// entries of one storage never ask for one name.
std::u16string Key(const std::u16string& name) {
    std::u16string key = name;
    for (char16_t& c : key) {
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c = static_cast<char16_t>(c - 0x20);
    }
    return key;
}

}  // namespace

std::vector<Placed> RawRecovery::Place(std::vector<Loss>* lost) {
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

std::string RawRecovery::ReadStream(uint32_t index, const Sink& sink) const {
    // The format fixes the cutoff at 4096 bytes, whatever a damaged header says.
    const RawEntry& e = m_entries[index];
    return e.size < 4096 ? ReadSmall(e, sink) : ReadLarge(e, sink);
}

void RawRecovery::ReadDirectory() {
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

bool RawRecovery::StartsDirectory(uint32_t sector) const {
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

void RawRecovery::ReadMiniStream() {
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

Path RawRecovery::Unique(const Path& parent, const std::u16string& name) {
    std::set<std::u16string>& used = m_used[parent];
    std::u16string chosen = name;
    for (int n = 2; !used.insert(Key(chosen)).second; ++n) {
        std::u16string suffix = u"~";
        for (char d : std::to_string(n)) suffix.push_back(static_cast<char16_t>(d));
        chosen = name.substr(0, 31 - std::min<size_t>(31, suffix.size())) + suffix;
    }
    Path path = parent;
    path.push_back(chosen);
    return path;
}

void RawRecovery::Walk(uint32_t storage, const Path& path, std::vector<Placed>* placed, std::vector<bool>* visited,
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

std::string RawRecovery::ReadLarge(const RawEntry& e, const Sink& sink) const {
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

std::string RawRecovery::ReadSmall(const RawEntry& e, const Sink& sink) const {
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

uint64_t ReadAllAsSalvage(const RawFile& raw) {
    uint64_t bytes = 0;
    for (uint32_t size : {0u, 512u, 4096u}) {
        RawRecovery recovery(raw, size);
        if (!recovery.HasDirectory()) continue;
        std::vector<Loss> lost;
        for (const Placed& p : recovery.Place(&lost)) {
            if (p.index == kNoStream || recovery.entry(p.index).type != 2) continue;
            recovery.ReadStream(p.index, [&](const uint8_t* data, size_t n) {
                // Every byte handed out lies in the file.
                if (n > 0) bytes += static_cast<uint64_t>(data[0] == data[n - 1]) + n;
            });
        }
    }
    return bytes;
}

}  // namespace kvstg
