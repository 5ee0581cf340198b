// The value codec's shared pieces: array shapes, text conversion, the
// gathering encoder and exact reads.
#include "stream/codec_support.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace stream_values::detail {

namespace {

HRESULT WriteAll(ByteSink& sink, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    HRESULT hr = S_OK;
    while (size > 0) {
        ULONG n = static_cast<ULONG>(size < kMaxTransfer ? size : kMaxTransfer);
        hr = sink.Write(p, n);
        if (FAILED(hr)) return hr;
        p += n;
        size -= n;
    }
    return S_OK;
}

HRESULT LastError() {
    DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

HRESULT ArrayData::Access(SAFEARRAY* array) {
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr)) return hr;
    m_array = array;
    m_data = data;
    return S_OK;
}

HRESULT ShapeOf(SAFEARRAY* array, ULONG elementSize, ArrayShape* shape) {
    if (array == nullptr || SafeArrayGetDim(array) == 0) return E_INVALIDARG;
    if (SafeArrayGetElemsize(array) != elementSize) return E_INVALIDARG;
    LONG lower = 0;
    LONG upper = 0;
    HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array, 1, &upper);
    if (FAILED(hr)) return hr;
    LONGLONG count = LONGLONG(upper) - lower + 1;
    shape->dims = static_cast<USHORT>(SafeArrayGetDim(array));
    shape->lower = lower;
    shape->count = count > 0 ? static_cast<ULONG>(count) : 0;
    return S_OK;
}

bool AnsiIsAsciiCompatible() {
    const UINT cp = GetACP();
    return (cp >= 1250 && cp <= 1258) || cp == 65001 || cp == 20127 || (cp >= 28591 && cp <= 28605);
}

HRESULT AppendAnsi(std::string& out, const OLECHAR* text, UINT length, size_t* bytes) {
    *bytes = 0;
    if (length == 0) return S_OK;
    if (length > INT_MAX) return E_OUTOFMEMORY;
    if (AnsiIsAsciiCompatible()) {
        UINT i = 0;
        while (i < length && text[i] < 0x80) ++i;
        if (i == length) {
            const size_t at = out.size();
            out.resize(at + length);
            for (UINT k = 0; k < length; ++k) out[at + k] = static_cast<char>(text[k]);
            *bytes = length;
            return S_OK;
        }
    }
    int n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return LastError();
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), &out[at], n, nullptr, nullptr) != n) {
        out.resize(at);
        return LastError();
    }
    *bytes = static_cast<size_t>(n);
    return S_OK;
}

HRESULT NewString(const char* bytes, size_t count, BSTR* out) {
    if (count == 0) {
        *out = SysAllocStringLen(nullptr, 0);
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (count > INT_MAX) return E_OUTOFMEMORY;
    if (AnsiIsAsciiCompatible()) {
        // Eight bytes at a time, then one by one.
        uint64_t high = 0;
        size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            high |= word;
        }
        for (; i < count; ++i) high |= static_cast<unsigned char>(bytes[i]);
        if ((high & 0x8080808080808080ull) == 0) {
            BSTR s = SysAllocStringLen(nullptr, static_cast<UINT>(count));
            if (s == nullptr) return E_OUTOFMEMORY;
            for (size_t k = 0; k < count; ++k) s[k] = static_cast<OLECHAR>(bytes[k]);
            *out = s;
            return S_OK;
        }
    }
    int units = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(count), nullptr, 0);
    if (units <= 0) return LastError();
    BSTR s = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (s == nullptr) return E_OUTOFMEMORY;
    if (MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(count), s, units) != units) {
        SysFreeString(s);
        return LastError();
    }
    *out = s;
    return S_OK;
}

void Encoder::U16(ULONG value) {
    char b[2] = {char(value & 0xFF), char((value >> 8) & 0xFF)};
    m_owned.append(b, 2);
}

void Encoder::U32(ULONG value) {
    char b[4] = {char(value & 0xFF), char((value >> 8) & 0xFF), char((value >> 16) & 0xFF), char((value >> 24) & 0xFF)};
    m_owned.append(b, 4);
}

void Encoder::Span(const void* data, size_t size) {
    if (size > 0) m_spans.push_back({m_owned.size(), data, size});
}

HRESULT Encoder::WriteTo(ByteSink& sink) const {
    size_t done = 0;
    HRESULT hr = S_OK;
    for (const Piece& piece : m_spans) {
        if (piece.ownedEnd > done) {
            hr = WriteAll(sink, m_owned.data() + done, piece.ownedEnd - done);
            if (FAILED(hr)) return hr;
            done = piece.ownedEnd;
        }
        hr = WriteAll(sink, piece.data, piece.size);
        if (FAILED(hr)) return hr;
    }
    if (m_owned.size() > done) hr = WriteAll(sink, m_owned.data() + done, m_owned.size() - done);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ReadExact(ByteSource& source, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ULONG want = static_cast<ULONG>(size < kMaxTransfer ? size : kMaxTransfer);
        ULONG got = 0;
        HRESULT hr = source.Read(p, want, &got);
        if (FAILED(hr)) return hr;
        if (got < want) return kCutShort;
        p += got;
        size -= got;
    }
    return S_OK;
}

HRESULT ReadU16(ByteSource& source, ULONG* value) {
    unsigned char b[2];
    HRESULT hr = ReadExact(source, b, 2);
    if (hr == S_OK) *value = ULONG(b[0]) | ULONG(b[1]) << 8;
    return hr;
}

HRESULT ReadI32(ByteSource& source, LONG* value) {
    unsigned char b[4];
    HRESULT hr = ReadExact(source, b, 4);
    if (hr == S_OK) *value = static_cast<LONG>(ULONG(b[0]) | ULONG(b[1]) << 8 | ULONG(b[2]) << 16 | ULONG(b[3]) << 24);
    return hr;
}

HRESULT ReadCountedString(ByteSource& source, BSTR* out) {
    ULONG count = 0;
    HRESULT hr = ReadU16(source, &count);
    if (hr != S_OK) return hr;
    if (count > source.Remaining()) return kCutShort;
    char inline_bytes[256];
    std::string heap;
    char* bytes = inline_bytes;
    if (count > sizeof(inline_bytes)) {
        heap.resize(count);
        bytes = heap.data();
    }
    hr = ReadExact(source, bytes, count);
    if (hr != S_OK) return hr;
    return NewString(bytes, count, out);
}

}  // namespace stream_values::detail
