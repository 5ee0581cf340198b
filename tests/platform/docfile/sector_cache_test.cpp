// The sector cache against a plain byte vector: what reads see, when and how
// the store is written, and that memory stays within the budget.
#include "memory_lockbytes.h"
#include "test_util.h"
#include "support/utf.h"

#include "docfile/sector_cache.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using kvcfb::SectorCache;
using kvtest::TestLockBytes;

// A store that also records where each write went, in order.
struct RecordingStore {
    TestLockBytes lb;
    std::vector<std::pair<uint64_t, size_t>> writes;
    int reads = 0;
};

class Recording final : public ILockBytes {
public:
    explicit Recording(RecordingStore& s) : s_(s) {}
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(ReadAt)(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* got) override {
        ++s_.reads;
        return s_.lb.ReadAt(off, pv, cb, got);
    }
    STDMETHOD(WriteAt)(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* put) override {
        s_.writes.push_back({off.QuadPart, cb});
        return s_.lb.WriteAt(off, pv, cb, put);
    }
    STDMETHOD(Flush)() override { return S_OK; }
    STDMETHOD(SetSize)(ULARGE_INTEGER cb) override { return s_.lb.SetSize(cb); }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override { return s_.lb.Stat(st, flag); }

private:
    RecordingStore& s_;
};

std::vector<uint8_t> read_back(SectorCache& c, uint64_t off, size_t n, size_t* got) {
    std::vector<uint8_t> out(n, 0xEE);
    EXPECT_EQ(c.read_at(off, out.data(), n, got), S_OK);
    return out;
}

TEST(SectorCache, HeldWritesAreReadBackAndReachTheStoreInRunsHeaderLast) {
    RecordingStore rs;
    rs.lb.data.assign(512 * 40, 0x11);
    Recording store(rs);
    SectorCache c;
    c.attach(&store, 512);
    std::vector<uint8_t> a(512 * 3, 0xA1), b(100, 0xB2), head(512, 0x4D);
    ASSERT_EQ(c.write_at(512 * 5, a.data(), a.size()), S_OK);  // blocks 5-7
    ASSERT_EQ(c.write_at(512 * 8 + 10, b.data(), b.size()), S_OK);  // part of block 8
    ASSERT_EQ(c.write_at(0, head.data(), head.size()), S_OK);
    ASSERT_EQ(c.write_at(512 * 20, a.data(), 512), S_OK);
    EXPECT_TRUE(rs.writes.empty());
    EXPECT_TRUE(c.holds_writes());

    size_t got = 0;
    auto seen = read_back(c, 512 * 8, 512, &got);
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(seen[9], 0x11);
    EXPECT_EQ(seen[10], 0xB2);
    EXPECT_EQ(seen[110], 0x11);

    ASSERT_EQ(c.write_back(), S_OK);
    ASSERT_EQ(rs.writes.size(), 3u);
    EXPECT_EQ(rs.writes[0], (std::pair<uint64_t, size_t>{512 * 5, 512 * 4}));  // blocks 5-8 in one call
    EXPECT_EQ(rs.writes[1], (std::pair<uint64_t, size_t>{512 * 20, 512}));
    EXPECT_EQ(rs.writes[2], (std::pair<uint64_t, size_t>{0, 512}));  // the header last
    EXPECT_FALSE(c.holds_writes());
    EXPECT_EQ(rs.lb.data[512 * 8 + 10], 0xB2);
    EXPECT_EQ(rs.lb.data[512 * 8 + 110], 0x11);
}

