// ILockBytes over a global memory block: the byte array behind compound
// files in memory.
//
// The block grows as bytes are written past its end and shrinks only on
// SetSize. Locks are not offered (STG_E_INVALIDFUNCTION), as on the platform.
#include "memory/hglobal_block.h"

#include "com/unknown_object.h"

#include <cstring>

namespace kvmem {
namespace {

class HGlobalLockBytes final : public kv::UnknownObject<kv::Face<ILockBytes, IID_ILockBytes, IID_IKvHGlobalLockBytes>> {
public:
    explicit HGlobalLockBytes(const BlockRef& b) : block_(b) {}
    STDMETHOD(ReadAt)(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* pcb) override {
        ULONG got = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        HRESULT hr = block_->read(off.QuadPart, pv, cb, &got);
        if (pcb) *pcb = got;
        return hr;
    }
    STDMETHOD(WriteAt)(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* pcb) override {
        ULONG put = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        HRESULT hr = block_->write(off.QuadPart, pv, cb, &put);
        if (pcb) *pcb = put;
        return hr;
    }
    STDMETHOD(Flush)() override { return S_OK; }
    STDMETHOD(SetSize)(ULARGE_INTEGER cb) override { return block_->set_size(cb.QuadPart); }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_LOCKBYTES;
        st->cbSize.QuadPart = block_->size();
        return S_OK;
    }
    HGLOBAL handle() { return block_->handle(); }

private:
    ~HGlobalLockBytes() override = default;
    BlockRef block_;
};

}  // namespace
}  // namespace kvmem

KVAPI HRESULT CreateILockBytesOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, ILockBytes** pplkbyt) {
    return kvmem::make_on_block<kvmem::HGlobalLockBytes>(hGlobal, fDeleteOnRelease, pplkbyt);
}

KVAPI HRESULT GetHGlobalFromILockBytes(ILockBytes* plkbyt, HGLOBAL* phglobal) {
    return kvmem::handle_of<kvmem::HGlobalLockBytes>(plkbyt, kvmem::IID_IKvHGlobalLockBytes, phglobal);
}
