// One opening of a compound file driven by text commands (see holder.cpp),
// used by the holder process and, for openings in the test's own process,
// by the tests directly, so both sides act identically.
#pragma once

#include "interop/cfb_util.h"

#include <string>

namespace cfbtest {

class Opening {
public:
    explicit Opening(std::string path) : path_(std::move(path)) {}
    // Runs one command line; returns the answer line.
    std::string run(const std::string& line);

private:
    std::string path_;
    Ref<IStorage> root_;
};

}  // namespace cfbtest
