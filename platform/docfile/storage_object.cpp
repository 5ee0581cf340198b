// IStorage over a storage node, direct or transacted.
//
// The object checks what the platform checks before touching a node: names,
// modes, its own access mode, whether an element is open already (one
// exclusive opening per element), and whether it or its opening has been
// reverted. A transacted object owns the TxStorage of its view; its Commit
// applies the view to the layer below, and a root's Commit then writes the
// file crash-safely.
#include "docfile/modes.h"
#include "docfile/objects.h"
#include "docfile/tx_node.h"

#include "com/unknown_object.h"
#include "com/entry_guard.h"
#include "propset/propset_objects.h"

#include <new>

namespace kvcfb {

extern const IID IID_IKvStorageObject;
const IID IID_IKvStorageObject = {0x6b765374, 0x0001, 0x4b56, {0x8a, 0x13, 0x53, 0x74, 0x6f, 0x72, 0x4f, 0x62}};

namespace {

class StorageObject final : public kv::UnknownObject<kv::Face<IStorage, IID_IStorage, IID_IKvStorageObject>> {
public:
    StorageObject(Ref<Opening> op, Ref<StorageNode> node, Ref<Node> token_node, DWORD mode, bool root,
                  Ref<ObjectLink> parent)
        : op_(std::move(op)), node_(std::move(node)), token_(new (std::nothrow) OpenToken(std::move(token_node))),
          mode_(mode), root_(root), link_(new (std::nothrow) ObjectLink) {
        if (link_) {
            link_->node = node_;
            link_->parent = std::move(parent);
        }
    }
    bool constructed() const { return token_ && link_; }
    void set_tx(Ref<TxStorage> tx) { tx_ = std::move(tx); }

    // Property-set storage is a tear-off whose identity is this storage.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override try {
        if (ppv && riid == IID_IPropertySetStorage) return kvprop::make_property_set_storage(this, true, ppv);
        return UnknownObject::QueryInterface(riid, ppv);
    } KV_ENTRY_GUARD(E_OUTOFMEMORY)

