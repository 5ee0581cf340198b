// The value codec's byte sink and source over the object's platform stream:
// they move bytes at the seek pointer and leave it after the last byte moved.
#pragma once

#include "stream/value_codec.h"

class StreamSink final : public stream_values::ByteSink {
public:
    explicit StreamSink(IStream* stream) : m_pStream(stream) {}
    HRESULT Write(const void* data, ULONG size) override { return m_pStream->Write(data, size, nullptr); }

private:
    IStream* m_pStream;
};

// Knows the bytes left from the seek pointer to the end when it is made
// (none when the platform cannot tell) and counts down as it reads.
class StreamSource final : public stream_values::ByteSource {
public:
    explicit StreamSource(IStream* stream) : m_pStream(stream) {
        LARGE_INTEGER none;
        none.QuadPart = 0;
        ULARGE_INTEGER position = {};
        STATSTG stat = {};
        if (SUCCEEDED(stream->Seek(none, STREAM_SEEK_CUR, &position)) &&
            SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart > position.QuadPart)
            m_remaining = stat.cbSize.QuadPart - position.QuadPart;
    }
    HRESULT Read(void* data, ULONG size, ULONG* delivered) override {
        ULONG got = 0;
        HRESULT hr = m_pStream->Read(data, size, &got);
        *delivered = got;
        m_remaining -= got < m_remaining ? got : m_remaining;
        return hr;
    }
    ULONGLONG Remaining() const override { return m_remaining; }

private:
    IStream* m_pStream;
    ULONGLONG m_remaining = 0;
};
