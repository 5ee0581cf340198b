// The picture fixtures shared with the stream tests, and small stream helpers.
#pragma once

#include <kvplatform/platform.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvtest {

using ByteVector = std::vector<uint8_t>;

inline ByteVector PictureFixture(const std::string& name) {
    std::ifstream in(std::string(KV_PICTURE_DIR) + "/" + name, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline IStream* StreamOver(const ByteVector& bytes) {
    IStream* stream = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG put = 0;
    if (!bytes.empty()) stream->Write(bytes.data(), ULONG(bytes.size()), &put);
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

inline ULONG PositionOf(IStream* stream) {
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER at = {};
    stream->Seek(zero, STREAM_SEEK_CUR, &at);
    return ULONG(at.QuadPart);
}

inline ByteVector ContentsOf(IStream* stream) {
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    ByteVector out(size_t(stat.cbSize.QuadPart));
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!out.empty()) stream->Read(out.data(), ULONG(out.size()), &got);
    return out;
}

inline ByteVector PictureForm(const ByteVector& image, uint32_t count) {
    ByteVector out = {'l', 't', 0, 0, uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

}  // namespace kvtest
