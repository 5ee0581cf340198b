// Modules and their resources, files, and the message box.
//
// A module handle is the base address of a loaded module, as on the
// platform. Modules built for this platform carry their resources (string
// table, registration data, type library, version) in a resource directory
// that the module announces when it is loaded (KvRegisterModuleResources);
// the resource calls look it up by module handle.
#pragma once

#include <kvplatform/types.h>
#include <kvplatform/hresult.h>

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Resource types, by number.
#define RT_STRING 6
#define RT_VERSION 16

// One resource: a type (a number, or a name such as "TYPELIB"), an id and
// its bytes. String tables are stored as (id, UTF-8 text) pairs of type
// RT_STRING, one entry per string (LoadStringA gives the ANSI form).
typedef struct tagKV_RESOURCE {
    LPCSTR typeName;   // null when the type is a number
    WORD typeNumber;
    WORD id;
    const void* data;
    DWORD size;
} KV_RESOURCE;

typedef struct tagKV_RESOURCE_DIRECTORY {
    DWORD count;
    const KV_RESOURCE* entries;
} KV_RESOURCE_DIRECTORY;

// Called by a module at load with an address inside it; returns its handle.
KVAPI HMODULE KvRegisterModuleResources(const void* addressInModule, const KV_RESOURCE_DIRECTORY* directory);
KVAPI void KvUnregisterModuleResources(HMODULE module);
// The handle of the module holding an address (0 when none).
KVAPI HMODULE KvModuleFromAddress(const void* address);

// Finds a resource of a named or numbered type; returns its bytes or null.
KVAPI const void* KvFindResource(HMODULE module, LPCSTR typeName, WORD typeNumber, WORD id, DWORD* size);

KVAPI int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
KVAPI int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
KVAPI DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
KVAPI DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
KVAPI HMODULE GetModuleHandleA(LPCSTR lpModuleName);
KVAPI BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
KVAPI HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Why the calling thread's last failed LoadLibraryA failed ("" when none).
KVAPI LPCSTR KvGetLoaderMessage(void);
KVAPI BOOL FreeLibrary(HMODULE hLibModule);
typedef void (*FARPROC)(void);
KVAPI FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// Files.
#define OFS_MAXPATHNAME 128
typedef struct _OFSTRUCT {
    BYTE cBytes;
    BYTE fFixedDisk;
    WORD nErrCode;
    WORD Reserved1;
    WORD Reserved2;
    CHAR szPathName[OFS_MAXPATHNAME];
} OFSTRUCT, *LPOFSTRUCT;
typedef int HFILE;
#define HFILE_ERROR ((HFILE)-1)
#define OF_READ 0x0000
#define OF_EXIST 0x4000
#define OF_DELETE 0x0200
// Only OF_DELETE and OF_EXIST are provided.
KVAPI HFILE OpenFile(LPCSTR lpFileName, LPOFSTRUCT lpReOpenBuff, UINT uStyle);
KVAPI BOOL DeleteFileA(LPCSTR lpFileName);
KVAPI DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);

// The modal message box. By default it writes "caption: text" as one line to
// standard error and answers IDOK; a process may install its own handler.
#define MB_OK 0x00000000L
#define MB_ICONERROR 0x00000010L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONINFORMATION 0x00000040L
#define IDOK 1
typedef int (*KV_MESSAGEBOX_HANDLER)(LPCSTR text, LPCSTR caption, UINT type);
KVAPI int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// Returns the previous handler; null restores the default.
KVAPI KV_MESSAGEBOX_HANDLER KvSetMessageBoxHandler(KV_MESSAGEBOX_HANDLER handler);

// The name "<lpPathName>/<pre><hex>.tmp", with up to three characters of
// `lpPrefixString` and the low 16 bits of uUnique in hexadecimal, in
// lpTempFileName (MAX_PATH bytes); answers the number used. With uUnique 0 a
// number is chosen and the file created, empty, for anyone to open by name;
// otherwise no file is made. While this process's compound-file engine holds
// such a file exclusively, the file has no name (a killed process leaves
// nothing); it has it back once the engine lets go of it. MoveFileA,
// ReplaceFileA and DeleteFileA finish with it.
KVAPI UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName);
// Renames a file; fails with ERROR_ALREADY_EXISTS where the new name is
// taken (never replaces a file).
KVAPI BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);
// Replaces a file with another in one atomic step, giving the replacement
// the replaced file's permissions; both must be on one file system. The
// backup name must be null; flags and reserved arguments must be 0/null.
KVAPI BOOL ReplaceFileA(LPCSTR lpReplacedFileName, LPCSTR lpReplacementFileName, LPCSTR lpBackupFileName,
                        DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved);
