// libFuzzer entry: arbitrary bytes through the whole reader (cfb_walk.h).
// Sanitizers catch memory faults; broken promises abort with a message.
#include "fuzz/cfb_walk.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cfbtest::WalkOutcome out = cfbtest::walk_bytes(data, size);
    if (!out.violations.empty()) {
        std::fprintf(stderr, "compound-file walk broke a promise:\n%s\n", cfbtest::describe(out).c_str());
        std::abort();
    }
    return 0;
}
