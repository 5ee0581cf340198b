// A property-set stream as one bounded unit: parse it from bytes, serialise
// it to bytes.
//
// Stream: byte order 0xFFFE, format version (0, or 1 for the Behavior
// property and case-sensitive names), the writer's system id, a class id, the
// number of sections (1, or 2 for the Document Summary stream whose second
// section holds the user-defined properties), then a format id and an offset
// per section. Section: its byte size, its property count, (id, offset) pairs
// with offsets from the section's start, then the values. Property 0 is the
// dictionary (names of properties), property 1 the code page.
//
// The parser trusts no count, size or offset: each is checked against the
// bytes that are there before it is used, and a value must end before the
// next value (in offset order) begins. Values are kept as their bytes (in
// the section's own copy of the section as read, section.h): a value this
// code never decodes or changes is written back byte for byte, and a
// section nobody changed is written back as it was read.
#pragma once

#include "propset/bytes.h"
#include "propset/section.h"

#include <kvplatform/propset.h>

#include <vector>

namespace kvprop {

// The largest property-set stream read or written (readers are expected to
// take 256 KiB and need not take more than 2 MiB; sets of our own making may
// be larger, up to this bound).
constexpr size_t kMaxSetBytes = size_t(16) << 20;

struct SetImage {
    WORD version = 0;
    DWORD os_version = 0;
    CLSID clsid{};
    std::vector<Section> sections;
};

// STG_E_INVALIDHEADER for anything that is not a well-formed set (sizes,
// counts, offsets, string lengths, types, a dictionary past its value).
HRESULT parse_set(const uint8_t* data, size_t size, SetImage* out);
// STG_E_MEDIUMFULL when the set would exceed kMaxSetBytes.
HRESULT serialise_set(const SetImage& image, Bytes* out);

// The 4-byte-aligned encoding of a code page value (VT_I2).
Bytes code_page_value(UINT code_page);

}  // namespace kvprop
