// Transactions over a lower layer (see tx_node.h): the view of a storage.
//
// The view loads its base's child list on first use and keeps, per child,
// the name it has in the base ("" for new ones), its current information,
// and the views of children opened through it (streams: tx_stream.h).
// apply() replays the view onto the base in an order that cannot collide:
// destroys, renames through temporary names, creations, then contents; it
// only reads the view.
#include "docfile/tx_node.h"
#include "docfile/tx_stream.h"

#include "docfile/byte_store.h"
#include "docfile/directory.h"
#include "docfile/docfile.h"
#include "docfile/node_pool.h"

#include "com/entry_guard.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <tuple>
#include <unordered_map>

namespace kvcfb {

namespace {

struct NameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const { return compare_names(a, b) < 0; }
};

class TxStorageImpl final : public TxStorage {
public:
    TxStorageImpl(Ref<StorageNode> base, Ref<TxPool> pool) : base_(std::move(base)), pool_(std::move(pool)) {}

    HRESULT info(ElementInfo& out) override {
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
    HRESULT list(std::vector<ElementInfo>& out) override {
        if (HRESULT hr = load(); FAILED(hr)) return hr;
        out.clear();
        out.reserve(children_.size());
        for (auto& [name, c] : children_) out.push_back(current(c));
        return S_OK;
    }
    HRESULT cursor(Ref<ChildCursor>* out) override;
    HRESULT lookup(const std::u16string& name, ElementInfo* out) override {
        Child* c;
        if (HRESULT hr = find(name, &c); FAILED(hr)) return hr;
        if (out) *out = current(*c);
        return S_OK;
    }
    HRESULT open_storage(const std::u16string& name, Ref<StorageNode>* out) override {
        Child* c;
        if (HRESULT hr = find(name, &c); FAILED(hr)) return hr;
        if (c->info.type != kTypeStorage) return STG_E_FILENOTFOUND;
        if (!c->stg) {
            Ref<StorageNode> b;
            if (c->in_base()) {
                if (HRESULT hr = base_->open_storage(c->base_name(), &b); FAILED(hr)) return hr;
            }
            c->stg = Ref<TxStorageImpl>(new (std::nothrow) TxStorageImpl(b, pool_));
            if (!c->stg) return STG_E_INSUFFICIENTMEMORY;
            if (made_under_current(*c)) c->stg->made_under_ = c->made_under;
            if (!b) c->stg->loaded_ = true;
            // Times given to the element in this transaction are its own.
            if (c->times_set) c->stg->take_times(&c->info.ctime, &c->info.mtime);
        }
        c->stg->name_ = c->name();
        *out = Ref<StorageNode>(c->stg.get());
        return S_OK;
    }
    HRESULT open_stream(const std::u16string& name, Ref<StreamNode>* out) override {
        Child* c;
        if (HRESULT hr = find(name, &c); FAILED(hr)) return hr;
        if (c->info.type != kTypeStream) return STG_E_FILENOTFOUND;
        if (!c->stm) {
            Ref<StreamNode> b;
            if (c->in_base()) {
                if (HRESULT hr = base_->open_stream(c->base_name(), &b); FAILED(hr)) return hr;
            }
            c->stm = Ref<TxStream>(new (std::nothrow) TxStream(b, pool_));
            if (!c->stm) return STG_E_INSUFFICIENTMEMORY;
            if (made_under_current(*c)) c->stm->made_under(c->made_under);
        }
        c->stm->set_name(c->name());
        *out = Ref<StreamNode>(c->stm.get());
        return S_OK;
    }
    HRESULT create(const std::u16string& name, uint8_t type) override {
        if (HRESULT hr = load(); FAILED(hr)) return hr;
        // A search that just missed the name tells where it goes.
        auto pos = children_.end();
        if (last_missed_ && compare_names(missed_name_, name) == 0) {
            pos = missed_at_;
        } else {
            pos = children_.lower_bound(name);
            if (pos != children_.end() && compare_names(pos->first, name) == 0) return STG_E_FILEALREADYEXISTS;
        }
        std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::created);
        if (undo) undo->name = name;
        last_found_ = children_.emplace_hint(pos, std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>());
        Child& c = last_found_->second;
        c.key = &last_found_->first;
        if (TxJournal* j = pool_->journal()) c.made_under = j->id();
        c.info.type = type;
        if (type == kTypeStorage) c.info.ctime = c.info.mtime = filetime_now();
        c.times_set = type == kTypeStorage;
        last_missed_ = false;
        changed_ = true;
        ++version_;
        if (undo) pool_->journal()->add(std::move(undo));
        assert(linked(last_found_->first, c));
        return S_OK;
    }
    HRESULT destroy(const std::u16string& name) override {
        if (HRESULT hr = load(); FAILED(hr)) return hr;
        auto it = children_.find(name);
        if (it == children_.end()) return STG_E_FILENOTFOUND;
        // In a nested commit that may be taken back, the child is kept aside
        // (its nodes become reverted only once the commit holds).
        std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::destroyed);
        // The base keeps the element until the commit, under its base name.
        if (it->second.in_base()) {
            gone_.push_back(it->second.base_name());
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
    HRESULT rename(const std::u16string& from, const std::u16string& to) override {
        if (HRESULT hr = load(); FAILED(hr)) return hr;
        forget_searches();
        auto it = children_.find(from);
        if (it == children_.end()) return STG_E_FILENOTFOUND;
        auto other = children_.find(to);
        if (other != children_.end() && other != it) return STG_E_FILEALREADYEXISTS;
        // Made first: once the entry is out of the table, nothing may throw.
        std::u16string key = to, view_name = it->second.stg ? to : std::u16string();
        std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::renamed);
        if (undo) {
            undo->name = to;
            undo->old_name = from;
            undo->base = it->second.base;
            undo->base_renamed = it->second.base_renamed;
            if (it->second.stg) undo->view_name = it->second.stg->name_;
        }
        if (Child& c = it->second; c.base == Child::Base::same) {
            c.base_renamed = c.name();  // the base keeps the old name until the commit
            c.base = Child::Base::renamed;
        }
        auto node = children_.extract(it);
        node.key() = std::move(key);  // which the child's name refers to
        if (node.mapped().stm) node.mapped().stm->set_name(node.key());  // the node keeps its place in memory
        if (node.mapped().stg) node.mapped().stg->name_ = std::move(view_name);
        [[maybe_unused]] auto moved = children_.insert(std::move(node)).position;
        changed_ = true;
        ++version_;
        if (undo) pool_->journal()->add(std::move(undo));
        assert(linked(moved->first, moved->second));
        return S_OK;
    }
    HRESULT set_times(const std::u16string& name, const FILETIME* c, const FILETIME* a, const FILETIME* m) override {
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
        if (std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::times)) {
            undo->name = name;
            undo->fields.ctime = ch->info.ctime;
            undo->fields.mtime = ch->info.mtime;
            undo->fields.times_set = ch->times_set;
            pool_->journal()->add(std::move(undo));  // restores only what was there before
        }
        if (ch->stg) ch->stg->keep_fields();
        if (c) ch->info.ctime = v(c);
        if (m) ch->info.mtime = v(m);
        ch->times_set = true;
        if (ch->stg) {
            uint64_t ct = ch->info.ctime, mt = ch->info.mtime;
            ch->stg->take_times(c ? &ct : nullptr, m ? &mt : nullptr);
        }
        changed_ = true;
        return S_OK;
    }
    HRESULT set_class(const GUID& clsid) override {
        if (reverted) return STG_E_REVERTED;
        keep_fields();
        clsid_ = clsid;
        class_set_ = true;
        changed_ = true;
        return S_OK;
    }
    HRESULT set_state_bits(uint32_t bits, uint32_t mask) override {
        if (reverted) return STG_E_REVERTED;
        keep_fields();
        state_bits_ = (state_bits_ & ~mask) | (bits & mask);
        state_mask_ |= mask;
        changed_ = true;
        return S_OK;
    }
    bool child_open(const std::u16string& name) override {
        auto it = children_.find(name);
        if (it == children_.end()) return false;
        const Child& c = it->second;
        return (c.stg && c.stg->opens > 0) || (c.stm && c.stm->opens > 0);
    }

