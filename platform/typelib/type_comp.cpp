// ITypeComp: binding names to members of a type, and to the global names and
// types of a library, as compilers and script engines resolve them.
//
// A type binds its own functions and variables, then those of its base
// interface (an interface's, and a dual interface's dispatch face's), and a
// class binds those of its default interface. A function binds only when
// the call's kind is one of its kinds (0 takes any); a name held by
// functions of other kinds only is TYPE_E_TYPEMISMATCH. Variables and
// constants bind whatever the kind. A library binds the constants and
// functions of its enums and modules by name, and the name of an enum or a
// module to that type's ITypeComp; BindType finds any of its types by name.
// A name that binds nothing is S_OK with DESCKIND_NONE. Names compare as the
// library's names do, without regard to case. The binders are parts of
// their type or library and count on the library, as the descriptions do.
#include "typelib/type_objects.h"

namespace kv::typelib {
namespace {

void bind_nothing(ITypeInfo** ppTInfo, DESCKIND* pDescKind, BINDPTR* pBindPtr) {
    *ppTInfo = nullptr;
    *pDescKind = DESCKIND_NONE;
    pBindPtr->lpfuncdesc = nullptr;
}

// The default interface of a class: the one marked default and not a source,
// else the first that is not a source.
bool default_interface(const TypeData& type, HREFTYPE* ref) {
    const ImplType* chosen = nullptr;
    for (const ImplType& impl : type.impls) {
        if (impl.flags & IMPLTYPEFLAG_FSOURCE) continue;
        if (impl.flags & IMPLTYPEFLAG_FDEFAULT) {
            chosen = &impl;
            break;
        }
        if (chosen == nullptr) chosen = &impl;
    }
    if (chosen == nullptr) return false;
    *ref = chosen->ref;
    return true;
}

// Binds through the ITypeComp of the type `ref` names.
HRESULT bind_in(TypeInfo& from, HREFTYPE ref, LPOLESTR name, ULONG hash, WORD flags, ITypeInfo** ppTInfo,
                DESCKIND* pDescKind, BINDPTR* pBindPtr) {
    ITypeInfo* other = nullptr;
    if (FAILED(from.GetRefTypeInfo(ref, &other))) return S_OK;  // an unreachable base binds nothing
    ITypeComp* comp = nullptr;
    HRESULT hr = other->GetTypeComp(&comp);
    other->Release();
    if (FAILED(hr)) return hr;
    hr = comp->Bind(name, hash, flags, ppTInfo, pDescKind, pBindPtr);
    comp->Release();
    return hr;
}

}  // namespace

// Binds among the type's own members; `found` says whether the name was seen.
HRESULT TypeComp::bind_own(LPOLESTR name, WORD flags, ITypeInfo** ppTInfo, DESCKIND* pDescKind,
                           BINDPTR* pBindPtr, bool* found) {
    const TypeData& data = info_.data();
    *found = false;
    for (const Function& f : data.functions) {
        if (!same_name(f.name, name)) continue;
        *found = true;
        if (flags != 0 && !(f.desc.invkind & flags)) continue;
        *pDescKind = DESCKIND_FUNCDESC;
        pBindPtr->lpfuncdesc = const_cast<FUNCDESC*>(&f.desc);
        *ppTInfo = &info_;
        info_.AddRef();
        return S_OK;
    }
    for (const Variable& v : data.variables) {
        if (!same_name(v.name, name)) continue;
        *found = true;
        *pDescKind = DESCKIND_VARDESC;
        pBindPtr->lpvardesc = const_cast<VARDESC*>(&v.desc);
        *ppTInfo = &info_;
        info_.AddRef();
        return S_OK;
    }
    return *found ? TYPE_E_TYPEMISMATCH : S_OK;
}

STDMETHODIMP TypeComp::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITypeComp) return E_NOINTERFACE;
    *ppv = static_cast<ITypeComp*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) TypeComp::AddRef() { return info_.AddRef(); }
STDMETHODIMP_(ULONG) TypeComp::Release() { return info_.Release(); }

