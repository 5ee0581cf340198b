// ITypeLib and ITypeInfo over one library's data.
//
// A TypeLib owns its data and one TypeInfo per type (and per table face of
// a dual interface), made when the library is made. The TypeInfo objects
// are parts of the library: their AddRef and Release count on the library,
// so a client holding only a type description keeps the whole library
// alive, and the descriptions need no references of their own back to it.
// The data never changes after loading, so every call is safe from several
// threads at once; Invoke's call plans are built once per description.
#pragma once

#include "automation/invoke.h"
#include "com/unknown_object.h"
#include "typelib/library_data.h"

#include <memory>
#include <vector>

namespace kv::typelib {

class TypeLib;
class TypeInfo;

// The binder of one type's members (type_comp.cpp); part of its TypeInfo.
class TypeComp final : public ITypeComp {
public:
    explicit TypeComp(TypeInfo& info) : info_(info) {}
    TypeComp(const TypeComp&) = delete;
    TypeComp& operator=(const TypeComp&) = delete;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(Bind)(LPOLESTR szName, ULONG lHashVal, WORD wFlags, ITypeInfo** ppTInfo, DESCKIND* pDescKind,
                    BINDPTR* pBindPtr) override;
    STDMETHOD(BindType)(LPOLESTR szName, ULONG lHashVal, ITypeInfo** ppTInfo, ITypeComp** ppTComp) override;

    // Binds among the type's own members only; `found` is whether any has
    // the name (a found name of the wrong kind is TYPE_E_TYPEMISMATCH).
    HRESULT bind_own(LPOLESTR name, WORD flags, ITypeInfo** ppTInfo, DESCKIND* pDescKind, BINDPTR* pBindPtr,
                     bool* found);

private:
    TypeInfo& info_;
};

// The binder of a library's global names and types; part of its TypeLib.
class LibraryComp final : public ITypeComp {
public:
    explicit LibraryComp(TypeLib& lib) : lib_(lib) {}
    LibraryComp(const LibraryComp&) = delete;
    LibraryComp& operator=(const LibraryComp&) = delete;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(Bind)(LPOLESTR szName, ULONG lHashVal, WORD wFlags, ITypeInfo** ppTInfo, DESCKIND* pDescKind,
                    BINDPTR* pBindPtr) override;
    STDMETHOD(BindType)(LPOLESTR szName, ULONG lHashVal, ITypeInfo** ppTInfo, ITypeComp** ppTComp) override;

private:
    TypeLib& lib_;
};

class TypeInfo final : public ITypeInfo {
public:
    // `index` is the type's index in the library (for a table face, its
    // dispatch face's).
    TypeInfo(TypeLib& lib, const TypeData& data, UINT index);
    TypeInfo(const TypeInfo&) = delete;
    TypeInfo& operator=(const TypeInfo&) = delete;
    ~TypeInfo() = default;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    STDMETHOD(GetTypeAttr)(TYPEATTR** ppTypeAttr) override;
    STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) override;
    STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** ppFuncDesc) override;
    STDMETHOD(GetVarDesc)(UINT index, VARDESC** ppVarDesc) override;
    STDMETHOD(GetNames)(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
    STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* pRefType) override;
    STDMETHOD(GetImplTypeFlags)(UINT index, INT* pImplTypeFlags) override;
    STDMETHOD(GetIDsOfNames)(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
    STDMETHOD(Invoke)(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
    STDMETHOD(GetDocumentation)(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) override;
    STDMETHOD(GetDllEntry)(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                           WORD* pwOrdinal) override;
    STDMETHOD(GetRefTypeInfo)(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    STDMETHOD(AddressOfMember)(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) override;
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) override;
    STDMETHOD(GetMops)(MEMBERID memid, BSTR* pBstrMops) override;
    STDMETHOD(GetContainingTypeLib)(ITypeLib** ppTLib, UINT* pIndex) override;
    STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* pTypeAttr) override;
    STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* pFuncDesc) override;
    STDMETHOD_(void, ReleaseVarDesc)(VARDESC* pVarDesc) override;

    const TypeData& data() const { return data_; }
    TypeComp& comp() { return comp_; }

private:
    // The member id of a name among this type's members and those of its
    // bases (case-insensitive); false when none has it.
    bool find_member(const OLECHAR* name, MEMBERID* memid, const Function** function);

    TypeLib& lib_;
    const TypeData& data_;
    UINT index_;
    MemberInvoker invoker_;
    TypeComp comp_{*this};
};

class TypeLib final : public UnknownObject<Face<ITypeLib, IID_ITypeLib>> {
public:
    // A library over data it owns (`keep` holds it; null for the built-in
    // library, whose data lives as long as the process).
    TypeLib(const LibraryData& data, std::unique_ptr<LibraryData> keep);

    STDMETHOD_(UINT, GetTypeInfoCount)() override;
    STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** ppTInfo) override;
    STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* pTKind) override;
    STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** ppTinfo) override;
    STDMETHOD(GetLibAttr)(TLIBATTR** ppTLibAttr) override;
    STDMETHOD(GetTypeComp)(ITypeComp** ppTComp) override;
    STDMETHOD(GetDocumentation)(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) override;
    STDMETHOD(IsName)(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) override;
    STDMETHOD(FindName)(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                        USHORT* pcFound) override;
    STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* pTLibAttr) override;

    const LibraryData& data() const { return data_; }
    // The description a reference of this library names, with a reference.
    HRESULT resolve(HREFTYPE ref, ITypeInfo** out);
    TypeInfo* type_info(UINT index, bool table_face);

private:
    const LibraryData& data_;
    std::unique_ptr<LibraryData> keep_;
    LibraryComp comp_{*this};
    std::vector<std::unique_ptr<TypeInfo>> infos_;        // by index
    std::vector<std::unique_ptr<TypeInfo>> table_faces_;  // by index; null unless dual
};

// Names of a library compare as the platform compares them: without regard
// to case (ASCII and Latin-1 letters).
bool same_name(const std::u16string& name, const OLECHAR* other);

// A new library object over loaded data; the caller receives the reference.
ITypeLib* make_type_lib(std::unique_ptr<LibraryData> data);
// The built-in standard OLE Automation library, with a reference.
ITypeLib* stdole_type_lib();

}  // namespace kv::typelib
