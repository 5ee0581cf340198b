// Transacted mode: isolation, revert, nesting, commit flags, failures in the
// middle of a commit, and what a commit costs.
#include "memory_lockbytes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include "test_util.h"

using namespace kvtest;

namespace {

constexpr DWORD kTxRW = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_NONE;
constexpr DWORD kTxRead = STGM_TRANSACTED | STGM_READ | STGM_SHARE_DENY_NONE;
constexpr DWORD kTxExcl = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class Transacted : public ::testing::Test {
protected:
    void SetUp() override {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(w.c_str(), kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"base", pattern(6000, 1));
        Ptr<IStorage> sub;
        ASSERT_EQ(root->CreateStorage(u"sub", kRW, 0, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"inner", pattern(100, 2));
    }
    Ptr<IStorage> open(DWORD mode) {
        Ptr<IStorage> s;
        EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, mode, nullptr, 0, s.put()), S_OK);
        return s;
    }
    TempDir dir;
    std::string path = dir.file("tx.cfb");
    std::u16string w = u16(path);
};

TEST_F(Transacted, ChangesAreInvisibleUntilCommitAndGoneAfterRevert) {
    Ptr<IStorage> writer = open(kTxRW);
    write_stream(writer.get(), u"new", pattern(50, 3));
    ASSERT_EQ(writer->DestroyElement(u"base"), S_OK);
    {
        Ptr<IStorage> reader = open(kTxRead);
        EXPECT_EQ(names_of(reader.get()), (std::vector<std::u16string>{u"sub", u"base"}));
    }
    ASSERT_EQ(writer->Revert(), S_OK);
    EXPECT_EQ(names_of(writer.get()), (std::vector<std::u16string>{u"sub", u"base"}));
    EXPECT_EQ(read_stream(writer.get(), u"base"), pattern(6000, 1));
    write_stream(writer.get(), u"new", pattern(50, 3));
    Ptr<IStorage> early = open(kTxRead);  // opened before the commit
    ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
    Ptr<IStorage> late = open(kTxRead);
    EXPECT_EQ(read_stream(late.get(), u"new"), pattern(50, 3));
    // An opening sees the state committed when it opened.
    EXPECT_EQ(names_of(early.get()), (std::vector<std::u16string>{u"sub", u"base"}));
    EXPECT_EQ(read_stream(early.get(), u"base"), pattern(6000, 1));
    early.reset();
    late.reset();
    writer.reset();
    EXPECT_TRUE(check_file(path).empty()) << ::testing::PrintToString(check_file(path));
}

