// Internal BSTR helpers shared by the Automation runtime's rooms.
#pragma once

#include <kvplatform/automation.h>

#include <cstddef>
#include <cstdint>

namespace kv::automation {

// Bytes in front of the text: four spare, then the 32-bit byte length.
constexpr size_t kPrefix = 8;

// A new BSTR of `bytes` bytes copied from `data` (zeroed when data is null);
// null when memory runs out or the length does not fit.
BSTR alloc_bstr_bytes(const void* data, size_t bytes);
uint32_t bstr_bytes(BSTR s);
// A copy with the same byte length (embedded nulls kept); a null BSTR copies
// to null. `failed` says whether memory ran out.
BSTR copy_bstr(BSTR s, bool* failed);

}  // namespace kv::automation
