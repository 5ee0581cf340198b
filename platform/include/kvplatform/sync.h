// Interlocked counters and critical sections.
#pragma once

#include <kvplatform/types.h>

typedef struct _CRITICAL_SECTION {
    // Storage for a recursive mutex; opaque to callers.
    BYTE opaque[64] __attribute__((aligned(8)));
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

KVAPI void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KVAPI void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KVAPI void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KVAPI void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

KVAPI LONG InterlockedIncrement(LONG volatile* Addend);
KVAPI LONG InterlockedDecrement(LONG volatile* Addend);
KVAPI LONG InterlockedExchange(LONG volatile* Target, LONG Value);
KVAPI LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);
