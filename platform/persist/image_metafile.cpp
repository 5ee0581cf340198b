// Headers of the metafile kinds: the placeable Windows metafile and the
// enhanced metafile.
//
// A metafile's size comes from its header (the placeable header's bounding
// box and units per inch; the enhanced header's frame, already in HIMETRIC).
// Its length comes from the header's own count, and the records are walked
// to see that they tile that length and end with the end-of-file record.
#include "persist/image_header.h"

namespace kv::picture {
namespace {

constexpr size_t kPlaceableSize = 22;
constexpr size_t kMetaHeaderSize = 18;
constexpr uint16_t kMetaEof = 0x0000;
constexpr uint32_t kEmrEof = 14;
constexpr size_t kEmfHeaderMin = 88;

}  // namespace

Parse read_wmf(const uint8_t* bytes, size_t size, ImageHeader* out) {
    if (size < kPlaceableSize + kMetaHeaderSize) return Parse::truncated;
    int64_t left = int16_t(le16(bytes + 6)), top = int16_t(le16(bytes + 8));
    int64_t right = int16_t(le16(bytes + 10)), bottom = int16_t(le16(bytes + 12));
    int64_t per_inch = le16(bytes + 14);
    if (per_inch == 0 || right < left || bottom < top) return Parse::invalid;

    const uint8_t* header = bytes + kPlaceableSize;
    uint16_t type = le16(header), header_words = le16(header + 2), version = le16(header + 4);
    uint64_t words = le32(header + 6);
    if ((type != 1 && type != 2) || header_words != 9 || (version != 0x0100 && version != 0x0300))
        return Parse::invalid;
    uint64_t length = kPlaceableSize + 2 * words;
    if (length < kPlaceableSize + kMetaHeaderSize + 6) return Parse::invalid;  // at least the end record
    if (length > size) return Parse::truncated;

    size_t pos = kPlaceableSize + kMetaHeaderSize;
    bool ended = false;
    while (pos < length && !ended) {
        if (!within(pos, 6, length)) return Parse::invalid;
        uint64_t record_words = le32(bytes + pos);
        uint16_t function = le16(bytes + pos + 4);
        if (record_words < 3 || !within(pos, 2 * record_words, length)) return Parse::invalid;
        pos += size_t(2 * record_words);
        ended = function == kMetaEof;
    }
    if (!ended) return Parse::invalid;

    out->kind = ImageKind::wmf;
    out->type = PICTYPE_METAFILE;
    out->attributes = PICTURE_SCALABLE | PICTURE_TRANSPARENT;
    out->length = size_t(length);
    return units_to_himetric(right - left, per_inch, &out->width) &&
                   units_to_himetric(bottom - top, per_inch, &out->height)
               ? Parse::ok
               : Parse::invalid;
}

Parse read_emf(const uint8_t* bytes, size_t size, ImageHeader* out) {
    if (size < kEmfHeaderMin) return Parse::truncated;
    uint32_t header_size = le32(bytes + 4);
    int64_t left = int32_t(le32(bytes + 24)), top = int32_t(le32(bytes + 28));
    int64_t right = int32_t(le32(bytes + 32)), bottom = int32_t(le32(bytes + 36));
    uint32_t length = le32(bytes + 48);
    uint32_t records = le32(bytes + 52);
    uint32_t description_chars = le32(bytes + 60), description_at = le32(bytes + 64);
    if (header_size < kEmfHeaderMin || header_size % 4 != 0 || length < header_size || length % 4 != 0)
        return Parse::invalid;
    if (right < left || bottom < top || records < 2) return Parse::invalid;
    if (description_chars != 0 &&
        (description_at < kEmfHeaderMin || !within(description_at, uint64_t(description_chars) * 2, header_size)))
        return Parse::invalid;
    if (length > size) return Parse::truncated;

    // The header is the first record; the others follow up to the count.
    size_t pos = header_size;
    uint64_t seen = 1;
    uint32_t last_type = 1;
    while (pos < length) {
        if (!within(pos, 8, length)) return Parse::invalid;
        last_type = le32(bytes + pos);
        uint32_t record_size = le32(bytes + pos + 4);
        if (record_size < 8 || record_size % 4 != 0 || !within(pos, record_size, length)) return Parse::invalid;
        pos += record_size;
        ++seen;
    }
    if (last_type != kEmrEof || seen != records) return Parse::invalid;

    out->kind = ImageKind::emf;
    out->type = PICTYPE_ENHMETAFILE;
    out->attributes = PICTURE_SCALABLE | PICTURE_TRANSPARENT;
    out->length = length;
    if (right - left > INT32_MAX || bottom - top > INT32_MAX) return Parse::invalid;
    out->width = LONG(right - left);  // the frame is in HIMETRIC already
    out->height = LONG(bottom - top);
    return Parse::ok;
}

}  // namespace kv::picture
