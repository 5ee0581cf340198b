// ITypeInfo over one type of a loaded library.
#include "typelib/type_objects.h"

#include "com/entry_guard.h"

#include <kvplatform/activation.h>

namespace kv::typelib {
namespace {

BSTR copy_text(const std::u16string& text) {
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// An optional BSTR out-argument: set to the text (null when it is empty
// and `empty_is_null`), or left alone when the caller passed none.
bool put_text(BSTR* out, const std::u16string& text, bool empty_is_null = false) {
    if (out == nullptr) return true;
    *out = nullptr;
    if (empty_is_null && text.empty()) return true;
    *out = copy_text(text);
    return *out != nullptr;
}

}  // namespace

TypeInfo::TypeInfo(TypeLib& lib, const TypeData& data, UINT index) : lib_(lib), data_(data), index_(index) {}

STDMETHODIMP TypeInfo::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITypeInfo) return E_NOINTERFACE;
    *ppv = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) TypeInfo::AddRef() { return lib_.AddRef(); }
STDMETHODIMP_(ULONG) TypeInfo::Release() { return lib_.Release(); }

STDMETHODIMP TypeInfo::GetTypeAttr(TYPEATTR** ppTypeAttr) {
    if (ppTypeAttr == nullptr) return E_INVALIDARG;
    *ppTypeAttr = const_cast<TYPEATTR*>(&data_.attr);
    return S_OK;
}

STDMETHODIMP TypeInfo::GetTypeComp(ITypeComp** ppTComp) {
    if (ppTComp == nullptr) return E_INVALIDARG;
    *ppTComp = &comp_;
    AddRef();
    return S_OK;
}

STDMETHODIMP TypeInfo::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
    if (ppFuncDesc == nullptr) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    if (index >= data_.functions.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppFuncDesc = const_cast<FUNCDESC*>(&data_.functions[index].desc);
    return S_OK;
}

