// The code pages the platform converts, as seen by the conversion calls.
//
// Single- and double-byte pages convert through two tables built once and
// read-only afterwards: bytes to UTF-16 units and UTF-16 units to bytes, so a
// conversion never allocates and never takes a lock. 1252 has its own table,
// compiled in; the others are filled from the C library's iconv at first use.
// UTF-8 converts through iconv on every call.
#pragma once

#include <kvplatform/types.h>

#include <cstdint>

namespace kv::text {

enum class PageKind { SingleByte, DoubleByte, Utf8 };

// A byte or pair that the page does not define decodes to this mark inside
// the tables; it never reaches a caller.
constexpr char16_t kUndefined = 0xFFFF;

struct ByteTables {
    // byte -> UTF-16 unit; kUndefined for lead bytes and undefined bytes.
    const char16_t* single;
    // [(lead - 0x80) * 256 + trail] -> unit, double-byte pages only.
    const char16_t* pairs;
    // unit -> encoding: 0 none (U+0000 is always byte 0), 0x01-0xFF one
    // byte, otherwise lead << 8 | trail.
    const uint16_t* from_wide;
};

struct CodePage {
    UINT number;
    PageKind kind;
    const char* iconv_name;  // null for the built-in 1252
    // Lead bytes of a double-byte page: a fact of the page, not of iconv.
    BYTE lead_first[3];
    BYTE lead_last[3];

    bool is_lead(BYTE b) const {
        if (kind != PageKind::DoubleByte) return false;
        for (int i = 0; i < 3 && lead_first[i] != 0; ++i)
            if (b >= lead_first[i] && b <= lead_last[i]) return true;
        return false;
    }
    // The tables of a single- or double-byte page, built on first use; null
    // when the C library cannot convert the page.
    const ByteTables* tables() const;
};

// A code page by number, after CP_ACP, CP_OEMCP and CP_THREAD_ACP are
// resolved to the process's ANSI code page. Null for a page the platform does
// not support, and for CP_ACP when KVSTG_ACP named one (its message has been
// written to standard error once).
const CodePage* find_code_page(UINT number);

// The built-in 1252 tables.
const ByteTables& cp1252_tables();

// UTF-8 through iconv. Same contracts as the public calls, after their
// argument checks: the source is `count` units or bytes; `dest` may be null
// (count only) and holds `capacity`. Returns the count needed or written,
// or -1 with the last error set.
int utf8_to_wide(const char* src, int count, char16_t* dest, int capacity, bool strict);
int wide_to_utf8(const char16_t* src, int count, char* dest, int capacity, bool strict);

}  // namespace kv::text
