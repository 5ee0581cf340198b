// IDispatch and the late-bound call structures.
//
// The type-description interfaces (ITypeInfo, ITypeLib) and their loader are
// declared in typelib.h; dispatch through them is generic over the type
// library's data.
#pragma once

#include <kvplatform/automation.h>

struct ITypeInfo;

typedef struct tagDISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
    SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPID_EVALUATE (-5)

#define KV_IDispatch_METHODS(M, M0, I)                                                                         \
    M(I, HRESULT, GetTypeInfoCount, (UINT* pctinfo))                                                           \
    M(I, HRESULT, GetTypeInfo, (UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo))                                  \
    M(I, HRESULT, GetIDsOfNames, (REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId)) \
    M(I, HRESULT, Invoke,                                                                                      \
      (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult, \
       EXCEPINFO* pExcepInfo, UINT* puArgErr))
#define KV_IDispatch_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IDispatch_METHODS(M, M0, I)
KV_INTERFACE(IDispatch, IUnknown);
typedef IDispatch* LPDISPATCH;
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IDispatch_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IDispatch_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IDispatch_Release(This) ((This)->lpVtbl->Release(This))
#define IDispatch_GetTypeInfoCount(This, ...) ((This)->lpVtbl->GetTypeInfoCount(This, __VA_ARGS__))
#define IDispatch_GetTypeInfo(This, ...) ((This)->lpVtbl->GetTypeInfo(This, __VA_ARGS__))
#define IDispatch_GetIDsOfNames(This, ...) ((This)->lpVtbl->GetIDsOfNames(This, __VA_ARGS__))
#define IDispatch_Invoke(This, ...) ((This)->lpVtbl->Invoke(This, __VA_ARGS__))
#endif

// Calling conventions of a described function. On this platform's 64-bit
// target they all name the one calling convention of the processor.
typedef enum tagCALLCONV {
    CC_FASTCALL = 0,
    CC_CDECL = 1,
    CC_MSCPASCAL = 2,
    CC_PASCAL = CC_MSCPASCAL,
    CC_MACPASCAL = 3,
    CC_STDCALL = 4,
    CC_FPFASTCALL = 5,
    CC_SYSCALL = 6,
    CC_MPWCDECL = 7,
    CC_MPWPASCAL = 8,
    CC_MAX = 9
} CALLCONV;

// Calls the function in slot oVft / sizeof(void*) of pvInstance's table of
// operations (or, with no instance, the function at address oVft) with the
// cActuals arguments prgpvarg[i], each passed as the type prgvt[i] (a
// VT_BYREF or pointer type passes the VARIANT's pointer, VT_VARIANT the
// whole VARIANT by value). The function's result of type vtReturn lands in
// pvargResult (VT_HRESULT as VT_ERROR, VT_VOID as VT_EMPTY).
// E_INVALIDARG for a type or calling convention that cannot be passed.
KVAPI HRESULT DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn, UINT cActuals,
                           VARTYPE* prgvt, VARIANTARG** prgpvarg, VARIANT* pvargResult);

// IDispatch served from a type description: names through its
// GetIDsOfNames, calls through its Invoke on pvThis (the interface the
// description describes). CreateStdDispatch makes an object whose IDispatch
// does exactly that; with punkOuter it is aggregated and *ppunkStdDisp is
// its inner IUnknown.
KVAPI HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
KVAPI HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                         VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);
KVAPI HRESULT CreateStdDispatch(IUnknown* punkOuter, void* pvThis, ITypeInfo* ptinfo, IUnknown** ppunkStdDisp);

KVAPI const IID IID_IDispatch;
KVAPI const IID IID_ITypeInfo;
KVAPI const IID IID_ITypeLib;
KVAPI const IID IID_IEnumVARIANT;
