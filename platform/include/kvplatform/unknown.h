// IUnknown, the class-object interface and the task allocator.
//
// Interfaces are declared once for C and C++ through the interface frame
// (interface.h): in C++ abstract structs of pure virtual methods in slot
// order with single inheritance and no virtual destructor, in C structs
// holding a pointer to a table of the same slots, so their tables have the
// platform's layout. Out-pointers are set to null on every failure.
#pragma once

#include <kvplatform/guid.h>
#include <kvplatform/hresult.h>
#include <kvplatform/interface.h>

#define KV_IUnknown_METHODS(M, M0, I)                              \
    M(I, HRESULT, QueryInterface, (REFIID riid, void** ppvObject)) \
    M0(I, ULONG, AddRef)                                           \
    M0(I, ULONG, Release)
#define KV_IUnknown_SLOTS(M, M0, I) KV_IUnknown_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IUnknown);
KV_ROOT_INTERFACE(IUnknown);
typedef IUnknown* LPUNKNOWN;

#define KV_IClassFactory_METHODS(M, M0, I)                                              \
    M(I, HRESULT, CreateInstance, (IUnknown* pUnkOuter, REFIID riid, void** ppvObject)) \
    M(I, HRESULT, LockServer, (BOOL fLock))
#define KV_IClassFactory_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IClassFactory_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IClassFactory);
KV_INTERFACE(IClassFactory, IUnknown);

#define KV_IMalloc_METHODS(M, M0, I)            \
    M(I, void*, Alloc, (SIZE_T cb))             \
    M(I, void*, Realloc, (void* pv, SIZE_T cb)) \
    M(I, void, Free, (void* pv))                \
    M(I, SIZE_T, GetSize, (void* pv))           \
    M(I, int, DidAlloc, (void* pv))             \
    M0(I, void, HeapMinimize)
#define KV_IMalloc_SLOTS(M, M0, I) KV_IUnknown_SLOTS(M, M0, I) KV_IMalloc_METHODS(M, M0, I)
KV_FORWARD_INTERFACE(IMalloc);
KV_INTERFACE(IMalloc, IUnknown);
typedef IMalloc* LPMALLOC;

#if !defined(__cplusplus) && defined(COBJMACROS)
#define IUnknown_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IUnknown_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IUnknown_Release(This) ((This)->lpVtbl->Release(This))
#define IClassFactory_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IClassFactory_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IClassFactory_Release(This) ((This)->lpVtbl->Release(This))
#define IClassFactory_CreateInstance(This, ...) ((This)->lpVtbl->CreateInstance(This, __VA_ARGS__))
#define IClassFactory_LockServer(This, ...) ((This)->lpVtbl->LockServer(This, __VA_ARGS__))
#define IMalloc_QueryInterface(This, ...) ((This)->lpVtbl->QueryInterface(This, __VA_ARGS__))
#define IMalloc_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IMalloc_Release(This) ((This)->lpVtbl->Release(This))
#define IMalloc_Alloc(This, ...) ((This)->lpVtbl->Alloc(This, __VA_ARGS__))
#define IMalloc_Realloc(This, ...) ((This)->lpVtbl->Realloc(This, __VA_ARGS__))
#define IMalloc_Free(This, ...) ((This)->lpVtbl->Free(This, __VA_ARGS__))
#define IMalloc_GetSize(This, ...) ((This)->lpVtbl->GetSize(This, __VA_ARGS__))
#define IMalloc_DidAlloc(This, ...) ((This)->lpVtbl->DidAlloc(This, __VA_ARGS__))
#define IMalloc_HeapMinimize(This) ((This)->lpVtbl->HeapMinimize(This))
#endif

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
