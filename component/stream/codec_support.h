// What the value codec's encoders and decoders share: an encoder that
// gathers a whole value before anything is written, holders for array data
// and strings, the conversions between wide text and ANSI bytes, and exact
// reads. Internal to the codec (value_codec.h is its contract).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stream/value_codec.h"

namespace stream_values::detail {

// One read or write moves at most this much; longer runs are split.
constexpr size_t kMaxTransfer = size_t(1) << 30;

// Locks an array's data for as long as it lives (SafeArrayAccessData).
class ArrayData {
public:
    ArrayData() = default;
    ArrayData(const ArrayData&) = delete;
    ArrayData& operator=(const ArrayData&) = delete;
    ~ArrayData() {
        if (m_array != nullptr) SafeArrayUnaccessData(m_array);
    }
    HRESULT Access(SAFEARRAY* array);
    void* get() const { return m_data; }

private:
    SAFEARRAY* m_array = nullptr;
    void* m_data = nullptr;
};

// Destroys an array unless it is handed on.
class ArrayHolder {
public:
    explicit ArrayHolder(SAFEARRAY* array) : m_array(array) {}
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;
    ~ArrayHolder() {
        if (m_array != nullptr) SafeArrayDestroy(m_array);
    }
    SAFEARRAY* get() const { return m_array; }
    SAFEARRAY* release() {
        SAFEARRAY* a = m_array;
        m_array = nullptr;
        return a;
    }

private:
    SAFEARRAY* m_array;
};

// Frees the strings it holds unless they are handed on.
class StringList {
public:
    StringList() = default;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList() {
        for (BSTR s : m_strings) SysFreeString(s);
    }
    void reserve(size_t n) { m_strings.reserve(n); }
    void push_back(BSTR s) { m_strings.push_back(s); }
    size_t size() const { return m_strings.size(); }
    // Hands string i on; the list no longer frees it.
    BSTR take(size_t i) {
        BSTR s = m_strings[i];
        m_strings[i] = nullptr;
        return s;
    }

private:
    std::vector<BSTR> m_strings;
};

// Dimension 1 of the array a VARIANT holds, as the layouts consult it.
struct ArrayShape {
    USHORT dims = 0;
    LONG lower = 0;
    ULONG count = 0;  // upper - lower + 1, 0 when the upper bound is below the lower
};

// The shape of `array`, refused (E_INVALIDARG) when the descriptor is missing
// or its elements are not `elementSize` bytes, which would make the layout
// reach past the array's data.
HRESULT ShapeOf(SAFEARRAY* array, ULONG elementSize, ArrayShape* shape);

// Whether the ANSI code page's first 128 bytes are ASCII, one byte a
// character, so that a text of ASCII alone converts unit for unit (the
// Windows single-byte pages, ISO 8859, US-ASCII, UTF-8).
bool AnsiIsAsciiCompatible();

// Appends the ANSI bytes of `length` units of wide text to `out`; `*bytes`
// is how many.
HRESULT AppendAnsi(std::string& out, const OLECHAR* text, UINT length, size_t* bytes);
// A new string from ANSI bytes (an empty, non-null one for no bytes).
HRESULT NewString(const char* bytes, size_t count, BSTR* out);

// A whole value encoded before it is written: owned bytes, and spans of
// array data that are written straight from the array (kept locked until
// the encoder goes).
class Encoder {
public:
    std::string& bytes() { return m_owned; }
    void Append(const void* data, size_t size) { m_owned.append(static_cast<const char*>(data), size); }
    void U16(ULONG value);
    void U32(ULONG value);
    // Array data written in place at this point of the value.
    void Span(const void* data, size_t size);
    // Keeps an array's data locked until the value is written.
    ArrayData& Hold() { return *m_locks.emplace_back(std::make_unique<ArrayData>()); }
    // Writes everything in order; the first failing write ends it.
    HRESULT WriteTo(ByteSink& sink) const;

private:
    struct Piece {
        size_t ownedEnd;  // owned bytes before this span
        const void* data;
        size_t size;
    };
    std::string m_owned;
    std::vector<Piece> m_spans;
    std::vector<std::unique_ptr<ArrayData>> m_locks;
};

// Reads exactly `size` bytes: kCutShort when fewer arrive, the source's
// failure as it is, S_OK otherwise.
HRESULT ReadExact(ByteSource& source, void* data, size_t size);
HRESULT ReadU16(ByteSource& source, ULONG* value);
HRESULT ReadI32(ByteSource& source, LONG* value);

// A u16 count and that many ANSI bytes, as a new string; a count beyond the
// source's remaining bytes is kCutShort before anything is allocated.
HRESULT ReadCountedString(ByteSource& source, BSTR* out);

}  // namespace stream_values::detail
