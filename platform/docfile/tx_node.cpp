// Transactions over a lower layer (tx_node.h), the view's element work
// (tx_view.h): lookups by name with the last answers kept, creations,
// destroys and renames in the view's table of children, times, class and
// state bits, listings by cursor, revert and teardown. Nothing here writes
// to the base.
#include "docfile/tx_view.h"

#include "docfile/docfile.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <new>
#include <tuple>

namespace kvcfb {

HRESULT TxView::info(ElementInfo& out) {
    if (reverted) return STG_E_REVERTED;
    if (base_) {
        if (HRESULT hr = base_->info(out); FAILED(hr)) return hr;
    } else {
        out = ElementInfo{};
        out.type = 1;
    }
    if (!name_.empty()) out.name = name_;
    if (class_set_) out.clsid = clsid_;
    out.state_bits = (out.state_bits & ~state_mask_) | (state_bits_ & state_mask_);
    if (ctime_set_) out.ctime = ctime_;
    if (mtime_set_) out.mtime = mtime_;
    return S_OK;
}

HRESULT TxView::list(std::vector<ElementInfo>& out) {
    if (HRESULT hr = load(); FAILED(hr)) return hr;
    out.clear();
    out.reserve(children_.size());
    for (auto& [name, c] : children_) out.push_back(current(c));
    return S_OK;
}

HRESULT TxView::lookup(std::u16string_view name, ElementInfo* out) {
    Child* c;
    if (HRESULT hr = find(name, &c); FAILED(hr)) return hr;
    if (out) *out = current(*c);
    return S_OK;
}

HRESULT TxView::open_storage(std::u16string_view name, Ref<StorageNode>* out) {
    Child* c;
    if (HRESULT hr = find(name, &c); FAILED(hr)) return hr;
    if (c->type != kTypeStorage) return STG_E_FILENOTFOUND;
    if (!c->stg()) {
        Ref<StorageNode> b;
        if (c->in_base()) {
            if (HRESULT hr = base_->open_storage(c->base_name(), &b); FAILED(hr)) return hr;
        }
        Child::More& more = c->extra();
        more.stg = Ref<TxView>(new (std::nothrow) TxView(b, pool_));
        if (!more.stg) return STG_E_INSUFFICIENTMEMORY;
        subviews_ = true;
        if (made_under_current(*c)) more.stg->made_under_ = more.made_under;
        if (!b) more.stg->loaded_ = true;
        // Times given to the element in this transaction are its own.
        if (c->times_set) more.stg->take_times(&more.ctime, &more.mtime);
    }
    TxView* view = c->stg();
    view->name_ = c->name();
    *out = Ref<StorageNode>(view);
    return S_OK;
}

HRESULT TxView::open_stream(std::u16string_view name, Ref<StreamNode>* out) {
    Child* c;
    if (HRESULT hr = find(name, &c); FAILED(hr)) return hr;
    if (c->type != kTypeStream) return STG_E_FILENOTFOUND;
    if (last_opened_ && last_opened_ != c) let_go(*last_opened_);
    last_opened_ = c;
    if (!c->stm) {
        Ref<StreamNode> b;
        if (c->in_base()) {
            if (HRESULT hr = base_->open_stream(c->base_name(), &b); FAILED(hr)) return hr;
        }
        if (c->parked) {
            if (HRESULT hr = TxStream::unpark(c->parked, c->size, pool_, &c->stm); FAILED(hr)) return hr;
            c->parked.reset();
        } else {
            c->stm = TxStream::make(std::move(b), pool_);
            if (!c->stm) return STG_E_INSUFFICIENTMEMORY;
        }
        if (made_under_current(*c)) c->stm->made_under(c->made_under());
    }
    c->stm->set_name(c->name());
    *out = Ref<StreamNode>(c->stm.get());
    return S_OK;
}

HRESULT TxView::create(std::u16string_view name, uint8_t type) {
    if (HRESULT hr = load(); FAILED(hr)) return hr;
    if (!ChildName::fits(name)) return STG_E_INVALIDNAME;
    // A search that just missed the name tells where it goes.
    auto pos = children_.end();
    if (last_missed_ && same_name(missed_name_, name)) {
        pos = missed_at_;
    } else {
        pos = children_.lower_bound(name);
        if (pos != children_.end() && compare_names(pos->first, name) == 0) return STG_E_FILEALREADYEXISTS;
    }
    std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::created);
    if (undo) undo->name = name;
    // A storage has times from the start; a child made under a journal says so.
    std::unique_ptr<Child::More> more;
    TxJournal* j = pool_->journal();
    if (j || type == kTypeStorage) {
        more = std::make_unique<Child::More>();
        if (j) more->made_under = j->id();
        if (type == kTypeStorage) more->ctime = more->mtime = filetime_now();
    }
    last_found_ = children_.emplace_hint(pos, std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>());
    Child& c = last_found_->second;
    c.key = &last_found_->first;
    c.type = type;
    c.more = std::move(more);
    c.times_set = type == kTypeStorage;
    last_missed_ = false;
    changed_ = true;
    ++version_;
    if (undo) pool_->journal()->add(std::move(undo));
    assert(linked(last_found_->first, c));
    return S_OK;
}

