// The task allocator and its IMalloc.
#include <kvplatform/platform.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

IMalloc* task_malloc() {
    IMalloc* m = nullptr;
    EXPECT_EQ(CoGetMalloc(MEMCTX_TASK, &m), S_OK);
    return m;
}

TEST(TaskAllocator, KnowsItsBlocksAndTheirSizes) {
    IMalloc* m = task_malloc();
    ASSERT_NE(m, nullptr);
    void* p = CoTaskMemAlloc(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m->GetSize(p), 10u);
    EXPECT_EQ(m->DidAlloc(p), 1);
    std::memcpy(p, "abcdefghij", 10);

    void* q = CoTaskMemRealloc(p, 5000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::memcmp(q, "abcdefghij", 10), 0);
    EXPECT_EQ(m->GetSize(q), 5000u);
    if (q != p) {
        EXPECT_EQ(m->DidAlloc(p), 0);
    }
    CoTaskMemFree(q);
    EXPECT_EQ(m->DidAlloc(q), 0);

    int on_stack = 0;
    EXPECT_EQ(m->DidAlloc(&on_stack), 0);
    EXPECT_EQ(m->GetSize(&on_stack), SIZE_T(-1));
    CoTaskMemFree(&on_stack);  // not ours: ignored, not a crash
    CoTaskMemFree(nullptr);
}

TEST(TaskAllocator, ReallocOfNullAllocatesAndToZeroFrees) {
    IMalloc* m = task_malloc();
    void* p = m->Realloc(nullptr, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m->GetSize(p), 8u);
    EXPECT_EQ(m->Realloc(p, 0), nullptr);
    EXPECT_EQ(m->DidAlloc(p), 0);
    void* zero = m->Alloc(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(m->GetSize(zero), 0u);
    m->Free(zero);
}

TEST(TaskAllocator, OnlyTheTaskContextExistsAndTheObjectIsShared) {
    IMalloc* m = nullptr;
    EXPECT_EQ(CoGetMalloc(0, &m), E_INVALIDARG);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(CoGetMalloc(MEMCTX_TASK, nullptr), E_INVALIDARG);
    IMalloc* a = task_malloc();
    IMalloc* b = task_malloc();
    EXPECT_EQ(a, b);
    a->Release();
    a->Release();  // releases never destroy the process allocator
    IUnknown* unk = nullptr;
    ASSERT_EQ(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(static_cast<void*>(unk), static_cast<void*>(b));
    void* p = b->Alloc(4);
    EXPECT_EQ(b->DidAlloc(p), 1);
    b->Free(p);
}

// Threads allocating, resizing and freeing at once, some freeing blocks
// another thread made: every block stays known with its exact size and
// contents until freed, and unknown afterwards.
TEST(TaskAllocator, ThreadsShareItWithoutLosingABlock) {
    IMalloc* m = task_malloc();
    constexpr int kThreads = 8, kRounds = 40, kBlocks = 200;
    // Blocks made here, each freed by one of the threads.
    std::vector<std::vector<void*>> handed(kThreads);
    for (auto& blocks : handed)
        for (int i = 0; i < kBlocks; ++i) blocks.push_back(CoTaskMemAlloc(SIZE_T(8 + i)));
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int& bad = faults[t];
            for (void* p : handed[t]) {
                if (m->DidAlloc(p) != 1) ++bad;
                CoTaskMemFree(p);
            }
            std::vector<unsigned char*> mine(kBlocks);
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kBlocks; ++i) {
                    SIZE_T size = SIZE_T(1 + (i * 7 + round) % 300);
                    mine[i] = static_cast<unsigned char*>(CoTaskMemAlloc(size));
                    if (!mine[i]) {
                        ++bad;
                        continue;
                    }
                    std::memset(mine[i], t * 16 + i % 16, size);
                }
                for (int i = 0; i < kBlocks; i += 3) {
                    SIZE_T old = m->GetSize(mine[i]);
                    auto* q = static_cast<unsigned char*>(CoTaskMemRealloc(mine[i], old + 500));
                    if (!q) {
                        ++bad;
                        continue;
                    }
                    std::memset(q + old, t * 16 + i % 16, 500);
                    mine[i] = q;
                }
                for (int i = 0; i < kBlocks; ++i) {
                    SIZE_T size = m->GetSize(mine[i]);
                    if (m->DidAlloc(mine[i]) != 1 || size != SIZE_T(1 + (i * 7 + round) % 300) + (i % 3 ? 0 : 500))
                        ++bad;
                    else if (mine[i][0] != t * 16 + i % 16 || mine[i][size - 1] != t * 16 + i % 16)
                        ++bad;
                }
                for (int i = 0; i < kBlocks; ++i) CoTaskMemFree(mine[i]);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
    // Freed blocks are no longer ours (nothing else allocates meanwhile).
    for (auto& blocks : handed)
        for (void* p : blocks) EXPECT_EQ(m->DidAlloc(p), 0);
}

// Small blocks freed are kept by the thread for its next allocations: what
// comes back is live again with its new size, what was freed is not live
// until handed out again, and HeapMinimize gives the kept blocks back.
TEST(TaskAllocator, FreedSmallBlocksComeBackWithTheirNewSize) {
    IMalloc* m = task_malloc();
    std::vector<void*> first;
    for (SIZE_T i = 0; i < 300; ++i) first.push_back(CoTaskMemAlloc(i % 256));
    for (void* p : first) CoTaskMemFree(p);
    for (void* p : first) EXPECT_EQ(m->DidAlloc(p), 0);
    std::vector<unsigned char*> second;
    for (SIZE_T i = 0; i < 300; ++i) {
        auto* p = static_cast<unsigned char*>(CoTaskMemAlloc(255 - i % 256));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(m->GetSize(p), 255 - i % 256);
        std::memset(p, 0xA5, 255 - i % 256);  // the whole size is the client's
        second.push_back(p);
    }
    for (void* p : second) EXPECT_EQ(m->DidAlloc(p), 1);
    for (void* p : second) CoTaskMemFree(p);
    m->HeapMinimize();
    void* again = CoTaskMemAlloc(24);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(m->GetSize(again), 24u);
    CoTaskMemFree(again);
}

// Many blocks at once, freed in an order unrelated to their making: the
// table keeps finding every one left as others leave it.
TEST(TaskAllocator, EveryBlockIsFoundWhileOthersAreFreed) {
    IMalloc* m = task_malloc();
    std::vector<void*> blocks;
    for (int i = 0; i < 20000; ++i) blocks.push_back(CoTaskMemAlloc(SIZE_T(i % 97)));
    for (size_t step = 0; step < blocks.size(); ++step) {
        size_t i = (step * 7919) % blocks.size();  // 7919 is prime to 20,000: each index once
        CoTaskMemFree(blocks[i]);
        blocks[i] = nullptr;
        if (step % 997 == 0) {
            for (size_t k = 0; k < blocks.size(); ++k) {
                if (!blocks[k]) continue;
                ASSERT_EQ(m->DidAlloc(blocks[k]), 1) << "block " << k << " after " << step << " frees";
                ASSERT_EQ(m->GetSize(blocks[k]), SIZE_T(k % 97));
            }
        }
    }
}

}  // namespace
