// IEnumSTATSTG over a storage node: a listing taken when the enumerator is
// made (and again at Reset), handed out in the format's order. Callers hold
// the file's mutex (each method takes it).
#include "docfile/objects.h"

#include "com/unknown_object.h"
#include "com/entry_guard.h"

#include <algorithm>
#include <new>
#include <vector>

#include <kvplatform/unknown.h>

namespace kvcfb {

namespace {

class EnumObject final : public kv::UnknownObject<kv::Face<IEnumSTATSTG, IID_IEnumSTATSTG>> {
public:
    EnumObject(Ref<Opening> op, Ref<StorageNode> node) : op_(std::move(op)), node_(std::move(node)) {}
    // An element whose name starts with a NUL (read from another writer's
    // file) is left out: a client would see an empty name, which no call
    // takes. It stays in the file as it is.
    HRESULT refresh() {
        if (HRESULT hr = node_->list(items_); FAILED(hr)) return hr;
        items_.erase(std::remove_if(items_.begin(), items_.end(),
                                    [](const ElementInfo& i) { return !i.name.empty() && i.name[0] == 0; }),
                     items_.end());
        return S_OK;
    }

    STDMETHOD(Next)(ULONG celt, STATSTG* rgelt, ULONG* fetched) override try {
        if (fetched) *fetched = 0;
        if (!rgelt) return STG_E_INVALIDPOINTER;
        if (!fetched && celt != 1) return STG_E_INVALIDPARAMETER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        ULONG n = 0;
        while (n < celt && pos_ < items_.size()) {
            if (HRESULT hr = fill_statstg(items_[pos_], 0, true, &rgelt[n]); FAILED(hr)) {
                for (ULONG i = 0; i < n; ++i) CoTaskMemFree(rgelt[i].pwcsName);
                return hr;
            }
            ++n;
            ++pos_;
        }
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Skip)(ULONG celt) override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        size_t left = items_.size() - pos_;
        if (celt > left) {
            pos_ = items_.size();
            return S_FALSE;
        }
        pos_ += celt;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Reset)() override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        pos_ = 0;
        if (op_->closed || node_->reverted) return STG_E_REVERTED;
        return refresh();
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Clone)(IEnumSTATSTG** out) override try {
        if (!out) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        *out = nullptr;
        ComRef<EnumObject> e = ComRef<EnumObject>::adopt(new (std::nothrow) EnumObject(op_, node_));
        if (!e) return STG_E_INSUFFICIENTMEMORY;
        e->items_ = items_;
        e->pos_ = pos_;
        *out = e.detach();
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

private:
    // The node goes under the file's mutex, which the opening owns.
    void final_release() override {
        Ref<Opening> keep = op_;
        std::lock_guard<std::recursive_mutex> g(keep->mutex());
        items_.clear();
        node_ = Ref<StorageNode>();
        op_ = Ref<Opening>();
    }
    ~EnumObject() override = default;
    Ref<Opening> op_;
    Ref<StorageNode> node_;
    std::vector<ElementInfo> items_;
    size_t pos_ = 0;
};

}  // namespace

HRESULT make_enum(Ref<Opening> op, Ref<StorageNode> node, IEnumSTATSTG** out) {
    ComRef<EnumObject> e = ComRef<EnumObject>::adopt(new (std::nothrow) EnumObject(std::move(op), std::move(node)));
    if (!e) return STG_E_INSUFFICIENTMEMORY;
    if (HRESULT hr = e->refresh(); FAILED(hr)) return hr;
    *out = e.detach();
    return S_OK;
}

}  // namespace kvcfb
