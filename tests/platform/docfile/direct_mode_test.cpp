// Direct mode through the public interfaces, on files and on memory blocks.
#include "test_util.h"

#include <filesystem>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

using namespace kvtest;

namespace {

class DirectMode : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("a.cfb");
    std::u16string wpath = u16(path);
};

TEST_F(DirectMode, StreamsAndStoragesSurviveReopen) {
    const auto big = pattern(100000, 7), small = pattern(100, 3);
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(wpath.c_str(), kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"Big", big);
        write_stream(root.get(), u"small", small);
        Ptr<IStorage> sub;
        ASSERT_EQ(root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"inner", small);
    }
    EXPECT_EQ(StgIsStorageFile(wpath.c_str()), S_OK);
    EXPECT_TRUE(check_file(path).empty()) << ::testing::PrintToString(check_file(path));
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"Big"), big);
    EXPECT_EQ(read_stream(root.get(), u"small"), small);
    Ptr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage(u"Sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put()), S_OK);
    EXPECT_EQ(read_stream(sub.get(), u"inner"), small);
    EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"Big", u"Sub", u"small"}));
}

// A stream held open keeps its bytes while other streams are made and
// destroyed around it (their entries and states are freed and reused), a
// transacted storage below the root commits into the file, and the file is
// committed: small writes and reads through it land where they belong.
TEST_F(DirectMode, AnOpenStreamKeepsItsBytesWhileOthersComeAndGo) {
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(wpath.c_str(), kCreate, 0, root.put()), S_OK);
    Ptr<IStream> kept;
    ASSERT_EQ(root->CreateStream(u"kept", kRW, 0, 0, kept.put()), S_OK);
    std::vector<uint8_t> expect;
    auto put = [&](unsigned round) {
        const auto piece = pattern(14 + round % 9, round);
        ULONG n = 0;
        ASSERT_EQ(kept->Write(piece.data(), ULONG(piece.size()), &n), S_OK);
        expect.insert(expect.end(), piece.begin(), piece.end());
    };
    for (unsigned round = 0; round < 600; ++round) {
        put(round);
        const std::u16string other = u"other" + std::u16string(1, char16_t(u'a' + round % 5));
        if (round % 3 == 0) write_stream(root.get(), other.c_str(), pattern(round * 37 % 9000, round));
        if (round % 3 == 1) root->DestroyElement(other.c_str());
        if (round % 50 == 25) {
            Ptr<IStorage> sub;
            ASSERT_EQ(root->CreateStorage(u"tx", kRW | STGM_TRANSACTED, 0, 0, sub.put()), S_OK);
            write_stream(sub.get(), u"inner", pattern(5000, round));
            ASSERT_EQ(sub->Commit(STGC_DEFAULT), S_OK);
            sub.reset();
            ASSERT_EQ(root->DestroyElement(u"tx"), S_OK);
        }
        if (round % 100 == 99) {
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        }
        // Read the last piece back through the same object.
        LARGE_INTEGER back;
        back.QuadPart = -LONGLONG(14 + round % 9);
        ASSERT_EQ(kept->Seek(back, STREAM_SEEK_CUR, nullptr), S_OK);
        std::vector<uint8_t> got(14 + round % 9);
        ULONG n = 0;
        ASSERT_EQ(kept->Read(got.data(), ULONG(got.size()), &n), S_OK);
        ASSERT_EQ(std::vector<uint8_t>(expect.end() - LONG(got.size()), expect.end()), got) << "round " << round;
    }
    kept.reset();
    EXPECT_EQ(read_stream(root.get(), u"kept"), expect);
    root.reset();
    EXPECT_TRUE(check_file(path).empty()) << ::testing::PrintToString(check_file(path));
}

TEST_F(DirectMode, ConversionOfBytesInAMemoryBlock) {
    Ptr<ILockBytes> lb;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, lb.put()), S_OK);
    ULARGE_INTEGER zero{};
    ULONG n;
    ASSERT_EQ(lb->WriteAt(zero, "plain bytes", 11, &n), S_OK);
    Ptr<IStorage> root;
    // Bytes already there are not overwritten unasked.
    EXPECT_EQ(StgCreateDocfileOnILockBytes(lb.get(), kRW, 0, root.put()), STG_E_FILEALREADYEXISTS);
    ASSERT_EQ(StgCreateDocfileOnILockBytes(lb.get(), kRW | STGM_CONVERT, 0, root.put()), STG_S_CONVERTED);
    EXPECT_EQ(read_stream(root.get(), u"CONTENTS"), (std::vector<uint8_t>{'p', 'l', 'a', 'i', 'n', ' ', 'b', 'y', 't', 'e', 's'}));
    root.reset();
    EXPECT_EQ(StgIsStorageILockBytes(lb.get()), S_OK);
}

