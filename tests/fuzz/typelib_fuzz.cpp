// libFuzzer entry: arbitrary bytes through the type-library loader and every
// description it gives (typelib_walk.h). Sanitizers catch memory faults;
// broken promises abort with a message.
#include "fuzz/typelib_walk.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string scratch = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/kvtlb-fuzz-" + std::to_string(getpid()) + ".tlb";
    }();
    tlbtest::TlbOutcome out = tlbtest::walk_type_library_bytes(data, size, scratch);
    if (!out.violations.empty()) {
        std::fprintf(stderr, "type-library walk broke a promise:\n");
        for (const std::string& v : out.violations) std::fprintf(stderr, "  %s\n", v.c_str());
        std::abort();
    }
    return 0;
}