// Times given to a storage inside a transaction are what the storage itself
// reports, whether it was opened before or after, and what its parent lists.
TEST_F(Transacted, ElementTimesInsideTheViewAreTheElementsOwn) {
    Ptr<IStorage> writer = open(kTxExcl);
    Ptr<IStorage> fresh;
    ASSERT_EQ(writer->CreateStorage(u"fresh", kRW, 0, 0, fresh.put()), S_OK);
    STATSTG st{};
    ASSERT_EQ(fresh->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_NE(st.mtime.dwHighDateTime | st.mtime.dwLowDateTime, 0u) << "a new storage has its creation time";
    fresh.reset();

    const FILETIME when{0x12345678, 0x01d00000};
    for (bool openFirst : {false, true}) {
        Ptr<IStorage> sub;
        if (openFirst) {
            ASSERT_EQ(writer->OpenStorage(u"sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
        }
        ASSERT_EQ(writer->SetElementTimes(u"sub", &when, nullptr, &when), S_OK);
        if (!openFirst) {
            ASSERT_EQ(writer->OpenStorage(u"sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
        }
        ASSERT_EQ(sub->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.ctime.dwLowDateTime, when.dwLowDateTime) << "opened first: " << openFirst;
        EXPECT_EQ(st.mtime.dwHighDateTime, when.dwHighDateTime) << "opened first: " << openFirst;
    }
    // Set through the storage itself, seen in its parent's listing.
    const FILETIME later{0x9abcdef0, 0x01d10000};
    {
        Ptr<IStorage> sub;
        ASSERT_EQ(writer->OpenStorage(u"sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
        ASSERT_EQ(sub->SetElementTimes(nullptr, nullptr, nullptr, &later), S_OK);
        Ptr<IEnumSTATSTG> list;
        ASSERT_EQ(writer->EnumElements(0, nullptr, 0, list.put()), S_OK);
        bool seen = false;
        ULONG n = 0;
        while (list->Next(1, &st, &n) == S_OK) {
            if (std::u16string(reinterpret_cast<const char16_t*>(st.pwcsName)) == u"sub") {
                seen = true;
                EXPECT_EQ(st.mtime.dwLowDateTime, later.dwLowDateTime);
            }
            CoTaskMemFree(st.pwcsName);
        }
        EXPECT_TRUE(seen);
    }
    ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
    writer.reset();
    Ptr<IStorage> reader = open(STGM_READ | STGM_SHARE_DENY_WRITE);
    Ptr<IStorage> sub;
    ASSERT_EQ(reader->OpenStorage(u"sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put()), S_OK);
    ASSERT_EQ(sub->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.ctime.dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(st.mtime.dwLowDateTime, later.dwLowDateTime);
}

TEST_F(Transacted, UncommittedChangesAreDroppedAtRelease) {
    {
        Ptr<IStorage> writer = open(kTxExcl);
        write_stream(writer.get(), u"lost", pattern(10));
    }
    Ptr<IStorage> again = open(kTxExcl);
    EXPECT_EQ(names_of(again.get()), (std::vector<std::u16string>{u"sub", u"base"}));
}

TEST_F(Transacted, StreamEditsInsideTheViewReadBack) {
    Ptr<IStorage> root = open(kTxExcl);
    Ptr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"base", nullptr, kRW, 0, s.put()), S_OK);
    LARGE_INTEGER at;
    at.QuadPart = 4090;
    ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
    ULONG put;
    ASSERT_EQ(s->Write("0123456789", 10, &put), S_OK);  // across a 4 KiB block edge
    ULARGE_INTEGER sz;
    sz.QuadPart = 5000;
    ASSERT_EQ(s->SetSize(sz), S_OK);
    sz.QuadPart = 7000;
    ASSERT_EQ(s->SetSize(sz), S_OK);  // regrown bytes read as zeros, not old bytes
    s.reset();
    std::vector<uint8_t> expect = pattern(6000, 1);
    std::memcpy(expect.data() + 4090, "0123456789", 10);
    expect.resize(5000);
    expect.resize(7000, 0);
    EXPECT_EQ(read_stream(root.get(), u"base"), expect);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    root = open(kRW);
    EXPECT_EQ(read_stream(root.get(), u"base"), expect);
}

// More changed bytes than a view keeps in memory: the rest lives in scratch.
TEST_F(Transacted, LargeChangesReadBackAndCommit) {
    Ptr<IStorage> root = open(kTxExcl);
    std::vector<uint8_t> big = pattern(6 << 20, 8);
    write_stream(root.get(), u"big", big);
    {
        Ptr<IStream> s;
        ASSERT_EQ(root->OpenStream(u"big", nullptr, kRW, 0, s.put()), S_OK);
        LARGE_INTEGER at;
        at.QuadPart = (5 << 20) + 1000;  // inside the part kept in scratch
        ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
        std::vector<uint8_t> patch = pattern(10000, 9);
        ULONG put;
        ASSERT_EQ(s->Write(patch.data(), ULONG(patch.size()), &put), S_OK);
        std::copy(patch.begin(), patch.end(), big.begin() + at.QuadPart);
    }
    EXPECT_EQ(read_stream(root.get(), u"big"), big);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    root = open(kRW);
    EXPECT_EQ(read_stream(root.get(), u"big"), big);
}

TEST_F(Transacted, NestedStorageCommitsIntoItsParentOnly) {
    Ptr<IStorage> root = open(kTxRW);
    {
        Ptr<IStorage> sub;
        ASSERT_EQ(root->OpenStorage(u"sub", nullptr, kTxExcl, nullptr, 0, sub.put()), S_OK);
        write_stream(sub.get(), u"deep", pattern(20, 4));
        ASSERT_EQ(sub->RenameElement(u"inner", u"renamed"), S_OK);
        ASSERT_EQ(sub->Commit(STGC_DEFAULT), S_OK);
    }
    {
        Ptr<IStorage> sub;
        ASSERT_EQ(root->OpenStorage(u"sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
        EXPECT_EQ(names_of(sub.get()), (std::vector<std::u16string>{u"deep", u"renamed"}));
        EXPECT_EQ(read_stream(sub.get(), u"renamed"), pattern(100, 2));
    }
    {
        Ptr<IStorage> other = open(kTxRead);  // the file has not changed
        Ptr<IStorage> sub;
        ASSERT_EQ(other->OpenStorage(u"sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put()), S_OK);
        EXPECT_EQ(names_of(sub.get()), (std::vector<std::u16string>{u"inner"}));
    }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    root = open(kRW);
    Ptr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage(u"sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
    EXPECT_EQ(names_of(sub.get()), (std::vector<std::u16string>{u"deep", u"renamed"}));
    EXPECT_EQ(read_stream(sub.get(), u"deep"), pattern(20, 4));
}

TEST_F(Transacted, ElementsNewInTheViewStatWithTheirNames) {
    Ptr<IStorage> root = open(kTxExcl);
    Ptr<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(u"Fresh", kRW, 0, 0, sub.put()), S_OK);
    ASSERT_EQ(root->RenameElement(u"sub", u"Renamed"), S_OK);
    Ptr<IStorage> renamed;
    ASSERT_EQ(root->OpenStorage(u"Renamed", nullptr, kRW, nullptr, 0, renamed.put()), S_OK);
    for (auto [stg, name] : {std::pair{sub.get(), u"Fresh"}, std::pair{renamed.get(), u"Renamed"}}) {
        STATSTG st{};
        ASSERT_EQ(stg->Stat(&st, STATFLAG_DEFAULT), S_OK);
        EXPECT_EQ(std::u16string(st.pwcsName), name);
        EXPECT_EQ(st.type, DWORD(STGTY_STORAGE));
        CoTaskMemFree(st.pwcsName);
    }
}

// What a transacted storage lists after a commit is what it committed: the
// sizes of streams made, grown, cut or left alone in the transaction, whether
// their views were let go on the way or held across the commit.
TEST_F(Transacted, ListingsAfterACommitGiveTheCommittedSizes) {
    auto sizes = [](IStorage* stg) {
        std::map<std::u16string, uint64_t> out;
        Ptr<IEnumSTATSTG> en;
        EXPECT_EQ(stg->EnumElements(0, nullptr, 0, en.put()), S_OK);
        STATSTG st;
        ULONG got = 0;
        while (en && en->Next(1, &st, &got) == S_OK) {
            if (st.type == STGTY_STREAM) out[st.pwcsName] = st.cbSize.QuadPart;
            CoTaskMemFree(st.pwcsName);
        }
        return out;
    };
    Ptr<IStorage> root = open(kTxExcl);
    write_stream(root.get(), u"small", pattern(100, 4));
    write_stream(root.get(), u"other", pattern(3000, 5));
    Ptr<IStream> held;
    ASSERT_EQ(root->CreateStream(u"held", kRW, 0, 0, held.put()), S_OK);
    ASSERT_EQ(held->Write(pattern(70).data(), 70, nullptr), S_OK);
    {
        Ptr<IStream> empty;
        ASSERT_EQ(root->CreateStream(u"empty", kRW, 0, 0, empty.put()), S_OK);
        ULARGE_INTEGER sz;
        sz.QuadPart = 500;  // zeros, no bytes written
        Ptr<IStream> cut;
        ASSERT_EQ(root->CreateStream(u"zeros", kRW, 0, 0, cut.put()), S_OK);
        ASSERT_EQ(cut->SetSize(sz), S_OK);
        ASSERT_EQ(root->OpenStream(u"base", nullptr, kRW, 0, cut.put()), S_OK);
        sz.QuadPart = 10;
        ASSERT_EQ(cut->SetSize(sz), S_OK);
    }
    const std::map<std::u16string, uint64_t> expect{{u"base", 10},  {u"small", 100}, {u"other", 3000},
                                                    {u"held", 70},  {u"empty", 0},   {u"zeros", 500}};
    EXPECT_EQ(sizes(root.get()), expect);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(sizes(root.get()), expect);
    ASSERT_EQ(held->Write(pattern(30).data(), 30, nullptr), S_OK);
    held.reset();
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);  // the view held across the first commit goes now
    std::map<std::u16string, uint64_t> grown = expect;
    grown[u"held"] = 100;
    EXPECT_EQ(sizes(root.get()), grown);
    EXPECT_EQ(read_stream(root.get(), u"zeros"), std::vector<uint8_t>(500, 0));
    root.reset();
    EXPECT_EQ(sizes(open(kTxRead).get()), grown);
}

// A view holds its children's names in place where they are short and apart
// where they are long: names on either side of that line and of the longest
// length keep every unit through creation, renames (of new and of committed
// elements), listing, commit and reopening; one unit more than the longest
// is refused.
TEST_F(Transacted, NamesOfEveryLengthKeepEveryUnit) {
    for (size_t length : {1u, 15u, 16u, 31u}) {
        SCOPED_TRACE(length);
        SetUp();  // a fresh file for each length
        auto name = [&](char16_t first) {
            std::u16string n(length, u'0');
            n[0] = first;
            for (size_t i = 1; i < length; ++i) n[i] = char16_t(u'0' + i % 10);
            return n;
        };
        const std::u16string a = name(u'A'), b = name(u'B'), c = name(u'c');
        {
            Ptr<IStorage> root = open(kTxExcl);
            write_stream(root.get(), a.c_str(), pattern(50, 3));
            ASSERT_EQ(root->RenameElement(a.c_str(), b.c_str()), S_OK);
            ASSERT_EQ(root->RenameElement(u"base", c.c_str()), S_OK);
            Ptr<IStream> s;
            const std::u16string longest = name(u'x') + std::u16string(31 - length, u'y');
            EXPECT_EQ(root->CreateStream((longest + u"z").c_str(), kRW, 0, 0, s.put()), STG_E_INVALIDNAME);
            EXPECT_EQ(root->RenameElement(b.c_str(), (longest + u"z").c_str()), STG_E_INVALIDNAME);
            const std::vector<std::u16string> inside = names_of(root.get());
            EXPECT_EQ(std::count(inside.begin(), inside.end(), b), 1);
            EXPECT_EQ(std::count(inside.begin(), inside.end(), c), 1);
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            ASSERT_EQ(root->RenameElement(c.c_str(), a.c_str()), S_OK);  // a committed element, renamed again
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        }
        Ptr<IStorage> root = open(kTxRead);
        std::vector<std::u16string> names = names_of(root.get());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::u16string>{a, b, u"sub"}));
        EXPECT_EQ(read_stream(root.get(), a.c_str()), pattern(6000, 1));
        EXPECT_EQ(read_stream(root.get(), b.c_str()), pattern(50, 3));
    }
}

TEST_F(Transacted, RevertOfAParentRevertsWhatIsOpenBelow) {
    Ptr<IStorage> root = open(kTxExcl);
    Ptr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage(u"sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
    Ptr<IStream> s;
    ASSERT_EQ(sub->OpenStream(u"inner", nullptr, kRW, 0, s.put()), S_OK);
    ULONG put;
    ASSERT_EQ(s->Write("zz", 2, &put), S_OK);
    ASSERT_EQ(root->Revert(), S_OK);
    EXPECT_EQ(s->Write("zz", 2, &put), STG_E_REVERTED);
    STATSTG st;
    EXPECT_EQ(sub->Stat(&st, STATFLAG_NONAME), STG_E_REVERTED);
    // The element itself can be opened again, with its committed bytes.
    s.reset();
    sub.reset();
    ASSERT_EQ(root->OpenStorage(u"sub", nullptr, kRW, nullptr, 0, sub.put()), S_OK);
    EXPECT_EQ(read_stream(sub.get(), u"inner"), pattern(100, 2));
}

TEST_F(Transacted, OnlyIfCurrentDetectsAnotherCommit) {
    Ptr<IStorage> a = open(kTxRW), b = open(kTxRW);
    write_stream(a.get(), u"fromA", pattern(10, 5));
    write_stream(b.get(), u"fromB", pattern(10, 6));
    ASSERT_EQ(a->Commit(STGC_ONLYIFCURRENT), S_OK);
    EXPECT_EQ(b->Commit(STGC_ONLYIFCURRENT), STG_E_NOTCURRENT);
    // The default commit overwrites: the file becomes b's view.
    ASSERT_EQ(b->Commit(STGC_DEFAULT), S_OK);
    ASSERT_EQ(b->Commit(STGC_ONLYIFCURRENT), S_OK);
    a.reset();
    b.reset();
    Ptr<IStorage> c = open(kTxRead);
    EXPECT_EQ(names_of(c.get()), (std::vector<std::u16string>{u"sub", u"base", u"fromB"}));
    c.reset();
    EXPECT_TRUE(check_file(path).empty()) << ::testing::PrintToString(check_file(path));
}

TEST_F(Transacted, ReaderKeepsItsSnapshotWhileWriterCommitsRepeatedly) {
    Ptr<IStorage> reader = open(kTxRead);
    Ptr<IStorage> writer = open(kTxRW);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(writer->DestroyElement(u"base"), S_OK);
        write_stream(writer.get(), u"base", pattern(6000, 100 + i));
        ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
    }
    // The freed sectors of the reader's state were not reused under it.
    EXPECT_EQ(read_stream(reader.get(), u"base"), pattern(6000, 1));
    reader.reset();
    writer.reset();
    Ptr<IStorage> now = open(kTxRead);
    EXPECT_EQ(read_stream(now.get(), u"base"), pattern(6000, 104));
}

TEST(TransactedMemory, CommitAndRevertOnABlock) {
    Ptr<ILockBytes> lb;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, lb.put()), S_OK);
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(lb.get(), kCreate | STGM_TRANSACTED, 0, root.put()), S_OK);
    write_stream(root.get(), u"a", pattern(3000));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    write_stream(root.get(), u"b", pattern(3000));
    ASSERT_EQ(root->Revert(), S_OK);
    root.reset();
    ASSERT_EQ(StgOpenStorageOnILockBytes(lb.get(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"a"}));
}

// A commit that runs out of space leaves the last committed state, and the
// opening keeps its changes: it can retry once there is room, or revert.
TEST(FailingStore, DiskFullOrWriteFaultMidCommitKeepsTheCommittedState) {
  for (HRESULT fault : {STG_E_MEDIUMFULL, STG_E_WRITEFAULT}) {
    SCOPED_TRACE(fault);
    TestLockBytes lb;
    lb.fail_code = fault;
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"kept", pattern(20000, 1));
    }
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, kTxExcl, nullptr, 0, root.put()), S_OK);
    write_stream(root.get(), u"more", pattern(200000, 2));
    ASSERT_EQ(root->DestroyElement(u"kept"), S_OK);
    lb.quota = lb.bytes_written + 50000;
    EXPECT_EQ(root->Commit(STGC_DEFAULT), fault);
    {
        TestLockBytes copy;
        copy.data = lb.data;
        Ptr<IStorage> other;
        ASSERT_EQ(StgOpenStorageOnILockBytes(&copy, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, other.put()), S_OK);
        EXPECT_EQ(read_stream(other.get(), u"kept"), pattern(20000, 1));
        EXPECT_EQ(names_of(other.get()), (std::vector<std::u16string>{u"kept"}));
        EXPECT_TRUE(check_lockbytes(&copy).empty()) << ::testing::PrintToString(check_lockbytes(&copy));
    }
    // The view still holds the changes: with room again the commit goes
    // through, or the opening drops them.
    EXPECT_EQ(read_stream(root.get(), u"more"), pattern(200000, 2));
    lb.quota = UINT64_MAX;
    if (fault == STG_E_WRITEFAULT) {
        ASSERT_EQ(root->Revert(), S_OK);
        EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"kept"}));
        EXPECT_EQ(read_stream(root.get(), u"kept"), pattern(20000, 1));
        write_stream(root.get(), u"more", pattern(200000, 2));
        ASSERT_EQ(root->DestroyElement(u"kept"), S_OK);
    }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"more"}));
    root.reset();
    EXPECT_TRUE(check_lockbytes(&lb).empty()) << ::testing::PrintToString(check_lockbytes(&lb));
  }
}