TEST_F(DirectMode, MemoryBlockRoundTrip) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_NODISCARD | GMEM_SHARE, 0);
    ASSERT_NE(h, nullptr);
    const auto data = pattern(5000, 11);
    {
        Ptr<ILockBytes> lb;
        ASSERT_EQ(CreateILockBytesOnHGlobal(h, FALSE, lb.put()), S_OK);
        EXPECT_EQ(StgIsStorageILockBytes(lb.get()), S_FALSE);
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(lb.get(), kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"data", data);
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    Ptr<ILockBytes> lb;
    ASSERT_EQ(CreateILockBytesOnHGlobal(h, FALSE, lb.put()), S_OK);
    EXPECT_EQ(StgIsStorageILockBytes(lb.get()), S_OK);
    EXPECT_TRUE(check_lockbytes(lb.get()).empty());
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorageOnILockBytes(lb.get(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"data"), data);
    root.reset();
    lb.reset();
    EXPECT_EQ(GlobalFree(h), nullptr);
}

}  // namespace

namespace {

class Api : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(StgCreateDocfile(wpath.c_str(), kCreate, 0, root.put()), S_OK); }
    void reopen(DWORD mode = kRW) {
        root.reset();
        ASSERT_EQ(StgOpenStorage(wpath.c_str(), nullptr, mode, nullptr, 0, root.put()), S_OK);
    }
    TempDir dir;
    std::string path = dir.file("api.cfb");
    std::u16string wpath = u16(path);
    Ptr<IStorage> root;
};

// Sizes around the mini-stream cutoff, grown and shrunk through SetSize: the
// bytes that remain stay, new bytes read as zeros, the file stays sound.
TEST_F(Api, SizesAcrossTheCutoffKeepContents) {
    const uint64_t sizes[] = {0, 1, 63, 64, 65, 4095, 4096, 4097, 9000, 4096, 4095, 100, 0, 5000};
    const auto data = pattern(9000, 5);
    Ptr<IStream> s;
    ASSERT_EQ(root->CreateStream(u"s", kRW, 0, 0, s.put()), S_OK);
    ULONG put;
    ASSERT_EQ(s->Write(data.data(), 100, &put), S_OK);
    std::vector<uint8_t> expect(data.begin(), data.begin() + 100);
    for (uint64_t n : sizes) {
        ULARGE_INTEGER sz;
        sz.QuadPart = n;
        ASSERT_EQ(s->SetSize(sz), S_OK) << n;
        expect.resize(size_t(n), 0);
        std::vector<uint8_t> got(size_t(n) + 10);
        LARGE_INTEGER zero{};
        ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
        ULONG read = 0;
        ASSERT_EQ(s->Read(got.data(), ULONG(got.size()), &read), S_OK);
        ASSERT_EQ(read, n);
        got.resize(read);
        ASSERT_EQ(got, expect) << "size " << n;
        // Fill the stream again so the next size change has data to move.
        ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(s->Write(data.data(), ULONG(n), &put), S_OK);
        expect.assign(data.begin(), data.begin() + long(n));
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        ASSERT_TRUE(check_file(path).empty()) << "size " << n << ": " << ::testing::PrintToString(check_file(path));
    }
}

TEST_F(Api, ExactCutoffLivesInRegularSectors) {
    // 4096 bytes go to the FAT, 4095 to the mini stream; both read back.
    write_stream(root.get(), u"a", pattern(4096, 1));
    write_stream(root.get(), u"b", pattern(4095, 2));
    reopen();
    EXPECT_EQ(read_stream(root.get(), u"a"), pattern(4096, 1));
    EXPECT_EQ(read_stream(root.get(), u"b"), pattern(4095, 2));
    EXPECT_TRUE(check_file(path).empty());
}

