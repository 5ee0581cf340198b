// Text fields: a field is gathered whole (marks, text, delimiter) and written
// at once; reading takes one byte at a time so that it stops right after the
// field's delimiter, and any read that delivers nothing ends the field.
#include "stream/value_codec.h"

#include "stream/codec_support.h"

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

// One byte of the field, or none (`*got` 0) at the end of the data.
HRESULT ReadByte(ByteSource& source, char* b, ULONG* got) {
    *got = 0;
    HRESULT hr = source.Read(b, 1, got);
    return FAILED(hr) ? hr : S_OK;
}

}  // namespace

HRESULT PutField(ByteSink& sink, const OLECHAR* text, UINT length, SHORT type, bool comma) {
    char mark = 0;
    if (!FieldMarks(type, &mark)) return kInvalidType;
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
    char b = 0;
    ULONG got = 0;
    HRESULT hr = ReadByte(source, &b, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return S_FALSE;

    std::string bytes;
    if (b == '"' || b == '#') {
        const char close = b;
        for (;;) {
            hr = ReadByte(source, &b, &got);
            if (FAILED(hr)) return hr;
            if (got == 0 || b == close) break;
            bytes += b;
        }
        // The delimiter after the closing mark: CR LF, or one byte (the comma).
        if (got != 0) {
            hr = ReadByte(source, &b, &got);
            if (FAILED(hr)) return hr;
            if (got != 0 && b == '\r') hr = ReadByte(source, &b, &got);
            if (FAILED(hr)) return hr;
        }
    } else {
        for (;;) {
            if (b == '\r') {
                hr = ReadByte(source, &b, &got);  // the line feed, whatever it is
                if (FAILED(hr)) return hr;
                break;
            }
            if (b == ',') break;
            bytes += b;
            hr = ReadByte(source, &b, &got);
            if (FAILED(hr)) return hr;
            if (got == 0) break;
        }
    }
    return NewString(bytes.data(), bytes.size(), text);
}

}  // namespace stream_values
