// Text fields: a field is gathered whole (marks, text, delimiter) and written
// at once; reading takes the bytes the source read ahead in runs up to the
// next mark or delimiter, else one byte at a time, so that it stops right
// after the field's delimiter, and any read that delivers nothing ends the
// field.
#include "stream/value_codec.h"

#include "stream/codec_support.h"

#include <cstring>

namespace stream_values {

using namespace detail;

namespace {

// Upper-cases a to z; the second byte of a double-byte character is left
// alone (it may fall in that range).
void UpperCaseAscii(std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        BYTE b = static_cast<BYTE>(text[i]);
        if (IsDBCSLeadByte(b)) {
            ++i;
        } else if (b >= 'a' && b <= 'z') {
            text[i] = static_cast<char>(b - 'a' + 'A');
        }
    }
}

// How a type code marks its field: the byte before and after the text.
bool FieldMarks(SHORT type, char* mark) {
    switch (type) {
    case VT_EMPTY:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_UI1: *mark = 0; return true;
    case VT_NULL:
    case VT_DATE:
    case VT_ERROR:
    case VT_BOOL: *mark = '#'; return true;
    case VT_BSTR: *mark = '"'; return true;
    default: return false;
    }
}

// The field's bytes one at a time, or none (`*got` 0) at the end of the
// data: from what the source holds read ahead where it holds some (taken
// when the reader goes), else through a read of one byte.
class FieldBytes {
public:
    explicit FieldBytes(ByteSource& source) : m_source(source) {}
    FieldBytes(const FieldBytes&) = delete;
    FieldBytes& operator=(const FieldBytes&) = delete;
    ~FieldBytes() { Settle(); }

    HRESULT Next(char* b, ULONG* got) {
        if (m_left == 0) {
            Settle();
            m_ready = m_source.Ready(&m_left);
        }
        if (m_left != 0) {
            *b = static_cast<char>(*m_ready++);
            --m_left;
            ++m_taken;
            *got = 1;
            return S_OK;
        }
        *got = 0;
        HRESULT hr = m_source.Read(b, 1, got);
        return FAILED(hr) ? hr : S_OK;
    }
    // Append to `out` the bytes held read ahead up to the first `stop` (or
    // the first that `stop` accepts), which stays for Next, as Next would
    // give them.
    void AppendUntil(std::string& out, char stop) {
        Refill();
        if (m_left == 0) return;
        const void* at = std::memchr(m_ready, static_cast<unsigned char>(stop), m_left);
        Append(out, at != nullptr ? ULONG(static_cast<const BYTE*>(at) - m_ready) : m_left);
    }
    template <class Stop>
    void AppendUntil(std::string& out, Stop stop) {
        Refill();
        ULONG k = 0;
        while (k < m_left && !stop(m_ready[k])) ++k;
        Append(out, k);
    }

    // The bytes held read ahead from here (none when the source keeps
    // none), and taking `count` of them.
    const BYTE* View(ULONG* count) {
        Refill();
        *count = m_left;
        return m_ready;
    }
    void Skip(ULONG count) {
        m_ready += count;
        m_left -= count;
        m_taken += count;
    }

private:
    void Refill() {
        if (m_left == 0) {
            Settle();
            m_ready = m_source.Ready(&m_left);
        }
    }
    void Append(std::string& out, ULONG k) {
        out.append(reinterpret_cast<const char*>(m_ready), k);
        m_ready += k;
        m_left -= k;
        m_taken += k;
    }
    void Settle() {
        if (m_taken != 0) m_source.Take(m_taken);
        m_taken = 0;
        m_left = 0;
    }

    ByteSource& m_source;
    const BYTE* m_ready = nullptr;
    ULONG m_left = 0;
    ULONG m_taken = 0;
};

}  // namespace

