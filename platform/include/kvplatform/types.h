// Base types of the platform layer.
//
// Widths follow the platform's 64-bit data model, not Linux's: LONG and ULONG
// are 32 bits, pointers and the *_PTR integers are 64 bits. Never use C `long`
// for an interface long. OLECHAR is a UTF-16 code unit. Every structure here
// has the platform's layout so that binary clients work unchanged.
#pragma once

// Every header serves C (C99 and later) as well as C++, with one layout: the
// language-dependent parts are these macros, the interface frame
// (interface.h) and the GUID references (guid.h).
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define KV_EXTERN_C extern "C"
#define KV_INLINE inline
#define KV_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#include <stddef.h>
#include <stdint.h>
#define KV_EXTERN_C extern
#define KV_INLINE static inline
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KV_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#else
#define KV_STATIC_ASSERT(condition, message) KV_STATIC_ASSERT_AT(condition, __COUNTER__)
#define KV_STATIC_ASSERT_AT(condition, n) KV_STATIC_ASSERT_NAMED(condition, n)
#define KV_STATIC_ASSERT_NAMED(condition, n) typedef char kv_static_assert_##n[(condition) ? 1 : -1]
#endif
#endif

// Unnamed struct and union members (standard in C11, an extension of C99
// and C++ that GCC and Clang accept), so that v.lVal reads the same in both
// languages and under -pedantic.
#define KV_UNNAMED __extension__

#define EXTERN_C KV_EXTERN_C
#define KVAPI KV_EXTERN_C __attribute__((visibility("default")))
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define WINAPI
#define CALLBACK
#define STDAPI KVAPI HRESULT
#define STDAPI_(type) KVAPI type
#ifdef __cplusplus
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
#define PURE = 0
#else
// In C a method is a slot of the table of operations.
#define STDMETHOD(name) HRESULT(STDMETHODCALLTYPE* name)
#define STDMETHOD_(type, name) type(STDMETHODCALLTYPE* name)
#define PURE
#endif
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t DWORDLONG;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef uint8_t BOOLEAN;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef float FLOAT;
typedef double DOUBLE;
typedef char CHAR;
typedef unsigned char UCHAR;
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;  // the type of a u"" literal's units
#endif
typedef WCHAR OLECHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
typedef LONG HRESULT;
typedef DWORD LCID;
typedef WORD LANGID;
typedef LONG SCODE;
typedef LONG DISPID;
typedef LONG MEMBERID;
typedef WORD VARTYPE;
typedef SHORT VARIANT_BOOL;
typedef double DATE;
typedef OLECHAR* BSTR;
typedef DWORD PROPID;

#define TRUE 1
#define FALSE 0
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
#define MAX_PATH 260

// OLESTR("x") is a literal of OLECHAR units, in C++ and in C from C11 on (C99
// has no literal of 16-bit units: build such text with MultiByteToWideChar).
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define OLESTR(str) u##str
#endif

// Opaque handles. Memory handles are small integers into the platform's
// handle table carried in a pointer-shaped type, so code written for the
// platform converts them to and from 32-bit values as it does there.
typedef struct HGLOBAL__* HGLOBAL;
typedef HGLOBAL HLOCAL;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HWND__* HWND;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef void* HANDLE;

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER;

// 100-nanosecond intervals since 1601-01-01 00:00 UTC, low half first.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

KV_STATIC_ASSERT(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LONG is 32 bits");
KV_STATIC_ASSERT(sizeof(OLECHAR) == 2, "OLECHAR is a UTF-16 unit");
KV_STATIC_ASSERT(sizeof(FILETIME) == 8, "FILETIME layout");
