// IUnknown, the class-object interface and the task allocator.
//
// Interfaces are abstract structs of pure virtual methods in slot order with
// single inheritance and no virtual destructor, so their tables have the
// platform's layout. Out-pointers are set to null on every failure.
#pragma once

#include <kvplatform/guid.h>
#include <kvplatform/hresult.h>

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
    STDMETHOD(LockServer)(BOOL fLock) PURE;
};

struct IMalloc : IUnknown {
    STDMETHOD_(void*, Alloc)(SIZE_T cb) PURE;
    STDMETHOD_(void*, Realloc)(void* pv, SIZE_T cb) PURE;
    STDMETHOD_(void, Free)(void* pv) PURE;
    STDMETHOD_(SIZE_T, GetSize)(void* pv) PURE;
    STDMETHOD_(int, DidAlloc)(void* pv) PURE;
    STDMETHOD_(void, HeapMinimize)() PURE;
};
typedef IMalloc* LPMALLOC;

KVAPI const IID IID_IUnknown;
KVAPI const IID IID_IClassFactory;
KVAPI const IID IID_IMalloc;

#define MEMCTX_TASK 1

KVAPI void* CoTaskMemAlloc(SIZE_T cb);
KVAPI void* CoTaskMemRealloc(void* pv, SIZE_T cb);
KVAPI void CoTaskMemFree(void* pv);
// Only MEMCTX_TASK (1) is a valid context; the allocator is a process-wide
// object whose AddRef/Release never free it.
KVAPI HRESULT CoGetMalloc(DWORD dwMemContext, LPMALLOC* ppMalloc);
