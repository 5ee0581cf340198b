// Per-thread error information.
//
// Each thread holds at most one current error object. SetErrorInfo replaces
// it (taking a reference); GetErrorInfo hands it to the caller and clears the
// thread's slot, answering S_FALSE when there is none.
#pragma once

#include <kvplatform/unknown.h>

#define KV_IErrorInfo_METHODS(M, M0, I)                     \
    M(I, HRESULT, GetGUID, (GUID* pGUID))                   \
    M(I, HRESULT, GetSource, (BSTR* pBstrSource))           \
    M(I, HRESULT, GetDescription, (BSTR* pBstrDescription)) \
    M(I, HRESULT, GetHelpFile, (BSTR* pBstrHelpFile))       \
    M(I, HRESULT, GetHelpContext, (DWORD* pdwHelpContext))
#define KV_IErrorInfo_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IErrorInfo_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IErrorInfo);
KV_INTERFACE(IErrorInfo, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define IErrorInfo_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IErrorInfo_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IErrorInfo_Release(This) ((This)->lpVtbl->Release(This))
#define IErrorInfo_GetGUID(This, ...) ((This)->lpVtbl->GetGUID(This, __VA_ARGS__))
#define IErrorInfo_GetSource(This, ...) ((This)->lpVtbl->GetSource(This, __VA_ARGS__))
#define IErrorInfo_GetDescription(This, ...) ((This)->lpVtbl->GetDescription(This, __VA_ARGS__))
#define IErrorInfo_GetHelpFile(This, ...) ((This)->lpVtbl->GetHelpFile(This, __VA_ARGS__))
#define IErrorInfo_GetHelpContext(This, ...) ((This)->lpVtbl->GetHelpContext(This, __VA_ARGS__))
#endif

#define KV_ICreateErrorInfo_METHODS(M, M0, I)               \
    M(I, HRESULT, SetGUID, (REFGUID rguid))                 \
    M(I, HRESULT, SetSource, (LPOLESTR szSource))           \
    M(I, HRESULT, SetDescription, (LPOLESTR szDescription)) \
    M(I, HRESULT, SetHelpFile, (LPOLESTR szHelpFile))       \
    M(I, HRESULT, SetHelpContext, (DWORD dwHelpContext))
#define KV_ICreateErrorInfo_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_ICreateErrorInfo_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(ICreateErrorInfo);
KV_INTERFACE(ICreateErrorInfo, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define ICreateErrorInfo_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define ICreateErrorInfo_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ICreateErrorInfo_Release(This) ((This)->lpVtbl->Release(This))
#define ICreateErrorInfo_SetGUID(This, ...) ((This)->lpVtbl->SetGUID(This, __VA_ARGS__))
#define ICreateErrorInfo_SetSource(This, ...) ((This)->lpVtbl->SetSource(This, __VA_ARGS__))
#define ICreateErrorInfo_SetDescription(This, ...) ((This)->lpVtbl->SetDescription(This, __VA_ARGS__))
#define ICreateErrorInfo_SetHelpFile(This, ...) ((This)->lpVtbl->SetHelpFile(This, __VA_ARGS__))
#define ICreateErrorInfo_SetHelpContext(This, ...) ((This)->lpVtbl->SetHelpContext(This, __VA_ARGS__))
#endif

#define KV_ISupportErrorInfo_METHODS(M, M0, I)               \
    M(I, HRESULT, InterfaceSupportsErrorInfo, (REFIID riid))
#define KV_ISupportErrorInfo_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_ISupportErrorInfo_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(ISupportErrorInfo);
KV_INTERFACE(ISupportErrorInfo, IUnknown);
#if !defined(__cplusplus) && defined(COBJMACROS)
#define ISupportErrorInfo_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define ISupportErrorInfo_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ISupportErrorInfo_Release(This) ((This)->lpVtbl->Release(This))
#define ISupportErrorInfo_InterfaceSupportsErrorInfo(This, ...) \
    ((This)->lpVtbl->InterfaceSupportsErrorInfo(This, __VA_ARGS__))
#endif

KVAPI const IID IID_IErrorInfo;
KVAPI const IID IID_ICreateErrorInfo;
KVAPI const IID IID_ISupportErrorInfo;

KVAPI HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
KVAPI HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
KVAPI HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
