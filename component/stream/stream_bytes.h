// The value codec's byte sink and source over the object's platform stream:
// they move bytes at the seek pointer and leave it after the last byte moved.
//
// The source reads ahead in blocks, so a value costs one or two stream reads
// instead of one per byte: a small first block (most values and fields are
// short), a full one next, then blocks that double, so even a long field
// takes a few reads. It never reads ahead past the end of the stream
// as it was when the source was made, reads a request of a block or more
// straight into the codec's memory, and, when the codec stops, gives back
// the bytes it read ahead and the codec did not take with one seek
// (GiveBack). A read ahead that fails is tried again for exactly the bytes
// the codec asks for, so a stream that can be read up to a damaged place
// gives the codec the same bytes and the same failure as unbuffered reads.
// The codec sees the same bytes and ends at the same position as when it
// read the stream byte by byte.
#pragma once

#include <memory>

#include "stream/value_codec.h"

class StreamSink final : public stream_values::ByteSink {
public:
    explicit StreamSink(IStream* stream) : m_pStream(stream) {}
    HRESULT Write(const void* data, ULONG size) override { return m_pStream->Write(data, size, nullptr); }

private:
    IStream* m_pStream;
};

class StreamSource final : public stream_values::ByteSource {
public:
    // `left`: the bytes from the seek pointer to the end (0 when the
    // platform cannot tell, which also reads nothing ahead).
    StreamSource(IStream* stream, ULONGLONG left)
        : m_pStream(stream), m_remaining(left), m_unread(left), m_sized(left > 0) {}
    // The end not measured: blocks are read ahead all the same (the stream
    // delivers what it has), and the first read that comes back short, or
    // empty, marks the end. Remaining() is then no bound (a decoder that
    // needs one measures the end first).
    explicit StreamSource(IStream* stream)
        : m_pStream(stream), m_remaining(~0ull), m_unread(~0ull), m_sized(false), m_endUnknown(true) {}
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;
    ~StreamSource() { GiveBack(); }

    HRESULT Read(void* data, ULONG size, ULONG* delivered) override;
    ULONGLONG Remaining() const override { return m_remaining; }
    const BYTE* Ready(ULONG* count) override {
        *count = m_end - m_next;
        return m_buffer + m_next;
    }
    void Take(ULONG count) override {
        m_next += count;
        m_remaining -= count < m_remaining ? count : m_remaining;
    }

    // Puts the seek pointer just after the last byte the codec took: one
    // seek back over what was read ahead (none when nothing is left over).
    HRESULT GiveBack();
    // Whether any read delivered a byte.
    bool Delivered() const { return m_delivered; }

    static constexpr ULONG kFirstBlock = 256;
    static constexpr ULONG kBlock = 4096;
    static constexpr ULONG kLargestBlock = 1 << 20;

private:
    bool ReadyBuffer(ULONG size);
    void FoundEnd() {
        m_sized = true;
        m_unread = 0;
    }

    IStream* m_pStream;
    ULONGLONG m_remaining;  // from the codec's position to the end
    ULONGLONG m_unread;     // from the stream's seek pointer to the end
    bool m_sized;           // the end is known (nothing is read past it)
    bool m_endUnknown = false;  // made without the end: a short read finds it
    bool m_delivered = false;
    ULONG m_next = 0;       // the buffered bytes not yet taken: m_next to m_end
    ULONG m_end = 0;
    ULONG m_block = kFirstBlock;  // the size of the next read ahead
    BYTE m_first[kFirstBlock];    // the first block, and where the others go
    std::unique_ptr<BYTE[]> m_large;  // the blocks after the first
    ULONG m_largeSize = 0;
    BYTE* m_buffer = m_first;
};
