// The image header readers over real files, every prefix of them, damaged
// headers and random damage: a header is believed only as far as the bytes
// present bear it out.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "persist/image_header.h"
#include "fixtures.h"

namespace kvtest {
namespace {

using kv::picture::ImageHeader;
using kv::picture::ImageKind;
using kv::picture::Parse;
using kv::picture::read_image_header;

Parse Read(const ByteVector& bytes, ImageHeader* header) {
    // A copy of exactly the size, so that any read past it is a sanitizer error.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return read_image_header(exact.get(), bytes.size(), header);
}

struct KindCase {
    const char* file;
    ImageKind kind;
    SHORT type;
    LONG width;
    LONG height;
    DWORD attributes;
};

const KindCase kKinds[] = {
    {"picture.bmp", ImageKind::bmp, PICTYPE_BITMAP, 185, 132, 0},
    {"picture.ico", ImageKind::ico, PICTYPE_ICON, 423, 423, PICTURE_TRANSPARENT},
    {"picture.gif", ImageKind::gif, PICTYPE_BITMAP, 238, 106, 0},
    {"picture.jpg", ImageKind::jpeg, PICTYPE_BITMAP, 291, 159, 0},
    {"picture.png", ImageKind::png, PICTYPE_BITMAP, 344, 79, 0},
    {"picture.wmf", ImageKind::wmf, PICTYPE_METAFILE, 1764, 882, PICTURE_SCALABLE | PICTURE_TRANSPARENT},
    {"picture.emf", ImageKind::emf, PICTYPE_ENHMETAFILE, 2000, 1000, PICTURE_SCALABLE | PICTURE_TRANSPARENT},
};

TEST(ImageHeader, ReadsKindSizeAndLengthOfRealFiles) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.file);
        ByteVector file = PictureFixture(c.file);
        ASSERT_FALSE(file.empty());
        ImageHeader header;
        ASSERT_EQ(Parse::ok, Read(file, &header));
        EXPECT_EQ(c.kind, header.kind);
        EXPECT_EQ(c.type, header.type);
        EXPECT_EQ(c.width, header.width);
        EXPECT_EQ(c.height, header.height);
        EXPECT_EQ(c.attributes, header.attributes);
        EXPECT_EQ(file.size(), header.length);
        // Bytes after the image are not part of it.
        file.insert(file.end(), {1, 2, 3, 4, 5});
        ASSERT_EQ(Parse::ok, Read(file, &header));
        EXPECT_EQ(file.size() - 5, header.length);
    }
}

TEST(ImageHeader, EveryPrefixOfAFileIsTruncated) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.file);
        ByteVector file = PictureFixture(c.file);
        for (size_t n = 0; n < file.size(); ++n) {
            ByteVector prefix(file.begin(), file.begin() + n);
            ImageHeader header;
            Parse parse = Read(prefix, &header);
            // A GIF that ends where its trailer would be is whole: writers
            // leave the trailer out.
            if (c.kind == ImageKind::gif && n == file.size() - 1) {
                EXPECT_EQ(Parse::ok, parse);
                EXPECT_EQ(n, header.length);
                continue;
            }
            EXPECT_EQ(Parse::truncated, parse) << "prefix of " << n << " bytes";
        }
    }
}

