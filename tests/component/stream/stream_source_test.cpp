// The codecs over a stream, as the stream object reads it: values read
// through the read-ahead source against the same values read with one
// stream call per request (as the codecs read before), on a counting stream
// that can fail from any byte on. Both must give the same result, the same
// value and leave the same seek pointer, while the source makes one or two
// Read calls per value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "stream/stream_bytes.h"
#include "stream/stream_object.h"
#include "stream/value_codec.h"
#include "variant_values.h"

namespace kvtest {
namespace {

using namespace stream_values;

// What the fake streams below share: a seek pointer over a size of their
// own, a Stat that tells the size, and nothing else a codec may use.
class FakeStream : public IStream {
public:
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(Write)(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        ++seeks;
        LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? LONGLONG(position) : LONGLONG(Size());
        if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        position = ULONGLONG(base + move.QuadPart);
        if (newPosition) newPosition->QuadPart = position;
        return S_OK;
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHOD(Commit)(DWORD) override { return S_OK; }
    STDMETHOD(Revert)() override { return S_OK; }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Stat)(STATSTG* stat, DWORD) override {
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = Size();
        return S_OK;
    }
    STDMETHOD(Clone)(IStream**) override { return E_NOTIMPL; }

    ULONGLONG position = 0;
    int seeks = 0;

protected:
    virtual ULONGLONG Size() const = 0;
};

// A stream over bytes in memory that counts its calls and fails every read
// that reaches `fail_from` (delivering the bytes before it).
class CountingStream final : public FakeStream {
public:
    explicit CountingStream(std::string data) : bytes(std::move(data)) {}
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override {
        ++reads;
        size_t at = size_t(position);
        size_t end = std::min<size_t>(bytes.size(), at + cb);
        HRESULT hr = S_OK;
        if (end > fail_from) {
            end = std::max(at, fail_from);
            hr = STG_E_READFAULT;
        }
        size_t n = end > at ? end - at : 0;
        std::memcpy(pv, bytes.data() + at, n);
        position += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return hr;
    }

