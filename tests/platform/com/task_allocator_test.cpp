// The task allocator and its IMalloc.
#include <kvplatform/platform.h>

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