STDMETHODIMP TypeComp::Bind(LPOLESTR szName, ULONG lHashVal, WORD wFlags, ITypeInfo** ppTInfo,
                            DESCKIND* pDescKind, BINDPTR* pBindPtr) {
    if (szName == nullptr || ppTInfo == nullptr || pDescKind == nullptr || pBindPtr == nullptr) return E_INVALIDARG;
    bind_nothing(ppTInfo, pDescKind, pBindPtr);
    bool found = false;
    HRESULT hr = bind_own(szName, wFlags, ppTInfo, pDescKind, pBindPtr, &found);
    if (found) return hr;
    const TypeData& data = info_.data();
    HREFTYPE ref = 0;
    bool has_base = !data.impls.empty() &&
                    (data.attr.typekind == TKIND_INTERFACE ||
                     (data.attr.typekind == TKIND_DISPATCH && data.table_face != nullptr));
    if (has_base) return bind_in(info_, data.impls[0].ref, szName, lHashVal, wFlags, ppTInfo, pDescKind, pBindPtr);
    if (data.attr.typekind == TKIND_COCLASS && default_interface(data, &ref))
        return bind_in(info_, ref, szName, lHashVal, wFlags, ppTInfo, pDescKind, pBindPtr);
    return S_OK;
}

// Types hold no nested types.
STDMETHODIMP TypeComp::BindType(LPOLESTR szName, ULONG, ITypeInfo** ppTInfo, ITypeComp** ppTComp) {
    if (szName == nullptr || ppTInfo == nullptr || ppTComp == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    *ppTComp = nullptr;
    return S_OK;
}

STDMETHODIMP LibraryComp::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITypeComp) return E_NOINTERFACE;
    *ppv = static_cast<ITypeComp*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) LibraryComp::AddRef() { return lib_.AddRef(); }
STDMETHODIMP_(ULONG) LibraryComp::Release() { return lib_.Release(); }

STDMETHODIMP LibraryComp::Bind(LPOLESTR szName, ULONG, WORD wFlags, ITypeInfo** ppTInfo, DESCKIND* pDescKind,
                               BINDPTR* pBindPtr) {
    if (szName == nullptr || ppTInfo == nullptr || pDescKind == nullptr || pBindPtr == nullptr) return E_INVALIDARG;
    bind_nothing(ppTInfo, pDescKind, pBindPtr);
    const LibraryData& data = lib_.data();
    auto global = [](const TypeData& type) {
        return type.attr.typekind == TKIND_ENUM || type.attr.typekind == TKIND_MODULE;
    };
    for (UINT i = 0; i < data.types.size(); ++i) {
        if (!global(data.types[i]) || !same_name(data.types[i].name, szName)) continue;
        *pDescKind = DESCKIND_TYPECOMP;
        pBindPtr->lptcomp = &lib_.type_info(i, false)->comp();
        pBindPtr->lptcomp->AddRef();
        return S_OK;
    }
    for (UINT i = 0; i < data.types.size(); ++i) {
        if (!global(data.types[i])) continue;
        bool found = false;
        HRESULT hr = lib_.type_info(i, false)->comp().bind_own(szName, wFlags, ppTInfo, pDescKind, pBindPtr, &found);
        if (found) return hr;
    }
    return S_OK;
}

STDMETHODIMP LibraryComp::BindType(LPOLESTR szName, ULONG, ITypeInfo** ppTInfo, ITypeComp** ppTComp) {
    if (szName == nullptr || ppTInfo == nullptr || ppTComp == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    *ppTComp = nullptr;
    const LibraryData& data = lib_.data();
    for (UINT i = 0; i < data.types.size(); ++i) {
        if (!same_name(data.types[i].name, szName)) continue;
        TypeInfo* info = lib_.type_info(i, false);
        *ppTInfo = info;
        info->AddRef();
        *ppTComp = &info->comp();
        info->AddRef();
        return S_OK;
    }
    return S_OK;
}

}  // namespace kv::typelib
