// Critical sections and interlocked operations.
//
// A critical section is a recursive pthread mutex built inside the caller's
// CRITICAL_SECTION storage: the owning thread may enter it again, and must
// leave it as often as it entered. Interlocked calls are sequentially
// consistent atomic operations on 32-bit values.
#include <kvplatform/sync.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <new>

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque), "mutex fits the section");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION), "mutex alignment");

namespace {

pthread_mutex_t* mutex_of(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->opaque); }

// A failing lock means a section used before initialisation or after
// deletion: continuing without exclusion would corrupt what it protects.
void check(int rc, const char* what) {
    if (rc != 0) {
        std::fprintf(stderr, "kvplatform: %s failed (%d): critical section misused\n", what, rc);
        std::abort();
    }
}

}  // namespace

extern "C" {

KVAPI void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    check(pthread_mutex_init(new (cs->opaque) pthread_mutex_t, &attr), "InitializeCriticalSection");
    pthread_mutexattr_destroy(&attr);
}

KVAPI void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(mutex_of(cs)); }

KVAPI void EnterCriticalSection(LPCRITICAL_SECTION cs) { check(pthread_mutex_lock(mutex_of(cs)), "EnterCriticalSection"); }

KVAPI void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    // Leaving a section this thread does not hold changes nothing; say so.
    if (int rc = pthread_mutex_unlock(mutex_of(cs)); rc != 0)
        std::fprintf(stderr, "kvplatform: LeaveCriticalSection by a thread that does not hold it (%d)\n", rc);
}

KVAPI LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

KVAPI LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

KVAPI LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

KVAPI LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comperand) {
    __atomic_compare_exchange_n(destination, &comperand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comperand;  // the initial value, whether or not the exchange happened
}

}  // extern "C"