void Put16(ByteVector& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put32(ByteVector& b, size_t at, uint32_t v) {
    Put16(b, at, v);
    Put16(b, at + 2, v >> 16);
}
void Put32be(ByteVector& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
size_t Find(const ByteVector& b, const std::string& what) {
    auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
    return it == b.end() ? std::string::npos : size_t(it - b.begin());
}

struct DamageCase {
    const char* what;
    const char* file;
    std::function<void(ByteVector&)> damage;
    Parse expected;
};

TEST(ImageHeader, DamagedHeadersAreRefusedOrIncomplete) {
    const DamageCase cases[] = {
        {"bitmap: pixels said to start past the end", "picture.bmp", [](ByteVector& b) { Put32(b, 10, 5000); },
         Parse::truncated},
        {"bitmap: pixels said to start inside the header", "picture.bmp", [](ByteVector& b) { Put32(b, 10, 20); },
         Parse::invalid},
        {"bitmap: width 0", "picture.bmp", [](ByteVector& b) { Put32(b, 18, 0); }, Parse::invalid},
        {"bitmap: two planes", "picture.bmp", [](ByteVector& b) { Put16(b, 26, 2); }, Parse::invalid},
        {"bitmap: 7 bits a pixel", "picture.bmp", [](ByteVector& b) { Put16(b, 28, 7); }, Parse::invalid},
        {"bitmap: pixels beyond any real file",
         "picture.bmp", [](ByteVector& b) { Put32(b, 18, 0x7FFFFFFF), Put32(b, 22, 0x7FFFFFFF); }, Parse::invalid},
        {"bitmap: run-length without its byte count", "picture.bmp",
         [](ByteVector& b) { Put16(b, 28, 8), Put32(b, 30, 1), Put32(b, 34, 0); }, Parse::invalid},
        {"icon: no images", "picture.ico", [](ByteVector& b) { Put16(b, 4, 0); }, Parse::invalid},
        {"icon: image inside the directory", "picture.ico", [](ByteVector& b) { Put32(b, 18, 6); }, Parse::invalid},
        {"icon: image past the end", "picture.ico", [](ByteVector& b) { Put32(b, 14, 0x7FFFFFF0); },
         Parse::truncated},
        {"icon: 4000 images in a short file", "picture.ico", [](ByteVector& b) { Put16(b, 4, 4000); },
         Parse::truncated},
        {"icon: image that is neither bitmap nor PNG", "picture.ico", [](ByteVector& b) { Put32(b, 22, 12); },
         Parse::invalid},
        {"GIF: unknown version", "picture.gif", [](ByteVector& b) { b[4] = '8'; }, Parse::invalid},
        {"GIF: unknown block", "picture.gif",
         [](ByteVector& b) { b[13 + (3 << ((b[10] & 7) + 1))] = 0x99; }, Parse::invalid},
        {"GIF: zero width", "picture.gif", [](ByteVector& b) { Put16(b, 6, 0); }, Parse::invalid},
        {"GIF: a sub-block longer than the file", "picture.gif",
         [](ByteVector& b) { b.resize(b.size() - 1), b.back() = 0xFF; }, Parse::truncated},
        {"JPEG: no frame before the scan", "picture.jpg",
         [](ByteVector& b) {
             for (size_t i = 2; i + 1 < b.size(); ++i)
                 if (b[i] == 0xFF && b[i + 1] == 0xC0) b[i + 1] = 0xE5;  // the frame becomes an application segment
         },
         Parse::invalid},
        {"JPEG: segment length 1", "picture.jpg", [](ByteVector& b) { b[4] = 0, b[5] = 1; }, Parse::invalid},
        {"JPEG: no end of image", "picture.jpg", [](ByteVector& b) { b.resize(b.size() - 2); }, Parse::truncated},
        {"PNG: a chunk before the header", "picture.png",
         [](ByteVector& b) { std::copy_n("tEXt", 4, b.begin() + 12); }, Parse::invalid},
        {"PNG: chunk length beyond 2^31", "picture.png", [](ByteVector& b) { Put32be(b, 8, 0xFFFFFFF0); },
         Parse::invalid},
        {"PNG: chunk length past the end", "picture.png", [](ByteVector& b) { Put32be(b, 8 + 25, 0x7FFFFFF0); },
         Parse::truncated},
        {"PNG: zero height", "picture.png", [](ByteVector& b) { Put32be(b, 20, 0); }, Parse::invalid},
        {"PNG: no image data", "picture.png",
         [](ByteVector& b) { std::copy_n("zzzz", 4, b.begin() + Find(b, "IDAT")); }, Parse::invalid},
        {"WMF: no units per inch", "picture.wmf", [](ByteVector& b) { Put16(b, 14, 0); }, Parse::invalid},
        {"WMF: size past the end", "picture.wmf", [](ByteVector& b) { Put32(b, 22 + 6, 0x40000000); },
         Parse::truncated},
        {"WMF: record of no length", "picture.wmf", [](ByteVector& b) { Put32(b, 40, 0); }, Parse::invalid},
        {"WMF: record past the file's size", "picture.wmf", [](ByteVector& b) { Put32(b, 40, 0x100000); },
         Parse::invalid},
        {"WMF: no end record", "picture.wmf", [](ByteVector& b) { Put16(b, b.size() - 2, 0x0001); },
         Parse::invalid},
        {"EMF: size past the end", "picture.emf", [](ByteVector& b) { Put32(b, 48, 0x10000); }, Parse::truncated},
        {"EMF: wrong record count", "picture.emf", [](ByteVector& b) { Put32(b, 52, 4); }, Parse::invalid},
        {"EMF: record size not a multiple of 4", "picture.emf", [](ByteVector& b) { Put32(b, 92, 22); },
         Parse::invalid},
        {"EMF: description outside the header", "picture.emf",
         [](ByteVector& b) { Put32(b, 60, 10), Put32(b, 64, 80); }, Parse::invalid},
        {"EMF: last record not the end", "picture.emf", [](ByteVector& b) { Put32(b, b.size() - 20, 43); },
         Parse::invalid},
        {"no known kind", "picture.png", [](ByteVector& b) { b[0] = 'Q'; }, Parse::invalid},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVector bytes = PictureFixture(c.file);
        c.damage(bytes);
        ImageHeader header;
        EXPECT_EQ(c.expected, Read(bytes, &header));
    }
}

// Random damage anywhere in each file: the reader never reads outside the
// bytes (the sanitizer build checks) and never claims more than is there.
TEST(ImageHeader, RandomDamageStaysWithinTheBytes) {
    std::mt19937 random(20261224);
    for (const KindCase& c : kKinds) {
        ByteVector file = PictureFixture(c.file);
        for (int round = 0; round < 3000; ++round) {
            ByteVector bytes = file;
            int changes = 1 + int(random() % 4);
            for (int i = 0; i < changes; ++i) bytes[random() % bytes.size()] = uint8_t(random());
            if (round % 5 == 0) bytes.resize(random() % bytes.size());
            ImageHeader header;
            if (Read(bytes, &header) == Parse::ok) {
                ASSERT_LE(header.length, bytes.size()) << c.file << " round " << round;
            }
        }
    }
}

TEST(ImageHeader, HimetricRoundsAsTheScreenDoes) {
    LONG out = -1;
    EXPECT_TRUE(kv::picture::pixels_to_himetric(1, &out));
    EXPECT_EQ(26, out);  // 26.46
    EXPECT_TRUE(kv::picture::pixels_to_himetric(3, &out));
    EXPECT_EQ(79, out);  // 79.375
    EXPECT_TRUE(kv::picture::pixels_to_himetric(96, &out));
    EXPECT_EQ(2540, out);
    EXPECT_TRUE(kv::picture::units_to_himetric(-1000, 1440, &out));
    EXPECT_EQ(-1764, out);
    EXPECT_FALSE(kv::picture::pixels_to_himetric(0x7FFFFFFF, &out));  // no LONG holds it
    EXPECT_FALSE(kv::picture::units_to_himetric(5, 0, &out));
}

}  // namespace
}  // namespace kvtest
