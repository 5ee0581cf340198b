// What the C and the C++ reading of the public headers must agree on, as
// lists that layout_c.c and layout_test.cpp expand each in its own language:
// the interfaces (every slot of each), the structures with their fields, and
// the base types. A new interface or structure of the headers belongs here.
#pragma once

#define KV_LAYOUT_INTERFACES(X) \
    X(IUnknown)                 \
    X(IClassFactory)            \
    X(IMalloc)                  \
    X(IErrorInfo)               \
    X(ICreateErrorInfo)         \
    X(ISupportErrorInfo)        \
    X(ISequentialStream)        \
    X(IStream)                  \
    X(IEnumSTATSTG)             \
    X(IStorage)                 \
    X(ILockBytes)

// Integer types: size, alignment and signedness.
#define KV_LAYOUT_INTEGERS(X)                                                                                   \
    X(BYTE) X(WORD) X(DWORD) X(DWORDLONG) X(LONG) X(ULONG) X(SHORT) X(USHORT) X(INT) X(UINT) X(BOOL) X(BOOLEAN) \
    X(LONGLONG) X(ULONGLONG) X(LONG64) X(ULONG64) X(INT_PTR) X(UINT_PTR) X(LONG_PTR) X(ULONG_PTR) X(DWORD_PTR) \
    X(SIZE_T) X(CHAR) X(UCHAR) X(WCHAR) X(OLECHAR) X(HRESULT) X(LCID) X(LANGID) X(SCODE) X(DISPID) X(MEMBERID) \
    X(VARTYPE) X(VARIANT_BOOL) X(PROPID) X(FLOAT) X(DOUBLE) X(DATE) X(CLIPFORMAT) X(LSTATUS) X(REGSAM) X(HFILE)

// Other types and structures: size and alignment.
#define KV_LAYOUT_TYPES(X)                                                                                    \
    X(HGLOBAL) X(HINSTANCE) X(HKEY) X(HWND) X(HANDLE) X(BSTR) X(LPOLESTR) X(SNB) X(GUID) X(IID) X(CLSID)       \
    X(FMTID) X(LARGE_INTEGER) X(ULARGE_INTEGER) X(FILETIME) X(SYSTEMTIME) X(STATSTG) X(STGOPTIONS) \
    X(CRITICAL_SECTION) X(OFSTRUCT) X(KV_RESOURCE) X(KV_RESOURCE_DIRECTORY) X(LPFNGETCLASSOBJECT)

// Fields: offset and size.
#define KV_LAYOUT_FIELDS(X)                                                                                       \
    X(GUID, Data1) X(GUID, Data2) X(GUID, Data3) X(GUID, Data4)                                                   \
    X(LARGE_INTEGER, u.LowPart) X(LARGE_INTEGER, u.HighPart) X(LARGE_INTEGER, QuadPart)                          \
    X(ULARGE_INTEGER, u.LowPart) X(ULARGE_INTEGER, u.HighPart) X(ULARGE_INTEGER, QuadPart)                       \
    X(FILETIME, dwLowDateTime) X(FILETIME, dwHighDateTime)                                                        \
    X(SYSTEMTIME, wYear) X(SYSTEMTIME, wMonth) X(SYSTEMTIME, wDayOfWeek) X(SYSTEMTIME, wDay)                      \
    X(SYSTEMTIME, wHour) X(SYSTEMTIME, wMinute) X(SYSTEMTIME, wSecond) X(SYSTEMTIME, wMilliseconds)               \
    X(STATSTG, pwcsName) X(STATSTG, type) X(STATSTG, cbSize) X(STATSTG, mtime) X(STATSTG, ctime)                  \
    X(STATSTG, atime) X(STATSTG, grfMode) X(STATSTG, grfLocksSupported) X(STATSTG, clsid)                         \
    X(STATSTG, grfStateBits) X(STATSTG, reserved)                                                                 \
    X(STGOPTIONS, usVersion) X(STGOPTIONS, reserved) X(STGOPTIONS, ulSectorSize) X(STGOPTIONS, pwcsTemplateFile) \
    X(OFSTRUCT, cBytes) X(OFSTRUCT, fFixedDisk) X(OFSTRUCT, nErrCode) X(OFSTRUCT, szPathName)                     \
    X(KV_RESOURCE, typeName) X(KV_RESOURCE, typeNumber) X(KV_RESOURCE, id) X(KV_RESOURCE, data)                   \
    X(KV_RESOURCE, size) X(KV_RESOURCE_DIRECTORY, count) X(KV_RESOURCE_DIRECTORY, entries)
