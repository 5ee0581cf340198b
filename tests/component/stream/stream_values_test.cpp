// Values through the stream object as a client moves them: Put/Get,
// VariantPut/VariantGet and PutString/GetString on a stream of a compound
// file, with the positioning convention, the end of the stream, the errors a
// client sees and what its VARIANTs and strings hold afterwards. The binary
// runs under code page 1252 and again under 932 (KVSTG_ACP).
#include <gtest/gtest.h>

#include <string>

#include "support/client.h"
#include "support/temp_dir.h"
#include "variant_values.h"

namespace kvtest {
namespace {

constexpr LONG kExclusive = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
const HRESULT kInvalidTypeError = OwnError(32111);
const HRESULT kCutShortError = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
const char kInvalidTypeMessage[] = "This variant type is not supported for read or writing.";

class StreamValues : public testing::Test {
protected:
    void SetUp() override {
        factory = CreateFactory();
        ASSERT_TRUE(factory);
        Bstr name(dir.file("values.cfs"));
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
        Bstr sn("values");
        ASSERT_EQ(S_OK, root->CreateStream(sn.get(), kExclusive, stream.out()));
    }

    LONG Size() {
        LONG size = -1;
        EXPECT_EQ(S_OK, stream->GetSize(&size));
        return size;
    }
    LONG Position() {
        LONG position = -1;
        EXPECT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_CUR, &position));
        return position;
    }
    void Rewind() {
        LONG position = -1;
        ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, &position));
    }
    std::string Bytes() {
        LONG size = Size();
        LONG_PTR block = 0;
        EXPECT_EQ(S_OK, stream->GetBlock(0, size, &block));
        return std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(size));
    }
    void Store(const std::string& hex) {
        std::string bytes = Unhex(hex);
        ASSERT_EQ(S_OK, stream->SetSize(0));
        ASSERT_EQ(S_OK, stream->PutBlock(0, static_cast<LONG>(bytes.size()), reinterpret_cast<LONG_PTR>(bytes.data())));
        Rewind();
    }
    HRESULT PutString(const std::string& text, SHORT type, SHORT comma) {
        Bstr b(text);
        return stream->PutString(b.get(), type, comma);
    }

    TempDir dir;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
    Ref<IkStream> stream;
};

// --- Put and Get ---------------------------------------------------------------

TEST_F(StreamValues, PutAndGetMoveBareBytesAtTheGivenPosition) {
    Var one = I4(1);
    ASSERT_EQ(S_OK, stream->Put(0, &one.v));
    EXPECT_EQ("01 00 00 00", Hex(Bytes()));
    Var minus_two = I2(-2);
    Var truth = Bool(-1);
    ASSERT_EQ(S_OK, stream->Put(-1, &minus_two.v));
    ASSERT_EQ(S_OK, stream->Put(-2, &truth.v));  // every negative position is the current one
    Var text = Str("abc");
    Var strings = StrArray(0, {"ab", ""});
    ASSERT_EQ(S_OK, stream->Put(-1, &text.v));
    ASSERT_EQ(S_OK, stream->Put(-1, &strings.v));
    EXPECT_EQ("01 00 00 00 FE FF FF FF 61 62 63 02 00 61 62 00 00", Hex(Bytes()));

    Var n = I4(0);
    ASSERT_EQ(S_OK, stream->Get(0, &n.v));
    EXPECT_EQ(1, n.v.lVal);
    Var i = I2(0);
    Var b = Bool(0);
    Var s = Str("xyz");
    Var a = StrArray(0, {"", ""});
    ASSERT_EQ(S_OK, stream->Get(-1, &i.v));
    ASSERT_EQ(S_OK, stream->Get(-1, &b.v));
    ASSERT_EQ(S_OK, stream->Get(-1, &s.v));
    ASSERT_EQ(S_OK, stream->Get(-1, &a.v));
    EXPECT_EQ(-2, i.v.iVal);
    EXPECT_EQ(-1, b.v.boolVal);
    EXPECT_EQ("abc", Utf8(s.v.bstrVal));
    std::string why;
    EXPECT_TRUE(Same(strings.v, a.v, &why)) << why;
    EXPECT_EQ(Size(), Position());
}

