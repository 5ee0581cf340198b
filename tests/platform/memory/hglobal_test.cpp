// Lock bytes and streams over global memory blocks.
#include <kvplatform/globalmem.h>
#include <kvplatform/storage.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(HGlobalLockBytes, GrowsAsWrittenAndHandsBackItsBlock) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(h, nullptr);
    ILockBytes* lb = nullptr;
    ASSERT_EQ(CreateILockBytesOnHGlobal(h, FALSE, &lb), S_OK);
    ULARGE_INTEGER at;
    at.QuadPart = 100000;
    ULONG n = 0;
    ASSERT_EQ(lb->WriteAt(at, "tail", 4, &n), S_OK);
    EXPECT_EQ(n, 4u);
    STATSTG st{};
    ASSERT_EQ(lb->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 100004u);
    char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    at.QuadPart = 99998;
    ASSERT_EQ(lb->ReadAt(at, buf, 8, &n), S_OK);  // short read at the end
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::memcmp(buf, "\0\0tail", 6), 0);  // the gap reads as zeros
    HGLOBAL back = nullptr;
    ASSERT_EQ(GetHGlobalFromILockBytes(lb, &back), S_OK);
    EXPECT_GE(GlobalSize(back), 100004u);
    ULARGE_INTEGER sz;
    sz.QuadPart = 10;
    ASSERT_EQ(lb->SetSize(sz), S_OK);
    ASSERT_EQ(lb->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 10u);
    EXPECT_EQ(lb->LockRegion(sz, sz, LOCK_WRITE), STG_E_INVALIDFUNCTION);
    ASSERT_EQ(GetHGlobalFromILockBytes(lb, &back), S_OK);
    lb->Release();
    // Not freed on release: the caller still owns it.
    EXPECT_EQ(GlobalSize(back), 10u);
    EXPECT_EQ(GlobalFree(back), nullptr);
}

TEST(HGlobalLockBytes, ANullHandleGivesANewBlockAndForeignObjectsAreRefused) {
    ILockBytes* lb = nullptr;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &lb), S_OK);
    HGLOBAL h = nullptr;
    ASSERT_EQ(GetHGlobalFromILockBytes(lb, &h), S_OK);
    EXPECT_NE(h, nullptr);
    IStream* s = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    // A stream is no lock bytes and the other way round.
    EXPECT_EQ(GetHGlobalFromILockBytes(reinterpret_cast<ILockBytes*>(s), &h), E_INVALIDARG);
    EXPECT_EQ(GetHGlobalFromStream(reinterpret_cast<IStream*>(lb), &h), E_INVALIDARG);
    s->Release();
    lb->Release();
}

TEST(HGlobalLockBytes, DeleteOnReleaseFreesTheBlockWithTheLastHolder) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
    ILockBytes* lb = nullptr;
    ASSERT_EQ(CreateILockBytesOnHGlobal(h, TRUE, &lb), S_OK);
    EXPECT_NE(GlobalFlags(h), UINT(GMEM_INVALID_HANDLE));
    lb->Release();
    EXPECT_EQ(GlobalFlags(h), UINT(GMEM_INVALID_HANDLE));  // freed
}

TEST(HGlobalStream, ACloneKeepsTheBlockUntilItIsReleasedToo) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 3);
    std::memcpy(GlobalLock(h), "abc", 3);
    GlobalUnlock(h);
    IStream* s = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(h, TRUE, &s), S_OK);
    IStream* c = nullptr;
    ASSERT_EQ(s->Clone(&c), S_OK);
    EXPECT_EQ(s->Release(), 0u);
    EXPECT_NE(GlobalFlags(h), UINT(GMEM_INVALID_HANDLE));
    char buf[4] = {};
    ULONG n = 0;
    ASSERT_EQ(c->Read(buf, 4, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), "abc");
    EXPECT_EQ(c->Release(), 0u);
    EXPECT_EQ(GlobalFlags(h), UINT(GMEM_INVALID_HANDLE));
}

