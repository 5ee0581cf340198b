// The transaction pool: changed stream blocks in memory up to one budget per
// opening, then in one scratch file; and a commit that writes each byte once.
#include "memory_lockbytes.h"
#include "test_util.h"
#include "support/utf.h"

#include "docfile/tx_stream.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <random>

namespace {

using namespace kvtest;
using kvcfb::BlockStore;
using kvcfb::kTxBlock;
using kvcfb::Ref;
using kvcfb::TxPool;

constexpr DWORD kTxExcl = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// Random block operations against a plain map of blocks, with a budget so
// small that most blocks go to the scratch file and grow there.
TEST(TxPool, BlocksAgreeWithAPlainMapInMemoryAndInTheScratchFile) {
    Ref<TxPool> pool(new TxPool(3000));
    std::map<uint64_t, std::vector<uint8_t>> model;
    {
        BlockStore store(pool);
        std::mt19937 rng(5);
        for (int step = 0; step < 4000; ++step) {
            uint64_t b = rng() % 24;
            // Every third step small, near the start of a block: block 0 of a
            // small stream is kept in a room of its own, and grows out of it.
            const bool small = step % 3 == 0;
            size_t in = small ? rng() % 96 : rng() % kTxBlock;
            size_t n = std::min<size_t>(small ? rng() % 40 + 1 : rng() % 700 + 1, kTxBlock - in);
            std::vector<uint8_t> data(n);
            for (auto& v : data) v = uint8_t(rng());
            switch (rng() % 6) {
            case 0:
                if (!model.count(b)) {
                    std::vector<uint8_t> init(kTxBlock, 0);
                    std::copy(data.begin(), data.end(), init.begin() + long(in));
                    ASSERT_EQ(store.add(b, init.data(), in + n), S_OK);
                    model[b] = init;
                }
                break;
            case 1:
            case 2:
                if (model.count(b)) {
                    ASSERT_EQ(store.put(b, in, data.data(), n), S_OK);
                    std::copy(data.begin(), data.end(), model[b].begin() + long(in));
                }
                break;
            case 3:
                if (model.count(b)) {
                    ASSERT_EQ(store.zero_from(b, in), S_OK);
                    std::fill(model[b].begin() + long(in), model[b].end(), 0);
                }
                break;
            case 4:
                if (rng() % 4 == 0) {
                    store.drop(b);
                    model.erase(b);
                }
                break;
            default: {
                ASSERT_EQ(store.has(b), model.count(b) != 0);
                if (!model.count(b)) break;
                std::vector<uint8_t> seen(n);
                ASSERT_EQ(store.get(b, in, seen.data(), n), S_OK);
                ASSERT_TRUE(std::equal(seen.begin(), seen.end(), model[b].begin() + long(in))) << step;
            }
            }
        }
        // Runs of whole blocks read back as the blocks.
        for (uint64_t first = 0; first < 24; ++first) {
            size_t count = 0;
            while (model.count(first + count)) ++count;
            if (count == 0) continue;
            std::vector<uint8_t> run(count * kTxBlock);
            ASSERT_EQ(store.copy_run(first, count, run.data(), run.size()), S_OK);
            for (size_t k = 0; k < count; ++k)
                ASSERT_TRUE(std::equal(model[first + k].begin(), model[first + k].end(), run.begin() + long(k * kTxBlock)));
        }
        EXPECT_LE(pool->memory_used(), 3000u);
    }
    EXPECT_EQ(pool->memory_used(), 0u);  // every block gave its memory back
}

// Many large transacted streams of one opening: one scratch file between
// them, whatever their number; the data reads back before and after commit.
TEST(TxPool, LargeStreamsOfOneOpeningShareOneScratchFile) {
    TempDir dir;
    std::u16string name = u16(dir.file("pool.cfb"));
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(name.c_str(), kCreate | STGM_TRANSACTED, 0, root.put()), S_OK);
    const int before = open_descriptors();
    constexpr int kStreams = 5;
    const size_t size = 5 << 20;  // each past what one stream kept in memory before
    for (int i = 0; i < kStreams; ++i) {
        std::u16string n = u"s" + u16(std::to_string(i));
        write_stream(root.get(), n.c_str(), pattern(size, unsigned(i + 1)));
    }
    EXPECT_LE(open_descriptors(), before + 1);
    EXPECT_EQ(read_stream(root.get(), u"s3"), pattern(size, 4));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    ASSERT_EQ(StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    for (int i = 0; i < kStreams; i += 2) {
        std::u16string n = u"s" + u16(std::to_string(i));
        EXPECT_EQ(read_stream(root.get(), n.c_str()), pattern(size, unsigned(i + 1))) << i;
    }
}

// A new stream's commit writes its bytes once, not zeros first and then the data.
TEST(TxPool, CommitOfANewStreamWritesEachByteOnce) {
    TestLockBytes lb;
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate | STGM_TRANSACTED, 0, root.put()), S_OK);
    const size_t size = 2 << 20;
    write_stream(root.get(), u"data", pattern(size, 7));
    uint64_t before = lb.bytes_written;
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    EXPECT_LT(lb.bytes_written - before, size + size / 16);
    root.reset();
    ASSERT_EQ(StgOpenStorageOnILockBytes(&lb, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(read_stream(root.get(), u"data"), pattern(size, 7));
    root.reset();
}

// The views of a transaction's streams live in rooms of its pool: a room
// given back is poisoned for the address sanitizer, so a view used after its
// last release is caught as a use of freed heap memory would be.
TEST(TxPool, RoomsGivenBackArePoisonedForTheSanitizer) {
#if defined(KV_POOL_ASAN)
    Ref<TxPool> pool(new TxPool);
    void* a = pool->take_view_room(200, 8);
    void* b = pool->take_view_room(200, 8);
    EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char*>(b) + 199));
    pool->give_view_room(b);
    EXPECT_TRUE(__asan_address_is_poisoned(b));
    EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(b) + 199));
    EXPECT_FALSE(__asan_address_is_poisoned(a));
    void* again = pool->take_view_room(200, 8);
    EXPECT_EQ(again, b);  // reused
    EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char*>(again) + 199));
    pool->give_view_room(a);
    pool->give_view_room(again);
#else
    GTEST_SKIP() << "not an address-sanitizer build";
#endif
}

}  // namespace
