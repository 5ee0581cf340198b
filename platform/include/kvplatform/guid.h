// GUIDs (class, interface and library identifiers) and their string forms.
//
// A GUID is 16 bytes: a 32-bit field, two 16-bit fields and eight bytes,
// stored little-endian in files and streams. The string form is the registry
// form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits.
#pragma once

#include <kvplatform/types.h>

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;

typedef GUID IID;
typedef GUID CLSID;
typedef GUID FMTID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

KV_STATIC_ASSERT(sizeof(GUID) == 16, "GUID layout");

// A GUID argument is passed by reference: a C++ reference, a pointer in C
// (&IID_IStorage), the same at the binary level.
#ifdef __cplusplus
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const FMTID& REFFMTID;

inline bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#else
typedef const GUID* REFGUID;
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;
typedef const FMTID* REFFMTID;

KV_INLINE BOOL IsEqualGUID(REFGUID a, REFGUID b) { return __builtin_memcmp(a, b, sizeof(GUID)) == 0; }
#endif
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

KVAPI const GUID GUID_NULL;
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// Writes the braced form (38 units and a terminator) into `buffer`; returns
// the units written including the terminator, or 0 when `cchMax` is too small.
KVAPI int StringFromGUID2(REFGUID rguid, LPOLESTR buffer, int cchMax);
// Parses the braced form; CO_E_CLASSSTRING for anything else (CLSIDFromString
// also accepts a registered ProgID, as the platform does).
KVAPI HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
KVAPI HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
// Returns the braced form in memory of the task allocator.
KVAPI HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
KVAPI HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
KVAPI HRESULT CoCreateGuid(GUID* guid);
