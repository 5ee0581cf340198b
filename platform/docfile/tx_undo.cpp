// Transactions, the records of a nested commit (tx_view.h, tx_pool.h): each
// change a commit makes to the views of its transacted parent is recorded
// before it is made, with what it takes to undo it, so that a commit that
// fails half way leaves the parent as it was. Records are made only while
// the pool has a journal, and never for changes under a child made under
// that same journal (taking the child out takes them out). Neither undo()
// nor keep() needs memory.
#include "docfile/tx_view.h"

namespace kvcfb {

std::unique_ptr<TxView::ViewUndo> TxView::ViewUndo::make_recorded(TxView* v, Kind k) {
    TxJournal* j = v->pool_->journal();
    if (v->made_under_ == j->id()) return nullptr;
    auto u = std::make_unique<ViewUndo>(v, k);
    j->reserve();
    return u;
}

void TxView::ViewUndo::undo() noexcept {
    TxView& v = *view;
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
            node.mapped().base = base;  // the name kept aside for the base is read only where it is renamed
            if (node.mapped().stm) node.mapped().stm->set_name(node.key());
            if (TxView* below = node.mapped().stg()) below->name_ = std::move(view_name);
            v.children_.insert(std::move(node));
        }
        break;
    case times:
        if (auto it = v.children_.find(name); it != v.children_.end()) {
            if (Child::More* more = it->second.more.get()) {  // made before the times were recorded
                more->ctime = fields.ctime;
                more->mtime = fields.mtime;
            }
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

void TxView::ViewUndo::keep() noexcept {
    if (kind == destroyed && child) view->revert_child(child.mapped());
}

void TxView::keep_fields() {
    if (std::unique_ptr<ViewUndo> undo = ViewUndo::make(this, ViewUndo::own_fields)) pool_->journal()->add(std::move(undo));
}

}  // namespace kvcfb
