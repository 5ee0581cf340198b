// The property-set reader's promises on arbitrary bytes, shared by the
// libFuzzer target and its plain replay test.
//
// Promises: bytes that do not parse are refused with STG_E_INVALIDHEADER
// only; a set that parses decodes every value it measured (failing only on
// text its code page cannot convert); it serialises, the result parses
// again, and a rewrite of every section is stable; the same bytes as a
// stream of a storage open, enumerate and read through the interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace proptest {

// Empty when every promise held, else what broke.
std::string walk_set(const uint8_t* data, size_t size);

}  // namespace proptest
