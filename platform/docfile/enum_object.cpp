// IEnumSTATSTG over a storage node: the children as the node's cursor hands
// them out (node.h), in the format's order, each as it is when it is reached,
// so that listing a storage of a million elements holds none of them.
// Callers hold the file's mutex (each method takes it).
#include "docfile/objects.h"

#include "com/unknown_object.h"
#include "com/entry_guard.h"

#include <new>

#include <kvplatform/unknown.h>

namespace kvcfb {

namespace {

class EnumObject final : public kv::UnknownObject<kv::Face<IEnumSTATSTG, IID_IEnumSTATSTG>> {
public:
    EnumObject(Ref<Opening> op, Ref<StorageNode> node) : op_(std::move(op)), node_(std::move(node)) {}
    HRESULT start() { return node_->cursor(&cursor_); }

    STDMETHOD(Next)(ULONG celt, STATSTG* rgelt, ULONG* fetched) override try {
        if (fetched) *fetched = 0;
        if (!rgelt) return STG_E_INVALIDPOINTER;
        if (!fetched && celt != 1) return STG_E_INVALIDPARAMETER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (op_->closed) return STG_E_REVERTED;
        ULONG n = 0;
        HRESULT hr = S_OK;
        while (n < celt && (hr = next_listed()) == S_OK) {
            if (hr = fill_statstg(item_, 0, true, &rgelt[n]); FAILED(hr)) break;
            ++n;
        }
        if (FAILED(hr)) {
            for (ULONG i = 0; i < n; ++i) CoTaskMemFree(rgelt[i].pwcsName);
            return hr;
        }
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Skip)(ULONG celt) override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (op_->closed) return STG_E_REVERTED;
        for (ULONG k = 0; k < celt; ++k) {
            if (HRESULT hr = next_listed(); hr != S_OK) return hr;
        }
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Reset)() override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        cursor_->restart();
        if (op_->closed || node_->reverted) return STG_E_REVERTED;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Clone)(IEnumSTATSTG** out) override try {
        if (!out) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        *out = nullptr;
        if (op_->closed || node_->reverted) return STG_E_REVERTED;
        ComRef<EnumObject> e = ComRef<EnumObject>::adopt(new (std::nothrow) EnumObject(op_, node_));
        if (!e) return STG_E_INSUFFICIENTMEMORY;
        if (HRESULT hr = cursor_->clone(&e->cursor_); FAILED(hr)) return hr;
        *out = e.detach();
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

private:
    // The next child a client is shown, in item_; S_FALSE after the last. An
    // element whose name starts with a NUL (read from another writer's file)
    // is left out: a client would see an empty name, which no call takes. It
    // stays in the file as it is.
    HRESULT next_listed() {
        for (;;) {
            HRESULT hr = cursor_->next(item_);
            if (hr != S_OK || item_.name.empty() || item_.name[0] != 0) return hr;
        }
    }
    // The node goes under the file's mutex, which the opening owns.
    void final_release() override {
        Ref<Opening> keep = op_;
        std::lock_guard<std::recursive_mutex> g(keep->mutex());
        cursor_ = Ref<ChildCursor>();
        node_ = Ref<StorageNode>();
        op_ = Ref<Opening>();
    }
    ~EnumObject() override = default;
    Ref<Opening> op_;
    Ref<StorageNode> node_;
    Ref<ChildCursor> cursor_;
    ElementInfo item_;  // one child at a time (its name's room is reused)
};

}  // namespace

HRESULT make_enum(Ref<Opening> op, Ref<StorageNode> node, IEnumSTATSTG** out) {
    ComRef<EnumObject> e = ComRef<EnumObject>::adopt(new (std::nothrow) EnumObject(std::move(op), std::move(node)));
    if (!e) return STG_E_INSUFFICIENTMEMORY;
    if (HRESULT hr = e->start(); FAILED(hr)) return hr;
    *out = e.detach();
    return S_OK;
}

}  // namespace kvcfb