// Positions are 32-bit, as the platform's: a target before the start or past
// 0xFFFFFFFF, or an unknown origin, is STG_E_SEEKERROR and the pointer stays.
TEST(HGlobalStream, SeeksPastTheEndButNotBeforeTheStartOrPast32Bits) {
    IStream* s = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write("abc", 3, &n), S_OK);  // the pointer is at 3
    struct Case {
        LONGLONG move;
        DWORD origin;
        HRESULT hr;
        ULONGLONG pos;  // the pointer afterwards
    };
    const Case cases[] = {
        {5, STREAM_SEEK_END, S_OK, 8},
        {-1, STREAM_SEEK_SET, STG_E_SEEKERROR, 8},
        {-4, STREAM_SEEK_END, STG_E_SEEKERROR, 8},
        {INT64_MAX, STREAM_SEEK_CUR, STG_E_SEEKERROR, 8},
        {0x100000000LL, STREAM_SEEK_SET, STG_E_SEEKERROR, 8},
        {0xFFFFFFFFLL, STREAM_SEEK_SET, S_OK, 0xFFFFFFFF},
        {1, STREAM_SEEK_CUR, STG_E_SEEKERROR, 0xFFFFFFFF},
        {-0xFFFFFFFFLL, STREAM_SEEK_CUR, S_OK, 0},
        {0, 3, STG_E_SEEKERROR, 0},
        {0, 0xFF, STG_E_SEEKERROR, 0},
        {8, STREAM_SEEK_SET, S_OK, 8},
        {-8, STREAM_SEEK_CUR, S_OK, 0},
    };
    for (const Case& c : cases) {
        LARGE_INTEGER move;
        move.QuadPart = c.move;
        ULARGE_INTEGER pos;
        pos.QuadPart = 12345;
        EXPECT_EQ(s->Seek(move, c.origin, &pos), c.hr) << c.move << " from " << c.origin;
        move.QuadPart = 0;
        ASSERT_EQ(s->Seek(move, STREAM_SEEK_CUR, &pos), S_OK);
        EXPECT_EQ(pos.QuadPart, c.pos) << c.move << " from " << c.origin;
    }
    s->Release();
}

// SetSize takes the low 32 bits of the size; a block its owner freed answers
// E_OUTOFMEMORY to every change.
TEST(HGlobalStream, SizesAre32BitAndAFreedBlockIsNoMemory) {
    IStream* s = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    const struct {
        ULONGLONG asked, got;
    } sizes[] = {{0x100000010ULL, 0x10}, {0xFFFFFFFF00000000ULL, 0}, {100, 100}};
    for (const auto& c : sizes) {
        ULARGE_INTEGER size;
        size.QuadPart = c.asked;
        EXPECT_EQ(s->SetSize(size), S_OK);
        STATSTG st{};
        ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart, c.got) << std::hex << c.asked;
    }
    s->Release();

    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, &s), S_OK);
    ASSERT_EQ(GlobalFree(h), nullptr);
    ULONG n = 7;
    ULARGE_INTEGER size;
    size.QuadPart = 100;
    EXPECT_EQ(s->Write("abc", 3, &n), E_OUTOFMEMORY);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s->SetSize(size), E_OUTOFMEMORY);
    s->Release();
}

TEST(HGlobalStream, PointerCloneAndCopy) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 3);
    std::memcpy(GlobalLock(h), "abc", 3);
    GlobalUnlock(h);
    IStream* s = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(h, TRUE, &s), S_OK);  // the stream frees the block
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 3u);
    LARGE_INTEGER move;
    move.QuadPart = 0;
    ULARGE_INTEGER pos;
    ASSERT_EQ(s->Seek(move, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 3u);
    ULONG n;
    ASSERT_EQ(s->Write("def", 3, &n), S_OK);
    IStream* c = nullptr;
    ASSERT_EQ(s->Clone(&c), S_OK);
    move.QuadPart = -2;
    ASSERT_EQ(c->Seek(move, STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 4u);
    char buf[8] = {};
    ASSERT_EQ(c->Read(buf, 8, &n), S_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(buf, 2), "ef");
    move.QuadPart = -1;
    EXPECT_EQ(c->Seek(move, STREAM_SEEK_SET, &pos), STG_E_SEEKERROR);
    IStream* d = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &d), S_OK);
    move.QuadPart = 0;
    ASSERT_EQ(s->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    ULARGE_INTEGER all, r, w;
    all.QuadPart = ~0ull;
    ASSERT_EQ(s->CopyTo(d, all, &r, &w), S_OK);
    EXPECT_EQ(r.QuadPart, 6u);
    EXPECT_EQ(w.QuadPart, 6u);
    HGLOBAL dh = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(d, &dh), S_OK);
    EXPECT_EQ(std::memcmp(GlobalLock(dh), "abcdef", 6), 0);
    GlobalUnlock(dh);
    d->Release();
    c->Release();
    s->Release();
}

}  // namespace
