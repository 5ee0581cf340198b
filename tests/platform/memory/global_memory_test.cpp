// Global memory handles: flags, locking, resizing, and handles that are
// stale or were never issued.
#include <kvplatform/platform.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr UINT kStorageFlags = GMEM_MOVEABLE | GMEM_NODISCARD | GMEM_SHARE;  // 0x2022

uintptr_t value_of(HGLOBAL h) { return reinterpret_cast<uintptr_t>(h); }

TEST(GlobalMemory, AnEmptyMoveableBlockGrowsAndKeepsItsHandle) {
    static_assert(kStorageFlags == 0x2022);
    HGLOBAL h = GlobalAlloc(kStorageFlags, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_LT(value_of(h), 0x80000000u);  // fits a signed 32-bit long
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFlags(h), UINT(GMEM_SHARE));

    ASSERT_EQ(GlobalReAlloc(h, 4096, GMEM_MOVEABLE | GMEM_ZEROINIT), h);
    EXPECT_EQ(GlobalSize(h), 4096u);
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    std::memcpy(p, "compound", 8);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));

    ASSERT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE), h);  // moves freely while unlocked
    ASSERT_EQ(GlobalReAlloc(h, 3, 0), h);                    // shrinking keeps the prefix
    EXPECT_EQ(GlobalSize(h), 3u);
    p = static_cast<unsigned char*>(GlobalLock(h));
    EXPECT_EQ(std::memcmp(p, "com", 3), 0);
    GlobalUnlock(h);

    // A client carries the handle in a signed 32-bit long and back.
    LONG carried = LONG(value_of(h));
    EXPECT_EQ(reinterpret_cast<HGLOBAL>(static_cast<LONG_PTR>(carried)), h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, LockCountsNestAndALockedBlockNeverMoves) {
    HGLOBAL h = GlobalAlloc(GHND, 64);
    ASSERT_NE(h, nullptr);
    void* first = GlobalLock(h);
    void* second = GlobalLock(h);
    EXPECT_EQ(first, second);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 2u);
    EXPECT_EQ(GlobalHandle(first), h);

    // Growing far beyond the allocation would need a move: refused while locked.
    HGLOBAL grown = GlobalReAlloc(h, 64 << 20, GMEM_MOVEABLE);
    if (grown) {
        EXPECT_EQ(GlobalLock(h), first);  // grown in place, if at all
        GlobalUnlock(h);
    } else {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(GlobalSize(h), 64u);
    }
    static_cast<char*>(first)[63] = 'x';  // still ours to write

    EXPECT_TRUE(GlobalUnlock(h));   // still locked once
    EXPECT_FALSE(GlobalUnlock(h));  // now unlocked
    EXPECT_FALSE(GlobalUnlock(h));  // was not locked
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_LOCKED));
    ASSERT_EQ(GlobalReAlloc(h, 64 << 20, GMEM_MOVEABLE), h);
    EXPECT_EQ(static_cast<char*>(GlobalLock(h))[63], 'x');
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, FixedBlocksAreTheirOwnAddressesWithoutLockCounts) {
    HGLOBAL h = GlobalAlloc(GPTR, 16);
    ASSERT_NE(h, nullptr);
    auto* p = static_cast<char*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[15], 0);
    EXPECT_EQ(GlobalLock(h), p);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_EQ(GlobalHandle(p), h);
    EXPECT_EQ(GlobalHandle(p + 1), nullptr);  // only a block's own address
    // Without GMEM_MOVEABLE a fixed block must stay where it is.
    HGLOBAL grown = GlobalReAlloc(h, 64 << 20, 0);
    EXPECT_TRUE(grown == nullptr || GlobalLock(h) == p);
    ASSERT_EQ(GlobalReAlloc(h, 64 << 20, GMEM_MOVEABLE), h);  // may move, keeps its handle
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, StaleAndInventedHandlesAreErrorsNeverFollowed) {
    HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 32);
    ASSERT_NE(freed, nullptr);
    void* old_address = GlobalLock(freed);
    GlobalUnlock(freed);
    ASSERT_EQ(GlobalFree(freed), nullptr);
    HGLOBAL live = GlobalAlloc(GMEM_MOVEABLE, 32);  // may take memory the old block had

    HGLOBAL bad[] = {
        freed,
        reinterpret_cast<HGLOBAL>(uintptr_t(0x12345)),
        reinterpret_cast<HGLOBAL>(uintptr_t(0x7FFFFFFF)),
        reinterpret_cast<HGLOBAL>(uintptr_t(1)),
        reinterpret_cast<HGLOBAL>(~uintptr_t(0)),
        reinterpret_cast<HGLOBAL>(old_address),
    };
    for (HGLOBAL h : bad) {
        SCOPED_TRACE(testing::Message() << "handle " << h);
        SetLastError(0);
        EXPECT_EQ(GlobalLock(h), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_EQ(GlobalFree(h), h);  // failure returns the handle
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(GlobalSize(h), 0u);
        EXPECT_EQ(GlobalFlags(h), UINT(GMEM_INVALID_HANDLE));
        EXPECT_EQ(GlobalReAlloc(h, 100, GMEM_MOVEABLE), nullptr);
        EXPECT_FALSE(GlobalUnlock(h));
    }
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    EXPECT_EQ(GlobalSize(live), 32u);  // none of that touched the live block
    GlobalFree(live);
}

TEST(GlobalMemory, AFreedHandleStaysInvalidThroughManyLaterAllocations) {
    HGLOBAL first = GlobalAlloc(GMEM_MOVEABLE, 8);
    ASSERT_EQ(GlobalFree(first), nullptr);
    std::set<uintptr_t> seen;
    for (int i = 0; i < 20000; ++i) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, first) << "after " << i << " allocations";
        seen.insert(value_of(h));
        GlobalFree(h);
    }
    EXPECT_EQ(seen.size(), 20000u);  // no handle value came back
    EXPECT_EQ(GlobalSize(first), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(GlobalMemory, RefusesImpossibleRequestsCleanly) {
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, SIZE_T(-1)), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(GlobalAlloc(GMEM_MODIFY, 8), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_EQ(GlobalReAlloc(h, SIZE_T(-1), GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalSize(h), 8u);  // the block is as it was
    GlobalFree(h);
}

TEST(GlobalMemory, ThreadsShareOneTable) {
    std::vector<std::thread> threads;
    std::vector<std::vector<HGLOBAL>> made(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < 2000; ++i) {
                HGLOBAL h = GlobalAlloc(GHND, 16);
                *static_cast<int*>(GlobalLock(h)) = t;
                GlobalUnlock(h);
                if (i % 2) GlobalFree(h); else made[size_t(t)].push_back(h);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<HGLOBAL> all;
    for (int t = 0; t < 6; ++t) {
        for (HGLOBAL h : made[size_t(t)]) {
            EXPECT_EQ(*static_cast<int*>(GlobalLock(h)), t);
            GlobalUnlock(h);
            all.insert(h);
            GlobalFree(h);
        }
    }
    EXPECT_EQ(all.size(), 6u * 1000u);
}

}  // namespace
