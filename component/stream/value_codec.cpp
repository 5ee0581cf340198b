// Raw values and typed records: the encoders gather a whole value (checking
// every element) before the first byte is written; the decoders build the
// value aside and hand it over only when it was read whole.
#include "stream/value_codec.h"

#include <cstring>

#include "stream/codec_support.h"

namespace stream_values {

using namespace detail;

namespace {

constexpr ULONG kMaxCount = 0xFFFF;  // what a u16 count field holds
constexpr LONGLONG kMaxBound = 0x7FFFFFFF;

const BYTE* ValueBytes(const VARIANT& v) { return reinterpret_cast<const BYTE*>(&v.llVal); }
BYTE* ValueBytes(VARIANT& v) { return reinterpret_cast<BYTE*>(&v.llVal); }

// A string as a u16 byte count and its ANSI bytes; S_FALSE when the string
// or its ANSI text is longer than the count can say.
HRESULT AppendCounted(Encoder& e, BSTR s) {
    UINT length = SysStringLen(s);
    if (length > kMaxCount) return S_FALSE;
    size_t at = e.bytes().size();
    e.U16(0);
    size_t n = 0;
    HRESULT hr = AppendAnsi(e.bytes(), s, length, &n);
    if (FAILED(hr)) return hr;
    if (n > kMaxCount) return S_FALSE;
    e.bytes()[at] = char(n & 0xFF);
    e.bytes()[at + 1] = char(n >> 8);
    return S_OK;
}

// Array data written in place, straight from the array.
HRESULT AppendArrayData(Encoder& e, SAFEARRAY* array, size_t size) {
    ArrayData& data = e.Hold();
    HRESULT hr = data.Access(array);
    if (FAILED(hr)) return hr;
    e.Span(data.get(), size);
    return S_OK;
}

HRESULT AppendStringElements(Encoder& e, SAFEARRAY* array, const ArrayShape& shape) {
    ArrayData data;
    HRESULT hr = data.Access(array);
    if (FAILED(hr)) return hr;
    const BSTR* strings = static_cast<const BSTR*>(data.get());
    for (ULONG i = 0; i < shape.count; ++i) {
        hr = AppendCounted(e, strings[i]);
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

// The array header of a typed record: tag, dimensions, count, lower bound.
void AppendArrayHeader(Encoder& e, VARTYPE tag, const ArrayShape& shape) {
    e.U16(tag);
    e.U16(shape.dims);
    e.U32(shape.count);
    e.U32(static_cast<ULONG>(shape.lower));
}

HRESULT EncodeTyped(Encoder& e, const VARIANT& v, int depth) {
    const VARTYPE vt = v.vt;
    if (vt == VT_EMPTY || vt == VT_NULL) {
        e.U16(VT_NULL);
        return S_OK;
    }
    if (ULONG width = ScalarWidth(vt)) {
        e.U16(vt);
        e.Append(ValueBytes(v), width);
        return S_OK;
    }
    if (vt == VT_BSTR) {
        e.U16(VT_BSTR);
        return AppendCounted(e, v.bstrVal);
    }
    if ((vt & ~VT_TYPEMASK) != VT_ARRAY) return kInvalidType;  // VT_BYREF, VT_VECTOR, ...
    const VARTYPE base = vt & VT_TYPEMASK;
    const ULONG width = ScalarWidth(base);
    if (width == 0 && base != VT_BSTR && base != VT_VARIANT) return kInvalidType;
    if (depth >= kMaxNesting) return E_INVALIDARG;

    ArrayShape shape;
    const ULONG elementSize = width != 0 ? width : base == VT_BSTR ? sizeof(BSTR) : sizeof(VARIANT);
    HRESULT hr = ShapeOf(v.parray, elementSize, &shape);
    if (FAILED(hr)) return hr;
    AppendArrayHeader(e, vt, shape);
    if (width != 0) return AppendArrayData(e, v.parray, size_t(shape.count) * width);
    if (base == VT_BSTR) return AppendStringElements(e, v.parray, shape);

    ArrayData data;
    hr = data.Access(v.parray);
    if (FAILED(hr)) return hr;
    const VARIANT* elements = static_cast<const VARIANT*>(data.get());
    for (ULONG i = 0; i < shape.count; ++i) {
        hr = EncodeTyped(e, elements[i], depth + 1);
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

// --- decoding ---------------------------------------------------------------

// The elements of a new one-dimensional array, read into its data.
HRESULT ReadElements(ByteSource& source, SAFEARRAY* array, VARTYPE base, ULONG count, int depth);
HRESULT DecodeTyped(ByteSource& source, ULONG tag, VARIANT* out, int depth);

HRESULT DecodeArray(ByteSource& source, VARTYPE tag, VARIANT* out, int depth) {
    const VARTYPE base = tag & VT_TYPEMASK;
    if (depth >= kMaxNesting) return kMalformed;
    ULONG dims = 0;
    HRESULT hr = ReadU16(source, &dims);
    if (hr != S_OK) return hr;
    if (dims != 1) return S_FALSE;  // not read; the data stays just after the dimension count
    LONG count = 0;
    LONG lower = 0;
    hr = ReadI32(source, &count);
    if (hr == S_OK) hr = ReadI32(source, &lower);
    if (hr != S_OK) return hr;
    // The upper bound (lower + count - 1) must be a LONG too: an empty array
    // at the least lower bound has none, and no writer can store it.
    const LONGLONG upper = LONGLONG(lower) + count - 1;
    if (count < 0 || upper > kMaxBound || upper < -kMaxBound - 1) return kMalformed;
    // Every element takes at least its width (two bytes for a counted string
    // or a record's tag): a count the data cannot hold allocates nothing.
    const ULONG least = base == VT_BSTR || base == VT_VARIANT ? 2 : ScalarWidth(base);
    if (ULONGLONG(count) * least > source.Remaining()) return kCutShort;

    ArrayHolder array(SafeArrayCreateVector(base, lower, static_cast<ULONG>(count)));
    if (array.get() == nullptr) return E_OUTOFMEMORY;
    hr = ReadElements(source, array.get(), base, static_cast<ULONG>(count), depth);
    if (hr != S_OK) return hr;
    out->vt = tag;
    out->parray = array.release();
    return S_OK;
}

HRESULT ReadElements(ByteSource& source, SAFEARRAY* array, VARTYPE base, ULONG count, int depth) {
    ArrayData data;
    HRESULT hr = data.Access(array);
    if (FAILED(hr)) return hr;
    if (ULONG width = ScalarWidth(base)) return ReadExact(source, data.get(), size_t(count) * width);
    if (base == VT_BSTR) {
        BSTR* strings = static_cast<BSTR*>(data.get());
        for (ULONG i = 0; i < count; ++i) {
            hr = ReadCountedString(source, &strings[i]);
            if (hr != S_OK) return hr;
        }
        return S_OK;
    }
    VARIANT* elements = static_cast<VARIANT*>(data.get());
    for (ULONG i = 0; i < count; ++i) {
        ULONG tag = 0;
        hr = ReadU16(source, &tag);
        if (hr == S_OK) hr = DecodeTyped(source, tag, &elements[i], depth + 1);
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

bool IsArrayTag(ULONG tag) {
    if ((tag & ~ULONG(VT_TYPEMASK)) != VT_ARRAY) return false;
    const VARTYPE base = tag & VT_TYPEMASK;
    return ScalarWidth(base) != 0 || base == VT_BSTR || base == VT_VARIANT;
}

HRESULT DecodeTyped(ByteSource& source, ULONG tag, VARIANT* out, int depth) {
    VARIANT value;
    std::memset(&value, 0, sizeof(value));
    HRESULT hr = S_OK;
    if (tag == VT_NULL) {
        value.vt = VT_NULL;
    } else if (ULONG width = ScalarWidth(static_cast<VARTYPE>(tag))) {
        hr = ReadExact(source, ValueBytes(value), width);
        value.vt = static_cast<VARTYPE>(tag);
    } else if (tag == VT_BSTR) {
        hr = ReadCountedString(source, &value.bstrVal);
        value.vt = VT_BSTR;
    } else if (IsArrayTag(tag)) {
        hr = DecodeArray(source, static_cast<VARTYPE>(tag), &value, depth);
    } else {
        return kInvalidType;
    }
    if (hr != S_OK) return hr;
    *out = value;
    return S_OK;
}

// --- raw values -------------------------------------------------------------

// The bytes that follow a character's first byte, and the UTF-16 units the
// character makes.
void CharacterShape(BYTE lead, AnsiCharacters characters, ULONG* trail, UINT* units) {
    *trail = 0;
    *units = 1;
    if (characters == AnsiCharacters::kDoubleByte) {
        if (IsDBCSLeadByte(lead)) *trail = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        *trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        *trail = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        *trail = 3;
        *units = 2;
    }
}

HRESULT GetRawString(ByteSource& source, VARIANT& v, AnsiCharacters characters) {
    const UINT wanted = SysStringLen(v.bstrVal);
    std::string bytes;
    if (characters != AnsiCharacters::kSingleByte) {
        // Characters of several bytes: the lead byte is read alone so the read
        // stops after the wanted number of characters.
        for (UINT units = 0; units < wanted;) {
            char b[4] = {};
            ULONG got = 0;
            HRESULT hr = source.Read(b, 1, &got);
            if (FAILED(hr)) return hr;
            if (got == 0) break;
            ULONG trail = 0;
            UINT width = 1;
            CharacterShape(static_cast<BYTE>(b[0]), characters, &trail, &width);
            if (trail != 0) {
                hr = source.Read(b + 1, trail, &got);
                if (FAILED(hr)) return hr;
            }
            bytes.append(b, 1 + (trail != 0 ? got : 0));
            if (trail != 0 && got < trail) break;
            units += width;
        }
    } else if (wanted > 0) {
        bytes.resize(wanted);
        ULONG got = 0;
        HRESULT hr = source.Read(bytes.data(), wanted, &got);
        if (FAILED(hr)) return hr;
        bytes.resize(got < wanted ? got : wanted);
    }
    BSTR s = nullptr;
    HRESULT hr = NewString(bytes.data(), bytes.size(), &s);
    if (FAILED(hr)) return hr;
    SysFreeString(v.bstrVal);
    v.bstrVal = s;
    return S_OK;
}

HRESULT GetRawNumericArray(ByteSource& source, SAFEARRAY* array, ULONG width) {
    ArrayShape shape;
    HRESULT hr = ShapeOf(array, width, &shape);
    if (FAILED(hr)) return hr;
    ArrayData data;
    hr = data.Access(array);
    if (FAILED(hr)) return hr;
    const size_t size = size_t(shape.count) * width;
    char* p = static_cast<char*>(data.get());
    size_t done = 0;
    while (done < size) {
        ULONG want = static_cast<ULONG>(size - done < kMaxTransfer ? size - done : kMaxTransfer);
        ULONG got = 0;
        hr = source.Read(p + done, want, &got);
        if (FAILED(hr)) return hr;
        done += got;
        if (got < want) break;
    }
    if (done < size) std::memset(p + done, 0, size - done);  // past the end of the data
    return S_OK;
}

HRESULT GetRawStringArray(ByteSource& source, SAFEARRAY* array) {
    ArrayShape shape;
    HRESULT hr = ShapeOf(array, sizeof(BSTR), &shape);
    if (FAILED(hr)) return hr;
    if (ULONGLONG(shape.count) * 2 > source.Remaining()) return kCutShort;
    StringList strings;
    strings.reserve(shape.count);
    for (ULONG i = 0; i < shape.count; ++i) {
        BSTR s = nullptr;
        hr = ReadCountedString(source, &s);
        if (hr != S_OK) return hr;
        strings.push_back(s);
    }
    ArrayData data;
    hr = data.Access(array);
    if (FAILED(hr)) return hr;
    BSTR* elements = static_cast<BSTR*>(data.get());
    for (ULONG i = 0; i < shape.count; ++i) {
        SysFreeString(elements[i]);
        elements[i] = strings.take(i);
    }
    return S_OK;
}

HRESULT EncodeRaw(Encoder& e, const VARIANT& v) {
    const VARTYPE vt = v.vt;
    if (ULONG width = ScalarWidth(vt)) {
        e.Append(ValueBytes(v), width);
        return S_OK;
    }
    if (vt == VT_BSTR) {
        size_t n = 0;
        return AppendAnsi(e.bytes(), v.bstrVal, SysStringLen(v.bstrVal), &n);
    }
    if ((vt & ~VT_TYPEMASK) != VT_ARRAY) return kInvalidType;
    const VARTYPE base = vt & VT_TYPEMASK;
    const ULONG width = ScalarWidth(base);
    if (width == 0 && base != VT_BSTR) return kInvalidType;  // a VARIANT array has no raw form
    ArrayShape shape;
    HRESULT hr = ShapeOf(v.parray, width != 0 ? width : sizeof(BSTR), &shape);
    if (FAILED(hr)) return hr;
    if (width != 0) return AppendArrayData(e, v.parray, size_t(shape.count) * width);
    return AppendStringElements(e, v.parray, shape);
}

}  // namespace

ULONG ScalarWidth(VARTYPE vt) {
    switch (vt) {
    case VT_UI1: return 1;
    case VT_I2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    default: return 0;
    }
}

HRESULT PutRaw(ByteSink& sink, const VARIANT& value) {
    Encoder e;
    HRESULT hr = EncodeRaw(e, value);
    if (hr != S_OK) return hr;
    return e.WriteTo(sink);
}

AnsiCharacters AnsiCharactersOfCodePage() {
    if (GetACP() == CP_UTF8) return AnsiCharacters::kUtf8;
    return GetSystemMetrics(SM_DBCSENABLED) != 0 ? AnsiCharacters::kDoubleByte : AnsiCharacters::kSingleByte;
}

HRESULT GetRaw(ByteSource& source, VARIANT& value, AnsiCharacters characters) {
    const VARTYPE vt = value.vt;
    if (ULONG width = ScalarWidth(vt)) {
        BYTE bytes[8] = {};
        ULONG got = 0;
        HRESULT hr = source.Read(bytes, width, &got);
        if (FAILED(hr)) return hr;
        std::memcpy(ValueBytes(value), bytes, width);  // bytes past the end of the data are zero
        return S_OK;
    }
    if (vt == VT_BSTR) return GetRawString(source, value, characters);
    if ((vt & ~VT_TYPEMASK) != VT_ARRAY) return kInvalidType;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (ULONG width = ScalarWidth(base)) return GetRawNumericArray(source, value.parray, width);
    if (base == VT_BSTR) return GetRawStringArray(source, value.parray);
    return kInvalidType;
}

HRESULT PutTyped(ByteSink& sink, const VARIANT& value) {
    Encoder e;
    HRESULT hr = EncodeTyped(e, value, 0);
    if (hr != S_OK) return hr;
    return e.WriteTo(sink);
}

HRESULT GetTyped(ByteSource& source, VARIANT* value) {
    ULONG tag = 0;
    HRESULT hr = ReadU16(source, &tag);
    if (hr == kCutShort) return S_FALSE;  // no whole tag: the end of the data
    if (hr != S_OK) return hr;
    return DecodeTyped(source, tag, value, 0);
}

}  // namespace stream_values
