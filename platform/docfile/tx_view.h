// The view of one storage in a transaction (tx_node.h), shared by the files
// that hold its work: its element changes and lookups (tx_node.cpp), the
// replay of a commit onto its base (tx_commit.cpp), and the records a nested
// commit keeps to take its changes back (tx_undo.cpp).
//
// The view loads its base's child list on first use and keeps, per child,
// the name it has in the base (none for new ones), its current information,
// and the views of children opened through it (streams: tx_stream.h).
// Invariants: each child's entry names its key, and the views of its stream
// and storage name that key too (links_hold(), checked in debug builds); a
// view below another is held by its parent's entry; the base is only read
// until a commit. Callers hold the opening's mutex.
#pragma once

#include "docfile/directory.h"
#include "docfile/node_pool.h"
#include "docfile/tx_node.h"
#include "docfile/tx_stream.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvcfb {

struct NameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const { return compare_names(a, b) < 0; }
};

class TxView final : public TxStorage {
public:
    TxView(Ref<StorageNode> base, Ref<TxPool> pool) : base_(std::move(base)), pool_(std::move(pool)) {}

    HRESULT info(ElementInfo& out) override;
    HRESULT list(std::vector<ElementInfo>& out) override;
    HRESULT cursor(Ref<ChildCursor>* out) override;
    HRESULT lookup(const std::u16string& name, ElementInfo* out) override;
    HRESULT open_storage(const std::u16string& name, Ref<StorageNode>* out) override;
    HRESULT open_stream(const std::u16string& name, Ref<StreamNode>* out) override;
    HRESULT create(const std::u16string& name, uint8_t type) override;
    HRESULT destroy(const std::u16string& name) override;
    HRESULT rename(const std::u16string& from, const std::u16string& to) override;
    HRESULT set_times(const std::u16string& name, const FILETIME* c, const FILETIME* a, const FILETIME* m) override;
    HRESULT set_class(const GUID& clsid) override;
    HRESULT set_state_bits(uint32_t bits, uint32_t mask) override;
    bool child_open(const std::u16string& name) override;

    HRESULT commit() override;
    HRESULT apply() override;
    HRESULT finish() override;
    HRESULT prepare_finish() override;
    void finish_prepared() override;
    HRESULT revert() override;
    HRESULT rebase(Ref<StorageNode> base) override;
    bool changed() override;
    ~TxView() override;

private:
    struct Child {
        ElementInfo info;
        // The element's name in the base: none (new in this view), the one it
        // has here, or the one kept in base_renamed.
        enum class Base : uint8_t { none, same, renamed } base = Base::none;
        std::u16string base_renamed;
        bool in_base() const { return base != Base::none; }
        const std::u16string& base_name() const { return base == Base::renamed ? base_renamed : name(); }
        // The name is the key of the child's entry (info.name stays empty).
        const std::u16string* key = nullptr;
        const std::u16string& name() const { return *key; }
        bool times_set = false;
        uint64_t made_under = 0;  // the journal it was created under, if any
        Ref<TxView> stg;
        Ref<TxStream> stm;
    };
    // The children by name, in the format's order; their nodes from a pool
    // of the view's own.
    using Children = std::map<std::u16string, Child, NameLess, PoolAllocator<std::pair<const std::u16string, Child>>>;

    // --- lookups and the view's own state (tx_node.cpp)
    static bool linked(const std::u16string& key, const Child& c);
    bool links_hold() const;
    HRESULT load();
    HRESULT find(const std::u16string& name, Child** out);
    // Any change to the children but a creation forgets the last searches.
    void forget_searches() {
        last_found_ = children_.end();
        last_missed_ = false;
    }
    // The view of an opened storage keeps its times (set through it or
    // through this parent) as it keeps its class.
    void take_times(const uint64_t* c, const uint64_t* m);
    ElementInfo current(Child& c);
    void revert_child(Child& c);
    void revert_all();
    void take_storages(TxView** doomed);

    // --- the replay of a commit (tx_commit.cpp)
    HRESULT apply_to(StorageNode& top);
    HRESULT apply_names(StorageNode& b);
    static HRESULT apply_times(StorageNode& b, const Child& c);
    HRESULT apply_self(StorageNode& b);
    struct PreparedView {
        TxView* view;
        Ref<StorageNode> base;
    };
    struct PreparedStream {
        Child* child;
        Ref<StreamNode> base;
        bool drop;
    };
    std::vector<PreparedView> prepared_views_;
    std::vector<PreparedStream> prepared_streams_;

    // --- changes under a nested commit's journal (tx_undo.cpp)
    // A view's own fields, as a change under a journal finds them.
    struct Fields {
        GUID clsid{};
        bool class_set = false, ctime_set = false, mtime_set = false, changed = false, times_set = false;
        uint32_t state_bits = 0, state_mask = 0;
        uint64_t ctime = 0, mtime = 0;
    };
    Fields fields() const {
        return Fields{clsid_, class_set_, ctime_set_, mtime_set_, changed_, false, state_bits_, state_mask_, ctime_, mtime_};
    }
    // One change to this view under the pool's journal (tx_pool.h): made
    // (with its record's room taken) only when the pool has a journal.
    struct ViewUndo final : TxUndo {
        enum Kind { created, destroyed, renamed, times, own_fields } kind;
        Ref<TxView> view;
        Fields fields;  // own_fields: the view's; times: the child's times; else changed_ alone
        std::u16string name, old_name, base_renamed, view_name;
        Child::Base base = Child::Base::none;
        Children::node_type child;  // destroyed: the child, kept aside
        bool gone_added = false;    // destroyed: its base name went onto gone_

        ViewUndo(TxView* v, Kind k) : kind(k), view(v), fields(v->fields()) {}
        static std::unique_ptr<ViewUndo> make(TxView* v, Kind k);
        void undo() noexcept override;
        void keep() noexcept override;
    };
    // The view was made for a child created under this journal, whose
    // rollback takes it out whole: its changes there need no records.
    uint64_t made_under_ = 0;
    bool made_under_current(const Child& c) const {
        TxJournal* j = pool_->journal();
        return j && c.made_under == j->id();
    }
    // Records the view's own fields before they change, under a journal.
    void keep_fields();

    class Cursor;

    Ref<StorageNode> base_;
    TxView* doomed_next_ = nullptr;  // while a parent view is torn down
    TxView* walk_next_ = nullptr;    // while a parent view is reverted
    std::u16string name_;  // as its parent's view names it (empty for a root view)
    bool loaded_ = false;
    bool changed_ = false;
    NodePool child_nodes_;
    Children children_{NameLess(), Children::allocator_type(&child_nodes_)};
    uint64_t version_ = 0;  // changes with every change to the children (listings find their place again)
    // The base names of the elements of the base this view destroyed (the
    // commit destroys them there first).
    std::vector<std::u16string> gone_;

    // The answers of the last searches (an element is looked up, created,
    // then opened under one name).
    Children::iterator last_found_ = children_.end();
    bool last_missed_ = false;
    std::u16string missed_name_;
    Children::iterator missed_at_;  // the first child after it
    Ref<TxPool> pool_;  // the opening's: its streams' changed blocks live there
    GUID clsid_{};
    bool class_set_ = false;
    uint32_t state_bits_ = 0, state_mask_ = 0;
    uint64_t ctime_ = 0, mtime_ = 0;
    bool ctime_set_ = false, mtime_set_ = false;
};

}  // namespace kvcfb
