// A transacted storage commits into a transacted parent all or nothing, as
// into a direct one. The views are built over the engine's own file state,
// with a transaction pool whose every block goes to a scratch store that
// fails at a chosen write: the commit is made to fail at each of its writes
// in turn, and the parent must then show exactly what it had before (its own
// uncommitted changes below the storage included), the view keep its
// changes (a retry goes through), and the file hold the old or the new
// state once the parent is committed.
#include "memory_lockbytes.h"
#include "test_util.h"

#include "docfile/direct_node.h"
#include "docfile/tx_node.h"

#include <map>

namespace {

using namespace kvtest;
using kvcfb::Ref;
using kvcfb::StorageNode;
using kvcfb::StreamNode;

// What a storage holds, element by element: streams' bytes, storages' elements
// below them (as "U/inner"), down to any depth.
using Contents = std::map<std::u16string, std::vector<uint8_t>>;

void collect(StorageNode& s, const std::u16string& prefix, Contents& out) {
    std::vector<kvcfb::ElementInfo> kids;
    ASSERT_EQ(s.list(kids), S_OK);
    for (const auto& k : kids) {
        if (k.type == 1) {
            Ref<StorageNode> sub;
            ASSERT_EQ(s.open_storage(k.name, &sub), S_OK);
            out[prefix + k.name + u"/"];
            collect(*sub, prefix + k.name + u"/", out);
            continue;
        }
        Ref<StreamNode> m;
        ASSERT_EQ(s.open_stream(k.name, &m), S_OK);
        std::vector<uint8_t> bytes(size_t(m->size()));
        size_t got = 0;
        if (!bytes.empty()) {
            ASSERT_EQ(m->read(0, bytes.data(), bytes.size(), &got), S_OK);
        }
        out[prefix + k.name] = bytes;
    }
}

Contents contents_of(StorageNode& s) {
    Contents c;
    collect(s, u"", c);
    return c;
}

void put(StorageNode& s, const std::u16string& name, const std::vector<uint8_t>& data) {
    if (s.lookup(name, nullptr) != S_OK) {
        ASSERT_EQ(s.create(name, 2), S_OK);
    }
    Ref<StreamNode> m;
    ASSERT_EQ(s.open_stream(name, &m), S_OK);
    ASSERT_EQ(m->set_size(0), S_OK);
    ASSERT_EQ(m->write(0, data.data(), data.size()), S_OK);
}

Ref<StorageNode> storage(StorageNode& s, const std::u16string& name, bool create) {
    Ref<StorageNode> sub;
    if (create) {
        EXPECT_EQ(s.create(name, 1), S_OK);
    }
    EXPECT_EQ(s.open_storage(name, &sub), S_OK);
    return sub;
}

// The file: T with streams and a storage below it.
void build(TestLockBytes& lb) {
    Ptr<IStorage> root, t, u;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(&lb, kCreate, 0, root.put()), S_OK);
    ASSERT_EQ(root->CreateStorage(u"T", kRW, 0, 0, t.put()), S_OK);
    write_stream(t.get(), u"big", pattern(30000, 1));
    write_stream(t.get(), u"small", pattern(300, 2));
    write_stream(t.get(), u"gone", pattern(9000, 3));
    ASSERT_EQ(t->CreateStorage(u"U", kRW, 0, 0, u.put()), S_OK);
    write_stream(u.get(), u"inner", pattern(5000, 4));
    ASSERT_EQ(t->SetClass(GUID{1, 2, 3, {4}}), S_OK);
}

// One opening of the file: a transacted root over it and a transacted T
// over the root's view of T, all in one pool whose blocks go to `scratch`.
struct Views {
    Ref<kvcfb::Docfile> doc;
    Ref<kvcfb::DirectTree> tree;
    Ref<kvcfb::TxStorage> root, t;
    Ref<StorageNode> parent_t;  // the root's view of T