// Small new streams released before the commit (their bytes kept apart from
// their views) survive a commit that fails half way: they read back, list
// with their sizes, and go into the file with the next commit.
TEST(FailingStore, SmallStreamsReleasedBeforeAFailedCommitGoInWithTheNext) {
    TestLockBytes lb;
    lb.fail_code = STG_E_MEDIUMFULL;
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate | STGM_TRANSACTED, 0, root.put()), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    constexpr int kStreams = 400;
    auto name = [](int i) { return u"s" + u16(std::to_string(i)); };
    for (int i = 0; i < kStreams; ++i) write_stream(root.get(), name(i).c_str(), pattern(size_t(i % 150), unsigned(i)));
    lb.quota = lb.bytes_written + 8000;
    EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_MEDIUMFULL);
    lb.quota = UINT64_MAX;
    EXPECT_EQ(names_of(root.get()).size(), size_t(kStreams));
    for (int i = 0; i < kStreams; i += 7) EXPECT_EQ(read_stream(root.get(), name(i).c_str()), pattern(size_t(i % 150), unsigned(i)));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    ASSERT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    for (int i = 0; i < kStreams; ++i) ASSERT_EQ(read_stream(root.get(), name(i).c_str()), pattern(size_t(i % 150), unsigned(i))) << i;
    root.reset();
    EXPECT_TRUE(check_lockbytes(&lb).empty()) << ::testing::PrintToString(check_lockbytes(&lb));
}

