// The stream value layouts byte for byte, over memory: golden bytes both
// ways, damaged and truncated records, values that cannot be stored, text
// fields, and random nested VARIANT arrays written and read back. The binary
// runs under code page 1252 and again under 932 (KVSTG_ACP).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "stream/value_codec.h"
#include "variant_values.h"

namespace kvtest {
namespace {

using namespace stream_values;

class MemorySink : public ByteSink {
public:
    HRESULT Write(const void* data, ULONG size) override {
        ++writes;
        if (failure != S_OK) return failure;
        bytes.append(static_cast<const char*>(data), size);
        return S_OK;
    }
    std::string bytes;
    int writes = 0;
    HRESULT failure = S_OK;
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string b) : bytes(std::move(b)) {}
    HRESULT Read(void* data, ULONG size, ULONG* delivered) override {
        ++reads;
        if (failure != S_OK) return failure;
        size_t n = std::min<size_t>(size, bytes.size() - position);
        std::memcpy(data, bytes.data() + position, n);
        position += n;
        *delivered = static_cast<ULONG>(n);
        return S_OK;
    }
    ULONGLONG Remaining() const override { return bytes.size() - position; }
    std::string bytes;
    size_t position = 0;
    int reads = 0;
    HRESULT failure = S_OK;
};

std::string Typed(const Var& value, HRESULT expected = S_OK) {
    MemorySink sink;
    EXPECT_EQ(expected, PutTyped(sink, value.v));
    return sink.bytes;
}
std::string Raw(const Var& value, HRESULT expected = S_OK) {
    MemorySink sink;
    EXPECT_EQ(expected, PutRaw(sink, value.v));
    return sink.bytes;
}

// A VARIANT of the same type and shape with other contents, for raw reads.
Var Blank(const VARIANT& v) {
    if (v.vt == VT_BSTR) return Str(std::string(SysStringLen(v.bstrVal), 'x'));
    if (v.vt & VT_ARRAY) {
        LONG lower = 0, upper = 0;
        SafeArrayGetLBound(v.parray, 1, &lower);
        SafeArrayGetUBound(v.parray, 1, &upper);
        Var x;
        x.v.vt = v.vt;
        x.v.parray = SafeArrayCreateVector(v.vt & VT_TYPEMASK, lower, static_cast<ULONG>(upper - lower + 1));
        return x;
    }
    Var x;
    x.v.vt = v.vt;
    x.v.llVal = 0x5A5A5A5A5A5A5A5A;
    return x;
}

struct Golden {
    const char* what;
    std::function<Var()> value;
    const char* hex;
};

// Typed records: the layouts clients' files hold.
const Golden kTyped[] = {
    {"long 1", [] { return I4(1); }, "03 00 01 00 00 00"},
    {"Null", [] { return Null(); }, "01 00"},
    {"True", [] { return Bool(-1); }, "0B 00 FF FF"},
    {"a boolean pattern kept as held", [] { return Bool(0x1234); }, "0B 00 34 12"},
    {"byte 7", [] { return UI1(7); }, "11 00 07"},
    {"integer -2", [] { return I2(-2); }, "02 00 FE FF"},
    {"single 1.0", [] { return R4(1.0f); }, "04 00 00 00 80 3F"},
    {"double 1.0", [] { return R8(1.0); }, "05 00 00 00 00 00 00 00 F0 3F"},
    {"currency 1", [] { return Cy(10000); }, "06 00 10 27 00 00 00 00 00 00"},
    {"date 2.5", [] { return Date(2.5); }, "07 00 00 00 00 00 00 00 04 40"},
    {"error code", [] { return Error(static_cast<LONG>(0x80004005)); }, "0A 00 05 40 00 80"},
    {"string abc", [] { return Str("abc"); }, "08 00 03 00 61 62 63"},
    {"empty string", [] { return Str(""); }, "08 00 00 00"},
    {"integer array 1 to 3", [] { return Array<SHORT>(VT_I2, 1, {1, 2, 3}); },
     "02 20 01 00 03 00 00 00 01 00 00 00 01 00 02 00 03 00"},
    {"long array bounds 5 to 7", [] { return Array<LONG>(VT_I4, 5, {-1, 0, 1}); },
     "03 20 01 00 03 00 00 00 05 00 00 00 FF FF FF FF 00 00 00 00 01 00 00 00"},
    {"empty double array", [] { return Array<double>(VT_R8, 0, {}); }, "05 20 01 00 00 00 00 00 00 00 00 00"},
    {"byte array, negative bound", [] { return Array<BYTE>(VT_UI1, -2, {9, 8}); },
     "11 20 01 00 02 00 00 00 FE FF FF FF 09 08"},
    {"boolean array", [] { return Array<VARIANT_BOOL>(VT_BOOL, 0, {-1, 0}); },
     "0B 20 01 00 02 00 00 00 00 00 00 00 FF FF 00 00"},
    {"string array ab and empty", [] { return StrArray(0, {"ab", ""}); },
     "08 20 01 00 02 00 00 00 00 00 00 00 02 00 61 62 00 00"},
    {"VARIANT array long 5 and ab", [] { return VarArray(0, {I4(5), Str("ab")}); },
     "0C 20 01 00 02 00 00 00 00 00 00 00 03 00 05 00 00 00 08 00 02 00 61 62"},
    {"nested VARIANT arrays",
     [] { return VarArray(1, {VarArray(0, {Null()}), Array<SHORT>(VT_I2, 5, {7})}); },
     "0C 20 01 00 02 00 00 00 01 00 00 00 "
     "0C 20 01 00 01 00 00 00 00 00 00 00 01 00 "
     "02 20 01 00 01 00 00 00 05 00 00 00 07 00"},
};

TEST(TypedRecords, GoldenBytesBothWays) {
    for (const Golden& g : kTyped) {
        SCOPED_TRACE(g.what);
        Var value = g.value();
        EXPECT_EQ(g.hex, Hex(Typed(value)));
        MemorySource source(Unhex(g.hex));
        Var back;
        ASSERT_EQ(S_OK, GetTyped(source, &back.v));
        std::string why;
        EXPECT_TRUE(Same(value.v, back.v, &why)) << why;
        EXPECT_EQ(0u, source.Remaining());
    }
}

TEST(TypedRecords, EmptyIsStoredAsNullAndANullStringAsEmpty) {
    Var empty;
    EXPECT_EQ("01 00", Hex(Typed(empty)));
    EXPECT_EQ("08 00 00 00", Hex(Typed(NullStr())));
    MemorySource source(Unhex("08 00 00 00"));
    Var back;
    ASSERT_EQ(S_OK, GetTyped(source, &back.v));
    ASSERT_EQ(VT_BSTR, back.v.vt);
    EXPECT_NE(nullptr, back.v.bstrVal);  // empty, not null
    EXPECT_EQ(0u, SysStringLen(back.v.bstrVal));
}

TEST(TypedRecords, StringCountsAreUnsignedAndLimitedToSixteenBits) {
    Var long_string = Str(std::string(40000, 'x'));
    std::string bytes = Typed(long_string);
    ASSERT_EQ(4u + 40000u, bytes.size());
    EXPECT_EQ("08 00 40 9C", Hex(bytes.substr(0, 4)));
    MemorySource source(bytes);
    Var back;
    ASSERT_EQ(S_OK, GetTyped(source, &back.v));
    EXPECT_EQ(40000u, SysStringLen(back.v.bstrVal));

    EXPECT_EQ(4u + 65535u, Typed(Str(std::string(65535, 'y'))).size());
    EXPECT_EQ("", Typed(Str(std::string(65536, 'y')), S_FALSE));
}

TEST(TypedRecords, AValueWithAnElementThatCannotBeStoredWritesNothing) {
    const std::string too_long(65536, 'z');
    Var unknown;
    unknown.v.vt = VT_UNKNOWN;
    unknown.v.punkVal = nullptr;
    struct Case {
        const char* what;
        Var value;
        HRESULT result;
    } cases[] = {
        {"a too long string in a string array", StrArray(0, {"a", too_long, "b"}), S_FALSE},
        {"a too long string in a nested array", VarArray(0, {I4(1), VarArray(0, {Str(too_long)})}), S_FALSE},
        {"an object in a VARIANT array", VarArray(0, {I4(1), Str("s"), unknown}), kInvalidType},
        {"a decimal deep inside", VarArray(0, {VarArray(0, {[] {
                                                              Var d;
                                                              d.v.vt = VT_DECIMAL;
                                                              return d;
                                                          }()})}),
         kInvalidType},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySink sink;
        EXPECT_EQ(c.result, PutTyped(sink, c.value.v));
        EXPECT_EQ(0, sink.writes);
    }
}

TEST(TypedRecords, TypesWithoutAStoredFormAreRefused) {
    LONG n = 5;
    const VARTYPE refused[] = {VT_DISPATCH, VT_VARIANT,          VT_UNKNOWN,           VT_DECIMAL, 15,
                               VT_I1,       VT_UI2,              VT_I8,                VT_UINT,    VT_BYREF | VT_I4,
                               VT_VECTOR | VT_I4, VT_ARRAY | VT_I1, VT_ARRAY | VT_UNKNOWN, VT_ARRAY | VT_BYREF | VT_I4};
    for (VARTYPE vt : refused) {
        SCOPED_TRACE(vt);
        Var v;
        v.v.vt = vt;
        v.v.plVal = &n;
        MemorySink sink;
        EXPECT_EQ(kInvalidType, PutTyped(sink, v.v));
        EXPECT_EQ(0, sink.writes);
        v.v.vt = VT_EMPTY;  // nothing to release
    }
    Var no_descriptor;
    no_descriptor.v.vt = VT_ARRAY | VT_I4;
    no_descriptor.v.parray = nullptr;
    MemorySink sink;
    EXPECT_EQ(E_INVALIDARG, PutTyped(sink, no_descriptor.v));
    EXPECT_EQ(E_INVALIDARG, PutRaw(sink, no_descriptor.v));
    EXPECT_EQ(0, sink.writes);
    no_descriptor.v.vt = VT_EMPTY;
}

TEST(TypedRecords, ASeveralDimensionArrayKeepsItsDimensionCountAndIsNotReadBack) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    Var grid;
    grid.v.vt = VT_ARRAY | VT_I4;
    grid.v.parray = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(nullptr, grid.v.parray);
    LONG* data = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(grid.v.parray, reinterpret_cast<void**>(&data)));
    for (int i = 0; i < 6; ++i) data[i] = i + 1;
    SafeArrayUnaccessData(grid.v.parray);

    std::string bytes = Typed(grid);
    // Dimension 1 (two elements from 0): the first two elements of the data.
    EXPECT_EQ("03 20 02 00 02 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00", Hex(bytes));
    MemorySource source(bytes);
    Var back = I4(9);
    EXPECT_EQ(S_FALSE, GetTyped(source, &back.v));
    EXPECT_EQ(4u, source.position);  // just after the dimension count
    EXPECT_EQ(VT_I4, back.v.vt);
}

