// Type libraries: the description interfaces, their structures and the loader.
//
// A type library is read from the standard binary type-library format (a
// file, or a module's TYPELIB resource 1) and served through ITypeLib and
// ITypeInfo. Structures and tables of operations have the platform's 64-bit
// layout, so code written against the platform's declarations works
// unchanged. Every structure handed out by a Get* call is owned by the
// description and given back with the matching Release* call.
#pragma once

#include <kvplatform/dispatch.h>

KV_FORWARD_INTERFACE(ITypeLib);
KV_FORWARD_INTERFACE(ITypeComp);

typedef DWORD HREFTYPE;

#define MEMBERID_NIL DISPID_UNKNOWN
#define ID_DEFAULTINST (-2)

typedef enum tagTYPEKIND {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
    TKIND_MAX = 8
} TYPEKIND;

typedef enum tagFUNCKIND {
    FUNC_VIRTUAL = 0,
    FUNC_PUREVIRTUAL = 1,
    FUNC_NONVIRTUAL = 2,
    FUNC_STATIC = 3,
    FUNC_DISPATCH = 4
} FUNCKIND;

typedef enum tagINVOKEKIND {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8
} INVOKEKIND;

typedef enum tagVARKIND {
    VAR_PERINSTANCE = 0,
    VAR_STATIC = 1,
    VAR_CONST = 2,
    VAR_DISPATCH = 3
} VARKIND;

typedef enum tagSYSKIND {
    SYS_WIN16 = 0,
    SYS_WIN32 = 1,
    SYS_MAC = 2,
    SYS_WIN64 = 3
} SYSKIND;

typedef enum tagREGKIND {
    REGKIND_DEFAULT = 0,
    REGKIND_REGISTER = 1,
    REGKIND_NONE = 2
} REGKIND;

typedef enum tagDESCKIND {
    DESCKIND_NONE = 0,
    DESCKIND_FUNCDESC = 1,
    DESCKIND_VARDESC = 2,
    DESCKIND_TYPECOMP = 3,
    DESCKIND_IMPLICITAPPOBJ = 4,
    DESCKIND_MAX = 5
} DESCKIND;

// TYPEATTR::wTypeFlags
#define TYPEFLAG_FAPPOBJECT 0x0001
#define TYPEFLAG_FCANCREATE 0x0002
#define TYPEFLAG_FLICENSED 0x0004
#define TYPEFLAG_FPREDECLID 0x0008
#define TYPEFLAG_FHIDDEN 0x0010
#define TYPEFLAG_FCONTROL 0x0020
#define TYPEFLAG_FDUAL 0x0040
#define TYPEFLAG_FNONEXTENSIBLE 0x0080
#define TYPEFLAG_FOLEAUTOMATION 0x0100
#define TYPEFLAG_FRESTRICTED 0x0200
#define TYPEFLAG_FAGGREGATABLE 0x0400
#define TYPEFLAG_FREPLACEABLE 0x0800
#define TYPEFLAG_FDISPATCHABLE 0x1000
#define TYPEFLAG_FREVERSEBIND 0x2000
#define TYPEFLAG_FPROXY 0x4000

// FUNCDESC::wFuncFlags
#define FUNCFLAG_FRESTRICTED 0x0001
#define FUNCFLAG_FSOURCE 0x0002
#define FUNCFLAG_FBINDABLE 0x0004
#define FUNCFLAG_FREQUESTEDIT 0x0008
#define FUNCFLAG_FDISPLAYBIND 0x0010
#define FUNCFLAG_FDEFAULTBIND 0x0020
#define FUNCFLAG_FHIDDEN 0x0040
#define FUNCFLAG_FUSESGETLASTERROR 0x0080
#define FUNCFLAG_FDEFAULTCOLLELEM 0x0100
#define FUNCFLAG_FUIDEFAULT 0x0200
#define FUNCFLAG_FNONBROWSABLE 0x0400
#define FUNCFLAG_FREPLACEABLE 0x0800
#define FUNCFLAG_FIMMEDIATEBIND 0x1000

