// The frame of the platform's interface objects: the interface table, the
// count and the final release.
#include "com/unknown_object.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct IFirst : IUnknown {
    STDMETHOD_(int, Which)() PURE;
};
struct ISecond : IUnknown {
    STDMETHOD_(int, Other)() PURE;
};
const IID kFirst = {0x6b760001, 0x0001, 0x4b56, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID kFirstPrivate = {0x6b760001, 0x0002, 0x4b56, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID kSecond = {0x6b760001, 0x0003, 0x4b56, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID kUnknownToIt = {0x6b760001, 0x0004, 0x4b56, {1, 2, 3, 4, 5, 6, 7, 8}};

// What a test object saw of its own end.
struct Ends {
    int final_releases = 0;
    int destroyed = 0;
    bool whole_at_final_release = false;
};

class TwoFaced final : public kv::UnknownObject<kv::Face<IFirst, kFirst, kFirstPrivate>, kv::Face<ISecond, kSecond>> {
public:
    explicit TwoFaced(Ends* ends) : ends_(ends) {}
    STDMETHOD_(int, Which)() override { return 1; }
    STDMETHOD_(int, Other)() override { return 2; }

private:
    void final_release() override {
        ++ends_->final_releases;
        ends_->whole_at_final_release = ends_->destroyed == 0 && alive_;
    }
    ~TwoFaced() override { ++ends_->destroyed; }
    Ends* ends_;
    bool alive_ = true;
};

TEST(UnknownObject, AnswersEachListedIdWithItsFaceAndIUnknownWithTheFirst) {
    Ends ends;
    auto* o = new TwoFaced(&ends);
    IFirst* first = o;
    ISecond* second = o;
    struct Case {
        const IID* iid;
        void* face;
    };
    for (const Case& c : {Case{&IID_IUnknown, first}, Case{&kFirst, first}, Case{&kFirstPrivate, first},
                          Case{&kSecond, second}}) {
        // Asked through either face, the answer is the same pointer.
        for (IUnknown* via : {static_cast<IUnknown*>(first), static_cast<IUnknown*>(second)}) {
            void* p = nullptr;
            ASSERT_EQ(via->QueryInterface(*c.iid, &p), S_OK);
            EXPECT_EQ(p, c.face);
            EXPECT_EQ(static_cast<IUnknown*>(p)->Release(), 1u);  // the answer carried one reference
        }
    }
    EXPECT_EQ(second->Other(), 2);
    void* p = &ends;
    EXPECT_EQ(second->QueryInterface(kUnknownToIt, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(first->QueryInterface(kFirst, nullptr), E_POINTER);
    EXPECT_EQ(first->Release(), 0u);  // no failed query left a reference behind
    EXPECT_EQ(ends.destroyed, 1);
}

TEST(UnknownObject, CountsReferencesAndCleansUpOnceBeforeItIsDeleted) {
    Ends ends;
    auto* o = new TwoFaced(&ends);
    ISecond* second = o;
    EXPECT_EQ(o->AddRef(), 2u);
    EXPECT_EQ(second->AddRef(), 3u);
    EXPECT_EQ(o->Release(), 2u);
    EXPECT_EQ(second->Release(), 1u);
    EXPECT_EQ(ends.final_releases, 0);
    EXPECT_EQ(o->Release(), 0u);
    EXPECT_EQ(ends.final_releases, 1);
    EXPECT_TRUE(ends.whole_at_final_release);
    EXPECT_EQ(ends.destroyed, 1);
}

TEST(UnknownObject, CountsExactlyUnderConcurrentUse) {
    Ends ends;
    auto* o = new TwoFaced(&ends);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([o] {
            for (int i = 0; i < 100000; ++i) {
                o->AddRef();
                o->Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ends.final_releases, 0);
    EXPECT_EQ(o->Release(), 0u);
    EXPECT_EQ(ends.final_releases, 1);
}

}  // namespace
