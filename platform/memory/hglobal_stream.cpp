// IStream over a global memory block, with its own seek pointer.
//
// Clones share the block and its size, each with its own pointer. Writes past
// the end grow the block; reads at the end answer fewer bytes and S_OK. Seek
// positions and sizes are 32-bit, as on the platform.
// Commit and Revert have nothing to do (the stream is direct); region locks
// are refused with STG_E_INVALIDFUNCTION.
#include "memory/hglobal_block.h"

#include "com/stream_methods.h"
#include "com/unknown_object.h"

#include <cstring>
#include <new>

namespace kvmem {
namespace {

class HGlobalStream final
    : public kv::UnknownObject<kv::Face<IStream, IID_IStream, IID_ISequentialStream, IID_IKvHGlobalStream>> {
public:
    explicit HGlobalStream(const BlockRef& b) : block_(b) {}
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv) return STG_E_INVALIDPOINTER;
        ULONG got = 0;
        HRESULT hr = block_->read(pos_, pv, cb, &got);
        pos_ += got;
        if (pcbRead) *pcbRead = got;
        return hr;
    }
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pv) return STG_E_INVALIDPOINTER;
        ULONG put = 0;
        HRESULT hr = block_->write(pos_, pv, cb, &put);
        pos_ += put;
        if (pcbWritten) *pcbWritten = put;
        return hr;
    }
    // Positions are 32-bit, as the platform's are: a target before the start
    // or past 0xFFFFFFFF, or an unknown origin, is STG_E_SEEKERROR and the
    // pointer stays.
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newpos) override {
        LONGLONG base;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = LONGLONG(pos_); break;
        case STREAM_SEEK_END: base = LONGLONG(block_->size()); break;
        default: return STG_E_SEEKERROR;
        }
        const LONGLONG m = move.QuadPart;
        if (m > LONGLONG(0xFFFFFFFF) || m < -LONGLONG(0xFFFFFFFF)) return STG_E_SEEKERROR;
        const LONGLONG target = base + m;
        if (target < 0 || target > LONGLONG(0xFFFFFFFF)) return STG_E_SEEKERROR;
        pos_ = ULONGLONG(target);
        if (newpos) newpos->QuadPart = pos_;
        return S_OK;
    }
    // The size is 32-bit: the high half of the request is not looked at.
    STDMETHOD(SetSize)(ULARGE_INTEGER cb) override { return block_->set_size(cb.QuadPart & 0xFFFFFFFFu); }
    STDMETHOD(CopyTo)(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
        return kv::copy_stream(this, dest, cb.QuadPart, pcbRead, pcbWritten, 65536);
    }
    STDMETHOD(Commit)(DWORD) override { return S_OK; }
    STDMETHOD(Revert)() override { return S_OK; }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = block_->size();
        st->grfMode = STGM_READWRITE;
        return S_OK;
    }
    STDMETHOD(Clone)(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        auto* s = new (std::nothrow) HGlobalStream(block_);
        if (!s) {
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        s->pos_ = pos_;
        *out = s;
        return S_OK;
    }
    HGLOBAL handle() { return block_->handle(); }

private:
    ~HGlobalStream() override = default;
    BlockRef block_;
    ULONGLONG pos_ = 0;
};

}  // namespace
}  // namespace kvmem

KVAPI HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm) {
    return kvmem::make_on_block<kvmem::HGlobalStream>(hGlobal, fDeleteOnRelease, ppstm);
}

KVAPI HRESULT GetHGlobalFromStream(IStream* pstm, HGLOBAL* phglobal) {
    return kvmem::handle_of<kvmem::HGlobalStream>(pstm, kvmem::IID_IKvHGlobalStream, phglobal);
}