// VARDESC::wVarFlags
#define VARFLAG_FREADONLY 0x0001
#define VARFLAG_FSOURCE 0x0002
#define VARFLAG_FBINDABLE 0x0004
#define VARFLAG_FREQUESTEDIT 0x0008
#define VARFLAG_FDISPLAYBIND 0x0010
#define VARFLAG_FDEFAULTBIND 0x0020
#define VARFLAG_FHIDDEN 0x0040
#define VARFLAG_FRESTRICTED 0x0080
#define VARFLAG_FDEFAULTCOLLELEM 0x0100
#define VARFLAG_FUIDEFAULT 0x0200
#define VARFLAG_FNONBROWSABLE 0x0400
#define VARFLAG_FREPLACEABLE 0x0800
#define VARFLAG_FIMMEDIATEBIND 0x1000

// PARAMDESC::wParamFlags
#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define PARAMFLAG_FLCID 0x04
#define PARAMFLAG_FRETVAL 0x08
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20
#define PARAMFLAG_FHASCUSTDATA 0x40

// IDLDESC::wIDLFlags
#define IDLFLAG_NONE PARAMFLAG_NONE
#define IDLFLAG_FIN PARAMFLAG_FIN
#define IDLFLAG_FOUT PARAMFLAG_FOUT
#define IDLFLAG_FLCID PARAMFLAG_FLCID
#define IDLFLAG_FRETVAL PARAMFLAG_FRETVAL

// GetImplTypeFlags
#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4
#define IMPLTYPEFLAG_FDEFAULTVTABLE 0x8

// TLIBATTR::wLibFlags
#define LIBFLAG_FRESTRICTED 0x1
#define LIBFLAG_FCONTROL 0x2
#define LIBFLAG_FHIDDEN 0x4
#define LIBFLAG_FHASDISKIMAGE 0x8

typedef struct tagARRAYDESC ARRAYDESC;

typedef struct tagTYPEDESC {
    KV_UNNAMED union {
        struct tagTYPEDESC* lptdesc;  // VT_PTR, VT_SAFEARRAY: the pointed-to / element type
        ARRAYDESC* lpadesc;           // VT_CARRAY
        HREFTYPE hreftype;            // VT_USERDEFINED: GetRefTypeInfo's argument
    };
    VARTYPE vt;
} TYPEDESC;

struct tagARRAYDESC {
    TYPEDESC tdescElem;
    USHORT cDims;
    SAFEARRAYBOUND rgbounds[1];
};

typedef struct tagIDLDESC {
    ULONG_PTR dwReserved;
    USHORT wIDLFlags;
} IDLDESC, *LPIDLDESC;

typedef struct tagPARAMDESCEX {
    ULONG cBytes;
    VARIANTARG varDefaultValue;
} PARAMDESCEX, *LPPARAMDESCEX;

typedef struct tagPARAMDESC {
    LPPARAMDESCEX pparamdescex;  // set when wParamFlags has PARAMFLAG_FHASDEFAULT
    USHORT wParamFlags;
} PARAMDESC, *LPPARAMDESC;

typedef struct tagELEMDESC {
    TYPEDESC tdesc;
    KV_UNNAMED union {
        IDLDESC idldesc;
        PARAMDESC paramdesc;
    };
} ELEMDESC, *LPELEMDESC;

typedef struct tagTYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    TYPEDESC tdescAlias;  // TKIND_ALIAS: the aliased type
    IDLDESC idldescType;
} TYPEATTR, *LPTYPEATTR;

typedef struct tagFUNCDESC {
    MEMBERID memid;
    SCODE* lprgscode;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    SHORT oVft;  // byte offset of the function's slot in the table of operations
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
} FUNCDESC, *LPFUNCDESC;

typedef struct tagVARDESC {
    MEMBERID memid;
    LPOLESTR lpstrSchema;
    KV_UNNAMED union {
        ULONG oInst;           // VAR_PERINSTANCE: offset in the instance
        VARIANT* lpvarValue;   // VAR_CONST: the value
    };
    ELEMDESC elemdescVar;
    WORD wVarFlags;
    VARKIND varkind;
} VARDESC, *LPVARDESC;

typedef struct tagTLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
} TLIBATTR, *LPTLIBATTR;

