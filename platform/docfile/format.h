// On-disk constants and the header of a compound file.
//
// Everything here is plain data: parsing checks a header against the size of
// the file it came from and never trusts a count or an index it has not
// bounded; serializing writes only what a clean writer writes (zeroed
// reserved fields, directory sector count 0 in version 3).
//
// Threads: plain functions of their arguments, safe from any thread.
#pragma once

#include <kvplatform/guid.h>
#include <kvplatform/hresult.h>

#include <cstdint>
#include <cstring>

namespace kvcfb {

constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint32_t kMaxRegSid = 0xFFFFFFFA;

constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kMiniCutoff = 4096;
constexpr uint32_t kHeaderDifatEntries = 109;
constexpr uint32_t kDirEntrySize = 128;
constexpr uint64_t kRangeLockOffset = 0x7FFFFF00;

inline const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v)); put32(p + 4, uint32_t(v >> 32)); }
inline GUID get_guid(const uint8_t* p) {
    GUID g;
    g.Data1 = get32(p);
    g.Data2 = get16(p + 4);
    g.Data3 = get16(p + 6);
    std::memcpy(g.Data4, p + 8, 8);
    return g;
}
inline void put_guid(uint8_t* p, const GUID& g) {
    put32(p, g.Data1);
    put16(p + 4, g.Data2);
    put16(p + 6, g.Data3);
    std::memcpy(p + 8, g.Data4, 8);
}

struct Header {
    uint16_t minor_version = 0x003E;
    uint16_t major_version = 3;
    uint16_t sector_shift = 9;
    uint32_t num_dir_sectors = 0;
    uint32_t num_fat_sectors = 0;
    uint32_t first_dir_sector = kEndOfChain;
    uint32_t transaction_signature = 0;
    uint32_t first_minifat_sector = kEndOfChain;
    uint32_t num_minifat_sectors = 0;
    uint32_t first_difat_sector = kEndOfChain;
    uint32_t num_difat_sectors = 0;
    uint32_t difat[kHeaderDifatEntries];
    GUID clsid{};

    uint32_t sector_size() const { return 1u << sector_shift; }
};

constexpr uint32_t kHeaderBytes = 512;

// The layouts the parsers and writers address by offset. The header: 76
// bytes of fields, then the first 109 DIFAT entries, to its end. A directory
// entry: a 64-byte name (32 units), its length, type and colour at 64..67,
// three links, a class id at 80, state bits at 96, two times at 100 and 108,
// the start sector at 116 and a 64-bit size at 120, to its end.
static_assert(76 + 4 * kHeaderDifatEntries == kHeaderBytes, "the header's DIFAT ends the header");
static_assert(sizeof(GUID) == 16 && 80 + sizeof(GUID) == 96, "a class id takes 16 bytes");
static_assert(108 + 8 == 116 && 120 + 8 == kDirEntrySize, "a directory entry is 128 bytes");
static_assert(kDirEntrySize * 4 == 512 && kDirEntrySize * 32 == 4096, "whole entries fill both sector sizes");
static_assert(kMiniCutoff % kMiniSectorSize == 0 && kMiniCutoff / kMiniSectorSize == 64,
              "a small stream has at most 64 mini sectors");

// Checks the fixed fields (signature, byte order, versions and shifts,
// cutoff): S_OK or STG_E_INVALIDHEADER.
HRESULT parse_header(const uint8_t* raw, Header& out);
// The 512 header bytes (a version 4 header sector is padded with zeros).
void serialize_header(const Header& h, uint8_t* raw);
// Whether the bytes start with the compound-file signature.
bool has_signature(const uint8_t* raw, size_t n);

}  // namespace kvcfb