HRESULT TxView::destroy(std::u16string_view name) {
    if (HRESULT hr = load(); FAILED(hr)) return hr;
    auto it = children_.find(name);
    if (it == children_.end()) return STG_E_FILENOTFOUND;
    // In a nested commit that may be taken back, the child is kept aside
    // (its nodes become reverted only once the commit holds).
    std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::destroyed);
    // The base keeps the element until the commit, under its base name.
    if (it->second.in_base()) {
        gone_.emplace_back(it->second.base_name());
        if (undo) undo->gone_added = true;
    }
    if (!undo) revert_child(it->second);
    forget_searches();
    if (undo) {
        undo->child = children_.extract(it);
    } else {
        children_.erase(it);
    }
    changed_ = true;
    ++version_;
    if (undo) pool_->journal()->add(std::move(undo));
    return S_OK;
}

HRESULT TxView::rename(std::u16string_view from, std::u16string_view to) {
    if (HRESULT hr = load(); FAILED(hr)) return hr;
    if (!ChildName::fits(to)) return STG_E_INVALIDNAME;
    forget_searches();
    auto it = children_.find(from);
    if (it == children_.end()) return STG_E_FILENOTFOUND;
    auto other = children_.find(to);
    if (other != children_.end() && other != it) return STG_E_FILEALREADYEXISTS;
    // Made first: once the entry is out of the table, nothing may throw.
    ChildName key(to);
    std::u16string view_name = it->second.stg() ? std::u16string(to) : std::u16string();
    std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::renamed);
    if (undo) {
        undo->name = to;
        undo->old_name = it->first;
        undo->base = it->second.base;
        if (it->second.stg()) undo->view_name = it->second.stg()->name_;
    }
    if (Child& c = it->second; c.base == Child::Base::same) {
        c.extra().base_renamed = ChildName(c.name());  // the base keeps the old name until the commit
        c.base = Child::Base::renamed;
    }
    renamed_ = renamed_ || it->second.in_base();
    auto node = children_.extract(it);
    node.key() = std::move(key);  // which the child's name refers to
    if (node.mapped().stm) node.mapped().stm->set_name(node.key());  // the node keeps its place in memory
    if (TxView* view = node.mapped().stg()) view->name_ = std::move(view_name);
    [[maybe_unused]] auto moved = children_.insert(std::move(node)).position;
    changed_ = true;
    ++version_;
    if (undo) pool_->journal()->add(std::move(undo));
    assert(linked(moved->first, moved->second));
    return S_OK;
}