// A short field of ASCII text, gathered on the stack in one pass over the
// text (which ends at its first NUL character or after `length` units); an
// ANSI page whose first 128 bytes are ASCII takes it unit for unit. False,
// having written nothing, for any other.
bool PutShortAsciiField(ByteSink& sink, const OLECHAR* text, UINT length, SHORT type, char mark, bool comma,
                        HRESULT* hr) {
    constexpr UINT kShort = 240;
    if (type == VT_NULL) return false;
    char field[kShort + 4];
    size_t n = 0;
    if (mark != 0) field[n++] = mark;
    const UINT most = length < kShort + 1 ? length : kShort + 1;
    UINT units = 0;
    OLECHAR all = 0;
    for (; units < most; ++units) {
        const OLECHAR c = text[units];
        if (c == 0) break;
        all |= c;
        field[n + units] = static_cast<char>(c);
    }
    if (units > kShort || all >= 0x80 || !AnsiIsAsciiCompatible()) return false;
    if (type == VT_BOOL) {
        for (UINT i = 0; i < units; ++i) {
            char& c = field[n + i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    n += units;
    if (mark != 0) field[n++] = mark;
    if (comma) {
        field[n++] = ',';
    } else {
        field[n++] = '\r';
        field[n++] = '\n';
    }
    *hr = sink.Write(field, static_cast<ULONG>(n));
    if (SUCCEEDED(*hr)) *hr = S_OK;
    return true;
}

HRESULT PutField(ByteSink& sink, const OLECHAR* text, UINT length, SHORT type, bool comma) {
    char mark = 0;
    if (!FieldMarks(type, &mark)) return kInvalidType;
    if (type != VT_EMPTY) {
        HRESULT hr = S_OK;
        if (PutShortAsciiField(sink, text, length, type, mark, comma, &hr)) return hr;
    }
    std::string field;
    if (mark != 0) field += mark;
    if (type == VT_NULL) {
        field += "NULL";
    } else if (type != VT_EMPTY) {
        UINT units = 0;  // the text ends at its first NUL character
        while (units < length && text[units] != 0) ++units;
        size_t n = 0;
        const size_t at = field.size();
        HRESULT converted = AppendAnsi(field, text, units, &n);
        if (FAILED(converted)) return converted;
        if (type == VT_BOOL) UpperCaseAscii(field, at);
    }
    if (mark != 0) field += mark;
    field += comma ? "," : "\r\n";
    HRESULT hr = sink.Write(field.data(), static_cast<ULONG>(field.size()));
    return FAILED(hr) ? hr : S_OK;
}

HRESULT GetField(ByteSource& source, BSTR* text) {
    FieldBytes in(source);
    char b = 0;
    ULONG got = 0;
    HRESULT hr = in.Next(&b, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return S_FALSE;

    std::string bytes;
    if (b == '"' || b == '#') {
        const char close = b;
        // The whole field in view (its text, the closing mark and the
        // delimiter after it): taken as the loop below would take it, and
        // made into the string from where it lies.
        ULONG seen = 0;
        const BYTE* view = in.View(&seen);
        const void* mark = seen != 0 ? std::memchr(view, static_cast<unsigned char>(close), seen) : nullptr;
        if (mark != nullptr) {
            const ULONG at = ULONG(static_cast<const BYTE*>(mark) - view);
            const bool crlf = at + 1 < seen && view[at + 1] == '\r';
            if (at + 1 < seen && (!crlf || at + 2 < seen)) {
                in.Skip(at + (crlf ? 3 : 2));
                return NewString(reinterpret_cast<const char*>(view), at, text);
            }
        }
        for (;;) {
            in.AppendUntil(bytes, close);
            hr = in.Next(&b, &got);
            if (FAILED(hr)) return hr;
            if (got == 0 || b == close) break;
            bytes += b;
        }
        // The delimiter after the closing mark: CR LF, or one byte (the comma).
        if (got != 0) {
            hr = in.Next(&b, &got);
            if (FAILED(hr)) return hr;
            if (got != 0 && b == '\r') hr = in.Next(&b, &got);
            if (FAILED(hr)) return hr;
        }
    } else {
        for (;;) {
            if (b == '\r') {
                hr = in.Next(&b, &got);  // the line feed, whatever it is
                if (FAILED(hr)) return hr;
                break;
            }
            if (b == ',') break;
            bytes += b;
            in.AppendUntil(bytes, [](BYTE c) { return c == ',' || c == '\r'; });
            hr = in.Next(&b, &got);
            if (FAILED(hr)) return hr;
            if (got == 0) break;
        }
    }
    return NewString(bytes.data(), bytes.size(), text);
}

}  // namespace stream_values