std::string Nested(int levels) {
    std::string hex;
    for (int i = 0; i < levels; ++i) hex += "0C 20 01 00 01 00 00 00 00 00 00 00 ";
    return hex + "01 00";
}

TEST(TypedRecords, DamagedAndTruncatedRecordsEndTheReadWithAClearResult) {
    struct Case {
        const char* what;
        std::string hex;
        HRESULT result;
    } cases[] = {
        {"no data", "", S_FALSE},
        {"half a tag", "03", S_FALSE},
        {"tag 0", "00 00", kInvalidType},
        {"tag 9", "09 00", kInvalidType},
        {"tag 12", "0C 00", kInvalidType},
        {"tag 13", "0D 00", kInvalidType},
        {"tag 14", "0E 00", kInvalidType},
        {"tag 15", "0F 00", kInvalidType},
        {"tag 16", "10 00", kInvalidType},
        {"tag 18", "12 00", kInvalidType},
        {"a by-reference tag", "03 40 00 00 00 00", kInvalidType},
        {"a vector tag", "03 10 00 00 00 00", kInvalidType},
        {"array of Null", "01 20 01 00 00 00 00 00 00 00 00 00", kInvalidType},
        {"array tag 0x2009", "09 20", kInvalidType},
        {"array tag 0x200D", "0D 20", kInvalidType},
        {"array tag 0x2010", "10 20", kInvalidType},
        {"unknown tag", "FF 7F", kInvalidType},
        {"a long cut short", "03 00 01 00", kCutShort},
        {"a string count cut short", "08 00 05", kCutShort},
        {"a string cut short", "08 00 05 00 61 62", kCutShort},
        {"dimension count cut short", "03 20 01", kCutShort},
        {"element count cut short", "03 20 01 00 02 00", kCutShort},
        {"lower bound cut short", "03 20 01 00 02 00 00 00 00 00", kCutShort},
        {"elements cut short", "03 20 01 00 02 00 00 00 00 00 00 00 01 00 00 00", kCutShort},
        {"a count far beyond the data", "05 20 01 00 FF FF FF 7F 00 00 00 00 00", kCutShort},
        {"a string count beyond the data", "08 20 01 00 00 00 01 00 00 00 00 00 00 00", kCutShort},
        {"a string array cut short", "08 20 01 00 02 00 00 00 00 00 00 00 02 00 61 62", kCutShort},
        {"a VARIANT array cut short", "0C 20 01 00 03 00 00 00 00 00 00 00 03 00 05 00 00 00", kCutShort},
        {"an element cut inside its tag", "0C 20 01 00 01 00 00 00 00 00 00 00 03", kCutShort},
        {"a negative count", "03 20 01 00 FF FF FF FF 00 00 00 00", kMalformed},
        {"bounds beyond 32 bits", "11 20 01 00 02 00 00 00 FF FF FF 7F 01 02", kMalformed},
        {"an element with tag 0", "0C 20 01 00 01 00 00 00 00 00 00 00 00 00", kInvalidType},
        {"an element of several dimensions", "0C 20 01 00 01 00 00 00 00 00 00 00 03 20 02 00", S_FALSE},
        {"arrays nested too deep", Nested(kMaxNesting + 1), kMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource source(Unhex(c.hex));
        Var back = Str("kept");
        EXPECT_EQ(c.result, GetTyped(source, &back.v));
        EXPECT_EQ("kept", Utf8(back.v.bstrVal));  // untouched
    }
    MemorySource deepest(Unhex(Nested(kMaxNesting)));
    Var back;
    EXPECT_EQ(S_OK, GetTyped(deepest, &back.v));
}

TEST(TypedRecords, NestingIsLimitedTheSameWayBothWays) {
    Var deepest = Null();
    for (int i = 0; i < kMaxNesting; ++i) deepest = VarArray(0, {deepest});
    std::string bytes = Typed(deepest);
    EXPECT_EQ(Unhex(Nested(kMaxNesting)), bytes);
    Var too_deep = VarArray(0, {deepest});
    MemorySink sink;
    EXPECT_EQ(E_INVALIDARG, PutTyped(sink, too_deep.v));
    EXPECT_EQ(0, sink.writes);
}

TEST(TypedRecords, FailuresOfTheSinkAndTheSourcePassThrough) {
    MemorySink sink;
    sink.failure = STG_E_MEDIUMFULL;
    EXPECT_EQ(STG_E_MEDIUMFULL, PutTyped(sink, Array<double>(VT_R8, 0, {1, 2}).v));
    EXPECT_EQ(1, sink.writes);  // the first failing write ends it
    MemorySource source(Unhex("03 00 01 00 00 00"));
    source.failure = STG_E_ACCESSDENIED;
    Var back;
    EXPECT_EQ(STG_E_ACCESSDENIED, GetTyped(source, &back.v));
    EXPECT_EQ(VT_EMPTY, back.v.vt);
}

TEST(TypedRecords, ANumericArrayMovesInOneTransfer) {
    std::vector<double> values(100000, 0.5);
    Var big;
    big.v.vt = VT_ARRAY | VT_R8;
    big.v.parray = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(values.size()));
    MemorySink sink;
    ASSERT_EQ(S_OK, PutTyped(sink, big.v));
    EXPECT_EQ(2, sink.writes);  // the header, then the data straight from the array
    MemorySource source(sink.bytes);
    Var back;
    ASSERT_EQ(S_OK, GetTyped(source, &back.v));
    EXPECT_EQ(5, source.reads);  // tag, dimensions, count, lower bound, data
}

