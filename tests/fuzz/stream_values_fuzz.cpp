// libFuzzer entry: arbitrary bytes as a stream read by the stream value
// codecs (stream_values_walk.h). Sanitizers catch memory faults; broken
// promises abort.
#include "fuzz/stream_values_walk.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string broken = streamtest::walk_stream_values(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "stream value walk broke a promise: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
