// A stream and a storage that hand every call to another one, for tests that
// watch or change a few calls on the way: derive, and override those. Each
// holds a reference to what it wraps; the storage wraps each stream it
// creates or opens through `wrap`.
#pragma once

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <kvplatform/platform.h>
#endif

namespace kvtest {

class ForwardingStream : public IStream {
public:
    explicit ForwardingStream(IStream* inner) : inner_(inner) { inner_->AddRef(); }
    virtual ~ForwardingStream() { inner_->Release(); }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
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
        if (n == 0) delete this;
        return n;
    }
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* got) override { return inner_->Read(pv, cb, got); }
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* put) override { return inner_->Write(pv, cb, put); }
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
        return inner_->Seek(move, origin, pos);
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER size) override { return inner_->SetSize(size); }
    STDMETHOD(CopyTo)(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* r, ULARGE_INTEGER* w) override {
        return inner_->CopyTo(to, cb, r, w);
    }
    STDMETHOD(Commit)(DWORD flags) override { return inner_->Commit(flags); }
    STDMETHOD(Revert)() override { return inner_->Revert(); }
    STDMETHOD(LockRegion)(ULARGE_INTEGER o, ULARGE_INTEGER n, DWORD t) override { return inner_->LockRegion(o, n, t); }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER o, ULARGE_INTEGER n, DWORD t) override {
        return inner_->UnlockRegion(o, n, t);
    }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override { return inner_->Stat(st, flag); }
    STDMETHOD(Clone)(IStream** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }

protected:
    IStream* inner_;

private:
    std::atomic<ULONG> refs_{1};
};

class ForwardingStorage : public IStorage {
public:
    explicit ForwardingStorage(IStorage* inner) : inner_(inner) { inner_->AddRef(); }
    virtual ~ForwardingStorage() { inner_->Release(); }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IStorage) {
            *ppv = static_cast<IStorage*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHOD(CreateStream)(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStream** out) override {
        return wrapped(inner_->CreateStream(name, mode, r1, r2, out), name, out);
    }
    STDMETHOD(OpenStream)(const OLECHAR* name, void* r1, DWORD mode, DWORD r2, IStream** out) override {
        return wrapped(inner_->OpenStream(name, r1, mode, r2, out), name, out);
    }
    STDMETHOD(CreateStorage)(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStorage** out) override {
        return inner_->CreateStorage(name, mode, r1, r2, out);
    }
    STDMETHOD(OpenStorage)(const OLECHAR* name, IStorage* p, DWORD mode, SNB x, DWORD r, IStorage** out) override {
        return inner_->OpenStorage(name, p, mode, x, r, out);
    }
    STDMETHOD(CopyTo)(DWORD n, const IID* iids, SNB x, IStorage* to) override { return inner_->CopyTo(n, iids, x, to); }
    STDMETHOD(MoveElementTo)(const OLECHAR* name, IStorage* to, const OLECHAR* as, DWORD flags) override {
        return inner_->MoveElementTo(name, to, as, flags);
    }
    STDMETHOD(Commit)(DWORD flags) override { return inner_->Commit(flags); }
    STDMETHOD(Revert)() override { return inner_->Revert(); }
    STDMETHOD(EnumElements)(DWORD r1, void* r2, DWORD r3, IEnumSTATSTG** out) override {
        return inner_->EnumElements(r1, r2, r3, out);
    }
    STDMETHOD(DestroyElement)(const OLECHAR* name) override { return inner_->DestroyElement(name); }
    STDMETHOD(RenameElement)(const OLECHAR* from, const OLECHAR* to) override { return inner_->RenameElement(from, to); }
    STDMETHOD(SetElementTimes)(const OLECHAR* name, const FILETIME* c, const FILETIME* a, const FILETIME* m) override {
        return inner_->SetElementTimes(name, c, a, m);
    }
    STDMETHOD(SetClass)(REFCLSID clsid) override { return inner_->SetClass(clsid); }
    STDMETHOD(SetStateBits)(DWORD bits, DWORD mask) override { return inner_->SetStateBits(bits, mask); }
    STDMETHOD(Stat)(STATSTG* st, DWORD flag) override { return inner_->Stat(st, flag); }

protected:
    // What a stream created or opened as `name` is handed out as; it takes
    // its own reference to `opened`.
    virtual IStream* wrap(IStream* opened, const OLECHAR* name) = 0;

    IStorage* inner_;

private:
    HRESULT wrapped(HRESULT hr, const OLECHAR* name, IStream** out) {
        if (FAILED(hr)) return hr;
        IStream* opened = *out;
        *out = wrap(opened, name);
        opened->Release();
        return hr;
    }
    std::atomic<ULONG> refs_{1};
};

}  // namespace kvtest