// --- raw values ---------------------------------------------------------------

const Golden kRaw[] = {
    {"long 1", [] { return I4(1); }, "01 00 00 00"},
    {"integer -2", [] { return I2(-2); }, "FE FF"},
    {"True", [] { return Bool(-1); }, "FF FF"},
    {"byte", [] { return UI1(0xAB); }, "AB"},
    {"double 1.0", [] { return R8(1.0); }, "00 00 00 00 00 00 F0 3F"},
    {"currency", [] { return Cy(-1); }, "FF FF FF FF FF FF FF FF"},
    {"error code", [] { return Error(7); }, "07 00 00 00"},
    {"string abc", [] { return Str("abc"); }, "61 62 63"},
    {"string with a NUL and a line end", [] { return Str(std::string("a\0\r\n,\"", 6)); }, "61 00 0D 0A 2C 22"},
    {"string array ab and empty", [] { return StrArray(0, {"ab", ""}); }, "02 00 61 62 00 00"},
    {"integer array 1 to 3", [] { return Array<SHORT>(VT_I2, 1, {1, 2, 3}); }, "01 00 02 00 03 00"},
    {"date array", [] { return Array<double>(VT_DATE, 0, {1.0}); }, "00 00 00 00 00 00 F0 3F"},
};

TEST(RawValues, GoldenBytesBothWays) {
    for (const Golden& g : kRaw) {
        SCOPED_TRACE(g.what);
        Var value = g.value();
        EXPECT_EQ(g.hex, Hex(Raw(value)));
        MemorySource source(Unhex(g.hex));
        Var back = Blank(value.v);
        ASSERT_EQ(S_OK, GetRaw(source, back.v, AnsiCharacters::kSingleByte));
        std::string why;
        EXPECT_TRUE(Same(value.v, back.v, &why)) << why;
        EXPECT_EQ(0u, source.Remaining());
    }
}

