// libFuzzer entry: arbitrary bytes through the property-set reader
// (propset_walk.h). Sanitizers catch memory faults; broken promises abort.
#include "fuzz/propset_walk.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string broken = proptest::walk_set(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "property-set walk broke a promise: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