TEST_F(StreamValues, GetAtTheEndLeavesTheVariantAsItWasWhateverItsType) {
    Var n = I4(1);
    ASSERT_EQ(S_OK, stream->Put(0, &n.v));
    Var kept = I4(77);
    EXPECT_EQ(S_FALSE, stream->Get(4, &kept.v));
    EXPECT_EQ(77, kept.v.lVal);
    Var unsupported;
    unsupported.v.vt = VT_DISPATCH;
    unsupported.v.pdispVal = nullptr;
    EXPECT_EQ(S_FALSE, stream->Get(-1, &unsupported.v));
    EXPECT_EQ(VT_DISPATCH, unsupported.v.vt);
}

TEST_F(StreamValues, GetIntoALongerStringStopsAtTheEndOfTheStream) {
    Store("61 62 63");
    Var s = Str("0123456789");
    ASSERT_EQ(S_OK, stream->Get(0, &s.v));
    EXPECT_EQ("abc", Utf8(s.v.bstrVal));
    EXPECT_EQ(3, Position());
}

TEST_F(StreamValues, GetIntoAnArrayKeepsItsBounds) {
    Store("01 00 02 00 03 00 04 00");
    Var a = Array<SHORT>(VT_I2, 1, {0, 0, 0});
    ASSERT_EQ(S_OK, stream->Get(0, &a.v));
    std::string why;
    EXPECT_TRUE(Same(Array<SHORT>(VT_I2, 1, {1, 2, 3}).v, a.v, &why)) << why;
    EXPECT_EQ(6, Position());
}

TEST_F(StreamValues, UnsupportedTypesAreReportedAfterPositioning) {
    Store("01 02 03 04 05 06");
    Var empty;
    EXPECT_EQ(kInvalidTypeError, stream->Put(2, &empty.v));
    EXPECT_EQ(kInvalidTypeMessage, TakeErrorDescription());
    EXPECT_EQ(2, Position());  // the move stands
    Var null = Null();
    EXPECT_EQ(kInvalidTypeError, stream->Get(1, &null.v));
    EXPECT_EQ(kInvalidTypeMessage, TakeErrorDescription());
    Var variants = VarArray(0, {I4(1)});
    EXPECT_EQ(kInvalidTypeError, stream->Put(-1, &variants.v));
    EXPECT_EQ(kInvalidTypeError, stream->Get(-1, &variants.v));
    EXPECT_EQ(6, Size());  // nothing written
}

TEST_F(StreamValues, MissingArgumentsAreRefused) {
    EXPECT_EQ(E_POINTER, stream->Put(0, nullptr));
    EXPECT_EQ(E_POINTER, stream->Get(0, nullptr));
    EXPECT_EQ(E_POINTER, stream->VariantPut(0, nullptr));
    EXPECT_EQ(E_POINTER, stream->VariantGet(0, nullptr));
    EXPECT_EQ(E_POINTER, stream->GetString(nullptr));
    Var no_descriptor;
    no_descriptor.v.vt = VT_ARRAY | VT_R8;
    no_descriptor.v.parray = nullptr;
    EXPECT_EQ(E_INVALIDARG, stream->Put(0, &no_descriptor.v));
    EXPECT_EQ(E_INVALIDARG, stream->VariantPut(0, &no_descriptor.v));
    Store("01 02 03 04 05 06 07 08");
    EXPECT_EQ(E_INVALIDARG, stream->Get(0, &no_descriptor.v));
    no_descriptor.v.vt = VT_EMPTY;
    EXPECT_EQ(8, Size());
}

// --- VariantPut and VariantGet ----------------------------------------------------------

TEST_F(StreamValues, EmptyIsStoredAsNullAndReadsBackAsNull) {
    Var empty;
    ASSERT_EQ(S_OK, stream->VariantPut(0, &empty.v));
    EXPECT_EQ("01 00", Hex(Bytes()));
    Var back = I4(3);
    ASSERT_EQ(S_OK, stream->VariantGet(0, &back.v));
    EXPECT_EQ(VT_NULL, back.v.vt);
}