    // Into a transacted parent (the caller makes a commit into a direct one
    // all or nothing with a savepoint of the file): every change apply()
    // makes to the parent's views goes into a journal, which a failure on
    // the way (memory included) rolls back.
    HRESULT commit() override {
        TxJournal journal;
        pool_->set_journal(&journal);
        HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] {
            HRESULT applied = apply();
            return FAILED(applied) ? applied : prepare_finish();
        });
        pool_->set_journal(nullptr);
        if (FAILED(hr)) {
            journal.rollback();
            return hr;
        }
        journal.keep();
        finish_prepared();
        return S_OK;
    }
    HRESULT apply() override { return base_ ? apply_to(*base_) : STG_E_REVERTED; }
    HRESULT finish() override {
        if (HRESULT hr = prepare_finish(); FAILED(hr)) return hr;
        finish_prepared();
        return S_OK;
    }
    HRESULT revert() override {
        for (auto& [name, c] : children_) revert_child(c);
        forget_searches();
        children_.clear();
        gone_.clear();
        ++version_;
        loaded_ = !base_;
        changed_ = false;
        class_set_ = ctime_set_ = mtime_set_ = false;
        state_mask_ = 0;
        return S_OK;
    }
    HRESULT rebase(Ref<StorageNode> base) override {
        std::vector<PreparedView>().swap(prepared_views_);  // for a base that is gone
        std::vector<PreparedStream>().swap(prepared_streams_);
        // Level by level, so that a deep tree costs no stack.
        std::vector<std::pair<TxStorageImpl*, Ref<StorageNode>>> work{{this, std::move(base)}};
        while (!work.empty()) {
            auto [view, b] = std::move(work.back());
            work.pop_back();
            view->base_ = std::move(b);
            if (!view->base_) continue;
            for (auto& [name, c] : view->children_) {
                if (!c.in_base()) continue;
                if (c.stg) {
                    Ref<StorageNode> sub;
                    if (SUCCEEDED(view->base_->open_storage(c.base_name(), &sub))) work.push_back({c.stg.get(), sub});
                }
                if (c.stm) {
                    Ref<StreamNode> sub;
                    if (SUCCEEDED(view->base_->open_stream(c.base_name(), &sub))) c.stm->rebase(sub);
                }
            }
        }
        return S_OK;
    }
    bool changed() override {
        std::vector<TxStorageImpl*> work{this};
        while (!work.empty()) {
            TxStorageImpl* view = work.back();
            work.pop_back();
            if (view->changed_) return true;
            for (auto& [name, c] : view->children_) {
                if (c.stm && c.stm->changed()) return true;
                if (c.stg) work.push_back(c.stg.get());
            }
        }
        return false;
    }
    ~TxStorageImpl() override {
        // Views below that only this one holds go with it: they are taken
        // apart here one by one, on a list threaded through them (no memory
        // is needed), instead of each destroying its own children.
        TxStorageImpl* doomed = nullptr;
        take_storages(&doomed);
        while (doomed) {
            TxStorageImpl* v = doomed;
            doomed = v->doomed_next_;
            v->take_storages(&doomed);
            v->release();  // the last reference; nothing below it is left to it
        }
    }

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
        Ref<TxStorageImpl> stg;
        Ref<TxStream> stm;
    };

    // What debug builds check of a child of the view: it names the key of
    // its entry, the views of its stream and storage name that key too, and
    // a renamed one keeps the name it has in the base.
    static bool linked(const std::u16string& key, const Child& c) {
        return c.key == &key && (!c.stm || !c.stm->name_key() || c.stm->name_key() == &key) &&
               (!c.stg || c.stg->name_.empty() || c.stg->name_ == key) &&
               (c.base != Child::Base::renamed || !c.base_renamed.empty());
    }
    bool links_hold() const {
        for (const auto& [key, c] : children_)
            if (!linked(key, c)) return false;
        return true;
    }

    HRESULT load() {
        if (reverted) return STG_E_REVERTED;
        if (loaded_) return S_OK;
        if (!base_) return STG_E_REVERTED;
        std::vector<ElementInfo> kids;
        if (HRESULT hr = base_->list(kids); FAILED(hr)) return hr;
        for (ElementInfo& k : kids) {
            Child c;
            c.base = Child::Base::same;
            std::u16string name = std::move(k.name);
            c.info = std::move(k);
            auto it = children_.emplace(std::move(name), std::move(c)).first;
            it->second.key = &it->first;
        }
        loaded_ = true;
        ++version_;
        return S_OK;
    }
    HRESULT find(const std::u16string& name, Child** out) {
        if (HRESULT hr = load(); FAILED(hr)) return hr;
        if (last_found_ != children_.end() && compare_names(last_found_->first, name) == 0) {
            *out = &last_found_->second;
            return S_OK;
        }
        if (last_missed_ && compare_names(missed_name_, name) == 0) return STG_E_FILENOTFOUND;
        // Names past the last one (elements made in order) need no search.
        auto it = !children_.empty() && compare_names(children_.rbegin()->first, name) < 0 ? children_.end()
                                                                                          : children_.lower_bound(name);
        if (it == children_.end() || compare_names(it->first, name) != 0) {
            try {
                missed_name_ = name;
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
    // Any change to the children but a creation forgets the last searches.
    void forget_searches() {
        last_found_ = children_.end();
        last_missed_ = false;
    }
    // The view of an opened storage keeps its times (set through it or
    // through this parent) as it keeps its class.
    void take_times(const uint64_t* c, const uint64_t* m) {
        if (c) {
            ctime_ = *c;
            ctime_set_ = true;
        }
        if (m) {
            mtime_ = *m;
            mtime_set_ = true;
        }
    }
    ElementInfo current(Child& c) {
        ElementInfo i = c.info;
        i.name = c.name();
        if (c.stg) {
            ElementInfo s;
            if (SUCCEEDED(c.stg->info(s))) {
                i.clsid = s.clsid;
                i.state_bits = s.state_bits;
                i.ctime = s.ctime;
                i.mtime = s.mtime;
            }
        }
        if (c.stm) i.size = c.stm->size();
        return i;
    }
    void revert_child(Child& c) {
        if (c.stg) {
            c.stg->revert_all();
        }
        if (c.stm) c.stm->reverted = true;
    }
    // Marks this view and every view and stream below it reverted, level by
    // level on a list threaded through the views: it runs on releases, so it
    // needs no memory.
    void revert_all() {
        TxStorageImpl* work = this;
        walk_next_ = nullptr;
        while (work) {
            TxStorageImpl* view = work;
            work = view->walk_next_;
            view->reverted = true;
            for (auto& [name, c] : view->children_) {
                if (c.stm) c.stm->reverted = true;
                if (!c.stg) continue;
                c.stg->walk_next_ = work;
                work = c.stg.get();
            }
        }
    }
    // Moves this view's references to the views below it that nobody else
    // holds onto the list `doomed`.
    void take_storages(TxStorageImpl** doomed) {
        for (auto& [name, c] : children_) {
            if (!c.stg || !c.stg->only_holder()) continue;
            TxStorageImpl* child = c.stg.detach();
            child->doomed_next_ = *doomed;
            *doomed = child;
        }
    }

    // Replays the view and every view below it onto `top`, depth first with
    // an explicit stack (trees may be many thousands of storages deep). Each
    // storage's names are settled before its children's contents, and its
    // own fields after them.
    HRESULT apply_to(StorageNode& top) {
        struct Frame {
            TxStorageImpl* view;
            Ref<StorageNode> hold;  // keeps `base` alive below the top
            StorageNode* base;
            Children::iterator next;
        };
        std::vector<Frame> stack;
        // Starts a storage: a view that was never looked into only has its own fields.
        auto enter = [&](TxStorageImpl* view, StorageNode* base, Ref<StorageNode> hold) -> HRESULT {
            assert(view->links_hold());
            if (!view->loaded_) return view->apply_self(*base);
            if (HRESULT hr = view->apply_names(*base); FAILED(hr)) return hr;
            stack.push_back({view, std::move(hold), base, view->children_.begin()});
            return S_OK;
        };
        if (HRESULT hr = enter(this, &top, Ref<StorageNode>()); FAILED(hr)) return hr;
        while (!stack.empty()) {
            const size_t depth = stack.size();
            Frame& f = stack.back();
            if (f.next == f.view->children_.end()) {
                if (HRESULT hr = f.view->apply_self(*f.base); FAILED(hr)) return hr;
                stack.pop_back();
                if (stack.empty()) break;
                Frame& parent = stack.back();
                if (HRESULT hr = apply_times(*parent.base, parent.next->second); FAILED(hr)) return hr;
                ++parent.next;
                continue;
            }
            Child& c = f.next->second;
            StorageNode& b = *f.base;
            bool fresh = !c.in_base();
            if (fresh && c.stm && c.info.type == kTypeStream) {
                // A new stream is made with its bytes in one step; its node
                // only where someone still holds the view's stream.
                Ref<StreamNode> sub;
                Ref<StreamNode>* want = c.stm->only_holder() ? nullptr : &sub;
                HRESULT made = b.create_stream_with(c.name(), *c.stm, want);
                if (made == STG_E_FILEALREADYEXISTS) {
                    if (HRESULT hr = b.destroy(c.name()); FAILED(hr)) return hr;
                    made = b.create_stream_with(c.name(), *c.stm, want);
                }
                if (FAILED(made)) return made;
                c.stm->applied_to(std::move(sub));
                if (HRESULT hr = apply_times(b, c); FAILED(hr)) return hr;
                ++stack.back().next;
                continue;
            }
            if (fresh) {
                // An element the base still has under that name goes first.
                HRESULT made = b.create(c.name(), c.info.type);
                if (made == STG_E_FILEALREADYEXISTS) {
                    if (HRESULT hr = b.destroy(c.name()); FAILED(hr)) return hr;
                    made = b.create(c.name(), c.info.type);
                }
                if (FAILED(made)) return made;
            }
            if (c.info.type == kTypeStorage) {
                if (c.stg) {
                    Ref<StorageNode> sub;
                    if (HRESULT hr = b.open_storage(c.name(), &sub); FAILED(hr)) return hr;
                    StorageNode* raw = sub.get();
                    if (HRESULT hr = enter(c.stg.get(), raw, std::move(sub)); FAILED(hr)) return hr;
                    if (stack.size() > depth) continue;  // its times follow once its contents are in
                }
            } else if (c.stm && (c.stm->changed() || fresh)) {
                Ref<StreamNode> sub;
                if (HRESULT hr = b.open_stream(c.name(), &sub); FAILED(hr)) return hr;
                if (HRESULT hr = c.stm->apply(*sub); FAILED(hr)) return hr;
                c.stm->applied_to(std::move(sub));
            }
            if (HRESULT hr = apply_times(b, c); FAILED(hr)) return hr;
            ++stack.back().next;
        }
        return S_OK;
    }
    // Destroys what the view no longer has and renames what it renamed.
    HRESULT apply_names(StorageNode& b) {
        for (const std::u16string& name : gone_) {
            // Gone already where an earlier attempt of this commit got so far.
            if (HRESULT hr = b.destroy(name); FAILED(hr) && hr != STG_E_FILENOTFOUND) return hr;
        }
        // Renames through temporary names, so that swaps cannot collide.
        std::vector<std::pair<std::u16string, const Child*>> moved;
        unsigned serial = 0;
        for (auto& [name, c] : children_) {
            if (!c.in_base() || compare_names(c.base_name(), c.name()) == 0) {
                if (c.in_base() && c.base_name() != c.name()) {
                    if (HRESULT hr = b.rename(c.base_name(), c.name()); FAILED(hr)) return hr;
                }
                continue;
            }
            std::u16string tmp = u"\x01kvtx";
            for (unsigned v = ++serial; v; v /= 10) tmp.push_back(char16_t(u'0' + v % 10));
            if (HRESULT hr = b.rename(c.base_name(), tmp); FAILED(hr)) return hr;
            moved.push_back({tmp, &c});
        }
        for (auto& [tmp, c] : moved) {
            if (HRESULT hr = b.rename(tmp, c->name()); FAILED(hr)) return hr;
        }
        return S_OK;
    }
    static HRESULT apply_times(StorageNode& b, const Child& c) {
        // An opened storage's view holds the latest times given to it.
        uint64_t ctime = c.info.ctime, mtime = c.info.mtime;
        bool set = c.times_set;
        if (c.stg && c.stg->ctime_set_) ctime = c.stg->ctime_, set = true;
        if (c.stg && c.stg->mtime_set_) mtime = c.stg->mtime_, set = true;
        if (!set) return S_OK;
        FILETIME ct{DWORD(ctime), DWORD(ctime >> 32)};
        FILETIME mt{DWORD(mtime), DWORD(mtime >> 32)};
        return b.set_times(c.name(), &ct, nullptr, &mt);
    }
    HRESULT apply_self(StorageNode& b) {
        if (class_set_) {
            if (HRESULT hr = b.set_class(clsid_); FAILED(hr)) return hr;
        }
        if (state_mask_) {
            if (HRESULT hr = b.set_state_bits(state_bits_, state_mask_); FAILED(hr)) return hr;
        }
        if (ctime_set_ || mtime_set_) {
            FILETIME ct{DWORD(ctime_), DWORD(ctime_ >> 32)}, mt{DWORD(mtime_), DWORD(mtime_ >> 32)};
            if (HRESULT hr = b.set_times(u"", ctime_set_ ? &ct : nullptr, nullptr, mtime_set_ ? &mt : nullptr);
                FAILED(hr))
                return hr;
        }
        return S_OK;
    }
    // After the base took the view: the base is the truth again. In two
    // steps, so that the view can never be left half finished:
    // prepare_finish() finds, for this view and every view and stream below
    // it, the node it stands on now (it may fail, for want of memory,
    // changing nothing); finish_prepared() makes those the bases and empties
    // the views, needing no memory.
    HRESULT prepare_finish() override {
        prepared_views_.clear();
        prepared_streams_.clear();
        try {
            prepared_views_.push_back({this, base_});
            for (size_t i = 0; i < prepared_views_.size(); ++i) {
                TxStorageImpl* view = prepared_views_[i].view;
                StorageNode* b = prepared_views_[i].base.get();
                for (auto& [name, c] : view->children_) {
                    if (c.stg) {
                        Ref<StorageNode> sub;
                        if (b && out_of_memory(b->open_storage(c.name(), &sub))) throw std::bad_alloc();
                        prepared_views_.push_back({c.stg.get(), std::move(sub)});
                    }
                    if (c.stm) {
                        Ref<StreamNode> sub = c.stm->applied();
                        // Nobody holds the stream's view: the next opening
                        // makes a new one over the base.
                        const bool drop = !sub && c.stm->only_holder();
                        if (!sub && !drop && b && out_of_memory(b->open_stream(c.name(), &sub))) throw std::bad_alloc();
                        prepared_streams_.push_back({&c, std::move(sub), drop});
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            prepared_views_.clear();
            prepared_streams_.clear();
            return STG_E_INSUFFICIENTMEMORY;
        }
        return S_OK;
    }
    void finish_prepared() override {
        for (PreparedView& p : prepared_views_) {
            TxStorageImpl* view = p.view;
            assert(view->links_hold());
            view->base_ = std::move(p.base);
            view->changed_ = false;
            std::vector<std::u16string>().swap(view->gone_);
            view->class_set_ = view->ctime_set_ = view->mtime_set_ = false;
            view->state_mask_ = 0;
            for (auto& [name, c] : view->children_) {
                c.base = Child::Base::same;
                std::u16string().swap(c.base_renamed);
                c.times_set = false;
            }
        }
        for (PreparedStream& p : prepared_streams_) {
            if (p.drop) {
                p.child->stm = Ref<TxStream>();
            } else {
                p.child->stm->finish(std::move(p.base));
            }
        }
        std::vector<PreparedView>().swap(prepared_views_);
        std::vector<PreparedStream>().swap(prepared_streams_);
    }
    static bool out_of_memory(HRESULT hr) { return hr == STG_E_INSUFFICIENTMEMORY || hr == E_OUTOFMEMORY; }
    struct PreparedView {
        TxStorageImpl* view;
        Ref<StorageNode> base;
    };
    struct PreparedStream {
        Child* child;
        Ref<StreamNode> base;
        bool drop;
    };
    std::vector<PreparedView> prepared_views_;
    std::vector<PreparedStream> prepared_streams_;

    Ref<StorageNode> base_;
    TxStorageImpl* doomed_next_ = nullptr;  // while a parent view is torn down
    TxStorageImpl* walk_next_ = nullptr;    // while a parent view is reverted
    std::u16string name_;  // as its parent's view names it (empty for a root view)
    bool loaded_ = false;
    bool changed_ = false;
    // The children by name, in the format's order; their nodes from a pool
    // of the view's own.
    using Children = std::map<std::u16string, Child, NameLess, PoolAllocator<std::pair<const std::u16string, Child>>>;
    NodePool child_nodes_;
    Children children_{NameLess(), Children::allocator_type(&child_nodes_)};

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
        Ref<TxStorageImpl> view;
        Fields fields;  // own_fields: the view's; times: the child's times; else changed_ alone
        std::u16string name, old_name, base_renamed, view_name;
        Child::Base base = Child::Base::none;
        Children::node_type child;  // destroyed: the child, kept aside
        bool gone_added = false;    // destroyed: its base name went onto gone_

        ViewUndo(TxStorageImpl* v, Kind k) : kind(k), view(v), fields(v->fields()) {}
        static std::unique_ptr<ViewUndo> make(TxStorageImpl* v, Kind k) {
            TxJournal* j = v->pool_->journal();
            if (!j || v->made_under_ == j->id()) return nullptr;
            auto u = std::make_unique<ViewUndo>(v, k);
            j->reserve();
            return u;
        }
        void undo() noexcept override {
            TxStorageImpl& v = *view;
            v.forget_searches();
            switch (kind) {
            case created:
                if (auto it = v.children_.find(name); it != v.children_.end()) {
                    v.revert_child(it->second);
                    v.children_.erase(it);
                }
                break;
            case destroyed:
                v.children_.insert(std::move(child));
                if (gone_added) v.gone_.pop_back();
                break;
            case renamed:
                if (auto it = v.children_.find(name); it != v.children_.end()) {
                    auto node = v.children_.extract(it);
                    node.key() = std::move(old_name);
                    node.mapped().base = base;
                    node.mapped().base_renamed = std::move(base_renamed);
                    if (node.mapped().stm) node.mapped().stm->set_name(node.key());
                    if (node.mapped().stg) node.mapped().stg->name_ = std::move(view_name);
                    v.children_.insert(std::move(node));
                }
                break;
            case times:
                if (auto it = v.children_.find(name); it != v.children_.end()) {
                    it->second.info.ctime = fields.ctime;
                    it->second.info.mtime = fields.mtime;
                    it->second.times_set = fields.times_set;
                }
                v.changed_ = fields.changed;
                break;
            case own_fields:
                v.clsid_ = fields.clsid;
                v.class_set_ = fields.class_set;
                v.state_bits_ = fields.state_bits;
                v.state_mask_ = fields.state_mask;
                v.ctime_ = fields.ctime;
                v.mtime_ = fields.mtime;
                v.ctime_set_ = fields.ctime_set;
                v.mtime_set_ = fields.mtime_set;
                break;
            }
            v.changed_ = fields.changed;
            ++v.version_;
        }
        void keep() noexcept override {
            if (kind == destroyed && child) view->revert_child(child.mapped());
        }
    };
    // The view was made for a child created under this journal, whose
    // rollback takes it out whole: its changes there need no records.
    uint64_t made_under_ = 0;
    bool made_under_current(const Child& c) const {
        TxJournal* j = pool_->journal();
        return j && c.made_under == j->id();
    }
    // Records the view's own fields before they change, under a journal.
    void keep_fields() {
        if (std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::own_fields))
            pool_->journal()->add(std::move(undo));
    }

    uint64_t version_ = 0;  // changes with every change to the children (listings find their place again)
    // The base names of the elements of the base this view destroyed (the
    // commit destroys them there first).
    std::vector<std::u16string> gone_;
    // The view's listing: its children from the one after the name it gave
    // last (found again after a change to the children).
    class Cursor final : public ChildCursor {
    public:
        explicit Cursor(Ref<TxStorageImpl> view) : view_(std::move(view)) {}
        HRESULT next(ElementInfo& out) override {
            TxStorageImpl& v = *view_;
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
        Ref<TxStorageImpl> view_;
        bool started_ = false;
        std::u16string last_;
        uint64_t version_ = UINT64_MAX;
        Children::iterator at_;
    };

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

HRESULT TxStorageImpl::cursor(Ref<ChildCursor>* out) {
    if (reverted) return STG_E_REVERTED;
    auto* c = new (std::nothrow) Cursor(Ref<TxStorageImpl>(this));
    if (!c) return STG_E_INSUFFICIENTMEMORY;
    *out = Ref<ChildCursor>(c);
    return S_OK;
}

}  // namespace

HRESULT make_tx_storage(Ref<StorageNode> base, Ref<TxStorage>* out, Ref<TxPool> pool) {
    if (!pool) pool = Ref<TxPool>(new (std::nothrow) TxPool);
    if (!pool) return STG_E_INSUFFICIENTMEMORY;
    auto* t = new (std::nothrow) TxStorageImpl(std::move(base), std::move(pool));
    if (!t) return STG_E_INSUFFICIENTMEMORY;
    *out = Ref<TxStorage>(t);
    return S_OK;
}

}  // namespace kvcfb
