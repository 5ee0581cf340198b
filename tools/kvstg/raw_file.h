// A compound file's bytes read as they stand, without the engine: the
// header, the FAT and the directory as the format lays them out, for `kvstg
// info` and for salvaging files the engine cannot open.
//
// Invariants: every byte comes through RawFile::Read, which knows the file's
// end and answers false past it; every count, index and link from the file is
// checked against what is there before it is used, every walk of a chain or a
// tree visits a sector or an entry at most once, and nothing is sized by a
// count the file gives before the bytes it counts are known to exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace kvstg {

constexpr uint32_t kMaxRegular = 0xFFFFFFFA;  // sector indexes above are markers
constexpr uint32_t kDifatSector = 0xFFFFFFFC, kFatSector = 0xFFFFFFFD, kEndOfChain = 0xFFFFFFFE,
                   kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

// The file, mapped read-only (or bytes in memory).
class RawFile {
public:
    explicit RawFile(const std::string& path);  // throws Failure
    // Bytes in memory, which must outlive the view.
    RawFile(const uint8_t* data, uint64_t size) : m_data(data), m_size(size), m_mapped(false) {}
    ~RawFile();
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    uint64_t size() const { return m_size; }
    bool Has(uint64_t offset, uint64_t length) const { return offset <= m_size && length <= m_size - offset; }
    // Copies `length` bytes at `offset`; false (nothing copied) past the end.
    bool Read(uint64_t offset, void* out, size_t length) const;
    bool U16(uint64_t offset, uint16_t* v) const;
    bool U32(uint64_t offset, uint32_t* v) const;
    bool U64(uint64_t offset, uint64_t* v) const;
    const uint8_t* Bytes(uint64_t offset, uint64_t length) const {
        return Has(offset, length) ? m_data + offset : nullptr;
    }

private:
    const uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    bool m_mapped = true;
};

struct RawHeader {
    bool present = false;    // the file holds the 512 bytes of a header
    bool signature = false;  // D0 CF 11 E0 A1 B1 1A E1
    CLSID clsid = {};
    uint16_t minorVersion = 0, majorVersion = 0, byteOrder = 0, sectorShift = 0, miniShift = 0;
    uint32_t directorySectors = 0, fatSectors = 0, firstDirectory = 0, transaction = 0, miniCutoff = 0,
             firstMiniFat = 0, miniFatSectors = 0, firstDifat = 0, difatSectors = 0;
    uint32_t difat[109] = {};
};

RawHeader ReadHeader(const RawFile& file);

// One directory entry as stored.
struct RawEntry {
    std::u16string name;
    uint8_t type = 0;  // 0 unused, 1 storage, 2 stream, 5 root
    uint8_t color = 0;
    uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    CLSID clsid = {};
    uint32_t state = 0;
    FILETIME ctime = {}, mtime = {};
    uint32_t start = 0;
    uint64_t size = 0;
};

// The 128 bytes at `offset` as an entry; false when they cannot be one (an
// odd or too long name length, a name without its terminator, an unknown
// type or colour). Unused slots are false too. `lenient`, as readers that
// recover what they can: the name is the units before the first NUL (32 at
// most) whatever the length field says, the colour is not looked at, and an
// entry of an unknown type is taken as a stream.
bool ParseEntry(const RawFile& file, uint64_t offset, uint32_t version, RawEntry* entry, bool lenient = false);

// The structures of a file as far as its bytes allow, with what could not
// be read.
class RawLayout {
public:
    // `sectorSize` 0: the header's (or, where the header lies, 512).
    RawLayout(const RawFile& file, uint32_t sectorSize = 0);

    const RawHeader& header() const { return m_header; }
    uint32_t sectorSize() const { return m_sectorSize; }
    uint32_t version() const { return m_sectorSize == 4096 ? 4 : 3; }
    // Sectors whose first byte lies in the file.
    uint64_t sectorCount() const { return m_sectorCount; }
    uint64_t Offset(uint32_t sector) const { return (static_cast<uint64_t>(sector) + 1) * m_sectorSize; }
    bool Whole(uint32_t sector) const { return m_file.Has(Offset(sector), m_sectorSize); }

    // The FAT entry of `sector`; false where the FAT sector holding it is
    // missing or unreadable.
    bool Next(uint32_t sector, uint32_t* next) const;
    size_t FatEntries() const { return m_fat.size(); }
    // The sectors of the chain from `start`: it ends at end-of-chain, or
    // where the chain leaves the file, loops or meets an unknown FAT entry
    // (then `why` says which).
    std::vector<uint32_t> Chain(uint32_t start, std::string* why) const;
    // The highest sector the FAT marks used (-1 for none).
    int64_t HighestUsed() const;

    // The directory by its chain: entry i is slot i of the chain's sectors.
    const std::vector<uint32_t>& directoryChain() const { return m_directoryChain; }
    const std::string& directoryProblem() const { return m_directoryProblem; }

    // Problems met in the header, the DIFAT and the FAT.
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    const RawFile& m_file;
    RawHeader m_header;
    uint32_t m_sectorSize = 512;
    uint64_t m_sectorCount = 0;
    std::vector<uint32_t> m_fat;
    std::vector<bool> m_fatKnown;
    std::vector<uint32_t> m_directoryChain;
    std::string m_directoryProblem;
    std::vector<std::string> m_problems;
};

}  // namespace kvstg
