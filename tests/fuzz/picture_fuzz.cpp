// libFuzzer entry: arbitrary bytes through the picture readers
// (picture_walk.h). Sanitizers catch memory faults; broken promises abort.
#include "fuzz/picture_walk.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string broken = picturetest::walk_picture(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "picture walk broke a promise: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