// A commit that finds the disk full leaves the store as it was to the byte:
// the free sectors it had begun to fill, and its size. Whatever room there is.
TEST(FailingStore, CommitIntoAFullDiskLeavesTheStoreByteForByte) {
  for (uint64_t room : {uint64_t(0), uint64_t(4096), uint64_t(60000), uint64_t(200000)}) {
    SCOPED_TRACE(room);
    TestLockBytes lb;
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"kept", pattern(20000, 1));
        write_stream(root.get(), u"gone", pattern(150000, 2));
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        ASSERT_EQ(root->DestroyElement(u"gone"), S_OK);  // its sectors are free, inside the file
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    const std::vector<uint8_t> before = lb.data;
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, kTxExcl, nullptr, 0, root.put()), S_OK);
    write_stream(root.get(), u"new", pattern(400000, 3));
    lb.max_size = before.size() + room;
    EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_MEDIUMFULL);
    EXPECT_EQ(lb.data.size(), before.size());
    auto differ = std::mismatch(before.begin(), before.end(), lb.data.begin(), lb.data.end());
    EXPECT_TRUE(differ.first == before.end()) << "first changed byte at " << (differ.first - before.begin());
    // With room again the same view commits.
    lb.max_size = UINT64_MAX;
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"new"), pattern(400000, 3));
    root.reset();
    EXPECT_TRUE(check_lockbytes(&lb).empty()) << ::testing::PrintToString(check_lockbytes(&lb));
  }
}