TEST_F(Api, StreamPointerSemantics) {
    Ptr<IStream> s;
    ASSERT_EQ(root->CreateStream(u"s", kRW, 0, 0, s.put()), S_OK);
    LARGE_INTEGER off;
    off.QuadPart = 10;
    ULARGE_INTEGER pos;
    ASSERT_EQ(s->Seek(off, STREAM_SEEK_SET, &pos), S_OK);
    ULONG put;
    ASSERT_EQ(s->Write("xyz", 3, &put), S_OK);  // gap before it reads as zeros
    off.QuadPart = 0;
    ASSERT_EQ(s->Seek(off, STREAM_SEEK_SET, nullptr), S_OK);
    char buf[32];
    ULONG got = 0;
    ASSERT_EQ(s->Read(buf, sizeof buf, &got), S_OK);  // short read at the end is S_OK
    ASSERT_EQ(got, 13u);
    EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));
    EXPECT_EQ(std::string(buf + 10, 3), "xyz");
    ASSERT_EQ(s->Read(buf, sizeof buf, &got), S_OK);
    EXPECT_EQ(got, 0u);
    off.QuadPart = -14;
    EXPECT_EQ(s->Seek(off, STREAM_SEEK_END, &pos), STG_E_INVALIDFUNCTION);
    off.QuadPart = -3;
    ASSERT_EQ(s->Seek(off, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 10u);
    EXPECT_EQ(s->Seek(off, 7, &pos), STG_E_INVALIDFUNCTION);
    // A clone has its own pointer over the same bytes.
    Ptr<IStream> c;
    ASSERT_EQ(s->Clone(c.put()), S_OK);
    ASSERT_EQ(c->Read(buf, 3, &got), S_OK);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    ULARGE_INTEGER big;
    big.QuadPart = 3;
    ULARGE_INTEGER r, w;
    Ptr<IStream> d;
    ASSERT_EQ(root->CreateStream(u"d", kRW, 0, 0, d.put()), S_OK);
    off.QuadPart = 10;
    ASSERT_EQ(s->Seek(off, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(s->CopyTo(d.get(), big, &r, &w), S_OK);
    EXPECT_EQ(r.QuadPart, 3u);
    EXPECT_EQ(w.QuadPart, 3u);
    EXPECT_EQ(s->LockRegion(off.QuadPart == 10 ? ULARGE_INTEGER{} : ULARGE_INTEGER{}, big, LOCK_WRITE),
              STG_E_INVALIDFUNCTION);
}

TEST_F(Api, EnumeratorCountsSkipsResetsAndClones) {
    for (const char16_t* n : {u"a", u"bb", u"c", u"dd", u"e"}) write_stream(root.get(), n, pattern(10));
    Ptr<IEnumSTATSTG> e;
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    STATSTG st[8];
    ULONG n = 0;
    ASSERT_EQ(e->Next(3, st, &n), S_OK);
    ASSERT_EQ(n, 3u);
    // Order: shorter names first.
    EXPECT_EQ(std::u16string(st[0].pwcsName), u"a");
    EXPECT_EQ(std::u16string(st[1].pwcsName), u"c");
    EXPECT_EQ(std::u16string(st[2].pwcsName), u"e");
    EXPECT_EQ(st[0].type, DWORD(STGTY_STREAM));
    EXPECT_EQ(st[0].cbSize.QuadPart, 10u);
    for (ULONG i = 0; i < n; ++i) CoTaskMemFree(st[i].pwcsName);
    Ptr<IEnumSTATSTG> c;
    ASSERT_EQ(e->Clone(c.put()), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    ASSERT_EQ(e->Next(8, st, &n), S_FALSE);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::u16string(st[0].pwcsName), u"dd");
    CoTaskMemFree(st[0].pwcsName);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Next(2, st, nullptr), STG_E_INVALIDPARAMETER);
    ASSERT_EQ(c->Next(1, st, nullptr), S_OK);  // the clone kept its place
    EXPECT_EQ(std::u16string(st[0].pwcsName), u"bb");
    CoTaskMemFree(st[0].pwcsName);
    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Next(8, st, &n), S_FALSE);
    EXPECT_EQ(n, 5u);
    for (ULONG i = 0; i < n; ++i) CoTaskMemFree(st[i].pwcsName);
}

