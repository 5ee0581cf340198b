// CLSIDFromProgID as the platform documents it, for the test binaries run
// under Wine (see wine_progid.h): the platform's answer first; for a ProgID
// it does not know, the class of the ProgID named by its CurVer key.
#include "wine_progid.h"

#include <string>

#undef CLSIDFromProgID

extern "C" HRESULT KvCLSIDFromProgIDFollowingCurVer(LPCOLESTR progId, LPCLSID clsid) {
    HRESULT hr = CLSIDFromProgID(progId, clsid);
    if (hr != CO_E_CLASSSTRING || progId == nullptr) return hr;
    std::wstring key = std::wstring(progId) + L"\\CurVer";
    wchar_t current[256];
    LONG size = sizeof current;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, key.c_str(), current, &size) != ERROR_SUCCESS) return hr;
    return CLSIDFromProgID(current, clsid);
}
