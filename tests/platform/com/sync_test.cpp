// Critical sections and interlocked operations under contention.
#include <kvplatform/platform.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Sync, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long counter = 0;  // deliberately not atomic: the section guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&cs);
                EnterCriticalSection(&cs);  // the owner enters again
                long seen = counter;
                counter = seen + 1;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
    DeleteCriticalSection(&cs);
}

TEST(Sync, InterlockedCallsReturnThePlatformsValues) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    LONG edge = 0x7FFFFFFF;
    EXPECT_EQ(InterlockedIncrement(&edge), LONG(0x80000000u));  // wraps as the 32-bit type does
}

TEST(Sync, InterlockedCountersLoseNoUpdates) {
    LONG count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50000; ++i) {
                if (t % 2) {
                    InterlockedIncrement(&count);
                    InterlockedIncrement(&count);
                } else {
                    InterlockedDecrement(&count);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 4 * 50000);
}

}  // namespace