TEST(FailingStore, DiskFullInDirectModeLeavesTheLastCommit) {
    TestLockBytes lb;
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate, 0, root.put()), S_OK);
    write_stream(root.get(), u"kept", pattern(9000, 1));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    lb.quota = lb.bytes_written + 20000;
    Ptr<IStream> s;
    ASSERT_EQ(root->CreateStream(u"big", kRW, 0, 0, s.put()), S_OK);
    std::vector<uint8_t> big = pattern(100000, 3);
    ULONG put;
    // The write may be held in the sector cache: then the full disk shows at
    // the commit. A write that fails at once leaves no unwritten bytes behind.
    HRESULT wrote = s->Write(big.data(), ULONG(big.size()), &put);
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    if (wrote == S_OK) {
        EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_MEDIUMFULL);
    } else {
        EXPECT_EQ(wrote, STG_E_MEDIUMFULL);
        EXPECT_EQ(st.cbSize.QuadPart, 0u);
    }
    s.reset();
    root.reset();
    TestLockBytes copy;
    copy.data = lb.data;
    ASSERT_EQ(StgOpenStorageOnILockBytes(&copy, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"kept"), pattern(9000, 1));
    root.reset();  // before the store it stands on
}

// A commit stopped after any number of its writes (the process died) leaves
// exactly the old or the new state, and a sound file; in transacted mode and
// in direct mode (whose changes the sector cache holds until the commit).
TEST(FailingStore, CrashAtEveryWriteOfACommit) {
  for (DWORD mode : {kTxExcl, kRW}) {
    SCOPED_TRACE(mode);
    TestLockBytes base;
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(&base, kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"a", pattern(30000, 1));
        write_stream(root.get(), u"b", pattern(500, 2));
    }
    auto change = [](IStorage* root) {
        write_stream(root, u"a", pattern(30000, 3));
        write_stream(root, u"c", pattern(700, 4));
        ASSERT_EQ(root->DestroyElement(u"b"), S_OK);
    };
    // How many writes a full commit makes.
    int total;
    {
        TestLockBytes probe;
        probe.data = base.data;
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorageOnILockBytes(&probe, nullptr, mode, nullptr, 0, root.put()), S_OK);
        change(root.get());
        int before = probe.writes;
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        total = probe.writes - before;
    }
    ASSERT_GE(total, 3);  // data, tables, header
    int old_seen = 0, new_seen = 0;
    for (int n = 0; n <= total; ++n) {
        TestLockBytes lb;
        lb.data = base.data;
        {
            Ptr<IStorage> root;
            ASSERT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, mode, nullptr, 0, root.put()), S_OK);
            change(root.get());
            lb.crash_after = lb.writes + n;
            root->Commit(STGC_DEFAULT);
        }
        TestLockBytes after;
        after.data = lb.data;
        ASSERT_TRUE(check_lockbytes(&after).empty()) << n << ": " << ::testing::PrintToString(check_lockbytes(&after));
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorageOnILockBytes(&after, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
        auto names = names_of(root.get());
        if (names == std::vector<std::u16string>{u"a", u"b"}) {
            EXPECT_EQ(read_stream(root.get(), u"a"), pattern(30000, 1));
            ++old_seen;
        } else {
            ASSERT_EQ(names, (std::vector<std::u16string>{u"a", u"c"})) << n;
            EXPECT_EQ(read_stream(root.get(), u"a"), pattern(30000, 3));
            EXPECT_EQ(read_stream(root.get(), u"c"), pattern(700, 4));
            ++new_seen;
        }
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
  }
}

