// The directory's sibling trees: order, balance after random changes, and
// trees from other writers that are deep, unbalanced or out of order.
#include "raw_file.h"
#include "test_util.h"

#include "docfile/directory.h"

#include <algorithm>
#include <random>
#include <set>

using namespace kvtest;

namespace {

struct FormatOrder {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
        return kvcfb::compare_names(a, b) < 0;
    }
};

TEST(NameOrder, ShorterFirstThenUpperCasedUnits) {
    using kvcfb::compare_names;
    EXPECT_LT(compare_names(u"Z", u"aa"), 0);
    EXPECT_EQ(compare_names(u"abc", u"ABC"), 0);
    EXPECT_LT(compare_names(u"abc", u"abd"), 0);
    EXPECT_EQ(compare_names(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);      // Latin-1 letters
    EXPECT_EQ(compare_names(u"\u0434\u043e\u043c", u"\u0414\u041e\u041c"), 0);  // Cyrillic
    EXPECT_NE(compare_names(u"\u00df", u"SS"), 0);                         // no expansions
      EXPECT_GT(compare_names(u"_", u"a"), 0);  // 0x5F sorts after upper-cased 0x41
}

// Random creates, renames and destroys through the interface; after each
// batch the listing matches a model in the format's order and the checker
// finds the tree ordered and red-black valid.
TEST(Tree, StaysOrderedAndBalancedUnderRandomChanges) {
    TempDir dir;
    std::string path = dir.file("tree.cfb");
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(u16(path).c_str(), kCreate, 0, root.put()), S_OK);
    std::mt19937 rng(42);
    std::set<std::u16string, FormatOrder> model;
    auto random_name = [&] {
        std::u16string n;
        size_t len = 1 + rng() % 6;
        for (size_t i = 0; i < len; ++i) n.push_back(char16_t((rng() % 2 ? u'a' : u'A') + rng() % 4));
        return n;
    };
    for (int step = 0; step < 1500; ++step) {
        std::u16string n = random_name();
        int op = int(rng() % 3);
        if (op < 2 && !model.count(n)) {
            Ptr<IStream> s;
            ASSERT_EQ(root->CreateStream(n.c_str(), kRW, 0, 0, s.put()), S_OK);
            model.insert(n);
        } else if (model.count(n)) {
            if (rng() % 4 == 0) {
                std::u16string to = random_name();
                HRESULT hr = root->RenameElement(model.find(n)->c_str(), to.c_str());
                if (model.count(to) && kvcfb::compare_names(to, n) != 0) {
                    EXPECT_EQ(hr, STG_E_ACCESSDENIED);
                } else {
                    ASSERT_EQ(hr, S_OK);
                    model.erase(n);
                    model.insert(to);
                }
            } else {
                ASSERT_EQ(root->DestroyElement(n.c_str()), S_OK);
                model.erase(n);
            }
        } else {
            EXPECT_EQ(root->DestroyElement(n.c_str()), STG_E_FILENOTFOUND);
        }
        if (step % 250 == 249) {
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            auto problems = check_file(path);
            ASSERT_TRUE(problems.empty()) << "step " << step << ": " << ::testing::PrintToString(problems);
            std::vector<std::u16string> want(model.begin(), model.end());
            ASSERT_EQ(names_of(root.get()), want);
        }
    }
}

// Elements made in name order, with the last one destroyed or renamed now
// and then (the searches remember their last answers and the last name):
// every lookup agrees with a model at every step, directly and in a
// transaction, and the committed file is sound.
class TreeInOrder : public ::testing::TestWithParam<DWORD> {};