HRESULT TxView::set_times(std::u16string_view name, const FILETIME* c, const FILETIME* a, const FILETIME* m) {
    (void)a;
    if (reverted) return STG_E_REVERTED;
    auto v = [](const FILETIME* f) { return uint64_t(f->dwLowDateTime) | uint64_t(f->dwHighDateTime) << 32; };
    if (name.empty()) {
        keep_fields();
        if (c) { ctime_ = v(c); ctime_set_ = true; }
        if (m) { mtime_ = v(m); mtime_set_ = true; }
        changed_ = true;
        return S_OK;
    }
    Child* ch;
    if (HRESULT hr = find(name, &ch); FAILED(hr)) return hr;
    Child::More& more = ch->extra();
    if (std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::times)) {
        undo->name = name;
        undo->fields.ctime = more.ctime;
        undo->fields.mtime = more.mtime;
        undo->fields.times_set = ch->times_set;
        pool_->journal()->add(std::move(undo));  // restores only what was there before
    }
    if (more.stg) more.stg->keep_fields();
    if (c) more.ctime = v(c);
    if (m) more.mtime = v(m);
    ch->times_set = true;
    if (more.stg) {
        uint64_t ct = more.ctime, mt = more.mtime;
        more.stg->take_times(c ? &ct : nullptr, m ? &mt : nullptr);
    }
    changed_ = true;
    return S_OK;
}

HRESULT TxView::set_class(const GUID& clsid) {
    if (reverted) return STG_E_REVERTED;
    keep_fields();
    clsid_ = clsid;
    class_set_ = true;
    changed_ = true;
    return S_OK;
}

HRESULT TxView::set_state_bits(uint32_t bits, uint32_t mask) {
    if (reverted) return STG_E_REVERTED;
    keep_fields();
    state_bits_ = (state_bits_ & ~mask) | (bits & mask);
    state_mask_ |= mask;
    changed_ = true;
    return S_OK;
}

bool TxView::child_open(std::u16string_view name) {
    auto it = children_.find(name);
    if (it == children_.end()) return false;
    const Child& c = it->second;
    return (c.stg() && c.stg()->opens > 0) || (c.stm && c.stm->opens > 0);
}


HRESULT TxView::revert() {
    for (auto& [name, c] : children_) revert_child(c);
    forget_searches();
    children_.clear();
    gone_.clear();
    ++version_;
    renamed_ = false;
    loaded_ = !base_;
    changed_ = false;
    class_set_ = ctime_set_ = mtime_set_ = false;
    state_mask_ = 0;
    return S_OK;
}

HRESULT TxView::rebase(Ref<StorageNode> base) {
    std::vector<PreparedView>().swap(prepared_views_);  // for a base that is gone
    std::vector<PreparedStream>().swap(prepared_streams_);
    // Level by level, so that a deep tree costs no stack.
    std::vector<std::pair<TxView*, Ref<StorageNode>>> work{{this, std::move(base)}};
    while (!work.empty()) {
        auto [view, b] = std::move(work.back());
        work.pop_back();
        view->base_ = std::move(b);
        if (!view->base_) continue;
        for (auto& [name, c] : view->children_) {
            if (!c.in_base()) continue;
            if (c.stg()) {
                Ref<StorageNode> sub;
                if (SUCCEEDED(view->base_->open_storage(c.base_name(), &sub))) work.push_back({c.stg(), sub});
            }
            if (c.stm) {
                Ref<StreamNode> sub;
                if (SUCCEEDED(view->base_->open_stream(c.base_name(), &sub))) c.stm->rebase(sub);
            }
        }
    }
    return S_OK;
}

bool TxView::changed() {
    std::vector<TxView*> work{this};
    while (!work.empty()) {
        TxView* view = work.back();
        work.pop_back();
        if (view->changed_) return true;
        for (auto& [name, c] : view->children_) {
            if (c.stm && c.stm->changed()) return true;
            if (c.stg()) work.push_back(c.stg());
        }
    }
    return false;
}

TxView::~TxView() {
    // Views below that only this one holds go with it: they are taken
    // apart here one by one, on a list threaded through them (no memory
    // is needed), instead of each destroying its own children.
    TxView* doomed = nullptr;
    take_storages(&doomed);
    while (doomed) {
        TxView* v = doomed;
        doomed = v->doomed_next_;
        v->take_storages(&doomed);
        v->release();  // the last reference; nothing below it is left to it
    }
}

