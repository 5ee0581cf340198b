#include "fuzz/stream_values_walk.h"

#include "stream/stream_bytes.h"
#include "stream/value_codec.h"

#include <cstdio>
#include <cstring>

namespace streamtest {
namespace {

using namespace stream_values;

constexpr int kMaxValues = 4096;  // values read from one input

// Direct reads of the bytes: the reference the stream's source must match.
class BytesSource final : public ByteSource {
public:
    BytesSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    HRESULT Read(void* out, ULONG size, ULONG* delivered) override {
        size_t n = size < size_ - position ? size : size_ - position;
        if (n) std::memcpy(out, data_ + position, n);
        position += n;
        *delivered = ULONG(n);
        return S_OK;
    }
    ULONGLONG Remaining() const override { return size_ - position; }
    size_t position = 0;

private:
    const uint8_t* data_;
    size_t size_;
};

class BytesSink final : public ByteSink {
public:
    HRESULT Write(const void* data, ULONG size) override {
        bytes.append(static_cast<const char*>(data), size);
        return S_OK;
    }
    std::string bytes;
};

struct Held {
    Held() { VariantInit(&v); }
    ~Held() { VariantClear(&v); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    VARIANT v;
};

// The bytes as a platform stream, its seek pointer at the start.
class PlatformStream {
public:
    PlatformStream(const uint8_t* data, size_t size) : size_(size) {
        if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream_))) return;
        ULONG written = 0;
        if (size && (FAILED(stream_->Write(data, ULONG(size), &written)) || written != size)) {
            stream_->Release();
            stream_ = nullptr;
            return;
        }
        LARGE_INTEGER zero{};
        stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
    }
    ~PlatformStream() {
        if (stream_) stream_->Release();
    }
    PlatformStream(const PlatformStream&) = delete;
    PlatformStream& operator=(const PlatformStream&) = delete;
    IStream* get() const { return stream_; }
    ULONGLONG position() const {
        LARGE_INTEGER zero{};
        ULARGE_INTEGER at{};
        stream_->Seek(zero, STREAM_SEEK_CUR, &at);
        return at.QuadPart;
    }
    ULONGLONG left() const { return size_ - position(); }

private:
    IStream* stream_ = nullptr;
    size_t size_;
};

std::string text(const char* what, HRESULT a, HRESULT b = S_OK) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s (0x%08X, 0x%08X)", what, unsigned(a), unsigned(b));
    return buf;
}

bool documented(HRESULT hr) {
    return hr == S_OK || hr == S_FALSE || hr == kCutShort || hr == kMalformed || hr == kInvalidType ||
           hr == E_OUTOFMEMORY || hr == HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
}

ULONG width_of(VARTYPE vt) { return ScalarWidth(vt); }

bool same(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    const VARTYPE vt = a.vt;
    if (vt == VT_EMPTY || vt == VT_NULL) return true;
    if (ULONG w = width_of(vt)) return std::memcmp(&a.llVal, &b.llVal, w) == 0;
    if (vt == VT_BSTR) {
        UINT n = SysStringLen(a.bstrVal);
        return n == SysStringLen(b.bstrVal) && (n == 0 || std::memcmp(a.bstrVal, b.bstrVal, n * sizeof(OLECHAR)) == 0);
    }
    if (!(vt & VT_ARRAY) || !a.parray || !b.parray) return false;
    if (SafeArrayGetDim(a.parray) != 1 || SafeArrayGetDim(b.parray) != 1) return false;
    // By the descriptors' counts: an empty array whose lower bound is the
    // least LONG has no upper bound a LONG can give (DISP_E_OVERFLOW).
    const SAFEARRAYBOUND& ab = a.parray->rgsabound[0];
    const SAFEARRAYBOUND& bb = b.parray->rgsabound[0];
    if (ab.lLbound != bb.lLbound || ab.cElements != bb.cElements) return false;
    for (ULONG k = 0; k < ab.cElements; ++k) {
        LONG i = LONG(LONGLONG(ab.lLbound) + k);
        Held x, y;
        const VARTYPE base = vt & VT_TYPEMASK;
        if (base == VT_VARIANT) {
            SafeArrayGetElement(a.parray, &i, &x.v);
            SafeArrayGetElement(b.parray, &i, &y.v);
        } else {
            x.v.vt = y.v.vt = base;
            SafeArrayGetElement(a.parray, &i, &x.v.llVal);
            SafeArrayGetElement(b.parray, &i, &y.v.llVal);
        }
        if (!same(x.v, y.v)) return false;
    }
    return true;
}

// Typed records back to back, as VariantGet reads them.
std::string walk_typed(const uint8_t* data, size_t size) {
    BytesSource direct(data, size);
    PlatformStream stream(data, size);
    if (!stream.get()) return "no platform stream";
    for (int i = 0; i < kMaxValues; ++i) {
        const size_t before = direct.position;
        Held a, b;
        HRESULT ha = GetTyped(direct, &a.v);
        HRESULT hb;
        {
            StreamSource source(stream.get(), stream.left());
            hb = GetTyped(source, &b.v);
        }
        if (ha != hb) return text("typed: the stream's source and direct reads answer differently", ha, hb);
        if (!documented(ha)) return text("typed: an undocumented result", ha);
        if (stream.position() != direct.position) return "typed: the stream ends elsewhere than direct reads";
        if (ha != S_OK) return std::string();
        if (!same(a.v, b.v)) return "typed: the stream's source and direct reads give different values";
        if (direct.position == before) return "typed: a value took no byte";
        // What was read whole writes again and reads back equal.
        BytesSink sink;
        HRESULT hw = PutTyped(sink, a.v);
        if (hw == S_FALSE) continue;  // a text that grew past the count in the code page
        if (hw != S_OK) return text("typed: a value read does not write again", hw);
        BytesSource again(reinterpret_cast<const uint8_t*>(sink.bytes.data()), sink.bytes.size());
        Held c;
        HRESULT hc = GetTyped(again, &c.v);
        if (hc != S_OK) return text("typed: a value written again does not read back", hc);
        if (again.position != sink.bytes.size()) return "typed: a value written again reads back short";
        if (!same(a.v, c.v)) return "typed: a value written again reads back different";
    }
    return std::string();
}

