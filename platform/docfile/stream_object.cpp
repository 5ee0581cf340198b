// IStream over a stream node, and the statistics record all objects fill.
//
// Streams are always direct: a write goes to the node at once (into a
// transaction's view when the stream lives below one). The seek pointer is
// per object; clones share the node and the open token.
#include "docfile/modes.h"
#include "docfile/objects.h"

#include "com/stream_methods.h"
#include "com/unknown_object.h"
#include "com/entry_guard.h"

#include <cstring>
#include <new>

#include <kvplatform/unknown.h>

namespace kvcfb {

HRESULT fill_statstg(const ElementInfo& info, DWORD mode, bool with_name, STATSTG* st) {
    std::memset(st, 0, sizeof *st);
    st->type = info.type == 2 ? STGTY_STREAM : STGTY_STORAGE;
    st->cbSize.QuadPart = info.type == 2 ? info.size : 0;
    st->mtime = FILETIME{DWORD(info.mtime), DWORD(info.mtime >> 32)};
    st->ctime = FILETIME{DWORD(info.ctime), DWORD(info.ctime >> 32)};
    st->atime = FILETIME{DWORD(info.atime), DWORD(info.atime >> 32)};
    st->grfMode = mode;
    st->grfLocksSupported = 0;
    st->clsid = info.clsid;
    st->grfStateBits = info.state_bits;
    if (with_name) {
        auto* p = static_cast<OLECHAR*>(CoTaskMemAlloc((info.name.size() + 1) * sizeof(OLECHAR)));
        if (!p) return STG_E_INSUFFICIENTMEMORY;
        std::memcpy(p, info.name.c_str(), (info.name.size() + 1) * sizeof(OLECHAR));
        st->pwcsName = p;
    }
    return S_OK;
}

namespace {

constexpr size_t kCopyChunk = 1 << 20;

class StreamObject final : public kv::UnknownObject<kv::Face<IStream, IID_IStream, IID_ISequentialStream>> {
public:
    StreamObject(Ref<Opening> op, Ref<StreamNode> node, Ref<OpenToken> token, DWORD mode, Ref<ObjectLink> parent)
        : op_(std::move(op)), node_(std::move(node)), token_(std::move(token)), mode_(mode), parent_(std::move(parent)) {}

    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override try {
        if (pcbRead) *pcbRead = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        if (!mode_reads(mode_)) return STG_E_ACCESSDENIED;
        size_t got = 0;
        HRESULT hr = node_->read(pos_, pv, cb, &got);
        if (FAILED(hr)) return hr;
        pos_ += got;
        if (pcbRead) *pcbRead = ULONG(got);
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override try {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        if (cb == 0) return S_OK;
        HRESULT hr = node_->write(pos_, pv, cb);
        if (FAILED(hr)) return hr;
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newpos) override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        ULONGLONG target;
        if (HRESULT hr = kv::seek_target(move.QuadPart, origin, pos_, [&] { return node_->size(); }, &target);
            FAILED(hr))
            return hr;
        pos_ = target;
        if (newpos) newpos->QuadPart = pos_;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(SetSize)(ULARGE_INTEGER size) override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        return node_->set_size(size.QuadPart);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(CopyTo)(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                      ULARGE_INTEGER* pcbWritten) override try {
        return kv::copy_stream(this, dest, cb.QuadPart, pcbRead, pcbWritten, kCopyChunk);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Commit)(DWORD flags) override try {
        if (HRESULT hr = check_commit_flags(flags); FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        return usable();
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Revert)() override try {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        return usable();
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override try {
        if (!st) return STG_E_INVALIDPOINTER;
        if (flag & ~DWORD(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        ElementInfo info;
        const bool named = !(flag & STATFLAG_NONAME);
        if (HRESULT hr = named ? node_->info(info) : node_->info_unnamed(info); FAILED(hr)) return hr;
        return fill_statstg(info, mode_ & ~DWORD(STGM_CREATE), named, st);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(Clone)(IStream** out) override try {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        auto* s = new (std::nothrow) StreamObject(op_, node_, token_, mode_, parent_);
        if (!s) return STG_E_INSUFFICIENTMEMORY;
        s->pos_ = pos_;
        *out = s;
        return S_OK;
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

private:
    HRESULT usable() {
        if (op_->closed || !node_ || node_->reverted || (parent_ && parent_->dead())) return STG_E_REVERTED;
        return S_OK;
    }
    // Everything that reaches a node goes under the file's mutex (the parent
    // link's last release removes its node from the live-node table); the
    // opening, which owns the mutex, after.
    void final_release() override {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        node_ = Ref<StreamNode>();
        token_ = Ref<OpenToken>();
        parent_ = Ref<ObjectLink>();
    }
    ~StreamObject() override = default;
    Ref<Opening> op_;
    Ref<StreamNode> node_;
    Ref<OpenToken> token_;
    DWORD mode_;
    Ref<ObjectLink> parent_;
    ULONGLONG pos_ = 0;
};

}  // namespace

HRESULT make_stream(Ref<Opening> op, Ref<StreamNode> node, Ref<Node> token_node, DWORD mode, Ref<ObjectLink> parent,
                    IStream** out) {
    Ref<OpenToken> token(new (std::nothrow) OpenToken(std::move(token_node)));
    if (!token) return STG_E_INSUFFICIENTMEMORY;
    auto* s = new (std::nothrow) StreamObject(std::move(op), std::move(node), token, mode, std::move(parent));
    if (!s) return STG_E_INSUFFICIENTMEMORY;
    *out = s;
    return S_OK;
}

}  // namespace kvcfb