typedef union tagBINDPTR {
    FUNCDESC* lpfuncdesc;
    VARDESC* lpvardesc;
    ITypeComp* lptcomp;
} BINDPTR, *LPBINDPTR;

KV_STATIC_ASSERT(sizeof(TYPEDESC) == 16, "TYPEDESC layout");
KV_STATIC_ASSERT(sizeof(ELEMDESC) == 32, "ELEMDESC layout");
KV_STATIC_ASSERT(sizeof(PARAMDESCEX) == 32, "PARAMDESCEX layout");
KV_STATIC_ASSERT(sizeof(TYPEATTR) == 96 && offsetof(TYPEATTR, typekind) == 44 &&
                     offsetof(TYPEATTR, tdescAlias) == 64,
                 "TYPEATTR layout");
KV_STATIC_ASSERT(sizeof(FUNCDESC) == 88 && offsetof(FUNCDESC, oVft) == 40 &&
                     offsetof(FUNCDESC, elemdescFunc) == 48 && offsetof(FUNCDESC, wFuncFlags) == 80,
                 "FUNCDESC layout");
KV_STATIC_ASSERT(sizeof(VARDESC) == 64 && offsetof(VARDESC, elemdescVar) == 24 &&
                     offsetof(VARDESC, varkind) == 60,
                 "VARDESC layout");
KV_STATIC_ASSERT(sizeof(TLIBATTR) == 32, "TLIBATTR layout");

// Binds names as compilers and script engines resolve them: a type's
// ITypeComp binds its members (functions by the kind of call, INVOKE_* or 0
// for any; then its base's; a class's default interface's), a library's
// binds the constants and functions of its enums and modules, an enum's or
// module's name (DESCKIND_TYPECOMP), and its types by name (BindType). A
// name that binds nothing gives S_OK and DESCKIND_NONE; a name held only by
// functions of another kind, TYPE_E_TYPEMISMATCH. A bound FUNCDESC or
// VARDESC is given back to the ITypeInfo returned with it.
#define KV_ITypeComp_METHODS(M, M0, I)                                                                             \
    M(I, HRESULT, Bind,                                                                                            \
      (LPOLESTR szName, ULONG lHashVal, WORD wFlags, ITypeInfo** ppTInfo, DESCKIND* pDescKind, BINDPTR* pBindPtr)) \
    M(I, HRESULT, BindType, (LPOLESTR szName, ULONG lHashVal, ITypeInfo** ppTInfo, ITypeComp** ppTComp))
