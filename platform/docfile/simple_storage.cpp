// Simple mode (STGM_SIMPLE): a root storage with the platform's restricted
// rules, over an ordinary root of the engine.
//
// A simple root that is being written makes streams and nothing else: it
// answers CreateStream, Commit, SetClass, Stat and SetElementTimes of the
// root itself; its streams are written, read, sought and sized, and a
// stream released with fewer than 4096 bytes is extended to 4096 (so no
// stream of the file lives in the mini stream). A simple root opened for
// reading opens its streams. Every other call answers STG_E_INVALIDFUNCTION.
// No sub-storage can exist below a simple root, so the wrapper hands out no
// object of the engine that could reach one.
#include "docfile/modes.h"
#include "docfile/objects.h"

#include "com/entry_guard.h"
#include "com/unknown_object.h"

#include <new>

namespace kvcfb {

namespace {

constexpr ULONGLONG kSimpleMinimum = 4096;

class SimpleStream final : public kv::UnknownObject<kv::Face<IStream, IID_IStream, IID_ISequentialStream>> {
public:
    SimpleStream(IStream* inner, bool created) : inner_(inner), created_(created) {}

    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override { return inner_->Read(pv, cb, pcbRead); }
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        return inner_->Write(pv, cb, pcbWritten);
    }
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
        return inner_->Seek(move, origin, pos);
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER size) override { return inner_->SetSize(size); }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override { return inner_->Stat(st, flag); }
    STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHOD(Commit)(DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Revert)() override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Clone)(IStream** out) override {
        if (out) *out = nullptr;
        return STG_E_INVALIDFUNCTION;
    }

private:
    void final_release() override {
        if (created_) {
            STATSTG st{};
            if (SUCCEEDED(inner_->Stat(&st, STATFLAG_NONAME)) && st.cbSize.QuadPart < kSimpleMinimum) {
                ULARGE_INTEGER minimum;
                minimum.QuadPart = kSimpleMinimum;
                inner_->SetSize(minimum);
            }
        }
        inner_->Release();
    }
    ~SimpleStream() override = default;
    IStream* inner_;
    bool created_;
};

class SimpleStorage final : public kv::UnknownObject<kv::Face<IStorage, IID_IStorage>> {
public:
    SimpleStorage(IStorage* inner, bool created) : inner_(inner), created_(created) {}

    STDMETHOD(CreateStream)(const OLECHAR* pwcsName, DWORD grfMode, DWORD r1, DWORD r2, IStream** ppstm) override try {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        IStream* s = nullptr;
        if (HRESULT hr = inner_->CreateStream(pwcsName, grfMode, r1, r2, &s); FAILED(hr)) return hr;
        return wrap(s, mode_writes(grfMode), ppstm);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(OpenStream)(const OLECHAR* pwcsName, void* r1, DWORD grfMode, DWORD r2, IStream** ppstm) override try {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        // A stream written in simple mode is not opened again.
        if (created_) return STG_E_INVALIDFUNCTION;
        IStream* s = nullptr;
        if (HRESULT hr = inner_->OpenStream(pwcsName, r1, grfMode, r2, &s); FAILED(hr)) return hr;
        return wrap(s, false, ppstm);
    } KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
    STDMETHOD(CreateStorage)(const OLECHAR*, DWORD, DWORD, DWORD, IStorage** ppstg) override {
        if (ppstg) *ppstg = nullptr;
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHOD(OpenStorage)(const OLECHAR*, IStorage*, DWORD, SNB, DWORD, IStorage** ppstg) override {
        if (ppstg) *ppstg = nullptr;
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHOD(CopyTo)(DWORD, const IID*, SNB, IStorage*) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(MoveElementTo)(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHOD(Commit)(DWORD grfCommitFlags) override { return inner_->Commit(grfCommitFlags); }
    STDMETHOD(Revert)() override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(EnumElements)(DWORD, void*, DWORD, IEnumSTATSTG** ppenum) override {
        if (ppenum) *ppenum = nullptr;
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHOD(DestroyElement)(const OLECHAR*) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(RenameElement)(const OLECHAR*, const OLECHAR*) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(SetElementTimes)(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                               const FILETIME* pmtime) override {
        // Only the root's own times.
        if (pwcsName) return STG_E_INVALIDFUNCTION;
        return inner_->SetElementTimes(nullptr, pctime, patime, pmtime);
    }
    STDMETHOD(SetClass)(REFCLSID clsid) override {
        if (null_reference(&clsid)) return STG_E_INVALIDPOINTER;
        return inner_->SetClass(clsid);
    }
    STDMETHOD(SetStateBits)(DWORD, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) override { return inner_->Stat(pstatstg, grfStatFlag); }

private:
    HRESULT wrap(IStream* s, bool created, IStream** out) {
        auto* w = new (std::nothrow) SimpleStream(s, created && created_);
        if (!w) {
            s->Release();
            return STG_E_INSUFFICIENTMEMORY;
        }
        *out = w;
        return S_OK;
    }
    void final_release() override { inner_->Release(); }
    ~SimpleStorage() override = default;
    IStorage* inner_;
    bool created_;
};

}  // namespace

HRESULT make_simple_storage(IStorage* inner, bool created, IStorage** out) {
    auto* s = new (std::nothrow) SimpleStorage(inner, created);
    if (!s) {
        inner->Release();
        *out = nullptr;
        return STG_E_INSUFFICIENTMEMORY;
    }
    *out = s;
    return S_OK;
}

}  // namespace kvcfb