TEST(RawValues, TypesWithoutARawFormAreRefusedAndNothingIsWritten) {
    LONG n = 1;
    const VARTYPE refused[] = {VT_EMPTY, VT_NULL, VT_DISPATCH, VT_VARIANT, VT_DECIMAL, VT_I1, VT_UI4,
                               VT_BYREF | VT_I4, VT_ARRAY | VT_VARIANT, VT_ARRAY | VT_I8};
    for (VARTYPE vt : refused) {
        SCOPED_TRACE(vt);
        Var v;
        v.v.vt = vt;
        v.v.plVal = &n;
        MemorySink sink;
        EXPECT_EQ(kInvalidType, PutRaw(sink, v.v));
        EXPECT_EQ(0, sink.writes);
        MemorySource source("abcdefgh");
        EXPECT_EQ(kInvalidType, GetRaw(source, v.v, AnsiCharacters::kSingleByte));
        EXPECT_EQ(0, source.reads);
        v.v.vt = VT_EMPTY;
    }
    // A VARIANT array has no raw form: refused, where it used to write nothing
    // and succeed.
    MemorySink sink;
    EXPECT_EQ(kInvalidType, PutRaw(sink, VarArray(0, {I4(1)}).v));
    EXPECT_EQ(0, sink.writes);
}