#define KV_ITypeComp_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_ITypeComp_METHODS(M, M0, I)
KV_INTERFACE(ITypeComp, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define ITypeComp_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define ITypeComp_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ITypeComp_Release(This) ((This)->lpVtbl->Release(This))
#define ITypeComp_Bind(This, ...) ((This)->lpVtbl->Bind(This, __VA_ARGS__))
#define ITypeComp_BindType(This, ...) ((This)->lpVtbl->BindType(This, __VA_ARGS__))
#endif

#define KV_ITypeInfo_METHODS(M, M0, I)                                                                     \
    M(I, HRESULT, GetTypeAttr, (TYPEATTR** ppTypeAttr))                                                    \
    M(I, HRESULT, GetTypeComp, (ITypeComp** ppTComp))                                                      \
    M(I, HRESULT, GetFuncDesc, (UINT index, FUNCDESC** ppFuncDesc))                                        \
    M(I, HRESULT, GetVarDesc, (UINT index, VARDESC** ppVarDesc))                                           \
    M(I, HRESULT, GetNames, (MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames))            \
    M(I, HRESULT, GetRefTypeOfImplType, (UINT index, HREFTYPE* pRefType))                                  \
    M(I, HRESULT, GetImplTypeFlags, (UINT index, INT* pImplTypeFlags))                                     \
    M(I, HRESULT, GetIDsOfNames, (LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId))                     \
    M(I, HRESULT, Invoke,                                                                                  \
      (PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,        \
       EXCEPINFO* pExcepInfo, UINT* puArgErr))                                                             \
    M(I, HRESULT, GetDocumentation,                                                                        \
      (MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext, BSTR* pBstrHelpFile)) \
    M(I, HRESULT, GetDllEntry,                                                                             \
      (MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName, WORD* pwOrdinal))          \
    M(I, HRESULT, GetRefTypeInfo, (HREFTYPE hRefType, ITypeInfo** ppTInfo))                                \
    M(I, HRESULT, AddressOfMember, (MEMBERID memid, INVOKEKIND invKind, PVOID* ppv))                       \
    M(I, HRESULT, CreateInstance, (IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj))                       \
    M(I, HRESULT, GetMops, (MEMBERID memid, BSTR* pBstrMops))                                              \
    M(I, HRESULT, GetContainingTypeLib, (ITypeLib** ppTLib, UINT* pIndex))                                 \
    M(I, void, ReleaseTypeAttr, (TYPEATTR* pTypeAttr))                                                     \
    M(I, void, ReleaseFuncDesc, (FUNCDESC* pFuncDesc))                                                     \
    M(I, void, ReleaseVarDesc, (VARDESC* pVarDesc))
#define KV_ITypeInfo_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_ITypeInfo_METHODS(M, M0, I)
KV_INTERFACE(ITypeInfo, IUnknown);
typedef ITypeInfo* LPTYPEINFO;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define ITypeInfo_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define ITypeInfo_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ITypeInfo_Release(This) ((This)->lpVtbl->Release(This))
#define ITypeInfo_GetTypeAttr(This, ...) ((This)->lpVtbl->GetTypeAttr(This, __VA_ARGS__))
#define ITypeInfo_GetTypeComp(This, ...) ((This)->lpVtbl->GetTypeComp(This, __VA_ARGS__))
#define ITypeInfo_GetFuncDesc(This, ...) ((This)->lpVtbl->GetFuncDesc(This, __VA_ARGS__))
#define ITypeInfo_GetVarDesc(This, ...) ((This)->lpVtbl->GetVarDesc(This, __VA_ARGS__))
#define ITypeInfo_GetNames(This, ...) ((This)->lpVtbl->GetNames(This, __VA_ARGS__))
#define ITypeInfo_GetRefTypeOfImplType(This, ...) ((This)->lpVtbl->GetRefTypeOfImplType(This, __VA_ARGS__))
#define ITypeInfo_GetImplTypeFlags(This, ...) ((This)->lpVtbl->GetImplTypeFlags(This, __VA_ARGS__))
#define ITypeInfo_GetIDsOfNames(This, ...) ((This)->lpVtbl->GetIDsOfNames(This, __VA_ARGS__))
#define ITypeInfo_Invoke(This, ...) ((This)->lpVtbl->Invoke(This, __VA_ARGS__))
#define ITypeInfo_GetDocumentation(This, ...) ((This)->lpVtbl->GetDocumentation(This, __VA_ARGS__))
#define ITypeInfo_GetDllEntry(This, ...) ((This)->lpVtbl->GetDllEntry(This, __VA_ARGS__))
#define ITypeInfo_GetRefTypeInfo(This, ...) ((This)->lpVtbl->GetRefTypeInfo(This, __VA_ARGS__))
#define ITypeInfo_AddressOfMember(This, ...) ((This)->lpVtbl->AddressOfMember(This, __VA_ARGS__))
#define ITypeInfo_CreateInstance(This, ...) ((This)->lpVtbl->CreateInstance(This, __VA_ARGS__))
#define ITypeInfo_GetMops(This, ...) ((This)->lpVtbl->GetMops(This, __VA_ARGS__))
#define ITypeInfo_GetContainingTypeLib(This, ...) ((This)->lpVtbl->GetContainingTypeLib(This, __VA_ARGS__))
#define ITypeInfo_ReleaseTypeAttr(This, ...) ((This)->lpVtbl->ReleaseTypeAttr(This, __VA_ARGS__))
#define ITypeInfo_ReleaseFuncDesc(This, ...) ((This)->lpVtbl->ReleaseFuncDesc(This, __VA_ARGS__))
#define ITypeInfo_ReleaseVarDesc(This, ...) ((This)->lpVtbl->ReleaseVarDesc(This, __VA_ARGS__))
#endif


// ITypeLib::GetDocumentation of index -1 describes the library itself.
// IsName matches the name without regard to case and, on a match, rewrites
// it with the library's spelling.
#define KV_ITypeLib_METHODS(M, M0, I)                                                                 \
    M0(I, UINT, GetTypeInfoCount)                                                                     \
    M(I, HRESULT, GetTypeInfo, (UINT index, ITypeInfo** ppTInfo))                                     \
    M(I, HRESULT, GetTypeInfoType, (UINT index, TYPEKIND* pTKind))                                    \
    M(I, HRESULT, GetTypeInfoOfGuid, (REFGUID guid, ITypeInfo** ppTinfo))                             \
    M(I, HRESULT, GetLibAttr, (TLIBATTR** ppTLibAttr))                                                \
    M(I, HRESULT, GetTypeComp, (ITypeComp** ppTComp))                                                 \
    M(I, HRESULT, GetDocumentation,                                                                   \
      (INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext, BSTR* pBstrHelpFile)) \
    M(I, HRESULT, IsName, (LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName))                         \
    M(I, HRESULT, FindName,                                                                           \
      (LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId, USHORT* pcFound))  \
    M(I, void, ReleaseTLibAttr, (TLIBATTR* pTLibAttr))
#define KV_ITypeLib_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_ITypeLib_METHODS(M, M0, I)
KV_INTERFACE(ITypeLib, IUnknown);
typedef ITypeLib* LPTYPELIB;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define ITypeLib_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define ITypeLib_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ITypeLib_Release(This) ((This)->lpVtbl->Release(This))
#define ITypeLib_GetTypeInfoCount(This) ((This)->lpVtbl->GetTypeInfoCount(This))
#define ITypeLib_GetTypeInfo(This, ...) ((This)->lpVtbl->GetTypeInfo(This, __VA_ARGS__))
#define ITypeLib_GetTypeInfoType(This, ...) ((This)->lpVtbl->GetTypeInfoType(This, __VA_ARGS__))
#define ITypeLib_GetTypeInfoOfGuid(This, ...) ((This)->lpVtbl->GetTypeInfoOfGuid(This, __VA_ARGS__))
#define ITypeLib_GetLibAttr(This, ...) ((This)->lpVtbl->GetLibAttr(This, __VA_ARGS__))
#define ITypeLib_GetTypeComp(This, ...) ((This)->lpVtbl->GetTypeComp(This, __VA_ARGS__))
#define ITypeLib_GetDocumentation(This, ...) ((This)->lpVtbl->GetDocumentation(This, __VA_ARGS__))
#define ITypeLib_IsName(This, ...) ((This)->lpVtbl->IsName(This, __VA_ARGS__))
#define ITypeLib_FindName(This, ...) ((This)->lpVtbl->FindName(This, __VA_ARGS__))
#define ITypeLib_ReleaseTLibAttr(This, ...) ((This)->lpVtbl->ReleaseTLibAttr(This, __VA_ARGS__))
#endif

KVAPI const IID IID_ITypeComp;

// The hash of a name that the format stores beside it (and that IsName and
// FindName accept; 0 means "compute it").
KVAPI ULONG LHashValOfNameSysA(SYSKIND syskind, LCID lcid, LPCSTR szName);
KVAPI ULONG LHashValOfNameSys(SYSKIND syskind, LCID lcid, LPCOLESTR szName);
#define LHashValOfName(lcid, szName) LHashValOfNameSys(SYS_WIN64, lcid, szName)

// Loads a type library from a file that holds one, or from a module (the
// in-process server's library file) whose TYPELIB resource 1 holds it
// ("module\N" names its resource N). Loading registers nothing unless
// LoadTypeLibEx is asked to (REGKIND_REGISTER): registration is the job of
// DllRegisterServer and RegisterTypeLib. Failures: TYPE_E_CANTLOADLIBRARY for
// a missing file or one that holds no type library, TYPE_E_INVALIDSTATE for
// a damaged one.
KVAPI HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
KVAPI HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// The registered library of that identifier with the major version and the
// highest minor version at least wVerMinor, for lcid (or the neutral locale).
// TYPE_E_LIBNOTREGISTERED when there is none.
KVAPI HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
KVAPI HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName);
// Writes the library's entries under TypeLib and the Interface entries of its
// dual and dispatch interfaces.
KVAPI HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
KVAPI HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
