// Recognising an image kind by its leading bytes, and the unit conversions
// shared by the kinds.
#include "persist/image_header.h"

#include <cstring>

namespace kv::picture {
namespace {

bool starts_with(const uint8_t* bytes, size_t size, const char* signature, size_t length) {
    return size >= length && std::memcmp(bytes, signature, length) == 0;
}

// Rounds numerator / denominator to nearest, halves away from zero.
bool rounded_quotient(int64_t numerator, int64_t denominator, LONG* out) {
    if (denominator <= 0) return false;
    int64_t magnitude = numerator < 0 ? -numerator : numerator;
    int64_t q = (magnitude + denominator / 2) / denominator;
    if (numerator < 0) q = -q;
    if (q < INT32_MIN || q > INT32_MAX) return false;
    *out = static_cast<LONG>(q);
    return true;
}

}  // namespace

bool pixels_to_himetric(int64_t pixels, LONG* himetric) { return units_to_himetric(pixels, 96, himetric); }

bool units_to_himetric(int64_t units, int64_t per_inch, LONG* himetric) {
    // Both stay far below 2^62 for any 32-bit input.
    if (units > INT32_MAX * int64_t(4) || units < INT32_MIN * int64_t(4)) return false;
    return rounded_quotient(units * 2540, per_inch, himetric);
}

Parse read_image_header(const uint8_t* bytes, size_t size, ImageHeader* out) {
    *out = ImageHeader{};
    if (size < 2) return Parse::truncated;
    if (bytes[0] == 'B' && bytes[1] == 'M') return read_bmp(bytes, size, out);
    if (bytes[0] == 0xFF && bytes[1] == 0xD8) return read_jpeg(bytes, size, out);
    if (size < 4) return Parse::truncated;
    if (starts_with(bytes, size, "GIF8", 4)) return read_gif(bytes, size, out);
    if (le32(bytes) == 0x9AC6CDD7u) return read_wmf(bytes, size, out);
    if (bytes[0] == 0x89 && starts_with(bytes + 1, size - 1, "PNG", 3)) return read_png(bytes, size, out);
    if (le16(bytes) == 0 && (le16(bytes + 2) == 1 || le16(bytes + 2) == 2)) return read_ico(bytes, size, out);
    if (le32(bytes) == 1) {  // an enhanced metafile's header record; its signature follows at 40
        if (size < 44) return Parse::truncated;
        if (le32(bytes + 40) == 0x464D4520u) return read_emf(bytes, size, out);
    }
    return Parse::invalid;
}

}  // namespace kv::picture
