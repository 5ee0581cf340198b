// kvcfb-holder: holds one opening of a compound file in its own process and
// acts on it at the test's request, one command per input line, one answer
// line each:
//
//   open MODE        StgOpenStorage with MODE (hexadecimal); answers the result
//   close            releases the opening
//   put NAME SIZE S  writes a stream of SIZE pattern bytes (seed S)
//   get NAME         "S_OK <sha256>" or the failure
//   commit FLAGS     IStorage::Commit; answers the result
//   revert           IStorage::Revert
//   list             the root's element names, space-separated
#include "interop/cfb_util.h"
#include "stress/holder_ops.h"

#include <cstdio>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvcfb-holder FILE\n");
        return 2;
    }
    cfbtest::Opening opening(argv[1]);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << opening.run(line) << std::endl;
    }
    return 0;
}