    explicit Views(TestLockBytes& lb, TestLockBytes& scratch) {
        EXPECT_EQ(kvcfb::Docfile::open(&lb, true, &doc), S_OK);
        if (!doc) return;
        tree = Ref<kvcfb::DirectTree>(new kvcfb::DirectTree(doc));
        Ref<kvcfb::TxPool> pool(new kvcfb::TxPool(0));
        pool->use_scratch(kvcfb::ComRef<ILockBytes>(&scratch));
        EXPECT_EQ(kvcfb::make_tx_storage(tree->root(), &root, pool), S_OK);
        EXPECT_EQ(root->open_storage(u"T", &parent_t), S_OK);
        // The parent's own changes below T, not committed anywhere yet.
        put(*parent_t, u"big", pattern(30000, 5));
        put(*parent_t, u"fresh", pattern(6000, 6));
        EXPECT_EQ(kvcfb::make_tx_storage(parent_t, &t, pool), S_OK);
    }
    void change_t() {
        ASSERT_EQ(t->destroy(u"gone"), S_OK);
        ASSERT_EQ(t->rename(u"small", u"renamed"), S_OK);
        put(*t, u"big", pattern(70000, 7));
        put(*t, u"fresh", pattern(100, 8));
        put(*t, u"added", pattern(20000, 9));
        put(*storage(*t, u"U", false), u"inner", pattern(15000, 10));
        put(*storage(*t, u"V", true), u"deep", pattern(9000, 11));
        ASSERT_EQ(t->set_class(GUID{9, 9, 9, {9}}), S_OK);
        ASSERT_EQ(t->set_state_bits(5, 0xFF), S_OK);
    }
    // The root's view committed into the file; what the file's T holds.
    Contents commit_to_file(TestLockBytes& lb) {
        EXPECT_EQ(root->apply(), S_OK);
        EXPECT_EQ(doc->commit(true), S_OK);
        TestLockBytes copy;
        copy.data = lb.data;
        EXPECT_TRUE(check_lockbytes(&copy).empty()) << ::testing::PrintToString(check_lockbytes(&copy));
        Ref<kvcfb::Docfile> again;
        EXPECT_EQ(kvcfb::Docfile::open(&copy, false, &again), S_OK);
        if (!again) return {};
        Ref<kvcfb::DirectTree> tree2(new kvcfb::DirectTree(again));
        Ref<StorageNode> file_t;
        EXPECT_EQ(tree2->root()->open_storage(u"T", &file_t), S_OK);
        return file_t ? contents_of(*file_t) : Contents{};
    }
};

GUID class_of(StorageNode& s) {
    kvcfb::ElementInfo info;
    EXPECT_EQ(s.info(info), S_OK);
    return info.clsid;
}

TEST(FailingStore, NestedCommitIntoATransactedParentIsAllOrNothing) {
    // The states before and after, and how many writes the commit makes.
    Contents before, after;
    int total = 0;
    {
        TestLockBytes lb, scratch;
        build(lb);
        Views v(lb, scratch);
        ASSERT_TRUE(v.t);
        before = contents_of(*v.parent_t);
        v.change_t();
        const int start = scratch.writes;
        ASSERT_EQ(v.t->commit(), S_OK);
        total = scratch.writes - start;
        after = contents_of(*v.parent_t);
        EXPECT_EQ(v.commit_to_file(lb), after);
    }
    ASSERT_GE(total, 10);
    ASSERT_NE(before, after);

    for (int n = 0; n < total; ++n) {
        SCOPED_TRACE(n);
        TestLockBytes lb, scratch;
        build(lb);
        Views v(lb, scratch);
        ASSERT_TRUE(v.t);
        v.change_t();
        const Contents view = contents_of(*v.t);
        scratch.fail_from_write = scratch.writes + n;
        ASSERT_EQ(v.t->commit(), STG_E_MEDIUMFULL);
        scratch.fail_from_write = -1;
        EXPECT_EQ(contents_of(*v.parent_t), before);
        EXPECT_EQ(class_of(*v.parent_t), (GUID{1, 2, 3, {4}}));
        EXPECT_EQ(contents_of(*v.t), view);
        // Half the time the view goes, the other half its commit is retried.
        const bool retry = n % 2 == 1;
        if (retry) {
            ASSERT_EQ(v.t->commit(), S_OK);
            EXPECT_EQ(contents_of(*v.parent_t), after);
            EXPECT_EQ(class_of(*v.parent_t), (GUID{9, 9, 9, {9}}));
        } else {
            ASSERT_EQ(v.t->revert(), S_OK);
        }
        EXPECT_EQ(v.commit_to_file(lb), retry ? after : before);
    }
}

}  // namespace
