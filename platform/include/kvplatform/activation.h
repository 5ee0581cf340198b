// COM initialisation and object activation.
//
// In-process servers are found through the registry (the class's
// InprocServer32 key), loaded once per process and asked for class objects with
// DllGetClassObject. Class objects registered at run time answer first, for
// the in-process and the local-server contexts (a REGCLS_MULTIPLEUSE
// registration for the local-server context serves in-process requests too,
// as the platform documents; REGCLS_MULTI_SEPARATE keeps them apart); the
// platform's own classes (CLSID_StdPicture) come next. Out-of-process
// activation is refused with the platform's error.
#pragma once

#include <kvplatform/unknown.h>

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define COINIT_DISABLE_OLE1DDE 0x4

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2
#define REGCLS_SUSPENDED 4

KVAPI HRESULT CoInitialize(LPVOID pvReserved);
KVAPI HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
KVAPI void CoUninitialize(void);
KVAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
KVAPI HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                               LPVOID* ppv);
KVAPI HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                    LPDWORD lpdwRegister);
KVAPI HRESULT CoRevokeClassObject(DWORD dwRegister);
KVAPI void CoFreeUnusedLibraries(void);

// Entry points an in-process server module exports.
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*LPFNCANUNLOADNOW)(void);
