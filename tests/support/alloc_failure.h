// Allocation-failure injection for tests. The binary that links
// alloc_failure.cpp replaces the global operator new and delete; once armed,
// every allocation after the next `n` fails (operator new throws
// std::bad_alloc, its nothrow forms answer null) on every thread, until
// disarmed. Unarmed, allocation behaves as usual.
#pragma once

namespace kvtest {

void FailAllocationsAfter(long n);
void StopFailingAllocations();
// Whether an allocation failed since the last arming.
bool AllocationFailed();

// Arms on construction, disarms on destruction.
class AllocationFailureScope {
public:
    explicit AllocationFailureScope(long n) { FailAllocationsAfter(n); }
    ~AllocationFailureScope() { StopFailingAllocations(); }
    AllocationFailureScope(const AllocationFailureScope&) = delete;
    AllocationFailureScope& operator=(const AllocationFailureScope&) = delete;
};

}  // namespace kvtest