TEST(RawValues, ANullStringWritesNothingAndAStringArrayElementIsLimited) {
    EXPECT_EQ("", Raw(NullStr()));
    EXPECT_EQ(70000u, Raw(Str(std::string(70000, 'q'))).size());  // a single string has no count
    MemorySink sink;
    EXPECT_EQ(S_FALSE, PutRaw(sink, StrArray(0, {"a", std::string(65536, 'q')}).v));
    EXPECT_EQ(0, sink.writes);
}

TEST(RawValues, ReadsStopAtTheEndOfTheData) {
    // A string of ten characters from three bytes.
    MemorySource abc("abc");
    Var s = Str("0123456789");
    ASSERT_EQ(S_OK, GetRaw(abc, s.v, AnsiCharacters::kSingleByte));
    EXPECT_EQ("abc", Utf8(s.v.bstrVal));
    // A long from two bytes keeps them and zeros the rest.
    MemorySource two(Unhex("01 02"));
    Var n = I4(-1);
    ASSERT_EQ(S_OK, GetRaw(two, n.v, AnsiCharacters::kSingleByte));
    EXPECT_EQ(0x0201, n.v.lVal);
    // An array from too few bytes: the elements past the end are zero, the
    // bounds stay.
    MemorySource three(Unhex("05 00 06"));
    Var a = Array<SHORT>(VT_I2, 1, {9, 9, 9});
    ASSERT_EQ(S_OK, GetRaw(three, a.v, AnsiCharacters::kSingleByte));
    std::string why;
    EXPECT_TRUE(Same(Array<SHORT>(VT_I2, 1, {5, 6, 0}).v, a.v, &why)) << why;
    // A null or empty string reads nothing and becomes an empty string.
    MemorySource rest("xyz");
    Var none = NullStr();
    ASSERT_EQ(S_OK, GetRaw(rest, none.v, AnsiCharacters::kSingleByte));
    EXPECT_NE(nullptr, none.v.bstrVal);
    EXPECT_EQ(0u, rest.position);
}

TEST(RawValues, AStringArrayCutShortLeavesTheArrayAsItWas) {
    const char* damaged[] = {"02 00 61", "02 00 61 62 05", "02 00 61 62 05 00 61"};
    for (const char* hex : damaged) {
        SCOPED_TRACE(hex);
        MemorySource source(Unhex(hex));
        Var a = StrArray(0, {"old", "values"});
        EXPECT_EQ(kCutShort, GetRaw(source, a.v, AnsiCharacters::kSingleByte));
        std::string why;
        EXPECT_TRUE(Same(StrArray(0, {"old", "values"}).v, a.v, &why)) << why;
    }
}

