// Code page 1252, the default ANSI code page, by its own table.
//
// Bytes 0x00-0x7F and 0xA0-0xFF are the same numbers in UTF-16; 0x80-0x9F
// hold 27 typographic characters, and the five bytes the page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control characters of
// the same number, both ways, so every byte string survives a round trip.
// Nothing is fitted to a look-alike: a unit without a byte is unmappable.
#include "text/code_page.h"

namespace kv::text {

namespace {

constexpr char16_t kHighHalf[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

struct Cp1252 {
    char16_t single[256] = {};
    uint16_t from_wide[65536] = {};

    constexpr Cp1252() {
        for (int b = 0; b < 256; ++b) {
            char16_t unit = (b >= 0x80 && b < 0xA0) ? kHighHalf[b - 0x80] : static_cast<char16_t>(b);
            single[b] = unit;
            from_wide[unit] = static_cast<uint16_t>(b);
        }
    }
};

constexpr Cp1252 kCp1252;
constexpr ByteTables kTables = {kCp1252.single, nullptr, kCp1252.from_wide};

}  // namespace

const ByteTables& cp1252_tables() { return kTables; }

}  // namespace kv::text
