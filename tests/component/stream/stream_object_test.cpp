// The stream object as a client sees it: positioning, size, end of stream,
// records, blocks and the platform stream behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/client.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kExclusive = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class StreamObject : public testing::Test {
protected:
    void SetUp() override {
        factory = CreateFactory();
        ASSERT_TRUE(factory);
        Bstr name(dir.file("streams.cfs"));
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
        Bstr sn("data");
        ASSERT_EQ(S_OK, root->CreateStream(sn.get(), kExclusive, stream.out()));
    }

    LONG Eof() {
        LONG eof = -7;
        EXPECT_EQ(S_OK, stream->get_EOF(&eof));
        return eof;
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
    std::string Bytes() {
        LONG size = Size();
        LONG_PTR block = 0;
        EXPECT_EQ(S_OK, stream->GetBlock(0, size, &block));
        return std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(size));
    }
    static LONG_PTR Address(const void* p) { return reinterpret_cast<LONG_PTR>(p); }

    TempDir dir;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
    Ref<IkStream> stream;
};

TEST_F(StreamObject, EndOfStreamFollowsTheSeekPointer) {
    EXPECT_EQ(1, Eof());
    const char ten[] = "0123456789";
    ASSERT_EQ(S_OK, stream->PutBlock(0, 10, Address(ten)));
    EXPECT_EQ(1, Eof());
    LONG position = -1;
    ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, &position));
    EXPECT_EQ(0, position);
    EXPECT_EQ(0, Eof());
    ASSERT_EQ(S_OK, stream->Seek(25, STREAM_SEEK_SET, &position));
    EXPECT_EQ(1, Eof());
    EXPECT_EQ(10, Size());  // seeking past the end does not grow the stream
}

TEST_F(StreamObject, SeekOriginsAndNegativeMoves) {
    const char bytes[] = "abcdefghijklmnopqrst";
    ASSERT_EQ(S_OK, stream->PutBlock(0, 20, Address(bytes)));
    LONG position = -1;
    ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_END, &position));
    EXPECT_EQ(20, position);
    ASSERT_EQ(S_OK, stream->Seek(-5, STREAM_SEEK_CUR, &position));
    EXPECT_EQ(15, position);  // a negative move goes back
    ASSERT_EQ(S_OK, stream->Seek(-3, STREAM_SEEK_END, &position));
    EXPECT_EQ(17, position);
    EXPECT_EQ(17, Position());
    EXPECT_TRUE(FAILED(stream->Seek(-100, STREAM_SEEK_CUR, &position)));
}

TEST_F(StreamObject, SetSizeIgnoresNegativeSizes) {
    const char bytes[] = "12345";
    stream->PutBlock(0, 5, Address(bytes));
    EXPECT_EQ(S_FALSE, stream->SetSize(-1));
    EXPECT_EQ(5, Size());
    EXPECT_EQ(S_OK, stream->SetSize(0));
    EXPECT_EQ(0, Size());
    EXPECT_EQ(S_OK, stream->SetSize(100));
    EXPECT_EQ(100, Size());
}

TEST_F(StreamObject, RecordsLieAtTheirNumberTimesTheirSize) {
    const char record[] = "RECORD-TWO";
    ASSERT_EQ(S_OK, stream->PutRecord(2, 10, Address(record)));
    EXPECT_EQ(30, Size());
    EXPECT_EQ(std::string(20, '\0') + "RECORD-TWO", Bytes());

    LONG position = 0;
    stream->Seek(5, STREAM_SEEK_SET, &position);
    const char here[] = "HERE";
    ASSERT_EQ(S_OK, stream->PutRecord(-5, 4, Address(here)));  // negative: at the current position
    EXPECT_EQ(9, Position());

    char back[11] = {};
    ASSERT_EQ(S_OK, stream->GetRecord(2, 10, Address(back)));
    EXPECT_EQ("RECORD-TWO", std::string(back));
    char first[4] = {'x', 'x', 'x', 'x'};
    ASSERT_EQ(S_OK, stream->GetRecord(0, 4, Address(first)));
    EXPECT_EQ(std::string(4, '\0'), std::string(first, 4));
}

TEST_F(StreamObject, RefusesCountsAndOffsetsThatCannotBeMeant) {
    char buffer[8] = {};
    EXPECT_EQ(E_INVALIDARG, stream->PutBlock(0, -1, Address(buffer)));
    EXPECT_EQ(E_INVALIDARG, stream->GetRecord(0, -8, Address(buffer)));
    EXPECT_EQ(E_INVALIDARG, stream->PutRecord(0, -8, Address(buffer)));
    EXPECT_EQ(E_POINTER, stream->PutBlock(0, 8, 0));
    EXPECT_EQ(E_POINTER, stream->GetRecord(0, 8, 0));
    // Nothing to write and no address: the platform judges it.
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream->PutBlock(0, 0, 0));
    // Record 2^30 of 16 bytes lies beyond 32 bits: refused, not wrapped to 0.
    EXPECT_EQ(E_INVALIDARG, stream->PutRecord(1 << 30, 16, Address(buffer)));
    EXPECT_EQ(0, Size());
    LONG_PTR block = 1;
    EXPECT_EQ(E_INVALIDARG, stream->GetBlock(0, -4, &block));
    EXPECT_EQ(1, block);
}