TEST(SectorCache, ReadsPastTheEndAnswerWhatTheStoreHasWithHeldWritesBeyondIt) {
    RecordingStore rs;
    rs.lb.data.assign(512 * 4 + 100, 0x22);  // ends inside block 4
    Recording store(rs);
    SectorCache c;
    c.attach(&store, 512);
    size_t got = 0;
    auto seen = read_back(c, 512 * 4, 1024, &got);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(seen[99], 0x22);
    EXPECT_EQ(seen[100], 0);
    EXPECT_EQ(seen[1023], 0);
    // A held write past the end makes the bytes before it a hole of zeros.
    std::vector<uint8_t> w(512, 0x33);
    ASSERT_EQ(c.write_at(512 * 7, w.data(), w.size()), S_OK);
    seen = read_back(c, 512 * 4, 512 * 4, &got);
    EXPECT_EQ(got, 512u * 4);
    EXPECT_EQ(seen[512 * 2], 0);
    EXPECT_EQ(seen[512 * 3], 0x33);
    // Known to be past the store's end: no further store reads for the hole,
    // which reads as zeros that count (held data follows it).
    int reads = rs.reads;
    seen = read_back(c, 512 * 6, 512, &got);
    EXPECT_EQ(rs.reads, reads);
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(seen[0], 0);
    seen = read_back(c, 512 * 8, 512, &got);
    EXPECT_EQ(got, 0u);
}

// Random reads and writes of every size with a budget of a few blocks,
// write-backs in between, checked against a plain vector.
TEST(SectorCache, AgreesWithAPlainVectorUnderATinyBudget) {
    for (uint32_t bs : {512u, 4096u}) {
        SCOPED_TRACE(bs);
        RecordingStore rs;
        std::mt19937 rng(bs);
        std::vector<uint8_t> model(bs * 300);
        for (auto& v : model) v = uint8_t(rng());
        rs.lb.data = model;
        Recording store(rs);
        SectorCache c;
        c.attach(&store, bs, 64 * bs);  // the smallest budget
        for (int step = 0; step < 1500; ++step) {
            size_t n = rng() % 4 == 0 ? rng() % (bs * 160) + 1 : rng() % (bs * 3) + 1;
            uint64_t off = rng() % (model.size() + bs * 8);
            int what = int(rng() % 10);
            if (what < 5) {
                std::vector<uint8_t> data(n);
                for (auto& v : data) v = uint8_t(rng());
                ASSERT_EQ(c.write_at(off, data.data(), n), S_OK);
                // Held writes count as whole blocks, as the store has them after a write-back.
                if (off + n > model.size()) model.resize(size_t((off + n + bs - 1) / bs * bs), 0);
                std::copy(data.begin(), data.end(), model.begin() + long(off));
            } else if (what < 9) {
                size_t got = 0;
                auto seen = read_back(c, off, n, &got);
                size_t want = off >= model.size() ? 0 : std::min<size_t>(n, size_t(model.size() - off));
                ASSERT_EQ(got, want) << step;
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(seen[i], i < want ? model[size_t(off) + i] : 0) << step << " at " << i;
            } else {
                ASSERT_EQ(c.write_back(), S_OK);
            }
        }
        ASSERT_EQ(c.write_back(), S_OK);
        rs.lb.data.resize(std::max(rs.lb.data.size(), model.size()));
        EXPECT_EQ(rs.lb.data, model);
    }
}

TEST(SectorCache, SetSizeDropsWhatLiesPastTheNewEnd) {
    RecordingStore rs;
    rs.lb.data.assign(512 * 10, 0x44);
    Recording store(rs);
    SectorCache c;
    c.attach(&store, 512);
    std::vector<uint8_t> w(512 * 4, 0x55);
    ASSERT_EQ(c.write_at(512 * 6, w.data(), w.size()), S_OK);
    ASSERT_EQ(c.set_size(512 * 7 + 10), S_OK);
    size_t got = 0;
    auto seen = read_back(c, 512 * 7, 512 * 2, &got);
    EXPECT_EQ(got, 512u);  // the held block straddling the end keeps only its first bytes
    EXPECT_EQ(seen[9], 0x55);
    EXPECT_EQ(seen[10], 0);
    ASSERT_EQ(c.write_back(), S_OK);
    EXPECT_EQ(rs.lb.data.size(), 512u * 8);
}

}  // namespace