// The template Get reads into, chosen by the input's first bytes.
void make_template(const uint8_t* data, size_t size, VARIANT* v) {
    static const VARTYPE scalars[] = {VT_UI1, VT_I2, VT_BOOL, VT_I4, VT_R4, VT_ERROR, VT_R8, VT_CY, VT_DATE};
    const uint8_t kind = size > 0 ? data[0] % 13 : 0;
    const uint8_t count = size > 1 ? data[1] : 0;
    const LONG lower = size > 2 ? LONG(data[2]) - 128 : 0;
    VariantInit(v);
    if (kind < 9) {
        v->vt = scalars[kind];
    } else if (kind == 9) {
        v->vt = VT_BSTR;
        v->bstrVal = SysAllocStringLen(nullptr, count);
        for (UINT i = 0; v->bstrVal && i < count; ++i) v->bstrVal[i] = u'x';
    } else {
        const VARTYPE base = kind == 10 ? VT_I2 : kind == 11 ? VT_BSTR : VT_VARIANT;
        v->vt = VT_ARRAY | base;
        v->parray = SafeArrayCreateVector(base, lower, base == VT_BSTR ? count % 32u : count);
    }
}

bool same_shape(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    if (!(a.vt & VT_ARRAY)) return true;
    LONG al = 0, au = 0, bl = 0, bu = 0;
    SafeArrayGetLBound(a.parray, 1, &al);
    SafeArrayGetUBound(a.parray, 1, &au);
    SafeArrayGetLBound(b.parray, 1, &bl);
    SafeArrayGetUBound(b.parray, 1, &bu);
    return al == bl && au == bu;
}

// Raw values into one template, as Get reads them until the stream ends.
std::string walk_raw(const uint8_t* data, size_t size) {
    Held shape, a, b;
    make_template(data, size, &shape.v);
    if (shape.v.vt == VT_BSTR ? !shape.v.bstrVal : (shape.v.vt & VT_ARRAY) && !shape.v.parray)
        return std::string();  // no memory for the template
    if (FAILED(VariantCopy(&a.v, &shape.v)) || FAILED(VariantCopy(&b.v, &shape.v))) return std::string();
    const AnsiCharacters characters = AnsiCharacters(size > 3 ? data[3] % 3 : 0);
    BytesSource direct(data, size);
    PlatformStream stream(data, size);
    if (!stream.get()) return "no platform stream";
    for (int i = 0; i < kMaxValues && direct.position < size; ++i) {
        const size_t before = direct.position;
        HRESULT ha = GetRaw(direct, a.v, characters);
        HRESULT hb;
        {
            StreamSource source(stream.get(), stream.left());
            hb = GetRaw(source, b.v, characters);
        }
        if (ha != hb) return text("raw: the stream's source and direct reads answer differently", ha, hb);
        if (!documented(ha)) return text("raw: an undocumented result", ha);
        if (stream.position() != direct.position) return "raw: the stream ends elsewhere than direct reads";
        if (!same_shape(a.v, shape.v) || !same_shape(b.v, shape.v)) return "raw: the template changed its type or bounds";
        if (!same(a.v, b.v)) return "raw: the stream's source and direct reads give different values";
        if (ha != S_OK || direct.position == before) break;
    }
    return std::string();
}

// Text fields, as GetString reads them until the stream ends.
std::string walk_fields(const uint8_t* data, size_t size) {
    BytesSource direct(data, size);
    PlatformStream stream(data, size);
    if (!stream.get()) return "no platform stream";
    for (int i = 0; i < kMaxValues; ++i) {
        const size_t before = direct.position;
        BSTR a = nullptr, b = nullptr;
        HRESULT ha = GetField(direct, &a);
        HRESULT hb;
        {
            StreamSource source(stream.get(), stream.left());
            hb = GetField(source, &b);
        }
        const bool equal = SysStringLen(a) == SysStringLen(b) &&
                           (SysStringLen(a) == 0 || std::memcmp(a, b, SysStringLen(a) * sizeof(OLECHAR)) == 0);
        const bool text_made = (a != nullptr) == (ha == S_OK);
        SysFreeString(a);
        SysFreeString(b);
        if (ha != hb) return text("fields: the stream's source and direct reads answer differently", ha, hb);
        if (!documented(ha)) return text("fields: an undocumented result", ha);
        if (stream.position() != direct.position) return "fields: the stream ends elsewhere than direct reads";
        if (!text_made) return "fields: a field read gives no string, or a failure gives one";
        if (!equal) return "fields: the stream's source and direct reads give different texts";
        if (ha == S_FALSE && direct.position != size) return "fields: the end reported before the end";
        if (ha != S_OK) break;
        if (direct.position == before) return "fields: a field took no byte";
    }
    return std::string();
}

}  // namespace

std::string walk_stream_values(const uint8_t* data, size_t size) {
    if (std::string broken = walk_typed(data, size); !broken.empty()) return broken;
    if (std::string broken = walk_raw(data, size); !broken.empty()) return broken;
    return walk_fields(data, size);
}

}  // namespace streamtest
