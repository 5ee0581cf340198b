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

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvcfb {

// A child's name (at most 31 units): in place up to kInPlace units, as most
// names are, else in memory of its own, so that a view of many children makes
// no allocation for most of their names. Its units stay where they are as
// long as it is not assigned (a stream's view refers to them).
class ChildName {
public:
    static constexpr size_t kMost = 31;
    static constexpr size_t kInPlace = 15;
    static bool fits(std::u16string_view n) { return n.size() <= kMost; }
    ChildName() = default;
    // Throws std::bad_alloc for a name that is not held in place.
    explicit ChildName(std::u16string_view n) : size_(uint8_t(std::min(n.size(), kMost))) {
        char16_t* to = units_;
        if (size_ > kInPlace) {
            to = new char16_t[size_];
            std::memcpy(units_, &to, sizeof to);
        }
        std::copy_n(n.data(), size_, to);
    }
    ChildName(const ChildName& o) : ChildName(o.view()) {}
    ChildName(ChildName&& o) noexcept { take(o); }
    ChildName& operator=(const ChildName& o) { return *this = ChildName(o); }
    ChildName& operator=(ChildName&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~ChildName() { release(); }

    operator std::u16string_view() const { return {data(), size_}; }
    std::u16string_view view() const { return *this; }

private:
    const char16_t* data() const {
        if (size_ <= kInPlace) return units_;
        const char16_t* p;
        std::memcpy(&p, units_, sizeof p);
        return p;
    }
    void take(ChildName& o) noexcept {
        std::memcpy(units_, o.units_, sizeof units_);
        size_ = std::exchange(o.size_, 0);
    }
    void release() noexcept {
        if (size_ > kInPlace) delete[] data();
        size_ = 0;
    }
    alignas(8) char16_t units_[kInPlace];  // or, for a longer name, where its units are
    uint8_t size_ = 0;
};

struct NameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return compare_names(a, b) < 0; }
};

// Whether two names have the same units (the usual case of one name: looked
// up, then created, then opened, it comes the same way each time).
inline bool same_units(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    size_t i = 0;
    for (; i + 4 <= a.size(); i += 4) {  // four at a time
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) return false;
    }
    for (; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}
// Whether two names are one name in the format's order.
inline bool same_name(std::u16string_view a, std::u16string_view b) {
    return same_units(a, b) || (a.size() == b.size() && compare_names(a, b) == 0);
}

class TxView final : public TxStorage {
public:
    TxView(Ref<StorageNode> base, Ref<TxPool> pool) : base_(std::move(base)), pool_(std::move(pool)) {}

    HRESULT info(ElementInfo& out) override;
    HRESULT list(std::vector<ElementInfo>& out) override;
    HRESULT cursor(Ref<ChildCursor>* out) override;
    HRESULT lookup(std::u16string_view name, ElementInfo* out) override;
    HRESULT open_storage(std::u16string_view name, Ref<StorageNode>* out) override;
    HRESULT open_stream(std::u16string_view name, Ref<StreamNode>* out) override;
    HRESULT create(std::u16string_view name, uint8_t type) override;
    HRESULT destroy(std::u16string_view name) override;
    HRESULT rename(std::u16string_view from, std::u16string_view to) override;
    HRESULT set_times(std::u16string_view name, const FILETIME* c, const FILETIME* a, const FILETIME* m) override;
    HRESULT set_class(const GUID& clsid) override;
    HRESULT set_state_bits(uint32_t bits, uint32_t mask) override;
    bool child_open(std::u16string_view name) override;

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
        // What the view keeps of every child; its name is the key of its
        // entry, which `key` names. What few children have is in `more`.
        uint8_t type = 0;
        // The element's name in the base: none (new in this view), the one it
        // has here, or the one kept in more->base_renamed.
        enum class Base : uint8_t { none, same, renamed } base = Base::none;
        bool times_set = false;  // ctime and mtime were given in this view
        uint32_t state_bits = 0;
        uint64_t size = 0;  // a stream's, where it has no view here
        const ChildName* key = nullptr;
        Ref<TxStream> stm;
        ParkedBytes parked;  // a new stream whose view was let go: its bytes (size of them)
        struct More {
            GUID clsid{};
            uint64_t ctime = 0, mtime = 0;  // no time of access: the format keeps none
            ChildName base_renamed;
            uint64_t made_under = 0;  // the journal it was created under, if any
            Ref<TxView> stg;          // the view of it as a storage, once opened
        };
        std::unique_ptr<More> more;

