// Headers of the raster kinds: BMP, ICO, GIF, JPEG, PNG.
//
// Each reader walks the file's own structure (the bitmap's pixel array, the
// icon directory, the GIF blocks, the JPEG segments, the PNG chunks) far
// enough to know where the file ends, so a count or a length that points
// past the bytes present is caught here and never followed.
#include "persist/image_header.h"

#include <algorithm>
#include <cstring>

namespace kv::picture {
namespace {

bool bitmap_size(int64_t width_px, int64_t height_px, ImageHeader* out) {
    return pixels_to_himetric(width_px, &out->width) && pixels_to_himetric(height_px, &out->height);
}

// Sub-blocks of a GIF (a count byte, that many bytes, ..., a zero count)
// from `*pos`; leaves `*pos` after the terminator.
Parse skip_gif_sub_blocks(const uint8_t* bytes, size_t size, size_t* pos) {
    for (;;) {
        if (*pos >= size) return Parse::truncated;
        size_t count = bytes[*pos];
        ++*pos;
        if (count == 0) return Parse::ok;
        if (!within(*pos, count, size)) return Parse::truncated;
        *pos += count;
    }
}

bool is_jpeg_frame_marker(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

Parse read_bmp(const uint8_t* bytes, size_t size, ImageHeader* out) {
    if (size < 18) return Parse::truncated;
    uint32_t file_size = le32(bytes + 2);
    uint32_t pixels_at = le32(bytes + 10);
    uint32_t info_size = le32(bytes + 14);
    int64_t width = 0, height = 0;
    uint32_t bit_count = 0, compression = 0, image_size = 0;
    if (info_size == 12) {  // the core header: 16-bit sizes
        if (size < 26) return Parse::truncated;
        width = le16(bytes + 18);
        height = le16(bytes + 20);
        if (le16(bytes + 22) != 1) return Parse::invalid;
        bit_count = le16(bytes + 24);
    } else if (info_size >= 40 && info_size <= 1024) {
        if (size < 14 + 40) return Parse::truncated;
        width = int32_t(le32(bytes + 18));
        height = int32_t(le32(bytes + 22));
        if (le16(bytes + 26) != 1) return Parse::invalid;
        bit_count = le16(bytes + 28);
        compression = le32(bytes + 30);
        image_size = le32(bytes + 34);
    } else {
        return Parse::invalid;
    }
    if (height < 0) height = -height;  // a top-down bitmap
    if (width <= 0 || height <= 0) return Parse::invalid;
    if (pixels_at < 14 + info_size) return Parse::invalid;

    uint64_t pixel_bytes = 0;
    switch (compression) {
        case 0:  // uncompressed, bit fields
        case 3:
        case 6:
            if (bit_count != 1 && bit_count != 4 && bit_count != 8 && bit_count != 16 && bit_count != 24 &&
                bit_count != 32)
                return Parse::invalid;
            pixel_bytes = (uint64_t(width) * bit_count + 31) / 32 * 4 * uint64_t(height);
            break;
        case 1:  // run-length, JPEG or PNG inside: the header counts the bytes
        case 2:
        case 4:
        case 5:
            if (image_size == 0) return Parse::invalid;
            pixel_bytes = image_size;
            break;
        default:
            return Parse::invalid;
    }
    uint64_t needed = uint64_t(pixels_at) + pixel_bytes;
    if (needed > size) return needed > (uint64_t(1) << 40) ? Parse::invalid : Parse::truncated;
    // The file's own count holds when it covers the pixels and the bytes are
    // there; writers that leave it 0 or short are common.
    out->length = (file_size >= needed && file_size <= size) ? file_size : size_t(needed);
    out->kind = ImageKind::bmp;
    out->type = PICTYPE_BITMAP;
    return bitmap_size(width, height, out) ? Parse::ok : Parse::invalid;
}

Parse read_ico(const uint8_t* bytes, size_t size, ImageHeader* out) {
    if (size < 6) return Parse::truncated;
    size_t count = le16(bytes + 4);
    if (count == 0) return Parse::invalid;
    size_t directory_end = 6 + 16 * count;
    if (size < directory_end) return Parse::truncated;
    uint64_t end = directory_end;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes + 6 + 16 * i;
        uint32_t length = le32(entry + 8);
        uint32_t offset = le32(entry + 12);
        if (offset < directory_end || length < 8) return Parse::invalid;
        end = std::max<uint64_t>(end, uint64_t(offset) + length);
    }
    if (end > size) return Parse::truncated;
    for (size_t i = 0; i < count; ++i) {  // each image is a bitmap without file header, or a PNG
        const uint8_t* image = bytes + le32(bytes + 6 + 16 * i + 12);
        bool png = image[0] == 0x89 && std::memcmp(image + 1, "PNG", 3) == 0;
        if (!png && le32(image) != 40) return Parse::invalid;
    }
    // The first image gives the size (0 stands for 256).
    int64_t width = bytes[6] ? bytes[6] : 256;
    int64_t height = bytes[7] ? bytes[7] : 256;
    out->kind = ImageKind::ico;
    out->type = PICTYPE_ICON;
    out->attributes = PICTURE_TRANSPARENT;
    out->length = size_t(end);
    return bitmap_size(width, height, out) ? Parse::ok : Parse::invalid;
}

Parse read_gif(const uint8_t* bytes, size_t size, ImageHeader* out) {
    if (size < 13) return Parse::truncated;
    if (bytes[4] != '7' && bytes[4] != '9') return Parse::invalid;
    if (bytes[5] != 'a') return Parse::invalid;
    int64_t width = le16(bytes + 6);
    int64_t height = le16(bytes + 8);
    if (width == 0 || height == 0) return Parse::invalid;
    uint8_t flags = bytes[10];
    size_t pos = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u);
    size_t images = 0;
    for (;;) {
        if (pos >= size) {
            // Writers that leave out the trailer are common: a file that
            // ends where a block would begin is whole.
            if (pos == size && images > 0) break;
            return Parse::truncated;
        }
        uint8_t introducer = bytes[pos];
        if (introducer == 0x3B) {
            ++pos;
            break;
        }
        if (introducer == 0x21) {  // extension: label, sub-blocks
            pos += 2;
        } else if (introducer == 0x2C) {  // image: descriptor, local colours, code size, sub-blocks
            if (!within(pos, 10, size)) return Parse::truncated;
            uint8_t image_flags = bytes[pos + 9];
            pos += 10 + ((image_flags & 0x80) ? 3u << ((image_flags & 7) + 1) : 0u);
            if (pos >= size) return Parse::truncated;
            if (bytes[pos] < 1 || bytes[pos] > 11) return Parse::invalid;  // LZW minimum code size
            ++pos;
            ++images;
        } else {
            return Parse::invalid;
        }
        if (Parse p = skip_gif_sub_blocks(bytes, size, &pos); p != Parse::ok) return p;
    }
    if (images == 0) return Parse::invalid;
    out->kind = ImageKind::gif;
    out->type = PICTYPE_BITMAP;
    out->length = pos;
    return bitmap_size(width, height, out) ? Parse::ok : Parse::invalid;
}

Parse read_jpeg(const uint8_t* bytes, size_t size, ImageHeader* out) {
    size_t pos = 2;
    int64_t width = 0, height = 0;
    bool frame = false;
    for (;;) {
        if (pos >= size) return Parse::truncated;
        if (bytes[pos] != 0xFF) return Parse::invalid;
        while (pos < size && bytes[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= size) return Parse::truncated;
        uint8_t marker = bytes[pos++];
        if (marker == 0xD9) break;  // end of image
        if (marker == 0x00 || marker == 0xD8) return Parse::invalid;
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length follows
        if (!within(pos, 2, size)) return Parse::truncated;
        size_t length = be16(bytes + pos);
        if (length < 2) return Parse::invalid;
        if (!within(pos, length, size)) return Parse::truncated;
        const uint8_t* segment = bytes + pos + 2;
        if (is_jpeg_frame_marker(marker)) {
            if (length < 8) return Parse::invalid;
            height = be16(segment + 1);
            width = be16(segment + 3);
            size_t components = segment[5];
            if (width == 0 || height == 0 || components == 0 || length < 8 + 3 * components) return Parse::invalid;
            frame = true;
        }
        pos += length;
        if (marker == 0xDA) {  // start of scan: entropy-coded bytes up to the next marker
            if (!frame) return Parse::invalid;
            for (;;) {
                if (pos + 1 >= size) return Parse::truncated;
                if (bytes[pos] == 0xFF) {
                    uint8_t next = bytes[pos + 1];
                    if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
                    if (next == 0xFF) {  // fill before a marker
                        ++pos;
                        continue;
                    }
                    pos += 2;
                } else {
                    ++pos;
                }
            }
        }
    }
    if (!frame) return Parse::invalid;
    out->kind = ImageKind::jpeg;
    out->type = PICTYPE_BITMAP;
    out->length = pos;
    return bitmap_size(width, height, out) ? Parse::ok : Parse::invalid;
}

Parse read_png(const uint8_t* bytes, size_t size, ImageHeader* out) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size < 8) return Parse::truncated;
    if (std::memcmp(bytes, signature, 8) != 0) return Parse::invalid;
    size_t pos = 8;
    int64_t width = 0, height = 0;
    bool data = false;
    for (bool first = true;; first = false) {
        if (!within(pos, 8, size)) return Parse::truncated;
        uint32_t length = be32(bytes + pos);
        const uint8_t* type = bytes + pos + 4;
        if (length > 0x7FFFFFFFu) return Parse::invalid;
        for (int i = 0; i < 4; ++i)
            if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z'))) return Parse::invalid;
        if (!within(pos, uint64_t(12) + length, size)) return Parse::truncated;
        const uint8_t* chunk = bytes + pos + 8;
        bool header = std::memcmp(type, "IHDR", 4) == 0;
        if (first != header) return Parse::invalid;  // the header comes first, once
        if (header) {
            if (length != 13) return Parse::invalid;
            width = be32(chunk);
            height = be32(chunk + 4);
            uint8_t depth = chunk[8], colour = chunk[9];
            if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return Parse::invalid;
            if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return Parse::invalid;
            if (colour != 0 && colour != 2 && colour != 3 && colour != 4 && colour != 6) return Parse::invalid;
        }
        if (std::memcmp(type, "IDAT", 4) == 0) data = true;
        pos += 12 + size_t(length);
        if (std::memcmp(type, "IEND", 4) == 0) break;
    }
    if (!data) return Parse::invalid;
    out->kind = ImageKind::png;
    out->type = PICTYPE_BITMAP;
    out->length = pos;
    return bitmap_size(width, height, out) ? Parse::ok : Parse::invalid;
}

}  // namespace kv::picture
