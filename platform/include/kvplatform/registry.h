// The class registry: keys and values under HKEY_CLASSES_ROOT.
//
// One text file holds the whole registry (KVSTG_REGISTRY if set, else
// $XDG_DATA_HOME/kvstg/registry). Every change is written atomically (a new
// file renamed over the old) under a lock file shared between processes, so a
// reader never sees half a file. A file that cannot be read or parsed is an
// error (ERROR_BADDB, ERROR_CANTREAD), never an empty registry.
#pragma once

#include <kvplatform/guid.h>
#include <kvplatform/hresult.h>

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

typedef DWORD REGSAM;
typedef LONG LSTATUS;

// All return ERROR_SUCCESS or a system error number. Names are ANSI text in
// the process's code page; keys compare without regard to ASCII case.
KVAPI LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                              REGSAM samDesired, void* lpSecurityAttributes, PHKEY phkResult,
                              LPDWORD lpdwDisposition);
KVAPI LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
KVAPI LSTATUS RegCloseKey(HKEY hKey);
KVAPI LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                             DWORD cbData);
KVAPI LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                               LPDWORD lpcbData);
// Deletes a key that has no subkeys.
KVAPI LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Deletes a key with everything below it (with a null subkey: everything
// below hKey, keeping hKey).
KVAPI LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
KVAPI LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
KVAPI LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                            LPSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
KVAPI LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                            LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Wide forms used by the type-library and activation services. Wide string
// data is UTF-16 with its terminator.
KVAPI LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
KVAPI LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                               LPDWORD lpcbData);
KVAPI LSTATUS RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD cbData);
KVAPI LSTATUS RegQueryValueW(HKEY hKey, LPCWSTR lpSubKey, LPWSTR lpData, LONG* lpcbData);

// Why the calling thread's last registry call failed, naming the file and the
// line for a registry file that cannot be read or parsed ("" when none).
KVAPI LPCSTR KvGetRegistryMessage(void);

// ProgIDs and class ids, through the registry's ProgID and CLSID keys.
KVAPI HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
KVAPI HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
