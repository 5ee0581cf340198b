// ANSI code page conversion.
//
// The process has one ANSI code page (CP_ACP), chosen once from the
// environment variable KVSTG_ACP (a code page number, default 1252). An
// unknown number is refused with a message at first use. Characters without a
// form in the target code page become its default character.
#pragma once

#include <kvplatform/types.h>

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// As the platform's: cbMultiByte/cchWideChar of -1 converts up to and
// including the terminator; a destination size of 0 asks for the size needed.
// Returns the count written (or needed), 0 on failure (GetLastError says why).
KVAPI int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                              LPWSTR lpWideCharStr, int cchWideChar);
KVAPI int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                              LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                              LPBOOL lpUsedDefaultChar);
KVAPI BOOL IsDBCSLeadByte(BYTE TestChar);
KVAPI BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar);
KVAPI UINT GetACP(void);

// System metrics: only SM_DBCSENABLED is answered (non-zero when the ANSI
// code page is a double-byte page); every other index gives 0.
#define SM_DBCSENABLED 42
KVAPI int GetSystemMetrics(int nIndex);

KVAPI DWORD GetLastError(void);
KVAPI void SetLastError(DWORD dwErrCode);
