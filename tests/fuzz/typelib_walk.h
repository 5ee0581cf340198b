// The type-library loader's whole surface applied to arbitrary bytes: load
// them as a client does (from a file), then walk every description: types,
// functions with their arguments and types down every chain, variables with
// their values, names, documentation, implemented types, table faces and
// every reference they hold.
//
// Hostile bytes may fail to load, but only with the loader's codes for a
// damaged or foreign file; a library that loads must answer every question
// about itself. Anything else is recorded in `violations`: the fuzz target
// aborts on them, the tests fail.
#pragma once

#include <kvplatform/platform.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tlbtest {

struct TlbOutcome {
    HRESULT result = S_OK;  // of loading
    size_t members = 0;     // functions and variables walked
    std::vector<std::string> violations;
};

// `scratch` is a file the bytes may be written to.
TlbOutcome walk_type_library_bytes(const uint8_t* data, size_t size, const std::string& scratch);
void walk_type_library(ITypeLib* lib, TlbOutcome& out);

}  // namespace tlbtest