// What debug builds check of a child of the view: it names the key of
// its entry, the views of its stream and storage name that key too, and
// a renamed one keeps the name it has in the base.
bool TxView::linked(const ChildName& key, const Child& c) {
    const std::u16string_view k = key;
    return c.key == &key && (!c.stm || !c.stm->name_key() || c.stm->name_key() == k.data()) &&
           (!c.stg() || c.stg()->name_.empty() || c.stg()->name_ == k) &&
           (c.base != Child::Base::renamed || c.more);
}

bool TxView::links_hold() const {
    for (const auto& [key, c] : children_)
        if (!linked(key, c)) return false;
    return true;
}

HRESULT TxView::load_base() {
    if (reverted) return STG_E_REVERTED;
    if (loaded_) return S_OK;
    if (!base_) return STG_E_REVERTED;
    // Child by child from the base's listing (in the format's order where
    // the base's tree is sound: each goes at the end).
    Ref<ChildCursor> kids;
    if (HRESULT hr = base_->cursor(&kids); FAILED(hr)) return hr;
    ElementInfo k;
    HRESULT hr;
    while ((hr = kids->next(k)) == S_OK) {
        if (!ChildName::fits(k.name)) return STG_E_DOCFILECORRUPT;
        auto it = children_.emplace_hint(children_.end(), std::piecewise_construct, std::forward_as_tuple(k.name),
                                         std::tuple<>());
        if (it->second.key) continue;  // a name the base has twice: the first one stands
        Child& c = it->second;
        c.base = Child::Base::same;
        c.type = k.type;
        c.state_bits = k.state_bits;
        c.size = k.size;
        if (k.clsid != GUID{} || k.ctime || k.mtime) {  // most streams have none
            Child::More& more = c.extra();
            more.clsid = k.clsid;
            more.ctime = k.ctime;
            more.mtime = k.mtime;
        }
        c.key = &it->first;  // last: a child left without it is filled again
    }
    if (FAILED(hr)) return hr;
    loaded_ = true;
    ++version_;
    return S_OK;
}

HRESULT TxView::find(std::u16string_view name, Child** out) {
    if (HRESULT hr = load(); FAILED(hr)) return hr;
    if (last_missed_ && same_name(missed_name_, name)) return STG_E_FILENOTFOUND;
    if (!ChildName::fits(name)) return STG_E_FILENOTFOUND;
    // From the child found or made last: the name itself, or a name past it
    // where it is the last child (elements made in order), needs no search.
    auto it = children_.end();
    if (last_found_ != children_.end()) {
        const int order = same_units(last_found_->first, name) ? 0 : compare_names(last_found_->first, name);
        if (order == 0) {
            *out = &last_found_->second;
            return S_OK;
        }
        if (order > 0 || last_found_ != std::prev(children_.end())) it = children_.lower_bound(name);
    } else if (!children_.empty() && compare_names(children_.rbegin()->first, name) >= 0) {
        it = children_.lower_bound(name);
    }
    if (it == children_.end() || compare_names(it->first, name) != 0) {
        try {
            missed_name_ = ChildName(name);
            missed_at_ = it;
            last_missed_ = true;
        } catch (const std::bad_alloc&) {
            last_missed_ = false;
        }
        return STG_E_FILENOTFOUND;
    }
    last_found_ = it;
    *out = &it->second;
    return S_OK;
}

void TxView::take_times(const uint64_t* c, const uint64_t* m) {
    if (c) {
        ctime_ = *c;
        ctime_set_ = true;
    }
    if (m) {
        mtime_ = *m;
        mtime_set_ = true;
    }
}

