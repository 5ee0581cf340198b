// Transactions: a private view of a storage's subtree over a lower layer.
//
// A TxStorage starts as a window onto its base; changes made through it or
// through anything opened below it stay in the view (stream bytes in a
// scratch store, by 4 KiB block) until commit() applies them to the base,
// which may itself be another transaction (nesting) or the file. revert()
// drops them and marks every node handed out below reverted. The base is
// only read until commit(), so a failed commit leaves the view intact; into a
// base that is itself a view, commit() is all or nothing (the base's changes
// are journaled, tx_pool.h, and rolled back on any failure). Callers hold the
// opening's mutex.
#pragma once

#include "docfile/node.h"
#include "docfile/tx_pool.h"

namespace kvcfb {

class TxStorage : public StorageNode {
public:
    // Applies every change to the base and empties the view; a failure
    // leaves a transacted base as it was.
    virtual HRESULT commit() = 0;
    // The two halves of commit(), for the root: apply() writes the changes
    // into the base and keeps the view; finish() empties the view once the
    // base has taken them for good.
    virtual HRESULT apply() = 0;
    virtual HRESULT finish() = 0;
    // finish() in two steps: prepare_finish() may fail (for want of memory)
    // and changes nothing; finish_prepared() cannot fail. Nothing may change
    // the views between them.
    virtual HRESULT prepare_finish() = 0;
    virtual void finish_prepared() = 0;
    // Drops every change; nodes handed out below become reverted.
    virtual HRESULT revert() = 0;
    // Looks the base up again by name from `base` (after the layer below was
    // committed or reloaded). The view's changes are kept.
    virtual HRESULT rebase(Ref<StorageNode> base) = 0;
    // Whether the view holds changes not yet committed.
    virtual bool changed() = 0;
};

// `pool` holds the changed stream blocks of the view and of every view below
// it; one per opening (a new one when none is given).
HRESULT make_tx_storage(Ref<StorageNode> base, Ref<TxStorage>* out, Ref<TxPool> pool = Ref<TxPool>());

}  // namespace kvcfb