TEST_P(TreeInOrder, LookupsAgreeWithAModelAtEveryStep) {
    TempDir dir;
    std::string path = dir.file("ordered.cfb");
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(u16(path).c_str(), kCreate | GetParam(), 0, root.put()), S_OK);
    std::mt19937 rng(7);
    std::set<std::u16string, FormatOrder> model;
    int next = 0;
    auto item = [](int k) {
        std::string s = "item" + std::to_string(k);
        return std::u16string(s.begin(), s.end());
    };
    auto exists = [&](const std::u16string& n) {
        Ptr<IStream> s;
        HRESULT hr = root->OpenStream(n.c_str(), nullptr, kRW, 0, s.put());
        EXPECT_TRUE(hr == S_OK || hr == STG_E_FILENOTFOUND) << std::hex << hr;
        return hr == S_OK;
    };
    for (int step = 0; step < 3000; ++step) {
        const int op = int(rng() % 10);
        std::u16string touched;
        if (op < 5 || model.empty()) {
            touched = item(next++);
            Ptr<IStream> s;
            ASSERT_EQ(root->CreateStream(touched.c_str(), kRW, 0, 0, s.put()), S_OK);
            model.insert(touched);
        } else if (op < 7) {
            touched = *model.rbegin();  // the last in the order
            ASSERT_EQ(root->DestroyElement(touched.c_str()), S_OK);
            model.erase(touched);
        } else if (op < 8) {
            auto it = model.begin();
            std::advance(it, long(rng() % model.size()));
            touched = *it;
            ASSERT_EQ(root->DestroyElement(touched.c_str()), S_OK);
            model.erase(it);
        } else if (op < 9) {
            auto it = model.begin();
            std::advance(it, rng() % 2 ? long(model.size()) - 1 : long(rng() % model.size()));
            const std::u16string from = *it;
            // Past the end, or a name in the middle that is free.
            touched = rng() % 2 ? item(next++) : item(int(rng() % unsigned(next + 1))) + u"x";
            HRESULT hr = root->RenameElement(from.c_str(), touched.c_str());
            if (model.count(touched)) {
                EXPECT_NE(hr, S_OK);
            } else {
                ASSERT_EQ(hr, S_OK);
                model.erase(from);
                model.insert(touched);
            }
            ASSERT_EQ(exists(from), model.count(from) != 0) << "step " << step;
        } else {
            touched = item(int(rng() % unsigned(next + 2)));
            ASSERT_EQ(root->DestroyElement(touched.c_str()) == S_OK, model.erase(touched) != 0);
        }
        // The element touched, the last one and one past the last.
        ASSERT_EQ(exists(touched), model.count(touched) != 0) << "step " << step;
        if (!model.empty()) {
            ASSERT_TRUE(exists(*model.rbegin())) << "step " << step;
        }
        ASSERT_FALSE(exists(item(next))) << "step " << step;
        if (step % 500 == 499) {
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            std::vector<std::u16string> want(model.begin(), model.end());
            ASSERT_EQ(names_of(root.get()), want);
        }
    }
    root.reset();
    auto problems = check_file(path);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// A listing goes on from its place while the storage changes between its