ElementInfo TxView::current(Child& c) {
    ElementInfo i;
    i.name = c.name();
    i.type = c.type;
    i.clsid = c.clsid();
    i.state_bits = c.state_bits;
    i.ctime = c.ctime();
    i.mtime = c.mtime();
    i.size = c.size;
    if (TxView* view = c.stg()) {
        ElementInfo s;
        if (SUCCEEDED(view->info(s))) {
            i.clsid = s.clsid;
            i.state_bits = s.state_bits;
            i.ctime = s.ctime;
            i.mtime = s.mtime;
        }
    }
    if (c.stm) i.size = c.stm->size();
    return i;
}

void TxView::let_go(Child& c) {
    if (!c.stm || c.in_base() || !c.stm->only_holder()) return;
    if (!c.stm->park(&c.parked)) return;
    c.size = c.stm->size();
    c.stm = Ref<TxStream>();
}

void TxView::revert_child(Child& c) {
    if (TxView* view = c.stg()) view->revert_all();
    if (c.stm) c.stm->reverted = true;
}

// Marks this view and every view and stream below it reverted, level by
// level on a list threaded through the views: it runs on releases, so it
// needs no memory.
void TxView::revert_all() {
    TxView* work = this;
    walk_next_ = nullptr;
    while (work) {
        TxView* view = work;
        work = view->walk_next_;
        view->reverted = true;
        for (auto& [name, c] : view->children_) {
            if (c.stm) c.stm->reverted = true;
            TxView* below = c.stg();
            if (!below) continue;
            below->walk_next_ = work;
            work = below;
        }
    }
}

// Moves this view's references to the views below it that nobody else
// holds onto the list `doomed`.
void TxView::take_storages(TxView** doomed) {
    if (!subviews_) return;
    for (auto& [name, c] : children_) {
        if (!c.stg() || !c.stg()->only_holder()) continue;
        TxView* child = c.more->stg.detach();
        child->doomed_next_ = *doomed;
        *doomed = child;
    }
}

// The view's listing: its children from the one after the name it gave
// last (found again after a change to the children).
class TxView::Cursor final : public ChildCursor {
public:
    explicit Cursor(Ref<TxView> view) : view_(std::move(view)) {}
    HRESULT next(ElementInfo& out) override {
        TxView& v = *view_;
        if (HRESULT hr = v.load(); FAILED(hr)) return hr;
        if (version_ != v.version_) {
            at_ = started_ ? v.children_.upper_bound(last_) : v.children_.begin();
            version_ = v.version_;
        }
        if (at_ == v.children_.end()) return S_FALSE;
        out = v.current(at_->second);
        last_ = at_->first;
        started_ = true;
        ++at_;
        return S_OK;
    }
    void restart() override {
        started_ = false;
        version_ = UINT64_MAX;
    }
    HRESULT clone(Ref<ChildCursor>* out) override {
        auto* c = new (std::nothrow) Cursor(view_);
        if (!c) return STG_E_INSUFFICIENTMEMORY;
        Ref<ChildCursor> held(c);
        c->started_ = started_;
        c->last_ = last_;
        c->version_ = version_;
        c->at_ = at_;
        *out = std::move(held);
        return S_OK;
    }

private:
    Ref<TxView> view_;
    bool started_ = false;
    ChildName last_;
    uint64_t version_ = UINT64_MAX;
    Children::iterator at_;
};

HRESULT TxView::cursor(Ref<ChildCursor>* out) {
    if (reverted) return STG_E_REVERTED;
    auto* c = new (std::nothrow) Cursor(Ref<TxView>(this));
    if (!c) return STG_E_INSUFFICIENTMEMORY;
    *out = Ref<ChildCursor>(c);
    return S_OK;
}

HRESULT make_tx_storage(Ref<StorageNode> base, Ref<TxStorage>* out, Ref<TxPool> pool) {
    if (!pool) pool = Ref<TxPool>(new (std::nothrow) TxPool);
    if (!pool) return STG_E_INSUFFICIENTMEMORY;
    auto* t = new (std::nothrow) TxView(std::move(base), std::move(pool));
    if (!t) return STG_E_INSUFFICIENTMEMORY;
    *out = Ref<TxStorage>(t);
    return S_OK;
}

}  // namespace kvcfb