// --- text fields ----------------------------------------------------------------

struct FieldCase {
    const char* text;
    size_t length;
    SHORT type;
    bool comma;
    const char* hex;
};

TEST(TextFields, FieldsAreMarkedByTheirType) {
    const FieldCase cases[] = {
        {"Smith", 5, VT_BSTR, true, "22 53 6D 69 74 68 22 2C"},
        {"True", 4, VT_BOOL, false, "23 54 52 55 45 23 0D 0A"},
        {"true", 4, VT_BOOL, true, "23 54 52 55 45 23 2C"},
        {"42", 2, VT_I4, true, "34 32 2C"},
        {"-1.5", 4, VT_R8, false, "2D 31 2E 35 0D 0A"},
        {"7", 1, VT_UI1, true, "37 2C"},
        {"ignored", 7, VT_EMPTY, true, "2C"},
        {"ignored", 7, VT_NULL, true, "23 4E 55 4C 4C 23 2C"},
        {"1/2/2026", 8, VT_DATE, false, "23 31 2F 32 2F 32 30 32 36 23 0D 0A"},
        {"5", 1, VT_ERROR, true, "23 35 23 2C"},
        {"ab\0cd", 5, VT_BSTR, true, "22 61 62 22 2C"},
        {"", 0, VT_BSTR, true, "22 22 2C"},
        {"x1_y", 4, VT_BOOL, true, "23 58 31 5F 59 23 2C"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.hex);
        BSTR text = NewBstr(std::string(c.text, c.length));
        MemorySink sink;
        EXPECT_EQ(S_OK, PutField(sink, text, SysStringLen(text), c.type, c.comma));
        EXPECT_EQ(c.hex, Hex(sink.bytes));
        SysFreeString(text);
    }
    MemorySink null_text;
    EXPECT_EQ(S_OK, PutField(null_text, nullptr, 0, VT_BSTR, false));
    EXPECT_EQ("22 22 0D 0A", Hex(null_text.bytes));
}

TEST(TextFields, OtherTypeCodesAreRefusedAndNothingIsWritten) {
    for (SHORT type : {9, 12, 13, 14, 15, 16, 18, 20, 0x2003, -1, -32768}) {
        SCOPED_TRACE(type);
        MemorySink sink;
        EXPECT_EQ(kInvalidType, PutField(sink, nullptr, 0, type, true));
        EXPECT_EQ(0, sink.writes);
    }
}

std::vector<std::string> ReadFields(const std::string& bytes, HRESULT* last) {
    MemorySource source(bytes);
    std::vector<std::string> fields;
    for (int guard = 0; guard < 100; ++guard) {
        BSTR text = nullptr;
        *last = GetField(source, &text);
        if (*last != S_OK) break;
        fields.push_back(Utf8(text));
        SysFreeString(text);
    }
    return fields;
}