// The format keeps no access time: storages and streams, listed, opened
// directly or through a transaction, report it as zero whatever was set.
// Only the root reports one: the file system's, for the file.
TEST_F(Api, AccessTimesAreZeroExceptTheFilesOwn) {
    const FILETIME c{0x12345678, 0x01D00000}, a{0x11111111, 0x01D20000}, m{0x9ABCDEF0, 0x01D10000};
    {
        Ptr<IStorage> sub;
        ASSERT_EQ(root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"S", pattern(10));
    }
    ASSERT_EQ(root->SetElementTimes(u"Sub", &c, &a, &m), S_OK);
    auto zero = [](const FILETIME& t) { return t.dwLowDateTime == 0 && t.dwHighDateTime == 0; };
    for (DWORD transacted : {DWORD(0), DWORD(STGM_TRANSACTED)}) {
        SCOPED_TRACE(transacted ? "transacted" : "direct");
        Ptr<IStorage> sub;
        ASSERT_EQ(root->OpenStorage(u"Sub", nullptr, kRW | transacted, nullptr, 0, sub.put()), S_OK);
        STATSTG st{};
        ASSERT_EQ(sub->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_TRUE(zero(st.atime));
        EXPECT_EQ(st.mtime.dwLowDateTime, m.dwLowDateTime);
        Ptr<IStream> s;
        ASSERT_EQ(sub->OpenStream(u"S", nullptr, kRW, 0, s.put()), S_OK);
        ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_TRUE(zero(st.atime));
        Ptr<IEnumSTATSTG> e;
        ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.put()), S_OK);
        ASSERT_EQ(e->Next(1, &st, nullptr), S_OK);
        CoTaskMemFree(st.pwcsName);
        EXPECT_TRUE(zero(st.atime));
    }
    STATSTG st{};
    ASSERT_EQ(root->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_FALSE(zero(st.atime));
}

TEST_F(Api, ElementMetadataIsKept) {
    const CLSID cls = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    {
        Ptr<IStorage> sub;
        ASSERT_EQ(root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()), S_OK);
        ASSERT_EQ(sub->SetClass(cls), S_OK);
        ASSERT_EQ(sub->SetStateBits(0xF0, 0xFF), S_OK);
        ASSERT_EQ(sub->SetStateBits(0x0F, 0x0F), S_OK);
    }
    FILETIME c{0x12345678, 0x01D00000}, m{0x9ABCDEF0, 0x01D10000};
    ASSERT_EQ(root->SetElementTimes(u"Sub", &c, nullptr, &m), S_OK);
    write_stream(root.get(), u"Old", pattern(10));
    ASSERT_EQ(root->RenameElement(u"Old", u"New"), S_OK);
    reopen();
    Ptr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage(u"Sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
    STATSTG st{};
    ASSERT_EQ(sub->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), u"Sub");
    CoTaskMemFree(st.pwcsName);
    EXPECT_TRUE(st.clsid == cls);
    EXPECT_EQ(st.grfStateBits, 0xFFu);
    EXPECT_EQ(st.ctime.dwLowDateTime, c.dwLowDateTime);
    EXPECT_EQ(st.mtime.dwHighDateTime, m.dwHighDateTime);
    EXPECT_EQ(st.grfMode, kRW);
    CLSID back{};
    EXPECT_EQ(ReadClassStg(sub.get(), &back), S_OK);
    EXPECT_TRUE(back == cls);
    EXPECT_EQ(read_stream(root.get(), u"New"), pattern(10));
    Ptr<IStream> gone;
    EXPECT_EQ(root->OpenStream(u"Old", nullptr, kRW, 0, gone.put()), STG_E_FILENOTFOUND);
}

