// Compound-file structures read as they stand (see raw_file.h).
#include "raw_file.h"

// POSIX after the platform's headers, whose names (LOCK_WRITE) it shares.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvstg {

namespace {

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

}  // namespace

RawFile::RawFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("open " + path, std::strerror(errno));
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = errno;
        close(fd);
        throw Failure("open " + path, S_ISDIR(st.st_mode) ? "a directory, not a compound file" : std::strerror(error));
    }
    m_size = static_cast<uint64_t>(st.st_size);
    if (m_size > 0) {
        void* mapped = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            int error = errno;
            close(fd);
            throw Failure("open " + path, std::strerror(error));
        }
        m_data = static_cast<const uint8_t*>(mapped);
    }
    close(fd);
}

RawFile::~RawFile() {
    if (m_mapped && m_data != nullptr) munmap(const_cast<uint8_t*>(m_data), m_size);
}

bool RawFile::Read(uint64_t offset, void* out, size_t length) const {
    if (!Has(offset, length)) return false;
    if (length > 0) std::memcpy(out, m_data + offset, length);
    return true;
}

bool RawFile::U16(uint64_t offset, uint16_t* v) const {
    uint8_t b[2];
    if (!Read(offset, b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
}

bool RawFile::U32(uint64_t offset, uint32_t* v) const {
    uint8_t b[4];
    if (!Read(offset, b, 4)) return false;
    *v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
    return true;
}

bool RawFile::U64(uint64_t offset, uint64_t* v) const {
    uint32_t low = 0, high = 0;
    if (!U32(offset, &low) || !U32(offset + 4, &high)) return false;
    *v = static_cast<uint64_t>(high) << 32 | low;
    return true;
}

RawHeader ReadHeader(const RawFile& file) {
    RawHeader h;
    h.present = file.Has(0, 512);
    if (!h.present) return h;
    uint8_t signature[8];
    file.Read(0, signature, 8);
    h.signature = std::memcmp(signature, kSignature, 8) == 0;
    file.Read(8, &h.clsid, 16);
    file.U16(0x18, &h.minorVersion);
    file.U16(0x1A, &h.majorVersion);
    file.U16(0x1C, &h.byteOrder);
    file.U16(0x1E, &h.sectorShift);
    file.U16(0x20, &h.miniShift);
    file.U32(0x28, &h.directorySectors);
    file.U32(0x2C, &h.fatSectors);
    file.U32(0x30, &h.firstDirectory);
    file.U32(0x34, &h.transaction);
    file.U32(0x38, &h.miniCutoff);
    file.U32(0x3C, &h.firstMiniFat);
    file.U32(0x40, &h.miniFatSectors);
    file.U32(0x44, &h.firstDifat);
    file.U32(0x48, &h.difatSectors);
    for (int i = 0; i < 109; ++i) file.U32(0x4C + 4 * static_cast<uint64_t>(i), &h.difat[i]);
    return h;
}

bool ParseEntry(const RawFile& file, uint64_t offset, uint32_t version, RawEntry* entry, bool lenient) {
    const uint8_t* b = file.Bytes(offset, 128);
    if (b == nullptr) return false;
    uint16_t nameBytes = static_cast<uint16_t>(b[0x40] | b[0x41] << 8);
    uint8_t type = b[0x42], color = b[0x43];
    // Leniently, an entry of an unknown type is taken as a stream: its chain
    // and size still have to agree before anything of it is copied.
    if (lenient && type != 0 && type != 1 && type != 5) type = 2;
    if (type != 1 && type != 2 && type != 5) return false;
    std::u16string name;
    if (lenient) {
        for (size_t i = 0; i < 32; ++i) {
            char16_t c = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
            if (c == 0) break;
            name.push_back(c);
        }
        if (name.empty()) return false;
    } else {
        if (color > 1 || nameBytes < 2 || nameBytes > 64 || nameBytes % 2 != 0) return false;
        size_t units = nameBytes / 2 - 1;
        for (size_t i = 0; i < units; ++i) {
            char16_t c = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
            if (c == 0) return false;
            name.push_back(c);
        }
        if (b[2 * units] != 0 || b[2 * units + 1] != 0) return false;
    }
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
               static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    };
    entry->name = std::move(name);
    entry->type = type;
    entry->color = color;
    entry->left = u32(0x44);
    entry->right = u32(0x48);
    entry->child = u32(0x4C);
    std::memcpy(&entry->clsid, b + 0x50, 16);
    entry->state = u32(0x60);
    entry->ctime = {u32(0x64), u32(0x68)};
    entry->mtime = {u32(0x6C), u32(0x70)};
    entry->start = u32(0x74);
    // Version 3 writers leave garbage in the size's high half.
    entry->size = version == 3 ? u32(0x78) : (static_cast<uint64_t>(u32(0x7C)) << 32 | u32(0x78));
    return true;
}

RawLayout::RawLayout(const RawFile& file, uint32_t sectorSize) : m_file(file), m_header(ReadHeader(file)) {
    if (!m_header.present) {
        m_problems.push_back("header: the file is " + std::to_string(file.size()) + " bytes, shorter than a header");
    } else if (!m_header.signature) {
        m_problems.push_back("header: no compound-file signature");
    }
    if (sectorSize != 0) {
        m_sectorSize = sectorSize;
    } else if (m_header.sectorShift == 9 || m_header.sectorShift == 12) {
        m_sectorSize = 1u << m_header.sectorShift;
    } else if (m_header.present) {
        m_problems.push_back("header: sector shift " + std::to_string(m_header.sectorShift) + " is neither 9 nor 12");
    }
    m_sectorCount = file.size() > m_sectorSize ? (file.size() - m_sectorSize + m_sectorSize - 1) / m_sectorSize : 0;
    if (!m_header.present) return;

    // The FAT sectors: the header's 109, then the DIFAT chain, each DIFAT
    // sector visited once and none outside the file. Links for sectors past
    // the file's end mean nothing, so the FAT is read no further than the
    // file's sectors need, whatever the header and the DIFAT claim.
    std::vector<uint32_t> fatSectors;
    const uint32_t perSector = m_sectorSize / 4;
    const uint64_t most = m_sectorCount / perSector + 1;
    for (uint32_t s : m_header.difat) {
        if (s != kFreeSector && fatSectors.size() < most) fatSectors.push_back(s);
    }
    std::vector<bool> seen(m_sectorCount, false);
    uint32_t difat = m_header.firstDifat;
    for (uint32_t n = 0; difat <= kMaxRegular && fatSectors.size() < most; ++n) {
        if (difat >= m_sectorCount || seen[difat]) {
            m_problems.push_back("DIFAT: sector " + std::to_string(difat) +
                                 (difat >= m_sectorCount ? " lies past the end of the file" : " is reached twice"));
            break;
        }
        seen[difat] = true;
        for (uint32_t i = 0; i + 1 < perSector; ++i) {
            uint32_t s = kFreeSector;
            m_file.U32(Offset(difat) + 4 * static_cast<uint64_t>(i), &s);
            if (s != kFreeSector && fatSectors.size() < most) fatSectors.push_back(s);
        }
        if (!m_file.U32(Offset(difat) + m_sectorSize - 4, &difat)) break;
    }
    m_fat.reserve(fatSectors.size() * perSector);
    // A FAT sector the end of the file cuts keeps the links it still holds.
    for (uint32_t s : fatSectors) {
        bool inFile = s < m_sectorCount;
        if (!inFile || !Whole(s)) {
            m_problems.push_back("FAT: sector " + std::to_string(s) +
                                 (inFile ? " is cut off by the end of the file" : " lies past the end of the file"));
        }
        for (uint32_t i = 0; i < perSector; ++i) {
            uint32_t link = kFreeSector;
            bool known = inFile && m_file.U32(Offset(s) + 4 * static_cast<uint64_t>(i), &link);
            m_fat.push_back(link);
            m_fatKnown.push_back(known);
        }
    }

    std::string why;
    m_directoryChain = Chain(m_header.firstDirectory, &why);
    if (!why.empty()) m_directoryProblem = "directory: " + why;
}

bool RawLayout::Next(uint32_t sector, uint32_t* next) const {
    if (sector >= m_fat.size() || !m_fatKnown[sector]) return false;
    *next = m_fat[sector];
    return true;
}

std::vector<uint32_t> RawLayout::Chain(uint32_t start, std::string* why) const {
    std::vector<uint32_t> chain;
    std::vector<bool> seen;
    uint32_t s = start;
    while (s != kEndOfChain) {
        if (s > kMaxRegular || s >= m_sectorCount) {
            *why = "the chain from sector " + std::to_string(start) + " leads to " +
                   (s > kMaxRegular ? "a reserved value" : "sector " + std::to_string(s) + ", past the end of the file");
            break;
        }
        if (seen.size() <= s) seen.resize(std::max<size_t>(s + 1, seen.size() * 2), false);
        if (seen[s]) {
            *why = "the chain from sector " + std::to_string(start) + " returns to sector " + std::to_string(s);
            break;
        }
        seen[s] = true;
        chain.push_back(s);
        uint32_t next = 0;
        if (!Next(s, &next)) {
            *why = "the FAT entry of sector " + std::to_string(s) + " cannot be read";
            break;
        }
        s = next;
    }
    return chain;
}

int64_t RawLayout::HighestUsed() const {
    for (size_t i = m_fat.size(); i > 0; --i) {
        if (m_fatKnown[i - 1] && m_fat[i - 1] != kFreeSector) return static_cast<int64_t>(i - 1);
    }
    return -1;
}

}  // namespace kvstg
