// Hand-made compound files for tests: a builder for files whose directory is
// given entry by entry (streams empty), and byte-level access to files the
// engine wrote, so that tests can damage them on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvtest {

constexpr uint32_t kNone = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatMark = 0xFFFFFFFD;

inline uint32_t rd32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void wr32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void wr16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

struct RawEntry {
    std::u16string name;
    uint8_t type = 2;  // 1 storage, 2 stream, 5 root
    uint8_t color = 1;
    uint32_t left = kNone, right = kNone, child = kNone;
    uint32_t start = kEnd;
    uint64_t size = 0;
};

// A version 3 file: FAT sectors first, then the directory.
inline std::vector<uint8_t> build_file(const std::vector<RawEntry>& entries) {
    const size_t dir_sectors = (entries.size() + 3) / 4;
    size_t fat_sectors = 1;
    while (fat_sectors * 128 < fat_sectors + dir_sectors) ++fat_sectors;
    std::vector<uint8_t> b(512 * (1 + fat_sectors + dir_sectors), 0);
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(b.data(), sig, 8);
    wr16(b, 24, 0x3E);
    wr16(b, 26, 3);
    wr16(b, 28, 0xFFFE);
    wr16(b, 30, 9);
    wr16(b, 32, 6);
    wr32(b, 44, uint32_t(fat_sectors));
    wr32(b, 48, uint32_t(fat_sectors));
    wr32(b, 56, 4096);
    wr32(b, 60, kEnd);
    wr32(b, 68, kEnd);
    for (size_t i = 0; i < 109; ++i) wr32(b, 76 + 4 * i, i < fat_sectors ? uint32_t(i) : kFree);
    auto fat = [&](size_t s, uint32_t v) { wr32(b, 512 + 4 * s, v); };
    for (size_t s = 0; s < fat_sectors * 128; ++s) fat(s, kFree);
    for (size_t s = 0; s < fat_sectors; ++s) fat(s, kFatMark);
    for (size_t d = 0; d < dir_sectors; ++d) fat(fat_sectors + d, d + 1 < dir_sectors ? uint32_t(fat_sectors + d + 1) : kEnd);
    for (size_t i = 0; i < dir_sectors * 4; ++i) {
        size_t at = 512 * (1 + fat_sectors) + 128 * i;
        if (i >= entries.size()) {
            wr32(b, at + 68, kNone);
            wr32(b, at + 72, kNone);
            wr32(b, at + 76, kNone);
            continue;
        }
        const RawEntry& e = entries[i];
        for (size_t k = 0; k < e.name.size() && k < 32; ++k) wr16(b, at + 2 * k, e.name[k]);
        wr16(b, at + 64, uint16_t((e.name.size() + 1) * 2));
        b[at + 66] = e.type;
        b[at + 67] = e.color;
        wr32(b, at + 68, e.left);
        wr32(b, at + 72, e.right);
        wr32(b, at + 76, e.child);
        wr32(b, at + 116, e.start);
        wr32(b, at + 120, uint32_t(e.size));
        wr32(b, at + 124, uint32_t(e.size >> 32));
    }
    return b;
}

inline std::vector<uint8_t> load_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline void save_bytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// FAT access on a version 3 file with at most 109 FAT sectors.
struct RawView {
    std::vector<uint8_t>& b;
    size_t fat_offset(uint32_t s) const { return 512 + size_t(rd32(b, 76 + 4 * (s / 128))) * 512 + 4 * (s % 128); }
    uint32_t fat(uint32_t s) const { return rd32(b, fat_offset(s)); }
    void set_fat(uint32_t s, uint32_t v) { wr32(b, fat_offset(s), v); }
    uint32_t first_dir() const { return rd32(b, 48); }
    // Byte offset of directory entry `i` (walking the directory chain).
    size_t entry_offset(uint32_t i) const {
        uint32_t s = first_dir();
        for (uint32_t k = 0; k < i / 4 && s < kEnd - 5; ++k) s = fat(s);
        if (s >= kEnd - 5) return size_t(-1);
        return 512 + size_t(s) * 512 + 128 * (i % 4);
    }
};

}  // namespace kvtest