TEST_F(StreamValues, VariantGetReplacesWhatTheVariantHeld) {
    Var n = I4(42);
    ASSERT_EQ(S_OK, stream->VariantPut(0, &n.v));
    Var back = Str("a string to be freed");
    ASSERT_EQ(S_OK, stream->VariantGet(0, &back.v));
    EXPECT_EQ(VT_I4, back.v.vt);
    EXPECT_EQ(42, back.v.lVal);
    Var array_held = StrArray(0, {"also", "freed"});
    ASSERT_EQ(S_OK, stream->VariantGet(0, &array_held.v));
    EXPECT_EQ(42, array_held.v.lVal);
}

TEST_F(StreamValues, NestedArraysReadBackWithTheirBounds) {
    Var value = VarArray(0, {I4(5), Str("ab"), Array<SHORT>(VT_I2, 5, {1, 2, 3})});
    ASSERT_EQ(S_OK, stream->VariantPut(0, &value.v));
    EXPECT_EQ("0C 20 01 00 03 00 00 00 00 00 00 00 03 00 05 00 00 00 08 00 02 00 61 62 "
              "02 20 01 00 03 00 00 00 05 00 00 00 01 00 02 00 03 00",
              Hex(Bytes()));
    Var back;
    ASSERT_EQ(S_OK, stream->VariantGet(0, &back.v));
    std::string why;
    EXPECT_TRUE(Same(value.v, back.v, &why)) << why;
    LONG lower = 0, upper = 0;
    VARIANT* elements = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(back.v.parray, reinterpret_cast<void**>(&elements)));
    SafeArrayGetLBound(elements[2].parray, 1, &lower);
    SafeArrayGetUBound(elements[2].parray, 1, &upper);
    SafeArrayUnaccessData(back.v.parray);
    EXPECT_EQ(5, lower);
    EXPECT_EQ(7, upper);
}

TEST_F(StreamValues, StringLengthLimits) {
    Var long_string = Str(std::string(40000, 'x'));
    ASSERT_EQ(S_OK, stream->VariantPut(0, &long_string.v));
    EXPECT_EQ("08 00 40 9C", Hex(Bytes().substr(0, 4)));
    Var back;
    ASSERT_EQ(S_OK, stream->VariantGet(0, &back.v));
    EXPECT_EQ(40000u, SysStringLen(back.v.bstrVal));

    const LONG size = Size();
    Var too_long = Str(std::string(65536, 'x'));
    EXPECT_EQ(S_FALSE, stream->VariantPut(2, &too_long.v));
    EXPECT_EQ(size, Size());
    EXPECT_EQ(2, Position());  // only the positioning happened
    Var in_an_array = VarArray(0, {I4(1), StrArray(0, {"a", std::string(65536, 'x')})});
    EXPECT_EQ(S_FALSE, stream->VariantPut(-1, &in_an_array.v));
    EXPECT_EQ(size, Size());
    EXPECT_EQ("08 00 40 9C", Hex(Bytes().substr(0, 4)));
}

TEST_F(StreamValues, AValueWithAnUnsupportedElementIsRefusedWhole) {
    Var with_object = VarArray(0, {I4(1), [] {
                                      Var o;
                                      o.v.vt = VT_UNKNOWN;
                                      o.v.punkVal = nullptr;
                                      return o;
                                  }()});
    EXPECT_EQ(kInvalidTypeError, stream->VariantPut(0, &with_object.v));
    EXPECT_EQ(kInvalidTypeMessage, TakeErrorDescription());
    EXPECT_EQ(0, Size());
    LONG n = 1;
    Var by_reference;
    by_reference.v.vt = VT_BYREF | VT_I4;
    by_reference.v.plVal = &n;
    EXPECT_EQ(kInvalidTypeError, stream->VariantPut(0, &by_reference.v));
    EXPECT_EQ(kInvalidTypeError, stream->Put(0, &by_reference.v));
    EXPECT_EQ(0, Size());
}