TEST_F(StreamObject, BlocksWrittenAtTheCurrentPositionLieBackToBack) {
    const char first[] = "first-";
    const char second[] = "second";
    ASSERT_EQ(S_OK, stream->PutBlock(-1, 6, Address(first)));
    ASSERT_EQ(S_OK, stream->PutBlock(-1, 6, Address(second)));
    EXPECT_EQ("first-second", Bytes());
}

TEST_F(StreamObject, EachGetBlockReplacesTheHeldBlock) {
    const char bytes[] = "0123456789";
    stream->PutBlock(0, 10, Address(bytes));
    LONG_PTR firstAddress = 0;
    ASSERT_EQ(S_OK, stream->GetBlock(0, 4, &firstAddress));
    EXPECT_EQ("0123", std::string(reinterpret_cast<const char*>(firstAddress), 4));
    HGLOBAL firstHandle = GlobalHandle(reinterpret_cast<void*>(firstAddress));
    ASSERT_NE(nullptr, firstHandle);
    EXPECT_EQ(4u, GlobalSize(firstHandle));

    LONG_PTR secondAddress = 0;
    ASSERT_EQ(S_OK, stream->GetBlock(-1, 6, &secondAddress));
    EXPECT_EQ("456789", std::string(reinterpret_cast<const char*>(secondAddress), 6));
    // The first block is gone. A runtime may hand its handle to the new
    // block at once; otherwise the old handle no longer names a block.
    HGLOBAL secondHandle = GlobalHandle(reinterpret_cast<void*>(secondAddress));
    ASSERT_NE(nullptr, secondHandle);
    EXPECT_EQ(6u, GlobalSize(secondHandle));
    if (secondHandle != firstHandle) {
        EXPECT_EQ(0u, GlobalSize(firstHandle));
        EXPECT_EQ(static_cast<UINT>(GMEM_INVALID_HANDLE), GlobalFlags(firstHandle));
    }

    // At the end of the stream: a block of zero bytes of the size asked for.
    LONG_PTR atEnd = 0;
    ASSERT_EQ(S_OK, stream->GetBlock(10, 5, &atEnd));
    EXPECT_EQ(std::string(5, '\0'), std::string(reinterpret_cast<const char*>(atEnd), 5));
}

TEST_F(StreamObject, PlatformStreamReferences) {
    LONG_PTR raw = 0, again = 0;
    ASSERT_EQ(S_OK, stream->GetIStream(&raw));
    ASSERT_EQ(S_OK, stream->GetIStream(&again));
    EXPECT_EQ(raw, again);
    auto* platform = reinterpret_cast<IStream*>(raw);
    auto count = [&] {
        ULONG n = platform->AddRef();
        platform->Release();
        return n - 1;
    };
    ULONG base = count();
    Ref<IUnknown> one, two;
    ASSERT_EQ(S_OK, stream->GetMIStream(one.out()));
    ASSERT_EQ(S_OK, stream->GetMIStream(two.out()));
    EXPECT_EQ(base + 2, count());
    one.reset();
    two.reset();
    EXPECT_EQ(base, count());

    LONG mode = 0;
    ASSERT_EQ(S_OK, stream->GetMode(&mode));
    EXPECT_EQ(kExclusive, mode & (STGM_READWRITE | STGM_SHARE_EXCLUSIVE));
    EXPECT_EQ(S_OK, stream->Flush(STGC_DEFAULT));
}

TEST_F(StreamObject, AssignedNameIsALabelOnly) {
    Bstr label("Label");
    ASSERT_EQ(S_OK, stream->put_Name(label.get()));
    Bstr got;
    stream->get_Name(got.out());
    EXPECT_EQ("Label", got.utf8());
    SHORT type = 0;
    Bstr listed;
    ASSERT_EQ(S_OK, root->Directory(0, &type, listed.out()));
    EXPECT_EQ("data", listed.utf8());
    Bstr unrepresentable(u"\u4e2d");
    stream->put_Name(unrepresentable.get());
    stream->get_Name(got.out());
    EXPECT_EQ("?", got.utf8());
}

TEST_F(StreamObject, DirectlyCreatedStreamIsNotValid) {
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(OLESTR("kStream.kStream"), &clsid));
    Ref<IkStream> loose;
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkStream, loose.out_void()));
    LONG valid = -1;
    EXPECT_EQ(S_OK, loose->get_IsValid(&valid));
    EXPECT_EQ(0, valid);
    Bstr label("named anyway");
    EXPECT_EQ(S_OK, loose->put_Name(label.get()));
    const HRESULT notValid = OwnError(31002);
    LONG value = 0;
    LONG_PTR address = 0;
    EXPECT_EQ(notValid, loose->GetSize(&value));
    EXPECT_EQ(notValid, loose->get_EOF(&value));
    EXPECT_EQ(notValid, loose->Seek(0, STREAM_SEEK_SET, &value));
    EXPECT_EQ(notValid, loose->GetBlock(0, 4, &address));
    EXPECT_EQ(notValid, loose->GetIStream(&address));
    EXPECT_EQ(notValid, loose->Flush(STGC_DEFAULT));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    GUID guid = GUID_NULL;
    info->GetGUID(&guid);
    EXPECT_EQ(IID_IkStream, guid);
    info->Release();
}

}  // namespace
}  // namespace kvtest
