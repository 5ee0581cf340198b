// Force-included into every test binary of this build (kv_add_test).
//
// Wine's CLSIDFromProgID does not follow the CurVer key of a
// version-independent ProgID; the platform documents that it does ("when
// given the version-independent ProgID, CLSIDFromProgID returns the CLSID of
// the current version"), the component registers its classes that way, and
// clients and the tests rely on it. Here the tests' calls go to a version that
// does what the documentation says. windows/checks/module_test.cpp keeps
// asking Wine's own CLSIDFromProgID (listed in wine-differences.txt), so the
// difference stays in sight.
#pragma once

#include <windows.h>
#include <ole2.h>

#ifdef __cplusplus
extern "C"
#endif
HRESULT KvCLSIDFromProgIDFollowingCurVer(LPCOLESTR progId, LPCLSID clsid);

#define CLSIDFromProgID KvCLSIDFromProgIDFollowingCurVer