STDMETHODIMP TypeInfo::GetVarDesc(UINT index, VARDESC** ppVarDesc) {
    if (ppVarDesc == nullptr) return E_INVALIDARG;
    *ppVarDesc = nullptr;
    if (index >= data_.variables.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppVarDesc = const_cast<VARDESC*>(&data_.variables[index].desc);
    return S_OK;
}

STDMETHODIMP TypeInfo::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
    if (pcNames == nullptr || (rgBstrNames == nullptr && cMaxNames > 0)) return E_INVALIDARG;
    *pcNames = 0;
    for (const Function& f : data_.functions) {
        if (f.desc.memid != memid) continue;
        UINT count = 0;
        auto add = [&](const std::u16string& name) {
            rgBstrNames[count] = copy_text(name);
            return rgBstrNames[count++] != nullptr;
        };
        bool ok = cMaxNames == 0 || add(f.name);
        // The names stop at the first unnamed argument (a property put's value).
        for (const Param& p : f.params) {
            if (!ok || p.name.empty() || count >= cMaxNames) break;
            ok = add(p.name);
        }
        if (!ok) {
            for (UINT i = 0; i < count; ++i) SysFreeString(rgBstrNames[i]);
            return E_OUTOFMEMORY;
        }
        *pcNames = count;
        return S_OK;
    }
    for (const Variable& v : data_.variables) {
        if (v.desc.memid != memid) continue;
        if (cMaxNames > 0) {
            rgBstrNames[0] = copy_text(v.name);
            if (rgBstrNames[0] == nullptr) return E_OUTOFMEMORY;
            *pcNames = 1;
        }
        return S_OK;
    }
    // A member of a base interface.
    if ((data_.attr.typekind == TKIND_INTERFACE || data_.attr.typekind == TKIND_DISPATCH) && !data_.impls.empty()) {
        ITypeInfo* base = nullptr;
        if (SUCCEEDED(GetRefTypeInfo(data_.impls[0].ref, &base))) {
            HRESULT hr = base->GetNames(memid, rgBstrNames, cMaxNames, pcNames);
            base->Release();
            return hr;
        }
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

STDMETHODIMP TypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
    if (pRefType == nullptr) return E_INVALIDARG;
    if (index == static_cast<UINT>(-1)) {
        if (data_.table_face == nullptr) return TYPE_E_ELEMENTNOTFOUND;
        *pRefType = static_cast<HREFTYPE>(index_) << 2 | kTableFaceBit;
        return S_OK;
    }
    if (index >= data_.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = data_.impls[index].ref;
    return S_OK;
}

STDMETHODIMP TypeInfo::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
    if (pImplTypeFlags == nullptr) return E_INVALIDARG;
    if (index >= data_.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = data_.impls[index].flags;
    return S_OK;
}

bool TypeInfo::find_member(const OLECHAR* name, MEMBERID* memid, const Function** function) {
    for (const Function& f : data_.functions) {
        if (same_name(f.name, name)) {
            *memid = f.desc.memid;
            *function = &f;
            return true;
        }
    }
    for (const Variable& v : data_.variables) {
        if (same_name(v.name, name)) {
            *memid = v.desc.memid;
            *function = nullptr;
            return true;
        }
    }
    return false;
}

STDMETHODIMP TypeInfo::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
    if (rgszNames == nullptr || pMemId == nullptr) return E_INVALIDARG;
    if (cNames == 0) return E_INVALIDARG;
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
    if (rgszNames[0] == nullptr) return E_INVALIDARG;
    const Function* function = nullptr;
    if (!find_member(rgszNames[0], &pMemId[0], &function)) {
        // A member of a base interface answers for the whole request.
        if ((data_.attr.typekind == TKIND_INTERFACE || data_.attr.typekind == TKIND_DISPATCH) &&
            !data_.impls.empty()) {
            ITypeInfo* base = nullptr;
            if (SUCCEEDED(GetRefTypeInfo(data_.impls[0].ref, &base))) {
                HRESULT hr = base->GetIDsOfNames(rgszNames, cNames, pMemId);
                base->Release();
                return hr;
            }
        }
        return DISP_E_UNKNOWNNAME;
    }
    // The further names are the member's arguments, by position.
    HRESULT hr = S_OK;
    for (UINT i = 1; i < cNames; ++i) {
        bool found = false;
        if (function != nullptr && rgszNames[i] != nullptr) {
            for (size_t p = 0; p < function->params.size(); ++p) {
                if (same_name(function->params[p].name, rgszNames[i])) {
                    pMemId[i] = static_cast<MEMBERID>(p);
                    found = true;
                    break;
                }
            }
        }
        if (!found) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

STDMETHODIMP TypeInfo::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                              VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    return invoker_.invoke(this, pvInstance, memid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

STDMETHODIMP TypeInfo::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                        DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
    const std::u16string* name = nullptr;
    const std::u16string* doc = nullptr;
    DWORD context = 0;
    if (memid == MEMBERID_NIL) {
        name = &data_.name;
        doc = &data_.doc;
        context = data_.help_context;
    } else {
        for (const Function& f : data_.functions) {
            if (f.desc.memid == memid) {
                name = &f.name;
                doc = &f.doc;
                context = f.help_context;
                break;
            }
        }
        for (const Variable& v : data_.variables) {
            if (name == nullptr && v.desc.memid == memid) {
                name = &v.name;
                doc = &v.doc;
                context = v.help_context;
            }
        }
    }
    if (name == nullptr) {
        // A member of a base interface.
        if ((data_.attr.typekind == TKIND_INTERFACE || data_.attr.typekind == TKIND_DISPATCH) &&
            !data_.impls.empty()) {
            ITypeInfo* base = nullptr;
            if (SUCCEEDED(GetRefTypeInfo(data_.impls[0].ref, &base))) {
                HRESULT hr = base->GetDocumentation(memid, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
                base->Release();
                return hr;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    if (!put_text(pBstrName, *name) || !put_text(pBstrDocString, *doc, true) ||
        !put_text(pBstrHelpFile, lib_.data().help_file, true)) {
        return E_OUTOFMEMORY;
    }
    if (pdwHelpContext) *pdwHelpContext = context;
    return S_OK;
}

STDMETHODIMP TypeInfo::GetDllEntry(MEMBERID, INVOKEKIND, BSTR* pBstrDllName, BSTR* pBstrName, WORD* pwOrdinal) {
    if (pBstrDllName) *pBstrDllName = nullptr;
    if (pBstrName) *pBstrName = nullptr;
    if (pwOrdinal) *pwOrdinal = 0;
    // Only a module's functions have entry points; this platform's
    // libraries declare none.
    return data_.attr.typekind == TKIND_MODULE ? TYPE_E_ELEMENTNOTFOUND : TYPE_E_BADMODULEKIND;
}

// The one member that may allocate a library (the standard one).
STDMETHODIMP TypeInfo::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) try {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    return lib_.resolve(hRefType, ppTInfo);
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

STDMETHODIMP TypeInfo::AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    return data_.attr.typekind == TKIND_MODULE ? TYPE_E_ELEMENTNOTFOUND : TYPE_E_BADMODULEKIND;
}

STDMETHODIMP TypeInfo::CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) {
    if (ppvObj == nullptr) return E_INVALIDARG;
    *ppvObj = nullptr;
    if (data_.attr.typekind != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
    return CoCreateInstance(data_.attr.guid, pUnkOuter, CLSCTX_INPROC_SERVER, riid, ppvObj);
}

STDMETHODIMP TypeInfo::GetMops(MEMBERID, BSTR* pBstrMops) {
    if (pBstrMops == nullptr) return E_INVALIDARG;
    *pBstrMops = nullptr;
    return S_OK;
}

STDMETHODIMP TypeInfo::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
    if (ppTLib) {
        *ppTLib = &lib_;
        lib_.AddRef();
    }
    if (pIndex) *pIndex = index_;
    return S_OK;
}

// The descriptions are part of the library and live as long as it does.
STDMETHODIMP_(void) TypeInfo::ReleaseTypeAttr(TYPEATTR*) {}
STDMETHODIMP_(void) TypeInfo::ReleaseFuncDesc(FUNCDESC*) {}
STDMETHODIMP_(void) TypeInfo::ReleaseVarDesc(VARDESC*) {}

}  // namespace kv::typelib
