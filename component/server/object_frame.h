// The object frame every class of the component sits on.
//
// An object has two faces: face 1 answers ISupportErrorInfo (and carries the
// class's final-release cleanup after its own slots), face 2 answers the
// class's dual interface, IDispatch and IUnknown, and is the object's
// identity. Then comes the reference count — or, in the aggregated form, the
// outer object's IUnknown — then the class's fields.
//
// A class derives from KvObjectFrame and writes only its members; it stays
// abstract. The concrete forms are KvPlainObject (its own count) and
// KvAggregatedObject (an inner IUnknown holding the count, around a
// KvContainedObject whose faces delegate to the outer object). Every live
// object holds one module lock from construction to final release. Objects
// live in one apartment: their counts are plain integers.
//
// IDispatch is served once, here, from the interface's type description
// (server/type_info_cache.h): every live object counts as one user of its
// interface's cache, and Invoke is the description's own generic Invoke on
// the object's dual face.
#pragma once

#include <new>

#include "foundation/com_ptr.h"
#include "foundation/method_guard.h"
#include "foundation/report_error.h"
#include "server/module.h"
#include "server/type_info_cache.h"

template <class Dual, const IID* DualIid, const CLSID* ClassId>
class KvObjectFrame : public ISupportErrorInfo, public Dual {
public:
    using DualInterface = Dual;
    static const IID& InterfaceId() { return *DualIid; }
    static const CLSID& ClassIdentifier() { return *ClassId; }

    // Face 1: error information is supported for the dual interface only.
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override try {
        return IsEqualIID(riid, *DualIid) ? S_OK : S_FALSE;
    } KVSTG_METHOD_GUARD

    // The class's cleanup at final release; it runs with the count held at 1.
    virtual void FinalRelease() {}

    // IDispatch over the interface's type description; the interface
    // identifiers the caller passes are not examined.
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override try {
        if (pctinfo == nullptr) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    } KVSTG_METHOD_GUARD
    STDMETHOD(GetTypeInfo)(UINT, LCID lcid, ITypeInfo** ppTInfo) override try {
        if (ppTInfo == nullptr) return E_POINTER;
        return s_typeInfo.GetTypeInfo(lcid, ppTInfo);
    } KVSTG_METHOD_GUARD
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override try {
        KvComPtr<ITypeInfo> info;
        HRESULT hr = s_typeInfo.GetTypeInfo(lcid, info.out());
        if (FAILED(hr)) return hr;
        return info->GetIDsOfNames(rgszNames, cNames, rgDispId);
    } KVSTG_METHOD_GUARD
    STDMETHOD(Invoke)(DISPID dispIdMember, REFIID, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override try {
        // A stale error object must never reach the client as this call's.
        SetErrorInfo(0, nullptr);
        KvComPtr<ITypeInfo> info;
        HRESULT hr = s_typeInfo.GetTypeInfo(lcid, info.out());
        if (FAILED(hr)) return hr;
        return info->Invoke(DualFace(), dispIdMember, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    } KVSTG_METHOD_GUARD

    // The object's identity: face 2.
    IUnknown* Identity() { return static_cast<Dual*>(this); }
    Dual* DualFace() { return static_cast<Dual*>(this); }

    // The interface query of both forms, without AddRef: the caller adds the
    // reference through the face it hands out.
    void* FindInterface(REFIID riid) {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, *DualIid)) {
            return static_cast<Dual*>(this);
        }
        if (IsEqualIID(riid, IID_ISupportErrorInfo)) return static_cast<ISupportErrorInfo*>(this);
        return nullptr;
    }

protected:
    KvObjectFrame() {
        ModuleLock();
        s_typeInfo.AddUser();
    }
    ~KvObjectFrame() {
        s_typeInfo.ReleaseUser();
        ModuleUnlock();
    }
    KvObjectFrame(const KvObjectFrame&) = delete;
    KvObjectFrame& operator=(const KvObjectFrame&) = delete;

    // Reports one of the component's own errors for this class.
    HRESULT Error(LONG number) { return ReportError(*ClassId, number, *DualIid); }

    // Plain form: the count. Aggregated form: the outer object.
    union {
        LONG m_dwRef;
        IUnknown* m_pOuterUnknown;
    };

private:
    // The type description shared by every object of the dual interface.
    static inline KvTypeInfoCache s_typeInfo{DualIid};
};

// The plain form: an object with its own reference count.
template <class Base>
class KvPlainObject final : public Base {
public:
    // The component's internal creation routine: a new object with a count
    // of 0 (the caller takes the first reference), or E_OUTOFMEMORY.
    static HRESULT CreateInstance(KvPlainObject** object) {
        *object = new (std::nothrow) KvPlainObject();
        return *object ? S_OK : E_OUTOFMEMORY;
    }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override try {
        if (ppv == nullptr) return E_POINTER;
        *ppv = this->FindInterface(riid);
        if (*ppv == nullptr) return E_NOINTERFACE;
        ++this->m_dwRef;
        return S_OK;
    } KVSTG_METHOD_GUARD
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++this->m_dwRef); }
    STDMETHOD_(ULONG, Release)() override {
        LONG count = --this->m_dwRef;
        if (count == 0) {
            this->m_dwRef = 1;  // guards against re-entry from the cleanup
            this->FinalRelease();
            delete this;
        }
        return static_cast<ULONG>(count);
    }

private:
    KvPlainObject() { this->m_dwRef = 0; }
};

// The object inside an aggregate: its faces delegate to the outer object.
template <class Base>
class KvContainedObject final : public Base {
public:
    explicit KvContainedObject(IUnknown* outer) { this->m_pOuterUnknown = outer; }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override try {
        return this->m_pOuterUnknown->QueryInterface(riid, ppv);
    } KVSTG_METHOD_GUARD
    STDMETHOD_(ULONG, AddRef)() override { return this->m_pOuterUnknown->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return this->m_pOuterUnknown->Release(); }
};

// The aggregated form: the inner IUnknown, which holds the count and answers
// IUnknown with itself; every other interface comes from the contained
// object, whose faces hand their calls to the outer object.
template <class Base>
class KvAggregatedObject final : public IUnknown {
public:
    static HRESULT CreateInstance(IUnknown* outer, KvAggregatedObject** object) {
        *object = new (std::nothrow) KvAggregatedObject(outer);
        return *object ? S_OK : E_OUTOFMEMORY;
    }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override try {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = m_contained.FindInterface(riid);
        if (*ppv == nullptr) return E_NOINTERFACE;
        static_cast<IUnknown*>(*ppv)->AddRef();  // counts on the outer object
        return S_OK;
    } KVSTG_METHOD_GUARD
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_refs); }
    STDMETHOD_(ULONG, Release)() override {
        LONG count = --m_refs;
        if (count == 0) {
            m_refs = 1;
            m_contained.FinalRelease();
            delete this;
        }
        return static_cast<ULONG>(count);
    }

    Base* Contained() { return &m_contained; }

private:
    explicit KvAggregatedObject(IUnknown* outer) : m_contained(outer) {}

    LONG m_refs = 0;
    KvContainedObject<Base> m_contained;
};

// Creates a plain object and hands out its dual interface with one
// reference, as the component's own code creates storages and streams.
template <class Class>
HRESULT CreateDualObject(Class** object, typename Class::DualInterface** face) {
    KvPlainObject<Class>* created = nullptr;
    HRESULT hr = KvPlainObject<Class>::CreateInstance(&created);
    *face = nullptr;
    if (object) *object = nullptr;
    if (FAILED(hr)) return hr;
    created->AddRef();
    *face = created->DualFace();
    if (object) *object = created;
    return S_OK;
}
