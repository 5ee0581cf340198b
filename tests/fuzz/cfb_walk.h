// The reader's whole surface applied to arbitrary bytes: open them as a
// compound file on memory lock bytes, walk the tree, stat and read every
// stream (through clones and seeks too), run the checker, and, optionally,
// change the file through a transacted opening and commit.
//
// Any outcome is acceptable for hostile bytes except the ones recorded in
// `violations`: broken promises that no input excuses (an element listed
// more often than the file has directory entries, a stream yielding more
// bytes than the file holds, a short read reported as success, a file the
// checker calls sound that cannot be read, a sound file made unsound by a
// successful commit). The fuzz target aborts on them; the replays fail.
#pragma once

#include <kvplatform/platform.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cfbtest {

struct WalkOutcome {
    HRESULT result = S_OK;  // first failure of opening or reading, S_OK if all was read
    std::string where;      // what failed first
    size_t elements = 0;
    HRESULT check = S_OK;  // the checker's verdict on the original bytes
    std::vector<std::string> problems;
    std::vector<std::string> violations;
};

struct WalkOptions {
    bool write_phase = true;  // also open read-write transacted, add a stream, commit
};

WalkOutcome walk_bytes(const uint8_t* data, size_t size, const WalkOptions& options = {});

// The outcome as one line per fact, for messages.
std::string describe(const WalkOutcome& out);

}  // namespace cfbtest