// steps: each step gives the first child after the last one it gave, as the
// storage is then (a model of the names says which), and a clone or a reset
// listing keeps a place of its own.
TEST_P(TreeInOrder, AListingGoesOnFromItsPlaceThroughChanges) {
    TempDir dir;
    std::string path = dir.file("listing.cfb");
    Ptr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(u16(path).c_str(), kCreate | GetParam(), 0, root.put()), S_OK);
    std::mt19937 rng(11);
    std::set<std::u16string, FormatOrder> model;
    auto name = [&] {
        std::string s = "n" + std::to_string(rng() % 400);
        return std::u16string(s.begin(), s.end());
    };
    for (int i = 0; i < 150; ++i) {
        std::u16string n = name();
        Ptr<IStream> s;
        if (model.insert(n).second) {
            ASSERT_EQ(root->CreateStream(n.c_str(), kRW, 0, 0, s.put()), S_OK);
        }
    }
    struct Listing {
        Ptr<IEnumSTATSTG> e;
        bool started = false;
        std::u16string last;
    };
    std::vector<Listing> listings(1);
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, listings[0].e.put()), S_OK);
    for (int step = 0; step < 3000; ++step) {
        const int op = int(rng() % 12);
        if (op < 5) {  // a step of one listing, checked against the model
            Listing& l = listings[rng() % listings.size()];
            auto want = l.started ? model.upper_bound(l.last) : model.begin();
            STATSTG st;
            HRESULT hr = l.e->Next(1, &st, nullptr);
            if (want == model.end()) {
                ASSERT_EQ(hr, S_FALSE) << "step " << step;
                continue;
            }
            ASSERT_EQ(hr, S_OK) << "step " << step;
            ASSERT_EQ(std::u16string(st.pwcsName), *want) << "step " << step;
            CoTaskMemFree(st.pwcsName);
            l.started = true;
            l.last = *want;
        } else if (op < 7) {
            std::u16string n = name();
            Ptr<IStream> s;
            HRESULT hr = root->CreateStream(n.c_str(), kRW, 0, 0, s.put());
            ASSERT_EQ(hr == S_OK, model.insert(n).second) << "step " << step;
        } else if (op < 9) {
            std::u16string n = name();
            ASSERT_EQ(root->DestroyElement(n.c_str()) == S_OK, model.erase(n) != 0) << "step " << step;
        } else if (op < 10) {
            std::u16string from = name(), to = name();
            HRESULT hr = root->RenameElement(from.c_str(), to.c_str());
            if (model.count(from) && !model.count(to)) {
                ASSERT_EQ(hr, S_OK) << "step " << step;
                model.erase(from);
                model.insert(to);
            } else if (from != to) {
                ASSERT_NE(hr, S_OK) << "step " << step;
            }
        } else if (op < 11 && listings.size() < 4) {
            Listing copy;
            Listing& l = listings[rng() % listings.size()];
            ASSERT_EQ(l.e->Clone(copy.e.put()), S_OK);
            copy.started = l.started;
            copy.last = l.last;
            listings.push_back(std::move(copy));
        } else {
            Listing& l = listings[rng() % listings.size()];
            ASSERT_EQ(l.e->Reset(), S_OK);
            l.started = false;
        }
        if (step % 1000 == 999) {
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TreeInOrder, ::testing::Values(DWORD(0), DWORD(STGM_TRANSACTED)),
                         [](const auto& info) { return info.param ? "transacted" : "direct"; });

// A right-leaning chain thousands deep (as unbalancing writers leave it):
// listing and lookup work without recursion, and the first change rebuilds
// the tree balanced.
TEST(Tree, DeepChainFromAnotherWriter) {
    const uint32_t n = 6000;
    std::vector<RawEntry> e(n + 1);
    e[0] = RawEntry{u"Root Entry", 5};
    e[0].child = 1;
    std::vector<std::u16string> names;
    for (uint32_t i = 1; i <= n; ++i) {
        std::u16string name = u"s" + std::u16string(u16(std::to_string(100000 + i)));
        names.push_back(name);
        e[i].name = name;
        e[i].right = i < n ? i + 1 : kNone;
    }
    TempDir dir;
    std::string path = dir.file("deep.cfb");
    save_bytes(path, build_file(e));
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(u16(path).c_str(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(names_of(root.get()), names);
    Ptr<IStream> s;
    EXPECT_EQ(root->OpenStream(names.back().c_str(), nullptr, kRW, 0, s.put()), S_OK);
    s.reset();
    ASSERT_EQ(root->CreateStream(u"new", kRW, 0, 0, s.put()), S_OK);
    s.reset();
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    EXPECT_TRUE(check_file(path).empty()) << ::testing::PrintToString(check_file(path));
}

// One writer orders siblings case-sensitively: a search misses, a walk finds.
TEST(Tree, OutOfOrderTreeIsSearchedByWalking) {
    // "a" < "B" case-insensitively, but this tree puts "a" right of "B".
    std::vector<RawEntry> e(3);
    e[0] = RawEntry{u"Root Entry", 5};
    e[0].child = 1;
    e[1].name = u"B";
    e[1].right = 2;
    e[2].name = u"a";
    e[2].color = 0;
    TempDir dir;
    std::string path = dir.file("order.cfb");
    save_bytes(path, build_file(e));
    EXPECT_FALSE(check_file(path).empty());  // the checker reports the order
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(u16(path).c_str(), nullptr, kRW, nullptr, 0, root.put()), S_OK);
    EXPECT_EQ(names_of(root.get()).size(), 2u);
    Ptr<IStream> s;
    EXPECT_EQ(root->OpenStream(u"a", nullptr, kRW, 0, s.put()), S_OK);
    s.reset();
    // A change repairs the tree.
    ASSERT_EQ(root->CreateStream(u"c", kRW, 0, 0, s.put()), S_OK);
    s.reset();
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    EXPECT_TRUE(check_file(path).empty()) << ::testing::PrintToString(check_file(path));
    EXPECT_EQ(names_of(root.get()), (std::vector<std::u16string>{u"a", u"B", u"c"}));
}

// Storages nested 16,000 deep in a transaction: the commit replays the view
// level by level, the whole chain can be released in any order, and the
// file reads back (no walk of the engine goes by recursion).
TEST(Tree, TransactedPathThousandsOfStoragesDeepCommits) {
    const int depth = 16000;
    TempDir dir;
    std::string path = dir.file("nested.cfb");
    {
        Ptr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(u16(path).c_str(), kCreate | STGM_TRANSACTED, 0, root.put()), S_OK);
        std::vector<Ptr<IStorage>> chain;
        IStorage* at = root.get();
        for (int i = 0; i < depth; ++i) {
            Ptr<IStorage> next;
            ASSERT_EQ(at->CreateStorage(u"d", kRW, 0, 0, next.put()), S_OK) << i;
            chain.push_back(std::move(next));
            at = chain.back().get();
        }
        write_stream(at, u"leaf", pattern(100, 7));
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        chain.front().reset();  // the top of the chain first: the views below go with the root
        root.reset();
    }
    Ptr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(u16(path).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put()),
              S_OK);
    std::vector<Ptr<IStorage>> chain;
    IStorage* at = root.get();
    for (int i = 0; i < depth; ++i) {
        Ptr<IStorage> next;
        ASSERT_EQ(at->OpenStorage(u"d", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, next.put()), S_OK) << i;
        chain.push_back(std::move(next));
        at = chain.back().get();
    }
    EXPECT_EQ(read_stream(at, u"leaf"), pattern(100, 7));
    chain.clear();
    root.reset();
    EXPECT_TRUE(check_file(path).empty());
}

}  // namespace
