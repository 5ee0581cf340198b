// Image file headers: which kind of image a run of bytes holds, how large it
// is and how many bytes the file takes.
//
// Every size, offset and count a header gives is checked against the bytes
// present before it is used; nothing here reads outside [bytes, bytes+size)
// or allocates. A run that ends before the image does is reported as
// `truncated` (more bytes may complete it), one that can never be an image
// of a known kind as `invalid`.
#pragma once

#include <kvplatform/persist.h>

#include <cstddef>
#include <cstdint>

namespace kv::picture {

enum class ImageKind { bmp, ico, gif, jpeg, png, wmf, emf };

struct ImageHeader {
    ImageKind kind = ImageKind::bmp;
    SHORT type = PICTYPE_NONE;  // PICTYPE_*
    LONG width = 0;             // HIMETRIC (0.01 mm)
    LONG height = 0;
    DWORD attributes = 0;       // PICTURE_*
    size_t length = 0;          // bytes of the image file, from its start
};

enum class Parse { ok, truncated, invalid };

// Reads the header of the image at the start of the `size` bytes.
Parse read_image_header(const uint8_t* bytes, size_t size, ImageHeader* out);

// Pixels at the screen's 96 per inch, in HIMETRIC, rounded to nearest as the
// platform's MulDiv rounds; false when the result does not fit a LONG.
bool pixels_to_himetric(int64_t pixels, LONG* himetric);
// `units` at `per_inch` units to the inch, in HIMETRIC.
bool units_to_himetric(int64_t units, int64_t per_inch, LONG* himetric);

// One kind each (image_raster.cpp, image_metafile.cpp).
Parse read_bmp(const uint8_t* bytes, size_t size, ImageHeader* out);
Parse read_ico(const uint8_t* bytes, size_t size, ImageHeader* out);
Parse read_gif(const uint8_t* bytes, size_t size, ImageHeader* out);
Parse read_jpeg(const uint8_t* bytes, size_t size, ImageHeader* out);
Parse read_png(const uint8_t* bytes, size_t size, ImageHeader* out);
Parse read_wmf(const uint8_t* bytes, size_t size, ImageHeader* out);
Parse read_emf(const uint8_t* bytes, size_t size, ImageHeader* out);

// Bounded little- and big-endian reads; the caller has checked the range.
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
// [offset, offset + length) lies within `size` bytes (no overflow).
inline bool within(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace kv::picture
