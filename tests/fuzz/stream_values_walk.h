// The stream value codecs' promises on arbitrary stream bytes, shared by the
// libFuzzer target and its plain replay test: the bytes as a stream read by
// VariantGet's typed records, Get's raw values (into a template the first
// bytes choose) and GetString's text fields, as the stream object reads them.
//
// Promises: every read answers S_OK, S_FALSE or one of the codec's documented
// failures; a typed record read whole writes again and reads back equal; a
// raw read keeps its template's type and bounds; each value read takes at
// least one byte; the read-ahead source over a platform stream gives the
// same results and ends at the same position as direct reads of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace streamtest {

// Empty when every promise held, else what broke.
std::string walk_stream_values(const uint8_t* data, size_t size);

}  // namespace streamtest