        // Made on first need; throws std::bad_alloc.
        More& extra() {
            if (!more) more = std::make_unique<More>();
            return *more;
        }
        GUID clsid() const { return more ? more->clsid : GUID{}; }
        uint64_t ctime() const { return more ? more->ctime : 0; }
        uint64_t mtime() const { return more ? more->mtime : 0; }
        uint64_t made_under() const { return more ? more->made_under : 0; }
        TxView* stg() const { return more ? more->stg.get() : nullptr; }
        bool in_base() const { return base != Base::none; }
        std::u16string_view base_name() const { return base == Base::renamed ? more->base_renamed.view() : name(); }
        std::u16string_view name() const { return *key; }
    };
    // The children by name, in the format's order; their nodes from a pool
    // of the view's own.
    using Children = std::map<ChildName, Child, NameLess, PoolAllocator<std::pair<const ChildName, Child>>>;

    // --- lookups and the view's own state (tx_node.cpp)
    static bool linked(const ChildName& key, const Child& c);
    bool links_hold() const;
    HRESULT load() { return loaded_ && !reverted ? S_OK : load_base(); }
    HRESULT load_base();
    HRESULT find(std::u16string_view name, Child** out);
    // Any change to the children but a creation forgets the last searches
    // (and the child whose stream was opened last).
    void forget_searches() {
        last_found_ = children_.end();
        last_missed_ = false;
        last_opened_ = nullptr;
    }
    // Lets go of the view of a new stream that only this view holds, keeping
    // its bytes in its entry (streams are mostly written, released and left
    // until the commit: their views need not wait for it).
    void let_go(Child& c);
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
        std::u16string name, view_name;
        ChildName old_name;  // renamed: made with the record, so that undo() needs no memory
        Child::Base base = Child::Base::none;
        Children::node_type child;  // destroyed: the child, kept aside
        bool gone_added = false;    // destroyed: its base name went onto gone_

        ViewUndo(TxView* v, Kind k) : kind(k), view(v), fields(v->fields()) {}
        static std::unique_ptr<ViewUndo> make(TxView* v, Kind k) {
            return v->pool_->journal() ? make_recorded(v, k) : nullptr;
        }
        static std::unique_ptr<ViewUndo> make_recorded(TxView* v, Kind k);
        void undo() noexcept override;
        void keep() noexcept override;
    };
    // The view was made for a child created under this journal, whose
    // rollback takes it out whole: its changes there need no records.
    uint64_t made_under_ = 0;
    bool made_under_current(const Child& c) const {
        TxJournal* j = pool_->journal();
        return j && c.made_under() == j->id();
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
    bool renamed_ = false;   // a child has another name in the base (until the commit)
    bool subviews_ = false;  // a child's storage was opened through the view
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
    ChildName missed_name_;
    Children::iterator missed_at_;  // the first child after it
    Child* last_opened_ = nullptr;  // whose stream open_stream() handed out last
    Ref<TxPool> pool_;  // the opening's: its streams' changed blocks live there
    GUID clsid_{};
    bool class_set_ = false;
    uint32_t state_bits_ = 0, state_mask_ = 0;
    uint64_t ctime_ = 0, mtime_ = 0;
    bool ctime_set_ = false, mtime_set_ = false;
};

}  // namespace kvcfb
