// The interface frame: one declaration of an interface that C and C++ read.
//
// An interface is the list of its own methods in slot order, and the list of
// all its slots, its base's first:
//
//   #define KV_IStream_METHODS(M, M0, I)
//       M(I, HRESULT, Seek, (LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition))
//       ...
//       M0(I, HRESULT, Revert)
//   #define KV_IStream_SLOTS(M, M0, I) KV_ISequentialStream_SLOTS(M, M0, I) KV_IStream_METHODS(M, M0, I)
//   KV_FORWARD_INTERFACE(IStream);
//   KV_INTERFACE(IStream, ISequentialStream);
//
// (each list continued over lines, comments kept above it; M for a method
// with parameters, M0 for one without; KV_FORWARD_INTERFACE once, before the
// interface's first use, which may be in an earlier header). C++ reads it
// as a struct of pure virtual methods deriving from its base, which the
// platform's objects implement; C as a struct holding lpVtbl, a pointer to a
// table of function pointers named after the methods, in slot order, each
// taking the interface pointer (This) first. Both are the same table of
// pointers, so an object made in either language is called from the other.
//
// Under C with COBJMACROS defined (as on the platform) every slot also has a
// call macro, written out beside its interface in one of two shapes:
//
//   #define IStream_Seek(This, ...) ((This)->lpVtbl->Seek(This, __VA_ARGS__))
//   #define IStream_Revert(This) ((This)->lpVtbl->Revert(This))
//
// With CONST_VTABLE defined, lpVtbl points to a const table.
#pragma once

#include <kvplatform/types.h>

#define KV_UNPAREN(...) __VA_ARGS__

#ifdef __cplusplus

#define KV_METHOD_CXX(I, type, name, params) virtual type STDMETHODCALLTYPE name params = 0;
#define KV_METHOD0_CXX(I, type, name) virtual type STDMETHODCALLTYPE name() = 0;
#define KV_FORWARD_INTERFACE(I) struct I
#define KV_ROOT_INTERFACE(I)                               \
    struct I {                                             \
        KV_##I##_METHODS(KV_METHOD_CXX, KV_METHOD0_CXX, I) \
    }
#define KV_INTERFACE(I, BASE)                              \
    struct I : BASE {                                      \
        KV_##I##_METHODS(KV_METHOD_CXX, KV_METHOD0_CXX, I) \
    }

#else

#ifdef CONST_VTABLE
#define CONST_VTBL const
#else
#define CONST_VTBL
#endif

#define KV_METHOD_C(I, type, name, params) type(STDMETHODCALLTYPE* name)(I * This, KV_UNPAREN params);
#define KV_METHOD0_C(I, type, name) type(STDMETHODCALLTYPE* name)(I * This);
#define KV_FORWARD_INTERFACE(I) typedef struct I I
#define KV_ROOT_INTERFACE(I) KV_INTERFACE(I, )
#define KV_INTERFACE(I, BASE)                        \
    typedef struct I##Vtbl {                         \
        KV_##I##_SLOTS(KV_METHOD_C, KV_METHOD0_C, I) \
    } I##Vtbl;                                       \
    struct I {                                       \
        CONST_VTBL struct I##Vtbl* lpVtbl;           \
    }

#endif
