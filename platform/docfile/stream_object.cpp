// IStream over a stream node, and the copy helpers that move element
// contents between storages through the public interfaces.
//
// Streams are always direct: a write goes to the node at once (into a
// transaction's view when the stream lives below one). The seek pointer is
// per object; clones share the node and the open token.
#include "docfile/modes.h"
#include "docfile/objects.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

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

class StreamObject final : public IStream {
public:
    StreamObject(Ref<Opening> op, Ref<StreamNode> node, Ref<OpenToken> token, DWORD mode, Ref<ObjectLink> parent)
        : op_(std::move(op)), node_(std::move(node)), token_(std::move(token)), mode_(mode), parent_(std::move(parent)) {}

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG n = --refs_;
        if (n == 0) {
            {
                std::lock_guard<std::recursive_mutex> g(op_->mutex());
                node_ = Ref<StreamNode>();
                token_ = Ref<OpenToken>();
            }
            delete this;
        }
        return n;
    }

    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override {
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
    }
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override {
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
    }
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newpos) override {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        LONGLONG base;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = LONGLONG(pos_); break;
        case STREAM_SEEK_END: base = LONGLONG(node_->size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        LONGLONG target;
        if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
        pos_ = ULONGLONG(target);
        if (newpos) newpos->QuadPart = pos_;
        return S_OK;
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER size) override {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        if (!mode_writes(mode_)) return STG_E_ACCESSDENIED;
        return node_->set_size(size.QuadPart);
    }
    STDMETHOD(CopyTo)(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
        if (pcbRead) pcbRead->QuadPart = 0;
        if (pcbWritten) pcbWritten->QuadPart = 0;
        if (!dest) return STG_E_INVALIDPOINTER;
        std::vector<uint8_t> buf;
        ULONGLONG left = cb.QuadPart, total_read = 0, total_written = 0;
        HRESULT hr = S_OK;
        while (left > 0) {
            size_t want = size_t(std::min<ULONGLONG>(left, kCopyChunk));
            if (buf.size() < want) buf.resize(want);
            ULONG got = 0;
            // Read through the interface so that a copy onto a clone of this
            // stream sees its own writes.
            hr = Read(buf.data(), ULONG(want), &got);
            if (FAILED(hr) || got == 0) break;
            total_read += got;
            ULONG put = 0;
            hr = dest->Write(buf.data(), got, &put);
            total_written += put;
            if (FAILED(hr)) break;
            left -= got;
        }
        if (pcbRead) pcbRead->QuadPart = total_read;
        if (pcbWritten) pcbWritten->QuadPart = total_written;
        return FAILED(hr) ? hr : S_OK;
    }
    STDMETHOD(Commit)(DWORD flags) override {
        if (flags & ~DWORD(STGC_OVERWRITE | STGC_ONLYIFCURRENT | STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE |
                           STGC_CONSOLIDATE))
            return STG_E_INVALIDFLAG;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        return usable();
    }
    STDMETHOD(Revert)() override {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        return usable();
    }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override {
        if (!st) return STG_E_INVALIDPOINTER;
        if (flag & ~DWORD(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        ElementInfo info;
        if (HRESULT hr = node_->info(info); FAILED(hr)) return hr;
        return fill_statstg(info, mode_ & ~DWORD(STGM_CREATE), !(flag & STATFLAG_NONAME), st);
    }
    STDMETHOD(Clone)(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        if (HRESULT hr = usable(); FAILED(hr)) return hr;
        auto* s = new (std::nothrow) StreamObject(op_, node_, token_, mode_, parent_);
        if (!s) return STG_E_INSUFFICIENTMEMORY;
        s->pos_ = pos_;
        *out = s;
        return S_OK;
    }

private:
    HRESULT usable() {
        if (op_->closed || !node_ || node_->reverted || (parent_ && parent_->dead())) return STG_E_REVERTED;
        return S_OK;
    }
    ~StreamObject() = default;
    std::atomic<ULONG> refs_{1};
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

HRESULT copy_stream_contents(StreamNode& src, IStream* dest) {
    ULARGE_INTEGER zero{};
    if (HRESULT hr = dest->SetSize(zero); FAILED(hr)) return hr;
    std::vector<uint8_t> buf;
    uint64_t size = src.size(), off = 0;
    while (off < size) {
        size_t want = size_t(std::min<uint64_t>(size - off, kCopyChunk));
        if (buf.size() < want) buf.resize(want);
        size_t got = 0;
        if (HRESULT hr = src.read(off, buf.data(), want, &got); FAILED(hr)) return hr;
        if (got == 0) break;
        ULONG put = 0;
        if (HRESULT hr = dest->Write(buf.data(), ULONG(got), &put); FAILED(hr)) return hr;
        off += got;
    }
    return S_OK;
}

HRESULT copy_storage_contents(StorageNode& top, IStorage* top_dest, DWORD ciid, const IID* iids, SNB snb) {
    bool skip_streams = false, skip_storages = false;
    for (DWORD i = 0; i < ciid; ++i) {
        if (iids[i] == IID_IStream) skip_streams = true;
        if (iids[i] == IID_IStorage) skip_storages = true;
    }
    const DWORD child_mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    struct Pair {
        Ref<StorageNode> src;
        ComRef<IStorage> dest;
        bool top;
    };
    std::vector<Pair> work;
    work.push_back({Ref<StorageNode>(&top), ComRef<IStorage>(top_dest), true});
    while (!work.empty()) {
        Pair p = std::move(work.back());
        work.pop_back();
        std::vector<ElementInfo> kids;
        if (HRESULT hr = p.src->list(kids); FAILED(hr)) return hr;
        for (const ElementInfo& k : kids) {
            if (p.top && snb) {
                bool excluded = false;
                for (SNB s = snb; *s; ++s)
                    if (k.name == std::u16string(*s)) excluded = true;
                if (excluded) continue;
            }
            if (k.type == 2) {
                if (skip_streams && p.top) continue;
                Ref<StreamNode> s;
                if (HRESULT hr = p.src->open_stream(k.name, &s); FAILED(hr)) return hr;
                ComRef<IStream> d;
                HRESULT hr = p.dest->CreateStream(k.name.c_str(), child_mode | STGM_CREATE, 0, 0, d.put());
                if (FAILED(hr)) return hr;
                if (HRESULT hr2 = copy_stream_contents(*s, d.get()); FAILED(hr2)) return hr2;
            } else {
                if (skip_storages && p.top) continue;
                Ref<StorageNode> s;
                if (HRESULT hr = p.src->open_storage(k.name, &s); FAILED(hr)) return hr;
                ComRef<IStorage> d;
                HRESULT hr = p.dest->OpenStorage(k.name.c_str(), nullptr, child_mode, nullptr, 0, d.put());
                if (FAILED(hr)) hr = p.dest->CreateStorage(k.name.c_str(), child_mode | STGM_CREATE, 0, 0, d.put());
                if (FAILED(hr)) return hr;
                if (HRESULT hr2 = d->SetClass(k.clsid); FAILED(hr2)) return hr2;
                d->SetStateBits(k.state_bits, 0xFFFFFFFF);
                FILETIME c{DWORD(k.ctime), DWORD(k.ctime >> 32)}, m{DWORD(k.mtime), DWORD(k.mtime >> 32)};
                p.dest->SetElementTimes(k.name.c_str(), &c, nullptr, &m);
                work.push_back({s, d, false});
            }
        }
    }
    return S_OK;
}

namespace {

class EnumObject final : public IEnumSTATSTG {
public:
    EnumObject(Ref<Opening> op, Ref<StorageNode> node) : op_(std::move(op)), node_(std::move(node)) {}
    HRESULT refresh() { return node_->list(items_); }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumSTATSTG) {
            *ppv = static_cast<IEnumSTATSTG*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG n = --refs_;
        if (n == 0) {
            Ref<Opening> keep = op_;  // owns the mutex
            std::lock_guard<std::recursive_mutex> g(keep->mutex());
            delete this;
        }
        return n;
    }
    STDMETHOD(Next)(ULONG celt, STATSTG* rgelt, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (!rgelt) return STG_E_INVALIDPOINTER;
        if (!fetched && celt != 1) return STG_E_INVALIDPARAMETER;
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
    }
    STDMETHOD(Skip)(ULONG celt) override {
        size_t left = items_.size() - pos_;
        if (celt > left) {
            pos_ = items_.size();
            return S_FALSE;
        }
        pos_ += celt;
        return S_OK;
    }
    STDMETHOD(Reset)() override {
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        pos_ = 0;
        if (op_->closed || node_->reverted) return STG_E_REVERTED;
        return refresh();
    }
    STDMETHOD(Clone)(IEnumSTATSTG** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::recursive_mutex> g(op_->mutex());
        auto* e = new (std::nothrow) EnumObject(op_, node_);
        if (!e) {
            *out = nullptr;
            return STG_E_INSUFFICIENTMEMORY;
        }
        e->items_ = items_;
        e->pos_ = pos_;
        *out = e;
        return S_OK;
    }

private:
    ~EnumObject() = default;
    std::atomic<ULONG> refs_{1};
    Ref<Opening> op_;
    Ref<StorageNode> node_;
    std::vector<ElementInfo> items_;
    size_t pos_ = 0;
};

}  // namespace

HRESULT make_enum(Ref<Opening> op, Ref<StorageNode> node, IEnumSTATSTG** out) {
    auto* e = new (std::nothrow) EnumObject(std::move(op), std::move(node));
    if (!e) return STG_E_INSUFFICIENTMEMORY;
    if (HRESULT hr = e->refresh(); FAILED(hr)) {
        e->Release();
        return hr;
    }
    *out = e;
    return S_OK;
}

}  // namespace kvcfb
