// Salvage of files the engine cannot open or list: the bytes are read as
// they stand (raw_file.h) and every stream whose chain and size agree is
// copied into a new file, with the storages above it, as far as the
// directory still tells where each element belongs.
//
// The directory is taken from its chain as the header and the FAT give it;
// where the header's first directory sector is unusable, from the sector
// that holds a root entry and whose chain gives the most entries. Elements
// the tree from the root does not reach (a broken link, a cycle) are placed
// below the storage "lost+found". The file's sector size is the header's,
// or where the header's is no valid one, the size whose directory holds a
// root entry. Nothing is guessed: a stream whose chain leaves the file,
// loops, ends early or meets a FAT entry the file no longer holds is named
// as lost, with the reason.
#pragma once

#include <string>
#include <vector>

#include "session.h"
#include "tree_copy.h"

namespace kvstg {

struct ScanOutcome {
    size_t streams = 0;       // streams copied whole
    std::vector<Loss> lost;   // what could not be, and why
    std::vector<Path> found;  // the paths of `only` the scan found in the file
};

// Copies what `file`'s bytes hold into `to` (the root of a new file): all
// of it (saying on standard error, with `whyNotOpened`, that the file does
// not open), or with `only` what lies at or below those paths (what the
// engine could not copy), which must not be in `to` yet. Throws Failure
// when nothing of a compound file is left to read.
ScanOutcome SalvageByScan(const std::string& file, Session& session, IkStorage* to, bool quiet,
                          const std::vector<Path>* only = nullptr, const std::string& whyNotOpened = "");

}  // namespace kvstg