namespace {

using namespace kvtest;

std::u16string item_name(int i) {
    std::string s = "item" + std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

// Direct mode through the engine: many small streams cost a handful of store
// writes, all at the commit, and the last release commits what is held.
TEST(SectorCache, DirectModeHoldsWritesUntilTheCommitOrTheLastRelease) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        TestLockBytes lb;
        {
            Ptr<IStorage> root;
            ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate, 0, root.put()), S_OK);
            const int created = lb.writes;
            for (int i = 0; i < 2000; ++i) {
                std::u16string n = item_name(i);
                write_stream(root.get(), n.c_str(), pattern(100, unsigned(i)));
            }
            EXPECT_EQ(lb.writes, created);  // all held so far
            if (commit) {
                ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
                EXPECT_LE(lb.writes - created, 6);
            }
        }
        TestLockBytes copy;
        copy.data = lb.data;
        EXPECT_TRUE(check_lockbytes(&copy).empty());
        Ptr<IStorage> root;
        ASSERT_EQ(StgOpenStorageOnILockBytes(&copy, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()),
                  S_OK);
        for (int i = 0; i < 2000; i += 199) {
            std::u16string n = item_name(i);
            EXPECT_EQ(read_stream(root.get(), n.c_str()), pattern(100, unsigned(i))) << i;
        }
        root.reset();
    }
}

}  // namespace

namespace {

using namespace kvtest;

constexpr DWORD kShared = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_NONE;

HRESULT open_shared(const std::u16string& name, Ptr<IStorage>& out) {
    return StgOpenStorage(name.c_str(), nullptr, kShared, nullptr, 0, out.put());
}

// Two openings of one file, each with its own cache: what one reads before
// the other commits never stands in for what the file holds afterwards.
// The second commits while the first has read (and read ahead) around the
// sectors the first commit took; then it commits over it, and new openings
// see exactly the last commit.
TEST(SectorCache, OpeningsNeverReadWhatAnotherCommitReplaced) {
    TempDir dir;
    std::u16string name = u16(dir.file("shared.cfb"));
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(name.c_str(), kCreate, 0, root.put()), S_OK);
        write_stream(root.get(), u"small", pattern(300, 1));
        write_stream(root.get(), u"large", pattern(70000, 2));
    }
    Ptr<IStorage> first, second;
    ASSERT_EQ(open_shared(name, first), S_OK);
    ASSERT_EQ(open_shared(name, second), S_OK);
    EXPECT_EQ(read_stream(second.get(), u"small"), pattern(300, 1));
    EXPECT_EQ(read_stream(second.get(), u"large"), pattern(70000, 2));

    write_stream(first.get(), u"small", pattern(300, 3));
    write_stream(first.get(), u"large", pattern(90000, 4));
    ASSERT_EQ(first->Commit(STGC_DEFAULT), S_OK);
    {
        Ptr<IStorage> fresh;
        ASSERT_EQ(open_shared(name, fresh), S_OK);
        EXPECT_EQ(read_stream(fresh.get(), u"small"), pattern(300, 3));
        EXPECT_EQ(read_stream(fresh.get(), u"large"), pattern(90000, 4));
    }
    // The second opening's view is still the one it opened.
    EXPECT_EQ(read_stream(second.get(), u"large"), pattern(70000, 2));
    write_stream(second.get(), u"small", pattern(500, 5));
    EXPECT_EQ(second->Commit(STGC_ONLYIFCURRENT), STG_E_NOTCURRENT);
    ASSERT_EQ(second->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(read_stream(second.get(), u"small"), pattern(500, 5));
    EXPECT_EQ(read_stream(second.get(), u"large"), pattern(70000, 2));
    first.reset();
    second.reset();

    EXPECT_TRUE(check_file(dir.file("shared.cfb")).empty());
    Ptr<IStorage> last;
    ASSERT_EQ(open_shared(name, last), S_OK);
    EXPECT_EQ(read_stream(last.get(), u"small"), pattern(500, 5));
    EXPECT_EQ(read_stream(last.get(), u"large"), pattern(70000, 2));
}

}  // namespace
