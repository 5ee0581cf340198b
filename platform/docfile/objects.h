// The interface objects: IStorage, IStream and IEnumSTATSTG over nodes, and
// the opening they belong to.
//
// An Opening is one root opening of a compound file: the file's state, its
// byte store and the locks it holds. Every object of the opening holds it,
// and the nodes it works on, so a child outlives its parent safely; once the
// root is released the opening is closed and its other objects answer
// STG_E_REVERTED. All methods take the file's mutex.
#pragma once

#include "docfile/direct_node.h"
#include "docfile/share_locks.h"
#include "docfile/tx_pool.h"

#include <string>

namespace kvcfb {

class TxStorage;

class Opening : public RefCounted {
public:
    Ref<Docfile> doc;
    Ref<DirectTree> tree;
    ILockBytes* lb = nullptr;  // the file's store, held by doc
    std::string path;  // empty for lock bytes of the caller
    std::u16string stat_name;
    bool delete_on_release = false;
    bool closed = false;
    DWORD mode = 0;
    ShareLocks locks;
    Ref<TxPool> tx_pool;  // the changed blocks of every transacted stream of the opening

    std::recursive_mutex& mutex() { return doc->mutex(); }
    // Writes the file's state durably (direct mode) at Commit and release.
    HRESULT commit_direct(DWORD flags);
    // The root transaction's commit into the file (crash-safe, under the
    // commit lock). `tx` is the root's transaction.
    HRESULT commit_root(TxStorage& tx, DWORD flags);
    // At the root's release: flushes direct changes, drops the locks, deletes
    // the file when asked to.
    void close();

private:
    ~Opening() override;
};

// The root storage object of an opening (transacted when the mode says so).
HRESULT make_root_storage(Ref<Opening> op, DWORD mode, IStorage** out);
// A simple-mode root over `inner` (whose reference it takes): `created` for a
// file being written in simple mode, else one opened in simple mode.
HRESULT make_simple_storage(IStorage* inner, bool created, IStorage** out);

// Copies the storage's contents into another storage (IStorage::CopyTo and
// MoveElementTo use it; so does conversion of whole files).
HRESULT copy_storage_contents(StorageNode& src, IStorage* dest, DWORD ciidExclude, const IID* rgiidExclude,
                              SNB snbExclude);
HRESULT copy_stream_contents(StreamNode& src, IStream* dest);

// What an object's children need of it after it is gone: its nodes (for the
// refusal to copy a storage below itself), whether it was transacted, and
// whether it was released. Children hold the chain of links, never the
// objects, so releasing a storage really releases it.
struct ObjectLink : RefCounted {
    Ref<StorageNode> node;
    Ref<StorageNode> base;  // below a transaction: the node it views
    bool transacted = false;
    RevertFlag released;  // set for a released root only
    Ref<ObjectLink> parent;
    // A released or reverted ancestor (or this link) makes objects below it
    // unusable. The walk up stops at a link found alive since the last time
    // something was reverted or released, and marks the links it passed.
    bool dead() const {
        const uint64_t epoch = g_revert_epoch.load(std::memory_order_acquire);
        const ObjectLink* l = this;
        for (; l && l->alive_at_ != epoch; l = l->parent.get())
            if (l->released || (l->node && l->node->reverted) || (l->base && l->base->reverted)) return true;
        for (const ObjectLink* k = this; k != l; k = k->parent.get()) k->alive_at_ = epoch;
        return false;
    }
    mutable uint64_t alive_at_ = UINT64_MAX;
};

HRESULT fill_statstg(const ElementInfo& info, DWORD mode, bool with_name, STATSTG* out);
HRESULT make_enum(Ref<Opening> op, Ref<StorageNode> node, IEnumSTATSTG** out);
HRESULT make_stream(Ref<Opening> op, Ref<StreamNode> node, Ref<Node> token_node, DWORD mode, Ref<ObjectLink> parent,
                    IStream** out);

// Counts one interface object's use of a node; clones share one token.
class OpenToken : public RefCounted {
public:
    explicit OpenToken(Ref<Node> n) : node_(std::move(n)) { if (node_) ++node_->opens; }
    ~OpenToken() override { if (node_) --node_->opens; }

private:
    Ref<Node> node_;
};

}  // namespace kvcfb
