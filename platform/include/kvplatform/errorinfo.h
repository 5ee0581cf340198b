// Per-thread error information.
//
// Each thread holds at most one current error object. SetErrorInfo replaces
// it (taking a reference); GetErrorInfo hands it to the caller and clears the
// thread's slot, answering S_FALSE when there is none.
#pragma once

#include <kvplatform/unknown.h>

typedef OLECHAR* BSTR;

struct IErrorInfo : IUnknown {
    STDMETHOD(GetGUID)(GUID* pGUID) PURE;
    STDMETHOD(GetSource)(BSTR* pBstrSource) PURE;
    STDMETHOD(GetDescription)(BSTR* pBstrDescription) PURE;
    STDMETHOD(GetHelpFile)(BSTR* pBstrHelpFile) PURE;
    STDMETHOD(GetHelpContext)(DWORD* pdwHelpContext) PURE;
};

struct ICreateErrorInfo : IUnknown {
    STDMETHOD(SetGUID)(REFGUID rguid) PURE;
    STDMETHOD(SetSource)(LPOLESTR szSource) PURE;
    STDMETHOD(SetDescription)(LPOLESTR szDescription) PURE;
    STDMETHOD(SetHelpFile)(LPOLESTR szHelpFile) PURE;
    STDMETHOD(SetHelpContext)(DWORD dwHelpContext) PURE;
};

struct ISupportErrorInfo : IUnknown {
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) PURE;
};

KVAPI const IID IID_IErrorInfo;
KVAPI const IID IID_ICreateErrorInfo;
KVAPI const IID IID_ISupportErrorInfo;

KVAPI HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
KVAPI HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
KVAPI HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
