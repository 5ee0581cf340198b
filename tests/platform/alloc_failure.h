// Allocation-failure injection for the platform's tests. The binary that
// links alloc_failure.cpp replaces the global operator new and delete; once
// armed, the allocations after the next `n` fail (operator new throws
// std::bad_alloc, its nothrow forms answer null) on every thread: `count` of
// them (a passing shortage), or all of them until disarmed. Unarmed,
// allocation behaves as usual.
#pragma once

namespace kvtest {

void FailAllocationsAfter(long n, long count = -1);
void StopFailingAllocations();
// Whether an allocation failed since the last arming.
bool AllocationFailed();

// Arms on construction, disarms on destruction.
class AllocationFailureScope {
public:
    explicit AllocationFailureScope(long n, long count = -1) { FailAllocationsAfter(n, count); }
    ~AllocationFailureScope() { StopFailingAllocations(); }
    AllocationFailureScope(const AllocationFailureScope&) = delete;
    AllocationFailureScope& operator=(const AllocationFailureScope&) = delete;
};

}  // namespace kvtest
