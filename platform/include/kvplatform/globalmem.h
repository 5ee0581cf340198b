// Global memory handles.
//
// A handle is a small 32-bit number indexing the process's handle table; a
// freed or unknown handle is refused (ERROR_INVALID_HANDLE), never followed.
// Moveable blocks are reached through GlobalLock; the address stays valid
// until the matching GlobalUnlock, and a locked block is never moved.
// Fixed blocks have table handles too (GlobalLock gives their address), and
// a zero-byte block still locks to a valid, empty address.
#pragma once

#include <kvplatform/types.h>

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_NOCOMPACT 0x0010
#define GMEM_NODISCARD 0x0020
#define GMEM_ZEROINIT 0x0040
#define GMEM_MODIFY 0x0080
#define GMEM_DISCARDABLE 0x0100
#define GMEM_NOT_BANKED 0x1000
#define GMEM_SHARE 0x2000
#define GMEM_DDESHARE 0x2000
#define GMEM_INVALID_HANDLE 0x8000
#define GMEM_LOCKCOUNT 0x00FF
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

KVAPI HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
KVAPI HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
// Returns null on success and the handle itself on failure, as the platform does.
KVAPI HGLOBAL GlobalFree(HGLOBAL hMem);
KVAPI LPVOID GlobalLock(HGLOBAL hMem);
KVAPI BOOL GlobalUnlock(HGLOBAL hMem);
KVAPI SIZE_T GlobalSize(HGLOBAL hMem);
KVAPI UINT GlobalFlags(HGLOBAL hMem);
KVAPI HGLOBAL GlobalHandle(LPCVOID pMem);