TEST(TextFields, FieldsReadBackOneByOne) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> fields;
    } cases[] = {
        {"quoted then line", "\"abc\",5\r\n", {"abc", "5"}},
        {"number signs", "#TRUE#\r\n#NULL#,", {"TRUE", "NULL"}},
        {"a field that begins with a comma", ",x", {"", "x"}},
        {"a field that begins with CR", "\r\nx", {"", "x"}},
        {"CR takes the byte after it", "a\rbc", {"a", "c"}},
        {"a plain field at the end", "abc", {"abc"}},
        {"a quoted field at the end", "\"abc", {"abc"}},
        {"a closing mark at the end", "\"abc\"", {"abc"}},
        {"the byte after a closing mark is dropped", "\"ab\"Xcd,", {"ab", "cd"}},
        {"an embedded quote ends the string", "\"a\"b\",", {"a", ","}},
        {"leading spaces and quotes of a plain field", " \"a\",b", {" \"a\"", "b"}},
        {"a lone line feed is text", "a\nb,", {"a\nb"}},
        {"empty quoted field", "\"\"\r\n", {""}},
        {"NUL bytes are characters", std::string("a\0b,", 4), {std::string("a\0b", 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HRESULT last = E_FAIL;
        EXPECT_EQ(c.fields, ReadFields(c.bytes, &last));
        EXPECT_EQ(S_FALSE, last);
    }
}

TEST(TextFields, AFailingReadPassesThroughAndLeavesNoString) {
    MemorySource source("\"abc\",");
    source.failure = STG_E_REVERTED;
    BSTR text = nullptr;
    EXPECT_EQ(STG_E_REVERTED, GetField(source, &text));
    EXPECT_EQ(nullptr, text);
}

// --- code pages -------------------------------------------------------------------

TEST(CodePages, TextIsStoredInTheAnsiCodePage) {
    if (GetACP() == 1252) {
        EXPECT_EQ("08 00 03 00 E9 80 FC", Hex(Typed(Str("\xC3\xA9\xE2\x82\xAC\xC3\xBC"))));  // é € ü
        MemorySink sink;
        BSTR text = NewBstr("tr\xC3\xA9s");
        EXPECT_EQ(S_OK, PutField(sink, text, SysStringLen(text), VT_BOOL, true));
        EXPECT_EQ("23 54 52 E9 53 23 2C", Hex(sink.bytes));  // only a to z change
        SysFreeString(text);
        return;
    }
    ASSERT_EQ(932u, GetACP());
    EXPECT_TRUE(GetSystemMetrics(SM_DBCSENABLED) != 0);
    // Two characters, four bytes: the count says bytes.
    EXPECT_EQ("08 00 04 00 82 A0 8A BF", Hex(Typed(Str("\xE3\x81\x82\xE6\xBC\xA2"))));  // あ漢
    EXPECT_EQ("82 A0 41", Hex(Raw(Str("\xE3\x81\x82" "A"))));
    // A second byte in the range a to z is not upper-cased.
    MemorySink sink;
    BSTR text = NewBstr("\xE3\x83\x84" "a");  // ツ (83 63) and a
    EXPECT_EQ(S_OK, PutField(sink, text, SysStringLen(text), VT_BOOL, true));
    EXPECT_EQ("23 83 63 41 23 2C", Hex(sink.bytes));
    SysFreeString(text);
}

TEST(CodePages, ARawStringOnADoubleBytePageIsReadCharacterByCharacter) {
    if (GetACP() != 932) GTEST_SKIP() << "needs a double-byte ANSI code page";
    MemorySource source(Unhex("82 A0 41 8A BF 42"));  // あ A 漢 B
    Var s = Str("xyz");
    ASSERT_EQ(S_OK, GetRaw(source, s.v, AnsiCharacters::kDoubleByte));
    EXPECT_EQ("\xE3\x81\x82" "A" "\xE6\xBC\xA2", Utf8(s.v.bstrVal));
    EXPECT_EQ(5u, source.position);  // three characters, five bytes
    EXPECT_EQ(5, source.reads);      // one byte per read
}

TEST(CodePages, ADoubleByteTextOverTheCountLimitIsRefused) {
    if (GetACP() != 932) GTEST_SKIP() << "needs a double-byte ANSI code page";
    // 40,000 characters of two bytes each: 80,000 bytes do not fit the count.
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "\xE3\x81\x82";
    MemorySink sink;
    EXPECT_EQ(S_FALSE, PutTyped(sink, Str(text).v));
    EXPECT_EQ(S_FALSE, PutTyped(sink, StrArray(0, {"a", text}).v));
    EXPECT_EQ(S_FALSE, PutRaw(sink, StrArray(0, {text}).v));
    EXPECT_EQ(0, sink.writes);
}

// --- random nested values -----------------------------------------------------------

class RandomValues {
public:
    explicit RandomValues(unsigned seed) : rng_(seed) {}

    // Any value a typed record holds; VARIANT arrays nest up to four deep.
    Var Any(int depth) {
        switch (Pick(depth < 4 ? 8 : 3)) {
        case 0: return Scalar();
        case 1: return Text();
        case 2: {
            Var v;
            if (Pick(2)) v.v.vt = VT_NULL;
            return v;  // Empty reads back as Null
        }
        case 3: return NumericArray();
        case 4: return StringArray();
        default: return Variants(depth + 1);  // three chances in eight
        }
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    LONG Lower() { return Pick(9) - 3; }

    Var Scalar() {
        static const VARTYPE types[] = {VT_UI1, VT_I2, VT_BOOL, VT_I4, VT_R4, VT_ERROR, VT_R8, VT_CY, VT_DATE};
        VARTYPE vt = types[Pick(9)];
        ULONGLONG bits = std::uniform_int_distribution<ULONGLONG>()(rng_);
        return kvtest::Scalar(vt, &bits, WidthOf(vt));
    }
    std::string Chars() {
        // Characters the ANSI code page holds, one or two bytes each there.
        static const char* const common[] = {"a", "Z", "0", " ", ",", "\"", "\r", "\n", "#"};
        static const char* const page1252[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xC3\xBF"};
        static const char* const page932[] = {"\xE3\x81\x82", "\xE6\xBC\xA2", "\xE3\x83\x84", "\xEF\xBD\xB1"};
        std::string s;
        for (int n = Pick(12); n > 0; --n) {
            if (Pick(3)) s += common[Pick(9)];
            else if (GetACP() == 932) s += page932[Pick(4)];
            else s += page1252[Pick(3)];
        }
        return s;
    }
    Var Text() { return Str(Chars()); }
    Var NumericArray() {
        static const VARTYPE types[] = {VT_UI1, VT_I2, VT_BOOL, VT_I4, VT_R4, VT_ERROR, VT_R8, VT_CY, VT_DATE};
        VARTYPE vt = types[Pick(9)];
        ULONG count = static_cast<ULONG>(Pick(6));
        Var x;
        x.v.vt = VT_ARRAY | vt;
        x.v.parray = SafeArrayCreateVector(vt, Lower(), count);
        BYTE* data = nullptr;
        SafeArrayAccessData(x.v.parray, reinterpret_cast<void**>(&data));
        for (ULONG i = 0; i < count * WidthOf(vt); ++i) data[i] = static_cast<BYTE>(Pick(256));
        SafeArrayUnaccessData(x.v.parray);
        return x;
    }
    Var StringArray() {
        Var x;
        ULONG count = static_cast<ULONG>(Pick(5));
        LONG lower = Lower();
        x.v.vt = VT_ARRAY | VT_BSTR;
        x.v.parray = SafeArrayCreateVector(VT_BSTR, lower, count);
        for (LONG i = lower; i < lower + LONG(count); ++i) {
            BSTR b = NewBstr(Chars());
            SafeArrayPutElement(x.v.parray, &i, b);
            SysFreeString(b);
        }
        return x;
    }
    Var Variants(int depth) {
        std::vector<Var> elements;
        for (int n = Pick(5); n > 0; --n) elements.push_back(Any(depth));
        return VarArray(Lower(), elements);
    }

    std::mt19937_64 rng_;
};

TEST(TypedRecords, DamagedCopiesOfRandomValuesNeverReadAsMoreThanTheyHold) {
    const HRESULT allowed[] = {S_OK, S_FALSE, kInvalidType, kCutShort, kMalformed};
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomValues random(seed);
        MemorySink sink;
        ASSERT_EQ(S_OK, PutTyped(sink, random.Any(0).v));
        std::mt19937 rng(seed);
        std::string bytes = sink.bytes;
        for (int flips = 1 + int(rng() % 4); flips > 0 && !bytes.empty(); --flips)
            bytes[rng() % bytes.size()] = static_cast<char>(rng());
        if (rng() % 2) bytes.resize(rng() % (bytes.size() + 1));
        MemorySource source(bytes);
        Var back = I4(5);
        HRESULT hr = GetTyped(source, &back.v);
        EXPECT_NE(std::end(allowed), std::find(std::begin(allowed), std::end(allowed), hr)) << std::hex << hr;
        if (hr != S_OK) {
            EXPECT_EQ(5, back.v.lVal);
        }
        // The same bytes as text fields end, field by field, at the end.
        MemorySource text(bytes);
        for (int i = 0; i <= int(bytes.size()); ++i) {
            BSTR field = nullptr;
            hr = GetField(text, &field);
            SysFreeString(field);
            if (hr != S_OK) break;
        }
        EXPECT_EQ(S_FALSE, hr);
    }
}

TEST(TypedRecords, RandomNestedValuesReadBackEqual) {
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomValues random(seed);
        // A run of values back to back, as a client writes them.
        std::vector<Var> values;
        for (int i = 0; i < 3; ++i) values.push_back(random.Any(0));
        MemorySink sink;
        for (const Var& v : values) ASSERT_EQ(S_OK, PutTyped(sink, v.v));
        MemorySource source(sink.bytes);
        for (const Var& v : values) {
            Var back;
            ASSERT_EQ(S_OK, GetTyped(source, &back.v));
            std::string why;
            ASSERT_TRUE(Same(v.v, back.v, &why, true)) << why << " in " << Hex(sink.bytes);
        }
        Var end;
        EXPECT_EQ(S_FALSE, GetTyped(source, &end.v));
    }
}

}  // namespace
}  // namespace kvtest