// A transacted storage commits into its direct parent all or nothing. Its
// commit is made to fail at each of its writes in turn: the parent then
// shows exactly what it had before, the view keeps its changes (a retry goes
// through), and the file closed afterwards holds the old or the new state,
// sound. The parent's own uncommitted direct changes below the storage are
// among what must survive a failure.
TEST(FailingStore, NestedCommitIntoADirectParentIsAllOrNothing) {
    auto build = [](TestLockBytes& lb) {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate, 0, root.put()), S_OK);
        Ptr<IStorage> t;
        ASSERT_EQ(root->CreateStorage(u"T", kRW, 0, 0, t.put()), S_OK);
        write_stream(t.get(), u"big", pattern(30000, 1));
        write_stream(t.get(), u"small", pattern(300, 2));
        write_stream(t.get(), u"gone", pattern(9000, 3));
        Ptr<IStorage> u;
        ASSERT_EQ(t->CreateStorage(u"U", kRW, 0, 0, u.put()), S_OK);
        write_stream(u.get(), u"inner", pattern(5000, 4));
        u.reset();
        t.reset();
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    };
    // Direct changes not yet committed to the file, then the view's changes.
    auto direct_changes = [](IStorage* root) {
        Ptr<IStorage> t;
        ASSERT_EQ(root->OpenStorage(u"T", nullptr, kRW, nullptr, 0, t.put()), S_OK);
        write_stream(t.get(), u"big", pattern(30000, 5));
        write_stream(t.get(), u"fresh", pattern(6000, 6));
        write_stream(root, u"kept", pattern(5000, 12));
    };
    // The larger streams are large enough that their bytes go to the store
    // during the commit, past the sector cache (which holds smaller writes
    // until the file's own commit): those are the writes that fail below.
    auto view_changes = [](IStorage* t) {
        ASSERT_EQ(t->DestroyElement(u"gone"), S_OK);
        ASSERT_EQ(t->RenameElement(u"small", u"renamed"), S_OK);
        write_stream(t, u"big", pattern(300000, 7));
        write_stream(t, u"fresh", pattern(100, 8));
        write_stream(t, u"added", pattern(200000, 9));
        Ptr<IStorage> u;
        ASSERT_EQ(t->OpenStorage(u"U", nullptr, kRW, nullptr, 0, u.put()), S_OK);
        write_stream(u.get(), u"inner", pattern(150000, 10));
        Ptr<IStorage> v;
        ASSERT_EQ(t->CreateStorage(u"V", kRW, 0, 0, v.put()), S_OK);
        write_stream(v.get(), u"deep", pattern(100000, 11));
    };
    // What T holds, element by element (name and contents, sub-storages
    // flattened as "U/inner").
    auto contents = [](IStorage* t) {
        std::vector<std::pair<std::u16string, std::vector<uint8_t>>> out;
        for (const auto& name : names_of(t)) {
            Ptr<IStorage> sub;
            if (t->OpenStorage(name.c_str(), nullptr, kRW, nullptr, 0, sub.put()) == S_OK) {
                for (const auto& inner : names_of(sub.get()))
                    out.push_back({name + u"/" + inner, read_stream(sub.get(), inner.c_str())});
            } else {
                out.push_back({name, read_stream(t, name.c_str())});
            }
        }
        return out;
    };
    auto contents_in_file = [&](TestLockBytes& lb) {
        TestLockBytes copy;
        copy.data = lb.data;
        EXPECT_TRUE(check_lockbytes(&copy).empty()) << ::testing::PrintToString(check_lockbytes(&copy));
        Ptr<IStorage> root, t;
        EXPECT_EQ(StgOpenStorageOnILockBytes(&copy, nullptr, kRW, nullptr, 0, root.put()), S_OK);
        EXPECT_EQ(root->OpenStorage(u"T", nullptr, kRW, nullptr, 0, t.put()), S_OK);
        auto c = t ? contents(t.get()) : decltype(contents(nullptr)){};
        t.reset();
        root.reset();
        return c;
    };

    // The states before and after, and how many writes the commit makes.
    TestLockBytes probe;
    build(probe);
    decltype(contents(nullptr)) before, after;
    int total = 0;
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorageOnILockBytes(&probe, nullptr, kRW, nullptr, 0, root.put()), S_OK);
        direct_changes(root.get());
        Ptr<IStorage> t;
        ASSERT_EQ(root->OpenStorage(u"T", nullptr, kRW | STGM_TRANSACTED, nullptr, 0, t.put()), S_OK);
        before = contents(t.get());
        view_changes(t.get());
        int start = probe.writes;
        ASSERT_EQ(t->Commit(STGC_DEFAULT), S_OK);
        total = probe.writes - start;
        t.reset();
        ASSERT_EQ(root->OpenStorage(u"T", nullptr, kRW, nullptr, 0, t.put()), S_OK);
        after = contents(t.get());
    }
    ASSERT_GE(total, 4);
    ASSERT_NE(before, after);
    EXPECT_EQ(contents_in_file(probe), after);

    for (int n = 0; n < total; ++n) {
        SCOPED_TRACE(n);
        TestLockBytes lb;
        build(lb);
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, kRW, nullptr, 0, root.put()), S_OK);
        direct_changes(root.get());
        // A stream of the parent in use across the failed commit goes on
        // reading and writing its own bytes.
        Ptr<IStream> kept;
        ASSERT_EQ(root->OpenStream(u"kept", nullptr, kRW, 0, kept.put()), S_OK);
        std::vector<uint8_t> kept_bytes = pattern(5000, 12), got(5000 + 14);
        ULONG moved = 0;
        ASSERT_EQ(kept->Read(got.data(), 10, &moved), S_OK);
        Ptr<IStorage> t;
        ASSERT_EQ(root->OpenStorage(u"T", nullptr, kRW | STGM_TRANSACTED, nullptr, 0, t.put()), S_OK);
        view_changes(t.get());
        lb.fail_from_write = lb.writes + n;
        EXPECT_EQ(t->Commit(STGC_DEFAULT), STG_E_MEDIUMFULL);
        lb.fail_from_write = -1;
        LARGE_INTEGER to;
        to.QuadPart = 5000;
        ASSERT_EQ(kept->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(kept->Write("fourteen bytes", 14, &moved), S_OK);
        kept_bytes.insert(kept_bytes.end(), "fourteen bytes", "fourteen bytes" + 14);
        to.QuadPart = 0;
        ASSERT_EQ(kept->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(kept->Read(got.data(), ULONG(got.size()), &moved), S_OK);
        EXPECT_EQ(kept_bytes, got);
        kept.reset();
        // Half the time the view goes, the other half its commit is retried.
        const bool retry = n % 2 == 1;
        if (retry) {
            ASSERT_EQ(t->Commit(STGC_DEFAULT), S_OK);
        }
        t.reset();
        ASSERT_EQ(root->OpenStorage(u"T", nullptr, kRW, nullptr, 0, t.put()), S_OK);
        EXPECT_EQ(contents(t.get()), retry ? after : before);
        t.reset();
        root.reset();
        EXPECT_EQ(contents_in_file(lb), retry ? after : before);
    }
}

// What a commit writes grows with the change, not with the file.
TEST(CommitCost, SmallChangeInALargeFileWritesLittle) {
    for (size_t big : {size_t(1) << 20, size_t(32) << 20}) {
        TestLockBytes lb;
        {
            Ptr<IStorage> root;
            ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate, 0, root.put()), S_OK);
            write_stream(root.get(), u"bulk", pattern(big, 1));
            write_stream(root.get(), u"note", pattern(1024, 2));
        }
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, kTxExcl, nullptr, 0, root.put()), S_OK);
        write_stream(root.get(), u"note", pattern(1024, 3));
        uint64_t before = lb.bytes_written;
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        EXPECT_LT(lb.bytes_written - before, 16u * 1024) << big;
    }
}

}  // namespace