TEST_F(Api, RefusalsOfNamesAccessAndOpenElements) {
    Ptr<IStream> s;
    // Names.
    for (const char16_t* bad : {u"a/b", u"a\\b", u"a:b", u"a!b", u"", u"12345678901234567890123456789012"}) {
        EXPECT_EQ(root->CreateStream(bad, kRW, 0, 0, s.put()), STG_E_INVALIDNAME) << kvtest::u8(bad);
    }
    EXPECT_EQ(root->CreateStream(u"1234567890123456789012345678901", kRW, 0, 0, s.put()), S_OK);  // 31 units
    s.reset();
    // Exists, open twice, destroyed while open.
    EXPECT_EQ(root->CreateStream(u"1234567890123456789012345678901", kRW, 0, 0, s.put()), STG_E_FILEALREADYEXISTS);
    ASSERT_EQ(root->OpenStream(u"1234567890123456789012345678901", nullptr, kRW, 0, s.put()), S_OK);
    Ptr<IStream> again;
    EXPECT_EQ(root->OpenStream(u"1234567890123456789012345678901", nullptr, kRW, 0, again.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->RenameElement(u"1234567890123456789012345678901", u"x"), STG_E_ACCESSDENIED);
    ASSERT_EQ(root->DestroyElement(u"1234567890123456789012345678901"), S_OK);
    ULONG put;
    EXPECT_EQ(s->Write("a", 1, &put), STG_E_REVERTED);
    EXPECT_EQ(root->DestroyElement(u"nothing"), STG_E_FILENOTFOUND);
    // Rename onto an existing name.
    write_stream(root.get(), u"p", pattern(1));
    write_stream(root.get(), u"q", pattern(1));
    EXPECT_EQ(root->RenameElement(u"p", u"q"), STG_E_ACCESSDENIED);
    // Writes through a read-only opening.
    s.reset();
    reopen(STGM_READ | STGM_SHARE_DENY_WRITE);
    EXPECT_EQ(root->CreateStream(u"n", kRW, 0, 0, s.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->DestroyElement(u"p"), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->OpenStream(u"p", nullptr, kRW, 0, s.put()), STG_E_ACCESSDENIED);
    ASSERT_EQ(root->OpenStream(u"p", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
    EXPECT_EQ(s->Write("a", 1, &put), STG_E_ACCESSDENIED);
    ULARGE_INTEGER sz{};
    EXPECT_EQ(s->SetSize(sz), STG_E_ACCESSDENIED);
}

TEST_F(Api, ChildrenOfAReleasedRootAnswerReverted) {
    Ptr<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()), S_OK);
    Ptr<IStream> s;
    ASSERT_EQ(sub->CreateStream(u"s", kRW, 0, 0, s.put()), S_OK);
    ULONG put;
    ASSERT_EQ(s->Write("abc", 3, &put), S_OK);
    root.reset();
    EXPECT_EQ(s->Write("abc", 3, &put), STG_E_REVERTED);
    STATSTG st;
    EXPECT_EQ(sub->Stat(&st, STATFLAG_NONAME), STG_E_REVERTED);
    s.reset();
    sub.reset();
    reopen();
    Ptr<IStorage> again;
    ASSERT_EQ(root->OpenStorage(u"Sub", nullptr, kRW, nullptr, 0, again.put()), S_OK);
    EXPECT_EQ(read_stream(again.get(), u"s"), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(Api, DestroyingAStorageRevertsWhatWasOpenBelowIt) {
    Ptr<IStorage> a, b;
    ASSERT_EQ(root->CreateStorage(u"A", kRW, 0, 0, a.put()), S_OK);
    ASSERT_EQ(a->CreateStorage(u"B", kRW, 0, 0, b.put()), S_OK);
    Ptr<IStream> s;
    ASSERT_EQ(b->CreateStream(u"s", kRW, 0, 0, s.put()), S_OK);
    ASSERT_EQ(root->DestroyElement(u"A"), STG_E_ACCESSDENIED == S_OK ? E_FAIL : S_OK);
    ULONG put;
    EXPECT_EQ(s->Write("x", 1, &put), STG_E_REVERTED);
    Ptr<IStream> t;
    EXPECT_EQ(b->CreateStream(u"t", kRW, 0, 0, t.put()), STG_E_REVERTED);
    EXPECT_EQ(names_of(root.get()), std::vector<std::u16string>{});
    EXPECT_TRUE(check_file(path).empty());
}

TEST_F(Api, FreedSectorsAreReused) {
    const auto data = pattern(200000);
    for (int round = 0; round < 4; ++round) {
        write_stream(root.get(), u"big", data);
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        ASSERT_EQ(root->DestroyElement(u"big"), S_OK);
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    struct stat sb;
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // One copy of the data plus the copy-on-write slack of a commit, not four.
    EXPECT_LT(sb.st_size, 2 * 200000 + 64 * 1024);
    EXPECT_TRUE(check_file(path).empty());
}

TEST_F(Api, CopyToWithExclusionsAndMoveAcrossFiles) {
    write_stream(root.get(), u"keep", pattern(5000, 1));
    write_stream(root.get(), u"skip", pattern(10, 2));
    {
        Ptr<IStorage> sub;
        ASSERT_EQ(root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"inner", pattern(300, 3));
    }
    std::string other = dir.file("other.cfb");
    Ptr<IStorage> dst;
    ASSERT_EQ(StgCreateDocfile(u16(other).c_str(), kCreate, 0, dst.put()), S_OK);
    OLECHAR skip[] = u"skip";
    OLECHAR* snb[] = {skip, nullptr};
    ASSERT_EQ(root->CopyTo(0, nullptr, snb, dst.get()), S_OK);
    EXPECT_EQ(names_of(dst.get()), (std::vector<std::u16string>{u"Sub", u"keep"}));
    {
        Ptr<IStorage> sub;
        ASSERT_EQ(dst->OpenStorage(u"Sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
        EXPECT_EQ(read_stream(sub.get(), u"inner"), pattern(300, 3));
    }
    // Copying into itself or below itself is refused.
    {
        Ptr<IStorage> sub;
        ASSERT_EQ(root->OpenStorage(u"Sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
        EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, sub.get()), STG_E_ACCESSDENIED);
        EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, root.get()), STG_E_ACCESSDENIED);
    }
    // Move a storage to the other file, copy a stream.
    ASSERT_EQ(root->MoveElementTo(u"Sub", dst.get(), u"Moved", STGMOVE_MOVE), S_OK);
    ASSERT_EQ(root->MoveElementTo(u"keep", dst.get(), u"kept", STGMOVE_COPY), S_OK);
    EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"keep", u"skip"}));
    dst.reset();
    ASSERT_EQ(StgOpenStorage(u16(other).c_str(), nullptr, kRW, nullptr, 0, dst.put()), S_OK);
    EXPECT_EQ(read_stream(dst.get(), u"kept"), pattern(5000, 1));
    Ptr<IStorage> moved;
    ASSERT_EQ(dst->OpenStorage(u"Moved", nullptr, kRW, nullptr, 0, moved.put()), S_OK);
    EXPECT_EQ(read_stream(moved.get(), u"inner"), pattern(300, 3));
    // Within one storage a move is a rename; onto a taken name or itself it is refused.
    ASSERT_EQ(root->MoveElementTo(u"skip", root.get(), u"renamed", STGMOVE_MOVE), S_OK);
    EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"keep", u"renamed"}));
    EXPECT_EQ(root->MoveElementTo(u"renamed", root.get(), u"keep", STGMOVE_MOVE), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(root->MoveElementTo(u"renamed", root.get(), u"RENAMED", STGMOVE_COPY), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->MoveElementTo(u"keep", dst.get(), u"kept", STGMOVE_COPY), STG_E_FILEALREADYEXISTS);
    ASSERT_EQ(root->MoveElementTo(u"keep", root.get(), u"copy", STGMOVE_COPY), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"copy"), pattern(5000, 1));
    EXPECT_TRUE(check_file(path).empty());
    EXPECT_TRUE(check_file(other).empty());
}

