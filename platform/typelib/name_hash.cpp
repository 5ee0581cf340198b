// The hash of a name that type libraries store beside it.
//
// The name is upper-cased in the Western code page, folded into a 32-bit
// accumulator (times 37 plus each character), reduced modulo 65599 to 16
// bits, and marked with the code-page group in the high half (0x0010 for
// the Western group, the only one this platform writes).
#include "com/entry_guard.h"
#include "com/text_util.h"

#include <kvplatform/codepage.h>
#include <kvplatform/typelib.h>

#include <string>

namespace {

constexpr uint32_t kSeed = 0x0DEADBEE;
constexpr uint32_t kWesternGroup = 0x00100000;

uint8_t upper(uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<uint8_t>(c - 0x20);
    return c;
}

}  // namespace

extern "C" {

ULONG LHashValOfNameSysA(SYSKIND, LCID, LPCSTR szName) {
    if (szName == nullptr) return 0;
    uint32_t accumulator = kSeed;
    for (const char* p = szName; *p; ++p) accumulator = accumulator * 37 + upper(static_cast<uint8_t>(*p));
    return (accumulator % 65599 & 0xFFFF) | kWesternGroup;
}

ULONG LHashValOfNameSys(SYSKIND syskind, LCID lcid, LPCOLESTR szName) try {
    if (szName == nullptr) return 0;
    size_t length = kv::wide_length(szName);
    std::string bytes(length * 2 + 1, '\0');
    int n = WideCharToMultiByte(1252, 0, szName, static_cast<int>(length), bytes.data(),
                                static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return LHashValOfNameSysA(syskind, lcid, bytes.c_str());
} KV_ENTRY_GUARD_VALUE(0)

}  // extern "C"
