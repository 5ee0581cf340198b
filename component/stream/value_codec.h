// The byte layouts of the values a stream object moves: raw values (Put/Get),
// typed records (VariantPut/VariantGet) and text fields (PutString/GetString),
// encoded from VARIANTs and BSTRs into a byte sink and decoded from a byte
// source. Pure: the codec knows bytes, VARIANTs and the ANSI code page, never
// a stream, a seek pointer or an error-information object.
//
// All numbers are little-endian, unaligned, with no filler bytes; values and
// records lie back to back. Text is in the ANSI code page (CP_ACP).
//
// Scalars (vt: width, stored form = the first `width` bytes of the value):
//   17 VT_UI1 1 | 2 VT_I2, 11 VT_BOOL 2 | 3 VT_I4, 4 VT_R4, 10 VT_ERROR 4 |
//   5 VT_R8, 6 VT_CY, 7 VT_DATE 8
//
// Raw values: the value alone, nothing that describes it.
//   scalar         its width bytes                       long 1: 01 00 00 00
//   string         its ANSI bytes, every character the length counts (NULs
//                  included), no count, no terminator    abc: 61 62 63
//   numeric array  count x width bytes from the start of the data, count
//                  from dimension 1 (upper - lower + 1); no bounds stored
//   string array   per element of dimension 1: u16 byte count, ANSI bytes
//                                                        ab, "": 02 00 61 62 00 00
//   The reader takes the layout from the VARIANT it is given: its type, its
//   string's length (characters to read), its array's bounds.
//
// Typed records: u16 tag (the VARTYPE; high byte 0x20 for an array), payload.
//   01 00                      Null, and Empty (Empty reads back as Null)
//   tag 00 + width bytes       a scalar                  long 1: 03 00 01 00 00 00
//   08 00 u16 n + n bytes      a string (n <= 65,535)    abc: 08 00 03 00 61 62 63
//   xx 20 u16 dims, i32 count, i32 lower bound, then the elements of
//   dimension 1: numeric as the raw array, strings as the raw string array,
//   0C 20 (VARIANT) one complete typed record per element (records nest).
//   A record of more than one dimension is written as such; reading one stops
//   after its dimension count and answers S_FALSE.
//
// Text fields: the client's formatted text, marked by a type code, then the
// delimiter "," or CR LF. No mark inside the text is escaped.
//   0 nothing | 1 #NULL# | 2-6, 17 text | 7, 10 #text# | 8 "text" |
//   11 #TEXT# (a-z upper-cased, double-byte characters untouched)
//   Reading: "..." and #...# end at the closing mark (the byte after it, a
//   comma or CR LF, is consumed); a plain field ends at a comma or at CR (and
//   the byte after it); the end of the data ends any field.
//
// Invariants: nothing is written unless the whole value can be stored (every
// element checked first). The typed and text decoders hand out a result only
// when the whole value was read; the raw decoder fills the client's value in
// place and replaces strings only once they are read. No decoder allocates
// for a count the source cannot hold, and typed arrays nest at most
// kMaxNesting deep, so hostile data costs no more than its own size.
#pragma once

#include "foundation/constants.h"
#include "foundation/platform.h"

namespace stream_values {

// Where encoded bytes go.
class ByteSink {
public:
    virtual HRESULT Write(const void* data, ULONG size) = 0;

protected:
    ~ByteSink() = default;
};

// Where encoded bytes come from.
class ByteSource {
public:
    // Reads up to `size` bytes; `*delivered` is how many arrived (fewer only
    // at the end of the data).
    virtual HRESULT Read(void* data, ULONG size, ULONG* delivered) = 0;
    // Bytes between the read position and the end of the data.
    virtual ULONGLONG Remaining() const = 0;
    // The bytes the source holds read ahead from the read position, which a
    // decoder may look at and take (Take) without a call per byte; none for
    // a source that keeps none. Read serves what it does not take.
    virtual const BYTE* Ready(ULONG* count) {
        *count = 0;
        return nullptr;
    }
    virtual void Take(ULONG count) { (void)count; }

protected:
    ~ByteSource() = default;
};

// Results of the codec beside S_OK, S_FALSE and the source's and sink's own.
// A type with no stored form: the component's error 32111, which the caller
// reports with its error information.
inline const HRESULT kInvalidType = OwnErrorResult(kErrorInvalidType);
// The data ends inside a value, or a stored count claims more than it holds.
inline const HRESULT kCutShort = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
// A record no writer produces: a negative count, bounds that overflow,
// nesting deeper than kMaxNesting.
inline const HRESULT kMalformed = STG_E_DOCFILECORRUPT;

// Arrays nest at most this deep in a typed record (a deeper value is refused
// with E_INVALIDARG when written and as kMalformed when read).
constexpr int kMaxNesting = 64;

// The widths of the scalar types; 0 for any other type.
ULONG ScalarWidth(VARTYPE vt);

// How a raw string's characters are told apart in the ANSI code page, when
// it is read by its count of characters.
enum class AnsiCharacters {
    kSingleByte,  // one byte each: the count is read in one go
    kDoubleByte,  // a lead byte takes its trail byte along (IsDBCSLeadByte)
    kUtf8,        // a lead byte says how many bytes follow; four bytes make two units
};
// The kind of the process's ANSI code page.
AnsiCharacters AnsiCharactersOfCodePage();

// Raw values. PutRaw: S_OK, kInvalidType, S_FALSE for a string-array element
// of more than 65,535 characters or ANSI bytes, E_INVALIDARG for an array
// whose descriptor is missing or whose element size does not match its type.
// GetRaw replaces the value of `value` in place (its type and shape stay); a
// scalar or numeric array cut short by the end of the data keeps the bytes
// that arrived and zeros for the rest; a string array whose counts run past
// the data is kCutShort and keeps its old strings. A string of a multi-byte
// code page is read a character at a time (its lead byte first, then the
// bytes that byte says follow), so a read never stops inside a character.
HRESULT PutRaw(ByteSink& sink, const VARIANT& value);
HRESULT GetRaw(ByteSource& source, VARIANT& value, AnsiCharacters characters);

// Typed records. PutTyped: S_OK, kInvalidType, S_FALSE for a string over
// 65,535 characters or ANSI bytes. GetTyped: on S_OK `*value` receives the
// decoded value (the caller owns it; what `*value` held is overwritten, not
// released); S_FALSE when no tag could be read or for an array of several
// dimensions; else an error, `*value` untouched.
HRESULT PutTyped(ByteSink& sink, const VARIANT& value);
HRESULT GetTyped(ByteSource& source, VARIANT* value);

// Text fields. PutField: S_OK or kInvalidType (nothing written). GetField:
// on S_OK `*text` receives a new string (what it held is overwritten, not
// released); S_FALSE when no byte could be read.
HRESULT PutField(ByteSink& sink, const OLECHAR* text, UINT length, SHORT type, bool comma);
HRESULT GetField(ByteSource& source, BSTR* text);

}  // namespace stream_values