// Copies keep every level of a tree, with class ids, state bits and times,
// and a sub-storage released before its children leaves them working.
TEST_F(Api, CopyToKeepsADeepTreeWhole) {
    const CLSID cls = {0xCAFE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    FILETIME c{111, 0x01D00000}, m{222, 0x01D10000};
    {
        Ptr<IStorage> a, b, cc;
        ASSERT_EQ(root->CreateStorage(u"A", kRW, 0, 0, a.put()), S_OK);
        ASSERT_EQ(a->CreateStorage(u"B", kRW, 0, 0, b.put()), S_OK);
        ASSERT_EQ(b->CreateStorage(u"C", kRW, 0, 0, cc.put()), S_OK);
        a.reset();
        b.reset();  // parents released first
        ASSERT_EQ(cc->SetClass(cls), S_OK);
        write_stream(cc.get(), u"x", pattern(5000, 9));
    }
    {
        Ptr<IStorage> a;
        ASSERT_EQ(root->OpenStorage(u"A", nullptr, kRW, nullptr, 0, a.put()), S_OK);
        ASSERT_EQ(a->SetElementTimes(u"B", &c, nullptr, &m), S_OK);
    }
    std::string other = dir.file("copy.cfb");
    Ptr<IStorage> dst;
    ASSERT_EQ(StgCreateDocfile(u16(other).c_str(), kCreate, 0, dst.put()), S_OK);
    ASSERT_EQ(root->CopyTo(0, nullptr, nullptr, dst.get()), S_OK);
    ASSERT_EQ(root->MoveElementTo(u"A", dst.get(), u"A2", STGMOVE_COPY), S_OK);
    for (const char16_t* top : {u"A", u"A2"}) {
        Ptr<IStorage> a, b, cc;
        ASSERT_EQ(dst->OpenStorage(top, nullptr, kRW, nullptr, 0, a.put()), S_OK);
        ASSERT_EQ(a->OpenStorage(u"B", nullptr, kRW, nullptr, 0, b.put()), S_OK);
        ASSERT_EQ(b->OpenStorage(u"C", nullptr, kRW, nullptr, 0, cc.put()), S_OK);
        EXPECT_EQ(read_stream(cc.get(), u"x"), pattern(5000, 9));
        STATSTG st{};
        ASSERT_EQ(cc->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_TRUE(st.clsid == cls);
        ASSERT_EQ(b->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.ctime.dwLowDateTime, 111u);
        EXPECT_EQ(st.mtime.dwLowDateTime, 222u);
    }
}

TEST_F(Api, NullBuffersAreRefused) {
    Ptr<IStream> s;
    ASSERT_EQ(root->CreateStream(u"s", kRW, 0, 0, s.put()), S_OK);
    ULONG n;
    EXPECT_EQ(s->Write(nullptr, 0, &n), STG_E_INVALIDPOINTER);
    EXPECT_EQ(s->Read(nullptr, 0, &n), STG_E_INVALIDPOINTER);
}

TEST_F(Api, RootStatNamesTheFile) {
    STATSTG st{};
    ASSERT_EQ(root->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), wpath);
    EXPECT_EQ(st.type, DWORD(STGTY_STORAGE));
    CoTaskMemFree(st.pwcsName);
    ASSERT_EQ(root->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
}

TEST(EntryPoints, CreateOpenAndTestFiles) {
    TempDir dir;
    std::u16string a = u16(dir.file("a.cfb")), missing = u16(dir.file("missing"));
    std::string plain = dir.file("plain.txt");
    FILE* f = fopen(plain.c_str(), "w");
    fputs("just text, not a compound file at all; long enough to fill a header? no.", f);
    fclose(f);
    std::u16string wplain = u16(plain);
    EXPECT_EQ(StgIsStorageFile(missing.c_str()), STG_E_FILENOTFOUND);
    EXPECT_EQ(StgIsStorageFile(wplain.c_str()), S_FALSE);
    Ptr<IStorage> s;
    EXPECT_EQ(StgOpenStorage(missing.c_str(), nullptr, kRW, nullptr, 0, s.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(StgOpenStorage(wplain.c_str(), nullptr, kRW, nullptr, 0, s.put()), STG_E_FILEALREADYEXISTS);
    ASSERT_EQ(StgCreateDocfile(a.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
    s.reset();
    EXPECT_EQ(StgCreateDocfile(a.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, s.put()), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(StgCreateDocfile(a.c_str(), kCreate, 0, s.put()), S_OK);
    s.reset();
    // Conversion keeps an ordinary file's bytes as CONTENTS.
    ASSERT_EQ(StgCreateDocfile(wplain.c_str(), STGM_CONVERT | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, s.put()),
              STG_S_CONVERTED);
    const std::string text = "just text, not a compound file at all; long enough to fill a header? no.";
    EXPECT_EQ(read_stream(s.get(), u"CONTENTS"), std::vector<uint8_t>(text.begin(), text.end()));
    s.reset();
    EXPECT_EQ(StgIsStorageFile(wplain.c_str()), S_OK);
    // A null name gives a temporary file that goes away at release: no name
    // in the temporary folder ever reaches it, so a killed process leaves
    // nothing there either.
    const std::string tmpdir = std::getenv("TMPDIR");
    auto entries = [&] { return std::distance(std::filesystem::directory_iterator(tmpdir), {}); };
    const auto before = entries();
    ASSERT_EQ(StgCreateDocfile(nullptr, kCreate, 0, s.put()), S_OK);
    write_stream(s.get(), u"x", pattern(100));
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    std::string tmp = kvtest::u8(st.pwcsName);
    CoTaskMemFree(st.pwcsName);
    EXPECT_EQ(tmp.rfind(tmpdir + "/~kvstg-", 0), 0u) << tmp;
    EXPECT_EQ(st.grfMode & STGM_DELETEONRELEASE, DWORD(STGM_DELETEONRELEASE));
    EXPECT_EQ(StgIsStorageFile(u16(tmp).c_str()), STG_E_FILENOTFOUND);
    EXPECT_EQ(entries(), before);
    s.reset();
    EXPECT_EQ(entries(), before);
    // Delete on release for a named file.
    ASSERT_EQ(StgCreateDocfile(a.c_str(), kCreate | STGM_DELETEONRELEASE, 0, s.put()), S_OK);
    s.reset();
    EXPECT_EQ(StgIsStorageFile(a.c_str()), STG_E_FILENOTFOUND);
}

TEST(EntryPoints, ATemporaryFileInAFolderNamedInAnotherEncodingKeepsTheRestOfItsName) {
    TempDir dir;
    const std::string folder = dir.file("caf\xE9tmp");  // Latin-1, not UTF-8
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    Ptr<IStorage> s;
    HRESULT hr = StgCreateDocfile(nullptr, kCreate, 0, s.put());
    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_EQ(hr, S_OK);
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    std::u16string name = st.pwcsName;
    CoTaskMemFree(st.pwcsName);
    // The byte that is no UTF-8 reads as U+FFFD; nothing after it is lost.
    const std::u16string expect = u16(dir.path()) + u"/caf\uFFFDtmp/~kvstg-";
    EXPECT_EQ(name.substr(0, expect.size()), expect);
}

TEST(EntryPoints, VersionFourThroughOptions) {
    TempDir dir;
    std::u16string a = u16(dir.file("v4.cfb"));
    STGOPTIONS opt{1, 0, 4096, nullptr};
    Ptr<IStorage> s;
    ASSERT_EQ(StgCreateStorageEx(a.c_str(), kCreate, STGFMT_DOCFILE, 0, &opt, nullptr, IID_IStorage,
                                 reinterpret_cast<void**>(s.put())),
              S_OK);
    write_stream(s.get(), u"x", pattern(10000));
    s.reset();
    FILE* f = fopen(dir.file("v4.cfb").c_str(), "rb");
    unsigned char head[32];
    ASSERT_EQ(fread(head, 1, 32, f), 32u);
    fclose(f);
    EXPECT_EQ(head[26], 4);     // major version
    EXPECT_EQ(head[30], 12);    // sector shift
    ASSERT_EQ(StgOpenStorageEx(a.c_str(), kRW, STGFMT_ANY, 0, nullptr, nullptr, IID_IStorage,
                               reinterpret_cast<void**>(s.put())),
              S_OK);
    EXPECT_EQ(read_stream(s.get(), u"x"), pattern(10000));
    s.reset();
    opt.ulSectorSize = 1024;
    EXPECT_EQ(StgCreateStorageEx(a.c_str(), kCreate, STGFMT_DOCFILE, 0, &opt, nullptr, IID_IStorage,
                                 reinterpret_cast<void**>(s.put())),
              STG_E_INVALIDPARAMETER);
    EXPECT_EQ(StgCreateStorageEx(a.c_str(), kCreate, STGFMT_ANY, 0, nullptr, nullptr, IID_IStorage,
                                 reinterpret_cast<void**>(s.put())),
              STG_E_INVALIDPARAMETER);
    EXPECT_TRUE(check_file(dir.file("v4.cfb")).empty());
}

struct ModeCase {
    const char* what;
    DWORD mode;
    HRESULT create_root, open_root, create_stream;
};

// What the platform accepts and refuses, per place a mode is given.
TEST(Modes, TableOfCombinations) {
    const ModeCase cases[] = {
        {"rw exclusive", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, S_OK, S_OK, S_OK},
        {"w exclusive", STGM_WRITE | STGM_SHARE_EXCLUSIVE, S_OK, S_OK, S_OK},
        {"read deny-write", STGM_READ | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG, S_OK, STG_E_INVALIDFLAG},
        {"read, no share bits", STGM_READ, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {"direct rw deny-write", STGM_READWRITE | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG,
         STG_E_INVALIDFLAG},
        {"transacted rw deny-none", STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_NONE, S_OK, S_OK,
         STG_E_INVALIDFUNCTION},
        {"access 3", 3 | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {"share 0x50", STGM_READWRITE | 0x50, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {"create and convert", kRW | STGM_CREATE | STGM_CONVERT, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG,
         STG_E_INVALIDFLAG},
        {"unknown bit", kRW | 0x100, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        {"delete on release", kRW | STGM_DELETEONRELEASE, S_OK, S_OK, STG_E_INVALIDFUNCTION},
    };
    TempDir dir;
    std::u16string base = u16(dir.file("base.cfb"));
    Ptr<IStorage> host;
    ASSERT_EQ(StgCreateDocfile(base.c_str(), kCreate, 0, host.put()), S_OK);
    int i = 0;
    for (const ModeCase& c : cases) {
        std::u16string name = u16(dir.file("m" + std::to_string(i++) + ".cfb"));
        Ptr<IStorage> s;
        EXPECT_EQ(StgCreateDocfile(name.c_str(), c.mode | STGM_CREATE, 0, s.put()),
                  c.create_root == S_OK || (c.mode & STGM_CONVERT) ? c.create_root : c.create_root)
            << c.what;
        s.reset();
        if (StgIsStorageFile(name.c_str()) != S_OK) {
            Ptr<IStorage> t;
            ASSERT_EQ(StgCreateDocfile(name.c_str(), kCreate, 0, t.put()), S_OK);
        }
        EXPECT_EQ(StgOpenStorage(name.c_str(), nullptr, c.mode, nullptr, 0, s.put()), c.open_root) << c.what;
        s.reset();
        Ptr<IStream> st;
        EXPECT_EQ(host->CreateStream(u"s", c.mode | STGM_CREATE, 0, 0, st.put()), c.create_stream) << c.what;
    }
}

}  // namespace