    std::string bytes;
    size_t fail_from = std::string::npos;
    int reads = 0;

private:
    ULONGLONG Size() const override { return bytes.size(); }
};

// The source the codecs used to read through: every request one stream call.
class DirectSource final : public ByteSource {
public:
    DirectSource(IStream* stream, ULONGLONG left) : stream_(stream), left_(left) {}
    HRESULT Read(void* data, ULONG size, ULONG* delivered) override {
        ULONG got = 0;
        HRESULT hr = stream_->Read(data, size, &got);
        *delivered = got;
        left_ -= std::min<ULONGLONG>(got, left_);
        return hr;
    }
    ULONGLONG Remaining() const override { return left_; }

private:
    IStream* stream_;
    ULONGLONG left_;
};

class StringSink final : public ByteSink {
public:
    HRESULT Write(const void* data, ULONG size) override {
        bytes.append(static_cast<const char*>(data), size);
        return S_OK;
    }
    std::string bytes;
};

// What a decode left: its result, the value written back as bytes, and where
// the stream's seek pointer ended.
struct Outcome {
    HRESULT hr;
    std::string value;
    size_t position;
    bool operator==(const Outcome& o) const { return hr == o.hr && value == o.value && position == o.position; }
};

// Raw strings are read in one go, or a character at a time as on a
// multi-byte code page (here one byte each, as no byte leads).
enum class Kind { Typed, Field, Raw, RawByCharacters };

std::string Encoded(Kind kind, const VARIANT& v) {
    StringSink sink;
    HRESULT hr = kind == Kind::Typed ? PutTyped(sink, v) : PutRaw(sink, v);
    EXPECT_EQ(S_OK, hr);
    return sink.bytes;
}

// Decodes one value of `kind` from `source` (`shape`: the raw reader's VARIANT).
template <class Source>
Outcome DecodeFrom(Source& source, CountingStream& stream, Kind kind, const VARIANT& shape) {
    Outcome out{S_OK, {}, 0};
    if (kind == Kind::Typed) {
        Var value;
        out.hr = GetTyped(source, &value.v);
        if (out.hr == S_OK) out.value = Encoded(Kind::Typed, value.v);
        else value.v.vt = VT_EMPTY;  // not handed out
    } else if (kind == Kind::Field) {
        BSTR text = nullptr;
        out.hr = GetField(source, &text);
        if (out.hr == S_OK) out.value = Utf8(text);
        SysFreeString(text);
    } else {
        Var value(Var{});
        VariantCopy(&value.v, const_cast<VARIANT*>(&shape));
        out.hr = GetRaw(source, value.v,
                        kind == Kind::Raw ? AnsiCharacters::kSingleByte : AnsiCharacters::kDoubleByte);
        out.value = Encoded(Kind::Raw, value.v);
    }
    if constexpr (std::is_same_v<Source, StreamSource>) {
        HRESULT placed = source.GiveBack();
        EXPECT_EQ(S_OK, placed);
    }
    out.position = stream.position;
    return out;
}

// Decodes one value of `kind` at `start`, the end measured first.
template <class Source>
Outcome Decode(CountingStream& stream, size_t start, Kind kind, const VARIANT& shape) {
    stream.position = start;
    Source source(&stream, stream.bytes.size() - start);
    return DecodeFrom(source, stream, kind, shape);
}

// The same through a source that finds the end by reading (text fields).
Outcome DecodeUnmeasured(CountingStream& stream, size_t start, Kind kind, const VARIANT& shape) {
    stream.position = start;
    StreamSource source(&stream);
    return DecodeFrom(source, stream, kind, shape);
}

struct Case {
    const char* name;
    Kind kind;
    std::function<std::string()> bytes;     // the value as stored
    std::function<Var()> shape = [] { return Var{}; };  // raw reads: what the client passes
};

std::string Fields(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += p;
    return out;
}

const Case kCases[] = {
    {"TypedLong", Kind::Typed, [] { return Encoded(Kind::Typed, I4(-7).v); }},
    {"TypedString", Kind::Typed, [] { return Encoded(Kind::Typed, Str("a value of some length").v); }},
    {"TypedNestedArray", Kind::Typed,
     [] { return Encoded(Kind::Typed, VarArray(1, {I2(1), Str("two"), VarArray(0, {R8(3.5), Null()})}).v); }},
    {"TypedStringArray", Kind::Typed, [] { return Encoded(Kind::Typed, StrArray(0, {"x", "", "yz"}).v); }},
    {"TypedLongerThanABlock", Kind::Typed, [] { return Encoded(Kind::Typed, Str(std::string(5000, 'q')).v); }},
    {"TypedCutShort", Kind::Typed, [] { return Encoded(Kind::Typed, Str("cut here").v).substr(0, 7); }},
    {"FieldQuoted", Kind::Field, [] { return Fields({"\"quoted, text\"", ","}); }},
    {"FieldHashCrLf", Kind::Field, [] { return Fields({"#NULL#", "\r\n"}); }},
    {"FieldPlainComma", Kind::Field, [] { return Fields({"12.5", ","}); }},
    {"FieldPlainCrLf", Kind::Field, [] { return Fields({"plain", "\r\n"}); }},
    {"FieldQuotedLongerThanABlock", Kind::Field, [] { return Fields({"\"", std::string(3000, 'q'), "\"", ","}); }},
    {"FieldPlainLongerThanABlock", Kind::Field, [] { return Fields({std::string(1000, 'p'), "\r\n"}); }},
    {"FieldQuotedCrOnly", Kind::Field, [] { return Fields({"\"ab\"", "\r"}); }},
    {"FieldUnterminated", Kind::Field, [] { return std::string("\"never closed"); }},
    {"RawString", Kind::Raw, [] { return std::string("abcdef"); }, [] { return Str("xxxx"); }},
    {"RawStringByCharacters", Kind::RawByCharacters, [] { return std::string("abcdef"); },
     [] { return Str("xxxx"); }},
    {"RawLongs", Kind::Raw, [] { return Encoded(Kind::Raw, Array<LONG>(VT_I4, 0, {1, 2, 3}).v); },
     [] { return Array<LONG>(VT_I4, 0, {0, 0, 0}); }},
    {"RawStringArray", Kind::Raw, [] { return Encoded(Kind::Raw, StrArray(0, {"ab", "c"}).v); },
     [] { return StrArray(0, {"", ""}); }},
};

class StreamSourceCase : public testing::TestWithParam<Case> {};

// Every case at the start and inside a stream, followed by more data (read
// ahead but not taken), with reads failing from every byte of the value.
TEST_P(StreamSourceCase, ReadsLikeDirectCallsInOneOrTwoReads) {
    const Case& c = GetParam();
    const std::string value = c.bytes();
    Var shape = c.shape();
    for (size_t start : {size_t(0), size_t(StreamSource::kBlock - 3), size_t(6000)}) {
        std::string data = std::string(start, '\xEE') + value + std::string(300, '7') + ",\r\n";
        CountingStream stream(data);
        Outcome direct = Decode<DirectSource>(stream, start, c.kind, shape.v);
        stream.reads = 0;
        Outcome buffered = Decode<StreamSource>(stream, start, c.kind, shape.v);
        EXPECT_TRUE(direct == buffered) << c.name << " at " << start << ": " << std::hex << direct.hr << " vs "
                                        << buffered.hr << std::dec << ", ends at " << direct.position << " vs "
                                        << buffered.position;
        EXPECT_LE(stream.reads, 2) << c.name << " at " << start;
        const bool fields = c.kind == Kind::Field;
        if (fields) {
            stream.reads = 0;
            Outcome unmeasured = DecodeUnmeasured(stream, start, c.kind, shape.v);
            EXPECT_TRUE(direct == unmeasured) << c.name << " unmeasured at " << start << ": " << std::hex
                                              << direct.hr << " vs " << unmeasured.hr << std::dec << ", ends at "
                                              << direct.position << " vs " << unmeasured.position;
            EXPECT_LE(stream.reads, 2) << c.name << " unmeasured at " << start;
            // The field last in the stream: a short read ahead finds the end.
            CountingStream last(std::string(start, '\xEE') + value);
            for (size_t fail : {std::string::npos, start, start + value.size() / 2}) {
                last.fail_from = fail;
                Outcome at_end = Decode<DirectSource>(last, start, c.kind, shape.v);
                Outcome at_end_unmeasured = DecodeUnmeasured(last, start, c.kind, shape.v);
                EXPECT_TRUE(at_end == at_end_unmeasured)
                    << c.name << " last at " << start << " failing from " << fail << ": " << std::hex << at_end.hr
                    << " vs " << at_end_unmeasured.hr << std::dec << ", ends at " << at_end.position << " vs "
                    << at_end_unmeasured.position;
            }
        }
        for (size_t fail = start; fail <= start + value.size(); ++fail) {
            stream.fail_from = fail;
            Outcome direct_failing = Decode<DirectSource>(stream, start, c.kind, shape.v);
            Outcome buffered_failing = Decode<StreamSource>(stream, start, c.kind, shape.v);
            EXPECT_TRUE(direct_failing == buffered_failing)
                << c.name << " at " << start << " failing from " << fail << ": " << std::hex << direct_failing.hr
                << " vs " << buffered_failing.hr << std::dec << ", ends at " << direct_failing.position << " vs "
                << buffered_failing.position;
            if (fields) {
                Outcome unmeasured_failing = DecodeUnmeasured(stream, start, c.kind, shape.v);
                EXPECT_TRUE(direct_failing == unmeasured_failing)
                    << c.name << " unmeasured at " << start << " failing from " << fail << ": " << std::hex
                    << direct_failing.hr << " vs " << unmeasured_failing.hr << std::dec << ", ends at "
                    << direct_failing.position << " vs " << unmeasured_failing.position;
            }
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, StreamSourceCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A typed array of a million doubles: its header and its 8 MB in two reads,
// the data straight into the array.
TEST(StreamSource, AMillionDoublesInTwoReads) {
    const ULONG count = 1000000;
    Var array;
    array.v.vt = VT_ARRAY | VT_R8;
    array.v.parray = SafeArrayCreateVector(VT_R8, 0, count);
    double* data = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(array.v.parray, reinterpret_cast<void**>(&data)));
    for (ULONG i = 0; i < count; ++i) data[i] = i * 0.5;
    SafeArrayUnaccessData(array.v.parray);
    const std::string stored = Encoded(Kind::Typed, array.v);
    CountingStream stream(stored + "more");
    StreamSource source(&stream, stream.bytes.size());
    Var back;
    ASSERT_EQ(S_OK, GetTyped(source, &back.v));
    EXPECT_EQ(S_OK, source.GiveBack());
    EXPECT_EQ(stored.size(), stream.position);
    EXPECT_LE(stream.reads, 2);
    std::string why;
    EXPECT_TRUE(Same(array.v, back.v, &why)) << why;
}

// A stream of 4 GiB and 16 bytes that repeats one text field, and moves only
// its seek pointer: positions and sizes past 32 bits, without the bytes.
class FarStream final : public FakeStream {
public:
    static constexpr ULONGLONG kSize = (ULONGLONG(1) << 32) + 16;
    static constexpr char kField[] = "\"far\",";  // six bytes
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override {
        ULONG n = position < kSize ? ULONG(std::min<ULONGLONG>(cb, kSize - position)) : 0;
        for (ULONG i = 0; i < n; ++i) static_cast<char*>(pv)[i] = kField[(position + i) % 6];
        position += n;
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }

private:
    ULONGLONG Size() const override { return kSize; }
};

// The end of a stream over 4 GiB is where its size says, whatever the low 32
// bits of the seek pointer and the size: EOF and GetString agree with it.
TEST(StreamObjectEnd, ComparesPositionAndSizeInFull) {
    FarStream big;
    CkStream* object = nullptr;
    IkStream* face = nullptr;
    ASSERT_EQ(S_OK, CreateStreamObject(&object, &face));
    object->m_pStream = &big;  // not counted: the stream outlives the object
    big.AddRef();
    object->m_bValid = 1;
    struct Case {
        ULONGLONG position;
        LONG eof;
    } cases[] = {
        {18, 0},                        // low bits above the size's (16)
        {ULONGLONG(1) << 32, 0},        // low bits zero, inside a field
        {(ULONGLONG(1) << 32) + 2, 0},  // a field above 4 GiB
        {FarStream::kSize - 8, 0},      // the last whole field
        {FarStream::kSize, 1},          // at the end
        {FarStream::kSize + 4, 1},      // past it
        {(ULONGLONG(1) << 33) + 2, 1},  // past it, low bits below the size's
    };
    for (const Case& c : cases) {
        big.position = c.position;
        LONG eof = -1;
        EXPECT_EQ(S_OK, face->get_EOF(&eof));
        EXPECT_EQ(c.eof, eof) << "at " << c.position;
        EXPECT_EQ(c.position, big.position);
        BSTR text = nullptr;
        HRESULT hr = face->GetString(&text);
        if (c.eof) {
            EXPECT_EQ(S_FALSE, hr) << "at " << c.position;
            EXPECT_EQ(nullptr, text);
            EXPECT_EQ(c.position, big.position);
        } else if (c.position % 6 == 0) {
            ASSERT_EQ(S_OK, hr) << "at " << c.position;
            EXPECT_EQ(std::u16string(u"far"), std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
            EXPECT_EQ(c.position + 6, big.position);
        } else {
            EXPECT_EQ(S_OK, hr) << "at " << c.position;  // a field read from inside another
        }
        SysFreeString(text);
    }
    face->Release();
}

// GetString finds the end by reading; a stream that fails to read tells the
// end as before: S_FALSE at or past it, the failure anywhere else, and the
// client's string and the seek pointer stay as they were.
TEST(StreamObjectEnd, GetStringAtAFailingReadAnswersAsTheEndTells) {
    struct Case {
        size_t position, fail_from;
        HRESULT hr;
        const char16_t* text;
        size_t after;
    } cases[] = {
        {0, std::string::npos, S_OK, u"ab", 5},
        {5, std::string::npos, S_FALSE, u"kept", 5},
        {5, 0, S_FALSE, u"kept", 5},
        {9, 0, S_FALSE, u"kept", 9},
        {0, 0, STG_E_READFAULT, u"kept", 0},
        {0, 2, STG_E_READFAULT, u"kept", 2},
    };
    for (const Case& c : cases) {
        CountingStream stream("\"ab\",");
        stream.position = c.position;
        stream.fail_from = c.fail_from;
        CkStream* object = nullptr;
        IkStream* face = nullptr;
        ASSERT_EQ(S_OK, CreateStreamObject(&object, &face));
        object->m_pStream = &stream;  // not counted: the stream outlives the object
        object->m_bValid = 1;
        BSTR text = SysAllocString(reinterpret_cast<const OLECHAR*>(u"kept"));
        EXPECT_EQ(c.hr, face->GetString(&text)) << c.position << " failing from " << c.fail_from;
        EXPECT_EQ(std::u16string(c.text), std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
        EXPECT_EQ(c.after, stream.position);
        SysFreeString(text);
        face->Release();
    }
}

}  // namespace
}  // namespace kvtest
