// The reading half of salvage: a file's directory, tree and streams taken
// from its bytes as they stand (raw_file.h), without the engine and without
// writing anything; salvage_scan.cpp copies what it finds into a new file.
//
// Invariants: as raw_file.h's; besides, every entry is placed at most once
// (the tree is walked with explicit stacks, cycles and shared entries
// reported, not followed), names below one storage never clash (letter case
// aside), and a stream's bytes are handed out only once its chain is known
// to hold every sector its size needs and the file every byte of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "raw_file.h"
#include "tree_copy.h"

namespace kvstg {

// An element placed in the copy: its entry and where it goes.
struct Placed {
    uint32_t index;
    Path path;
};

class RawRecovery {
public:
    using Sink = std::function<void(const uint8_t* bytes, size_t n)>;

    RawRecovery(const RawFile& raw, uint32_t sectorSize) : m_raw(raw), m_layout(raw, sectorSize) { ReadDirectory(); }

    bool HasRoot() const { return !m_present.empty() && m_present[0] && m_entries[0].type == 5; }
    bool HasDirectory() const { return !m_present.empty() && m_present[0]; }
    size_t Entries() const { return static_cast<size_t>(std::count(m_present.begin(), m_present.end(), true)); }
    const RawLayout& layout() const { return m_layout; }
    const RawEntry& entry(uint32_t index) const { return m_entries[index]; }
    const std::string& note() const { return m_note; }

    // The elements in the order they are made (each storage before what it
    // holds), with the problems of the tree as losses.
    std::vector<Placed> Place(std::vector<Loss>* lost);

    // The bytes of stream `index` handed to `sink` in order, once its chain
    // is known to hold all of them; "" then, else why it cannot be read.
    std::string ReadStream(uint32_t index, const Sink& sink) const;

private:
    void ReadDirectory();

    bool StartsDirectory(uint32_t sector) const;

    void ReadMiniStream();

    // A name below `parent` that none of its elements has yet.
    Path Unique(const Path& parent, const std::u16string& name);

    // The tree below storage `storage` (at `path`), each entry once.
    void Walk(uint32_t storage, const Path& path, std::vector<Placed>* placed, std::vector<bool>* visited,
              std::vector<Loss>* lost);

    std::string ReadLarge(const RawEntry& e, const Sink& sink) const;

    std::string ReadSmall(const RawEntry& e, const Sink& sink) const;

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

// Reads, as a salvage would, everything the bytes of `raw` hold; the number
// of stream bytes that could be read. For the fuzz target and the tests of
// hostile input.
uint64_t ReadAllAsSalvage(const RawFile& raw);

}  // namespace kvstg
