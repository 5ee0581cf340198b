// IStream methods that the platform's streams (the engine's and the one over
// global memory) carry out the same way: CopyTo and the seek arithmetic.
//
// CopyTo reads through the source's own Read, so a copy onto a clone of the
// source sees its own writes, and it reports what was read and written even
// when it stops on an error. A seek target before the start or past the
// signed 64-bit range is STG_E_INVALIDFUNCTION, as is an unknown origin.
#pragma once

#include <kvplatform/storage.h>

#include <memory>
#include <new>

namespace kv {

// IStream::CopyTo of src, in pieces of at most `chunk` bytes.
inline HRESULT copy_stream(IStream* src, IStream* dest, ULONGLONG cb, ULARGE_INTEGER* pcbRead,
                           ULARGE_INTEGER* pcbWritten, ULONGLONG chunk) {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!dest) return STG_E_INVALIDPOINTER;
    std::unique_ptr<BYTE[]> buf;
    ULONGLONG left = cb, total_read = 0, total_written = 0;
    HRESULT hr = S_OK;
    while (left > 0) {
        ULONG want = ULONG(left < chunk ? left : chunk);
        if (!buf) {
            // The first piece is the largest.
            buf.reset(new (std::nothrow) BYTE[want]);
            if (!buf) {
                hr = STG_E_INSUFFICIENTMEMORY;
                break;
            }
        }
        ULONG got = 0;
        hr = src->Read(buf.get(), want, &got);
        if (FAILED(hr) || got == 0) break;
        total_read += got;
        ULONG put = 0;
        hr = dest->Write(buf.get(), got, &put);
        total_written += put;
        if (FAILED(hr)) break;
        left -= got;
    }
    if (pcbRead) pcbRead->QuadPart = total_read;
    if (pcbWritten) pcbWritten->QuadPart = total_written;
    return FAILED(hr) ? hr : S_OK;
}

// The seek pointer after IStream::Seek(move, origin) from `pos`; end() gives
// the stream's size and is asked only for STREAM_SEEK_END.
template <class End>
HRESULT seek_target(LONGLONG move, DWORD origin, ULONGLONG pos, End end, ULONGLONG* target) {
    LONGLONG base;
    switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = LONGLONG(pos); break;
    case STREAM_SEEK_END: base = LONGLONG(end()); break;
    default: return STG_E_INVALIDFUNCTION;
    }
    LONGLONG at;
    if (__builtin_add_overflow(base, move, &at) || at < 0) return STG_E_INVALIDFUNCTION;
    *target = ULONGLONG(at);
    return S_OK;
}

}  // namespace kv
