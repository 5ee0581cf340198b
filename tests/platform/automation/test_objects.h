// Test objects for the Automation runtime: an object that counts its
// references and answers its default member, and helpers to build VARIANTs.
#pragma once

#include <kvplatform/platform.h>

#include <cstring>
#include <string>

namespace kvtest {

// Lives on the test's stack; the test checks refs() to see who kept or
// dropped a reference. Release never deletes.
class CountingObject : public IDispatch {
public:
    // With `dispatch` false the object has no IDispatch (a bare IUnknown).
    explicit CountingObject(bool dispatch = true) : dispatch_(dispatch) {
        VariantInit(&value_);
        value_.vt = VT_I4;
        value_.lVal = 42;
    }
    ~CountingObject() { VariantClear(&value_); }

    ULONG refs() const { return refs_; }
    int invokes() const { return invokes_; }
    void set_value(const VARIANT& v) { VariantCopy(&value_, &v); }
    IUnknown* unknown() { return static_cast<IUnknown*>(this); }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || (dispatch_ && IsEqualGUID(riid, IID_IDispatch))) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override { return --refs_; }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override {
        *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                      UINT*) override {
        ++invokes_;
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || params == nullptr || params->cArgs != 0)
            return DISP_E_MEMBERNOTFOUND;
        return VariantCopy(result, &value_);
    }

private:
    bool dispatch_;
    ULONG refs_ = 1;
    int invokes_ = 0;
    VARIANT value_;
};

// The description of a record { BSTR name; LONG number; } that copies and
// clears the string, so a leak or a double free shows; counts its references
// and the copies and clears asked of it.
struct Pair {
    BSTR name;
    LONG number;
};

class PairRecord : public IRecordInfo {
public:
    ULONG refs() const { return refs_; }
    int copies = 0, clears = 0;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IRecordInfo)) {
            *ppv = static_cast<IRecordInfo*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override { return --refs_; }
    STDMETHOD(RecordInit)(PVOID pvNew) override {
        std::memset(pvNew, 0, sizeof(Pair));
        return S_OK;
    }
    STDMETHOD(RecordClear)(PVOID pvExisting) override {
        ++clears;
        Pair* p = static_cast<Pair*>(pvExisting);
        SysFreeString(p->name);
        p->name = nullptr;
        p->number = 0;
        return S_OK;
    }
    STDMETHOD(RecordCopy)(PVOID pvExisting, PVOID pvNew) override {
        ++copies;
        const Pair* from = static_cast<const Pair*>(pvExisting);
        Pair* to = static_cast<Pair*>(pvNew);
        SysFreeString(to->name);
        to->name = from->name ? SysAllocStringLen(from->name, SysStringLen(from->name)) : nullptr;
        to->number = from->number;
        return S_OK;
    }
    STDMETHOD(GetGuid)(GUID*) override { return E_NOTIMPL; }
    STDMETHOD(GetName)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(GetSize)(ULONG* pcbSize) override {
        *pcbSize = sizeof(Pair);
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetField)(PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    STDMETHOD(GetFieldNoCopy)(PVOID, LPCOLESTR, VARIANT*, PVOID*) override { return E_NOTIMPL; }
    STDMETHOD(PutField)(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    STDMETHOD(PutFieldNoCopy)(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    STDMETHOD(GetFieldNames)(ULONG*, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD_(BOOL, IsMatchingType)(IRecordInfo* other) override { return other == this; }
    STDMETHOD_(PVOID, RecordCreate)() override {
        void* p = CoTaskMemAlloc(sizeof(Pair));
        if (p) std::memset(p, 0, sizeof(Pair));
        return p;
    }
    STDMETHOD(RecordCreateCopy)(PVOID pvSource, PVOID* ppvDest) override {
        *ppvDest = RecordCreate();
        return RecordCopy(pvSource, *ppvDest);
    }
    STDMETHOD(RecordDestroy)(PVOID pvRecord) override {
        RecordClear(pvRecord);
        CoTaskMemFree(pvRecord);
        return S_OK;
    }

private:
    ULONG refs_ = 1;
};

// A VARIANT that clears itself.
struct Var : VARIANT {
    Var() { VariantInit(this); }
    ~Var() { VariantClear(this); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

// A BSTR that frees itself.
struct Bstr {
    BSTR s;
    explicit Bstr(const char16_t* text) : s(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(s); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return s; }
};

inline std::u16string text_of(BSTR s) { return s == nullptr ? std::u16string() : std::u16string(s, SysStringLen(s)); }

}  // namespace kvtest
