// The standard IDispatch over a type description: DispGetIDsOfNames,
// DispInvoke and the object CreateStdDispatch makes of them.
//
// The object holds a reference to the description but none to pvThis (the
// object it dispatches to usually owns it). Aggregated, its IDispatch
// delegates identity and counting to the outer object; its inner IUnknown
// holds the count.
#include <kvplatform/platform.h>

#include <atomic>
#include <new>

namespace {

class StdDispatch final : public IDispatch {
public:
    StdDispatch(IUnknown* outer, void* instance, ITypeInfo* info) : outer_(outer), instance_(instance), info_(info) {
        inner_.owner = this;
        info_->AddRef();
        if (!outer_) outer_ = &inner_;
    }

    IUnknown* inner() { return &inner_; }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override { return outer_->QueryInterface(riid, ppv); }
    STDMETHOD_(ULONG, AddRef)() override { return outer_->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return outer_->Release(); }

    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_POINTER;
        *ppTInfo = nullptr;
        if (iTInfo != 0) return DISP_E_BADINDEX;
        info_->AddRef();
        *ppTInfo = info_;
        return S_OK;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
        return DispGetIDsOfNames(info_, rgszNames, cNames, rgDispId);
    }
    STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return DispInvoke(instance_, info_, dispIdMember, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    }

private:
    // The inner IUnknown: the identity when not aggregated, and the count.
    struct Inner final : IUnknown {
        StdDispatch* self() { return owner; }
        STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (IsEqualGUID(riid, IID_IUnknown)) {
                *ppv = static_cast<IUnknown*>(this);
            } else if (IsEqualGUID(riid, IID_IDispatch)) {
                *ppv = static_cast<IDispatch*>(self());
            } else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        STDMETHOD_(ULONG, AddRef)() override { return refs.fetch_add(1) + 1; }
        STDMETHOD_(ULONG, Release)() override {
            ULONG left = refs.fetch_sub(1) - 1;
            if (left == 0) delete self();
            return left;
        }
        std::atomic<ULONG> refs{1};
        StdDispatch* owner = nullptr;
    };

    ~StdDispatch() { info_->Release(); }

    Inner inner_;
    IUnknown* outer_;
    void* instance_;
    ITypeInfo* info_;
};

}  // namespace

KVAPI HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

KVAPI HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                         VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}

KVAPI HRESULT CreateStdDispatch(IUnknown* punkOuter, void* pvThis, ITypeInfo* ptinfo, IUnknown** ppunkStdDisp) {
    if (!ppunkStdDisp) return E_POINTER;
    *ppunkStdDisp = nullptr;
    if (!pvThis || !ptinfo) return E_INVALIDARG;
    auto* object = new (std::nothrow) StdDispatch(punkOuter, pvThis, ptinfo);
    if (!object) return E_OUTOFMEMORY;
    *ppunkStdDisp = object->inner();  // the creator's reference
    return S_OK;
}
