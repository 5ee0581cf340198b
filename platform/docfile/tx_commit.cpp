// Transactions, the commit (tx_view.h): the view replayed onto its base in
// an order that cannot collide (destroys, renames through temporary names,
// creations, then contents), reading the view only, then the view emptied
// once the base holds its changes. A commit into a transacted base is all or
// nothing: the base's changes go into a journal that a failure rolls back.
#include "docfile/tx_view.h"

#include "com/entry_guard.h"

#include <cassert>
#include <new>

namespace kvcfb {

namespace {

bool out_of_memory(HRESULT hr) { return hr == STG_E_INSUFFICIENTMEMORY || hr == E_OUTOFMEMORY; }

// The bytes a new stream's view left in its entry, for the stream made of them.
class ParkedContent final : public StreamContent {
public:
    explicit ParkedContent(const ParkedBytes& bytes) : bytes_(bytes) {}
    HRESULT write_into(StreamNode& target) override { return target.write(0, bytes_.data(), bytes_.size()); }

private:
    const ParkedBytes& bytes_;
};

}  // namespace

// Into a transacted parent (the caller makes a commit into a direct one
// all or nothing with a savepoint of the file): every change apply()
// makes to the parent's views goes into a journal, which a failure on
// the way (memory included) rolls back.
HRESULT TxView::commit() {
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

HRESULT TxView::apply() { return base_ ? apply_to(*base_) : STG_E_REVERTED; }

HRESULT TxView::finish() {
    if (HRESULT hr = prepare_finish(); FAILED(hr)) return hr;
    finish_prepared();
    return S_OK;
}

// Replays the view and every view below it onto `top`, depth first with
// an explicit stack (trees may be many thousands of storages deep). Each
// storage's names are settled before its children's contents, and its
// own fields after them.
HRESULT TxView::apply_to(StorageNode& top) {
    struct Frame {
        TxView* view;
        Ref<StorageNode> hold;  // keeps `base` alive below the top
        StorageNode* base;
        Children::iterator next;
    };
    std::vector<Frame> stack;
    // Starts a storage: a view that was never looked into only has its own fields.
    auto enter = [&](TxView* view, StorageNode* base, Ref<StorageNode> hold) -> HRESULT {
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
        if (fresh && c.type == kTypeStream && (c.stm || c.parked)) {
            // A new stream is made with its bytes in one step; its node
            // only where someone still holds the view's stream.
            Ref<StreamNode> sub;
            Ref<StreamNode>* want = c.stm && !c.stm->only_holder() ? &sub : nullptr;
            ParkedContent parked(c.parked);
            StreamContent& content = c.stm ? static_cast<StreamContent&>(*c.stm) : parked;
            HRESULT made = b.create_stream_with(c.name(), content, want);
            if (made == STG_E_FILEALREADYEXISTS) {
                if (HRESULT hr = b.destroy(c.name()); FAILED(hr)) return hr;
                made = b.create_stream_with(c.name(), content, want);
            }
            if (FAILED(made)) return made;
            if (c.stm) c.stm->applied_to(std::move(sub));
            if (HRESULT hr = apply_times(b, c); FAILED(hr)) return hr;
            ++stack.back().next;
            continue;
        }
        if (fresh) {
            // An element the base still has under that name goes first.
            HRESULT made = b.create(c.name(), c.type);
            if (made == STG_E_FILEALREADYEXISTS) {
                if (HRESULT hr = b.destroy(c.name()); FAILED(hr)) return hr;
                made = b.create(c.name(), c.type);
            }
            if (FAILED(made)) return made;
        }
        if (c.type == kTypeStorage) {
            if (TxView* view = c.stg()) {
                Ref<StorageNode> sub;
                if (HRESULT hr = b.open_storage(c.name(), &sub); FAILED(hr)) return hr;
                StorageNode* raw = sub.get();
                if (HRESULT hr = enter(view, raw, std::move(sub)); FAILED(hr)) return hr;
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
HRESULT TxView::apply_names(StorageNode& b) {
    for (const std::u16string& name : gone_) {
        // Gone already where an earlier attempt of this commit got so far.
        if (HRESULT hr = b.destroy(name); FAILED(hr) && hr != STG_E_FILENOTFOUND) return hr;
    }
    if (!renamed_) return S_OK;
    // Renames through temporary names, so that swaps cannot collide.
    std::vector<std::pair<ChildName, const Child*>> moved;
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
        moved.push_back({ChildName(tmp), &c});
    }
    for (auto& [tmp, c] : moved) {
        if (HRESULT hr = b.rename(tmp, c->name()); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT TxView::apply_times(StorageNode& b, const Child& c) {
    // An opened storage's view holds the latest times given to it.
    uint64_t ctime = c.ctime(), mtime = c.mtime();
    bool set = c.times_set;
    if (const TxView* view = c.stg()) {
        if (view->ctime_set_) ctime = view->ctime_, set = true;
        if (view->mtime_set_) mtime = view->mtime_, set = true;
    }
    if (!set) return S_OK;
    FILETIME ct{DWORD(ctime), DWORD(ctime >> 32)};
    FILETIME mt{DWORD(mtime), DWORD(mtime >> 32)};
    return b.set_times(c.name(), &ct, nullptr, &mt);
}

HRESULT TxView::apply_self(StorageNode& b) {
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
HRESULT TxView::prepare_finish() {
    prepared_views_.clear();
    prepared_streams_.clear();
    try {
        prepared_views_.push_back({this, base_});
        for (size_t i = 0; i < prepared_views_.size(); ++i) {
            TxView* view = prepared_views_[i].view;
            StorageNode* b = prepared_views_[i].base.get();
            for (auto& [name, c] : view->children_) {
                if (TxView* below = c.stg()) {
                    Ref<StorageNode> sub;
                    if (b && out_of_memory(b->open_storage(c.name(), &sub))) throw std::bad_alloc();
                    prepared_views_.push_back({below, std::move(sub)});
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

void TxView::finish_prepared() {
    for (PreparedView& p : prepared_views_) {
        TxView* view = p.view;
        assert(view->links_hold());
        view->base_ = std::move(p.base);
        view->changed_ = false;
        view->renamed_ = false;
        std::vector<std::u16string>().swap(view->gone_);
        view->class_set_ = view->ctime_set_ = view->mtime_set_ = false;
        view->state_mask_ = 0;
        for (auto& [name, c] : view->children_) {
            c.base = Child::Base::same;  // its name in the base is the one here now
            c.times_set = false;
            c.parked.reset();  // the base has the bytes now
        }
    }
    for (PreparedStream& p : prepared_streams_) {
        if (p.drop) {
            p.child->size = p.child->stm->size();  // what the view lists of it from now on
            p.child->stm = Ref<TxStream>();
        } else {
            p.child->stm->finish(std::move(p.base));
        }
    }
    std::vector<PreparedView>().swap(prepared_views_);
    std::vector<PreparedStream>().swap(prepared_streams_);
}

}  // namespace kvcfb