TEST_F(StreamValues, RecordsThatCannotBeReadLeaveTheVariantAsItWas) {
    struct Case {
        const char* hex;
        HRESULT result;
    } cases[] = {
        {"00 00", kInvalidTypeError},
        {"09 00", kInvalidTypeError},
        {"03", S_FALSE},                    // half a tag: the end of the data
        {"03 20 02 00 01 00", S_FALSE},     // two dimensions: not read
        {"08 00 0A 00 61 62", kCutShortError},
        {"0C 20 01 00 03 00 00 00 00 00 00 00 03 00 05 00 00 00", kCutShortError},
        {"05 20 01 00 FF FF FF 7F 00 00 00 00", kCutShortError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Store(c.hex);
        Var kept = Str("kept");
        EXPECT_EQ(c.result, stream->VariantGet(0, &kept.v));
        EXPECT_EQ(VT_BSTR, kept.v.vt);
        EXPECT_EQ("kept", Utf8(kept.v.bstrVal));
    }
    Store("03 20 02 00 01 00 00 00 00 00 00 00 07 00 00 00");
    Var v;
    EXPECT_EQ(S_FALSE, stream->VariantGet(0, &v.v));
    EXPECT_EQ(4, Position());  // just after the dimension count
}

TEST_F(StreamValues, VariantGetAtTheEndReturnsFalseAndChangesNothing) {
    Var n = I4(9);
    ASSERT_EQ(S_OK, stream->VariantPut(0, &n.v));
    Var kept = R8(2.5);
    EXPECT_EQ(S_FALSE, stream->VariantGet(-1, &kept.v));
    EXPECT_EQ(VT_R8, kept.v.vt);
    EXPECT_EQ(2.5, kept.v.dblVal);
}

TEST_F(StreamValues, ARunOfMixedValuesReadsBackInOrder) {
    std::vector<Var> values;
    values.push_back(I4(-7));
    values.push_back(Str("text"));
    values.push_back(Null());
    values.push_back(Array<double>(VT_R8, 0, {1.5, -2.25}));
    values.push_back(VarArray(-1, {Bool(-1), VarArray(0, {Cy(123456), StrArray(2, {"x", "y"})})}));
    values.push_back(UI1(255));
    for (Var& v : values) ASSERT_EQ(S_OK, stream->VariantPut(-1, &v.v));
    Rewind();
    for (const Var& v : values) {
        Var back;
        ASSERT_EQ(S_OK, stream->VariantGet(-1, &back.v));
        std::string why;
        EXPECT_TRUE(Same(v.v, back.v, &why)) << why;
    }
    LONG eof = 0;
    ASSERT_EQ(S_OK, stream->get_EOF(&eof));
    EXPECT_EQ(1, eof);
    Var after;
    EXPECT_EQ(S_FALSE, stream->VariantGet(-1, &after.v));
}

// --- PutString and GetString --------------------------------------------------------------

TEST_F(StreamValues, FieldsAreWrittenAndReadBackOneByOne) {
    ASSERT_EQ(S_OK, PutString("abc", VT_BSTR, 1));
    ASSERT_EQ(S_OK, PutString("5", VT_I4, 0));
    EXPECT_EQ("22 61 62 63 22 2C 35 0D 0A", Hex(Bytes()));
    Rewind();
    Bstr field;
    ASSERT_EQ(S_OK, stream->GetString(field.out()));
    EXPECT_EQ("abc", field.utf8());
    ASSERT_EQ(S_OK, stream->GetString(field.out()));
    EXPECT_EQ("5", field.utf8());
    BSTR kept = SysAllocString(OLESTR("kept"));
    EXPECT_EQ(S_FALSE, stream->GetString(&kept));
    EXPECT_EQ(0, std::memcmp(kept, OLESTR("kept"), 5 * sizeof(OLECHAR)));  // untouched
    SysFreeString(kept);
}

TEST_F(StreamValues, TheExamplesOfEachFieldKind) {
    ASSERT_EQ(S_OK, PutString("Smith", VT_BSTR, 1));
    ASSERT_EQ(S_OK, PutString("True", VT_BOOL, 0));
    ASSERT_EQ(S_OK, PutString("42", VT_I4, 1));
    ASSERT_EQ(S_OK, PutString("anything", VT_EMPTY, 1));
    ASSERT_EQ(S_OK, PutString("anything", VT_NULL, 1));
    ASSERT_EQ(S_OK, stream->PutString(nullptr, VT_BSTR, 0));
    ASSERT_EQ(S_OK, PutString("say \"hi\"", VT_BSTR, 1));
    ASSERT_EQ(S_OK, PutString("tail", VT_I2, 1));
    EXPECT_EQ(Hex("\"Smith\",#TRUE#\r\n42,,#NULL#,\"\"\r\n\"say \"hi\"\",tail,"), Hex(Bytes()));
    Rewind();
    std::vector<std::string> fields;
    for (int guard = 0; guard < 20; ++guard) {
        Bstr field;
        HRESULT hr = stream->GetString(field.out());
        if (hr == S_FALSE) break;
        ASSERT_EQ(S_OK, hr);
        fields.push_back(field.utf8());
    }
    // The embedded quote ends its string; the byte after it is dropped.
    const std::vector<std::string> expected = {"Smith", "TRUE", "42", "", "NULL", "", "say ", "i\"\"", "tail"};
    EXPECT_EQ(expected, fields);
}

TEST_F(StreamValues, APlainFieldAtTheEndOfTheStreamReadsBackWhole) {
    Store("61 62 2C 63 64 65");
    Bstr field;
    ASSERT_EQ(S_OK, stream->GetString(field.out()));
    EXPECT_EQ("ab", field.utf8());
    ASSERT_EQ(S_OK, stream->GetString(field.out()));
    EXPECT_EQ("cde", field.utf8());
    EXPECT_EQ(S_FALSE, stream->GetString(field.out()));
}

TEST_F(StreamValues, AnUnsupportedFieldTypeIsReportedAndWritesNothing) {
    EXPECT_EQ(kInvalidTypeError, PutString("x", 9, 1));
    EXPECT_EQ(kInvalidTypeMessage, TakeErrorDescription());
    EXPECT_EQ(0, Size());
}

// --- code pages -------------------------------------------------------------------------------

TEST_F(StreamValues, StringsOnADoubleBytePageAreCountedInCharacters) {
    if (GetACP() != 932) GTEST_SKIP() << "needs a double-byte ANSI code page";
    Store("82 A0 41 8A BF 42");  // あ A 漢 B
    Var s = Str("123");
    ASSERT_EQ(S_OK, stream->Get(0, &s.v));
    EXPECT_EQ("\xE3\x81\x82" "A" "\xE6\xBC\xA2", Utf8(s.v.bstrVal));
    EXPECT_EQ(5, Position());
    Var typed = Str("\xE3\x81\x82\xE6\xBC\xA2");
    ASSERT_EQ(S_OK, stream->VariantPut(0, &typed.v));
    EXPECT_EQ("08 00 04 00 82 A0 8A BF", Hex(Bytes().substr(0, 8)));
}

// --- a stream object that holds no stream -------------------------------------------------------

TEST(StreamValuesWithoutAStream, EveryMemberReportsTheObjectNotValid) {
    RegisterModuleOnce();
    Ref<IkStream> bare;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_kStream, nullptr, CLSCTX_INPROC_SERVER, IID_IkStream, bare.out_void()));
    Var n = I4(1);
    const HRESULT notValid = OwnError(31002);
    EXPECT_EQ(notValid, bare->Put(0, &n.v));
    EXPECT_EQ(notValid, bare->Get(0, &n.v));
    EXPECT_EQ(notValid, bare->VariantPut(0, &n.v));
    EXPECT_EQ(notValid, bare->VariantGet(0, &n.v));
    EXPECT_EQ(notValid, bare->PutString(nullptr, VT_BSTR, 1));
    BSTR text = nullptr;
    EXPECT_EQ(notValid, bare->GetString(&text));
}

}  // namespace
}  // namespace kvtest