    STDMETHOD(CreateStream)(const OLECHAR* pwcsName, DWORD grfMode, DWORD r1, DWORD r2, IStream** ppstm) override try {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        std::u16string name;
        if (HRESULT hr = check_name(pwcsName, &name); FAILED(hr)) return hr;
        if (r1 || r2) return STG_E_INVALIDPARAMETER;
        if (HRESULT hr = check_mode(grfMode, ModeUse::create_stream); FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = create_element(name, grfMode, 2); FAILED(hr)) return hr;
        Ref<StreamNode> s;
        if (HRESULT hr = node_->open_stream(name, &s); FAILED(hr)) return hr;
        return make_stream(op_, s, Ref<Node>(s.get()), grfMode, link_, ppstm);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(OpenStream)(const OLECHAR* pwcsName, void* r1, DWORD grfMode, DWORD r2, IStream** ppstm) override try {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        std::u16string name;
        if (HRESULT hr = check_name(pwcsName, &name, true); FAILED(hr)) return hr;
        if (r1 || r2) return STG_E_INVALIDPARAMETER;
        if (HRESULT hr = check_mode(grfMode, ModeUse::open_stream); FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(false); FAILED(hr)) return hr;
        if (mode_writes(grfMode) && !mode_writes(mode_)) return STG_E_ACCESSDENIED;
        Ref<StreamNode> s;
        if (HRESULT hr = node_->open_stream(name, &s); FAILED(hr)) return hr;
        if (s->opens > 0) return STG_E_ACCESSDENIED;
        return make_stream(op_, s, Ref<Node>(s.get()), grfMode, link_, ppstm);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(CreateStorage)(const OLECHAR* pwcsName, DWORD grfMode, DWORD r1, DWORD r2,
                             IStorage** ppstg) override try {
        if (!ppstg) return STG_E_INVALIDPOINTER;
        *ppstg = nullptr;
        std::u16string name;
        if (HRESULT hr = check_name(pwcsName, &name); FAILED(hr)) return hr;
        if (r1 || r2) return STG_E_INVALIDPARAMETER;
        if (HRESULT hr = check_mode(grfMode, ModeUse::create_child_storage); FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = create_element(name, grfMode, 1); FAILED(hr)) return hr;
        Ref<StorageNode> s;
        if (HRESULT hr = node_->open_storage(name, &s); FAILED(hr)) return hr;
        return make_child(s, grfMode, ppstg);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(OpenStorage)(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                           DWORD reserved, IStorage** ppstg) override try {
        if (!ppstg) return STG_E_INVALIDPOINTER;
        *ppstg = nullptr;
        std::u16string name;
        if (HRESULT hr = check_name(pwcsName, &name, true); FAILED(hr)) return hr;
        if (pstgPriority || reserved) return STG_E_INVALIDPARAMETER;
        if (snbExclude && !(grfMode & STGM_TRANSACTED)) return STG_E_INVALIDFUNCTION;
        if (HRESULT hr = check_mode(grfMode, ModeUse::open_child_storage); FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(false); FAILED(hr)) return hr;
        if (mode_writes(grfMode) && !mode_writes(mode_)) return STG_E_ACCESSDENIED;
        Ref<StorageNode> s;
        if (HRESULT hr = node_->open_storage(name, &s); FAILED(hr)) return hr;
        if (s->opens > 0) return STG_E_ACCESSDENIED;
        HRESULT hr = make_child(s, grfMode, ppstg);
        if (SUCCEEDED(hr) && snbExclude) hr = exclude(*ppstg, snbExclude);
        if (FAILED(hr) && *ppstg) {
            (*ppstg)->Release();
            *ppstg = nullptr;
        }
        return hr;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(CopyTo)(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) override try {
        if (!pstgDest) return STG_E_INVALIDPOINTER;
        if (ciidExclude && !rgiidExclude) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(false); FAILED(hr)) return hr;
        if (is_self_or_below(pstgDest)) return STG_E_ACCESSDENIED;
        ElementInfo self;
        if (HRESULT hr = node_->info(self); FAILED(hr)) return hr;
        bool skip_storages = false;
        for (DWORD i = 0; i < ciidExclude; ++i)
            if (rgiidExclude[i] == IID_IStorage) skip_storages = true;
        if (!skip_storages) {
            if (HRESULT hr = pstgDest->SetClass(self.clsid); FAILED(hr)) return hr;
            pstgDest->SetStateBits(self.state_bits, 0xFFFFFFFF);
        }
        return copy_storage_contents(*node_, pstgDest, ciidExclude, rgiidExclude, snbExclude);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(MoveElementTo)(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                             DWORD grfFlags) override try {
        std::u16string name, new_name;
        if (HRESULT hr = check_name(pwcsName, &name, true); FAILED(hr)) return hr;
        if (HRESULT hr = check_name(pwcsNewName, &new_name); FAILED(hr)) return hr;
        if (!pstgDest) return STG_E_INVALIDPOINTER;
        if (grfFlags != STGMOVE_MOVE && grfFlags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(grfFlags == STGMOVE_MOVE); FAILED(hr)) return hr;
        ElementInfo info;
        if (HRESULT hr = node_->lookup(name, &info); FAILED(hr)) return hr;
        if (node_->child_open(name)) return STG_E_ACCESSDENIED;
        // The destination name must be free; an element cannot move onto itself.
        const DWORD child_mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
        if (pstgDest == static_cast<IStorage*>(this)) {
            if (!compare_or_same(name, new_name)) return STG_E_ACCESSDENIED;
            if (SUCCEEDED(node_->lookup(new_name, nullptr))) return STG_E_FILEALREADYEXISTS;
            if (grfFlags == STGMOVE_MOVE) return node_->rename(name, new_name);
        }
        if (info.type == 2) {
            Ref<StreamNode> src;
            if (HRESULT hr = node_->open_stream(name, &src); FAILED(hr)) return hr;
            ComRef<IStream> dst;
            if (HRESULT hr = pstgDest->CreateStream(new_name.c_str(), child_mode, 0, 0, dst.put()); FAILED(hr)) return hr;
            if (HRESULT hr = copy_stream_contents(*src, dst.get()); FAILED(hr)) return hr;
        } else {
            Ref<StorageNode> src;
            if (HRESULT hr = node_->open_storage(name, &src); FAILED(hr)) return hr;
            if (auto* d = as_object(pstgDest); d && d->is_at_or_below(src.get())) return STG_E_ACCESSDENIED;
            ComRef<IStorage> dst;
            if (HRESULT hr = pstgDest->CreateStorage(new_name.c_str(), child_mode, 0, 0, dst.put()); FAILED(hr)) return hr;
            if (HRESULT hr = dst->SetClass(info.clsid); FAILED(hr)) return hr;
            dst->SetStateBits(info.state_bits, 0xFFFFFFFF);
            if (HRESULT hr = copy_storage_contents(*src, dst.get(), 0, nullptr, nullptr); FAILED(hr)) return hr;
            FILETIME c{DWORD(info.ctime), DWORD(info.ctime >> 32)}, m{DWORD(info.mtime), DWORD(info.mtime >> 32)};
            pstgDest->SetElementTimes(new_name.c_str(), &c, nullptr, &m);
        }
        if (grfFlags == STGMOVE_MOVE) return node_->destroy(name);
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Commit)(DWORD grfCommitFlags) override try {
        if (HRESULT hr = check_commit_flags(grfCommitFlags); FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(false); FAILED(hr)) return hr;
        if (!tx_) {
            // Direct: everything is in the file's state already; make it durable
            // when this storage reaches the file directly.
            if (!mode_writes(mode_)) return S_OK;
            if (direct_to_file()) return op_->commit_direct(grfCommitFlags);
            return S_OK;
        }
        if (!mode_writes(mode_)) return S_OK;
        if (root_) {
            HRESULT hr = op_->commit_root(*tx_, grfCommitFlags);
            // A failed commit reloads the file's state: the view's base is new.
            Ref<StorageNode> root;
            kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] {
                root = op_->tree->root();
                return S_OK;
            });
            if (root) {
                base_ = root;
                link_->base = base_;
            }
            return hr;
        }
        if (!base_is_direct()) return tx_->commit();
        // Into a direct parent the commit is all or nothing: its steps change
        // the file's state one by one, and a failure half way (a full disk)
        // takes them all back.
        Docfile& doc = *op_->doc;
        if (HRESULT hr = doc.begin_savepoint(); FAILED(hr)) return hr;
        HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] {
            HRESULT applied = tx_->apply();
            return FAILED(applied) ? applied : tx_->prepare_finish();
        });
        if (FAILED(hr)) {
            doc.rollback_savepoint();
            return hr;
        }
        doc.keep_savepoint();
        tx_->finish_prepared();
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Revert)() override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(false); FAILED(hr)) return hr;
        if (!tx_) return S_OK;
        return tx_->revert();
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(EnumElements)(DWORD r1, void* r2, DWORD r3, IEnumSTATSTG** ppenum) override try {
        if (!ppenum) return STG_E_INVALIDPOINTER;
        *ppenum = nullptr;
        if (r1 || r2 || r3) return STG_E_INVALIDPARAMETER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(false); FAILED(hr)) return hr;
        return make_enum(op_, node_, ppenum);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(DestroyElement)(const OLECHAR* pwcsName) override try {
        std::u16string name;
        if (HRESULT hr = check_name(pwcsName, &name, true); FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(true); FAILED(hr)) return hr;
        return node_->destroy(name);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(RenameElement)(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) override try {
        std::u16string from, to;
        if (HRESULT hr = check_name(pwcsOldName, &from, true); FAILED(hr)) return hr;
        if (HRESULT hr = check_name(pwcsNewName, &to); FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(true); FAILED(hr)) return hr;
        if (HRESULT hr = node_->lookup(from, nullptr); FAILED(hr)) return hr;
        ElementInfo other;
        if (SUCCEEDED(node_->lookup(to, &other)) && compare_or_same(from, to)) return STG_E_ACCESSDENIED;
        if (node_->child_open(from)) return STG_E_ACCESSDENIED;
        return node_->rename(from, to);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(SetElementTimes)(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                               const FILETIME* pmtime) override try {
        std::u16string name;
        if (pwcsName) {
            if (HRESULT hr = check_name(pwcsName, &name, true); FAILED(hr)) return hr;
        }
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(true); FAILED(hr)) return hr;
        return node_->set_times(name, pctime, patime, pmtime);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(SetClass)(REFCLSID clsid) override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(true); FAILED(hr)) return hr;
        return node_->set_class(clsid);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(SetStateBits)(DWORD grfStateBits, DWORD grfMask) override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(true); FAILED(hr)) return hr;
        return node_->set_state_bits(grfStateBits, grfMask);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) override try {
        if (!pstatstg) return STG_E_INVALIDPOINTER;
        if (grfStatFlag & ~DWORD(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(false); FAILED(hr)) return hr;
        ElementInfo info;
        if (HRESULT hr = node_->info(info); FAILED(hr)) return hr;
        bool with_name = !(grfStatFlag & STATFLAG_NONAME);
        if (root_) {
            // A root on a caller's lock bytes has no name.
            info.name = op_->stat_name;
            if (op_->stat_name.empty()) with_name = false;
            // The file's access time is the file system's; elements have none.
            STATSTG store{};
            if (SUCCEEDED(op_->lb->Stat(&store, STATFLAG_NONAME)))
                info.atime = uint64_t(store.atime.dwLowDateTime) | uint64_t(store.atime.dwHighDateTime) << 32;
        }
        info.type = 1;
        return fill_statstg(info, mode_ & ~DWORD(STGM_CREATE | STGM_CONVERT), with_name, pstatstg);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

    // Internal helpers used across objects.
    bool is_at_or_below(Node* n) const {
        for (const ObjectLink* l = link_.get(); l; l = l->parent.get())
            if (l->node.get() == n || l->base.get() == n) return true;
        return false;
    }
    HRESULT init_tx() {
        Ref<TxStorage> tx;
        if (!op_->tx_pool) op_->tx_pool = Ref<TxPool>(new (std::nothrow) TxPool);
        if (HRESULT hr = make_tx_storage(node_, &tx, op_->tx_pool); FAILED(hr)) return hr;
        base_ = node_;
        node_ = Ref<StorageNode>(tx.get());
        tx_ = tx;
        link_->node = node_;
        link_->base = base_;
        link_->transacted = true;
        return S_OK;
    }
    TxStorage* tx() const { return tx_.get(); }

private:
    static StorageObject* as_object(IStorage* s) {
        void* p = nullptr;
        if (FAILED(s->QueryInterface(IID_IKvStorageObject, &p)) || !p) return nullptr;
        auto* o = static_cast<StorageObject*>(static_cast<IStorage*>(p));
        o->Release();  // the caller holds s
        return o;
    }
    bool is_self_or_below(IStorage* dest) const {
        StorageObject* d = as_object(dest);
        return d && d->is_at_or_below(node_.get());
    }
    // Two names the format treats as one (renaming to a case variant is fine).
    static bool compare_or_same(const std::u16string& a, const std::u16string& b) {
        return compare_names(a, b) != 0;
    }
    // Whether the layer below this object's own transaction is the file's
    // state itself (no transacted storage above).
    bool base_is_direct() const {
        for (const ObjectLink* l = link_->parent.get(); l; l = l->parent.get())
            if (l->transacted) return false;
        return true;
    }
    bool direct_to_file() const {
        for (const ObjectLink* l = link_.get(); l; l = l->parent.get())
            if (l->transacted) return false;
        return true;
    }
    HRESULT usable(bool for_write) {
        if (op_->closed || link_->dead()) return STG_E_REVERTED;
        if (for_write && !mode_writes(mode_)) return STG_E_ACCESSDENIED;
        return S_OK;
    }
    // The shared part of CreateStream and CreateStorage (under the mutex): a
    // new element, in place of one of that name only with STGM_CREATE.
    HRESULT create_element(const std::u16string& name, DWORD grfMode, uint8_t type) {
        if (HRESULT hr = usable(true); FAILED(hr)) return hr;
        if (mode_writes(grfMode) && !mode_writes(mode_)) return STG_E_ACCESSDENIED;
        ElementInfo info;
        if (SUCCEEDED(node_->lookup(name, &info))) {
            if (!(grfMode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
            // An element open meanwhile goes with its old contents: its
            // objects answer STG_E_REVERTED from now on.
            if (HRESULT hr = node_->destroy(name); FAILED(hr)) return hr;
        }
        return node_->create(name, type);
    }
    HRESULT make_child(Ref<StorageNode> s, DWORD mode, IStorage** out);
    HRESULT exclude(IStorage* child, SNB snb) {
        // Excluded elements of a transacted opening start empty in its view.
        for (SNB p = snb; *p; ++p) {
            std::u16string name;
            if (FAILED(check_name(*p, &name))) continue;
            auto* o = as_object(child);
            ElementInfo info;
            if (!o || FAILED(o->node_->lookup(name, &info))) continue;
            if (HRESULT hr = o->node_->destroy(name); FAILED(hr)) return hr;
            if (HRESULT hr = o->node_->create(name, info.type == 1 ? 1 : 2); FAILED(hr)) return hr;
        }
        return S_OK;
    }
    // Closing or reverting and dropping the nodes need the file's mutex; the
    // opening that owns it goes with the object, after.
    void final_release() override {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (root_) {
            op_->close();
        } else if (tx_ && !op_->closed) {
            tx_->revert();  // uncommitted changes of a released transacted child are dropped
        }
        // Only the root's release closes what is below it; a released
        // sub-storage leaves its open children working.
        if (link_ && root_) link_->released = true;
        tx_ = Ref<TxStorage>();
        token_ = Ref<OpenToken>();
        node_ = Ref<StorageNode>();
        base_ = Ref<StorageNode>();
        link_ = Ref<ObjectLink>();
    }
    ~StorageObject() override = default;

    Ref<Opening> op_;
    Ref<StorageNode> node_;
    Ref<StorageNode> base_;  // below a transaction: the node it views
    Ref<TxStorage> tx_;
    Ref<OpenToken> token_;
    DWORD mode_;
    bool root_;
    Ref<ObjectLink> link_;
    friend HRESULT kvcfb::make_root_storage(Ref<Opening> op, DWORD mode, IStorage** out);
};

HRESULT StorageObject::make_child(Ref<StorageNode> s, DWORD mode, IStorage** out) {
    auto* o = new (std::nothrow) StorageObject(op_, s, Ref<Node>(s.get()), mode, false, link_);
    if (!o) return STG_E_INSUFFICIENTMEMORY;
    if (!o->constructed()) {
        o->Release();
        return STG_E_INSUFFICIENTMEMORY;
    }
    if (mode & STGM_TRANSACTED) {
        if (HRESULT hr = o->init_tx(); FAILED(hr)) {
            o->Release();
            return hr;
        }
    }
    *out = o;
    return S_OK;
}

}  // namespace

HRESULT make_root_storage(Ref<Opening> op, DWORD mode, IStorage** out) {
    *out = nullptr;
    Ref<StorageNode> root = op->tree->root();
    if (!root) return STG_E_INSUFFICIENTMEMORY;
    auto* o = new (std::nothrow) StorageObject(op, root, Ref<Node>(root.get()), mode, true, Ref<ObjectLink>());
    if (!o) return STG_E_INSUFFICIENTMEMORY;
    if (!o->constructed()) {
        o->root_ = false;
        o->Release();
        return STG_E_INSUFFICIENTMEMORY;
    }
    if (mode & STGM_TRANSACTED) {
        if (HRESULT hr = o->init_tx(); FAILED(hr)) {
            o->root_ = false;  // nothing to close yet: the caller still owns the opening
            o->Release();
            return hr;
        }
    }
    *out = o;
    return S_OK;
}

}  // namespace kvcfb
