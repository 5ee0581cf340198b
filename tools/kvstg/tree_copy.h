// Walks and copies of whole trees of storages, depth first with an explicit
// stack: files from writers that never rebalance or that nest storages tens
// of thousands deep cost memory in proportion to the tree, never stack.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "session.h"

namespace kvstg {

using Children = std::vector<std::pair<std::u16string, SHORT>>;

// The names and types directly below `storage`, as its listing gives them.
Children ListChildren(IkStorage* storage, const Path& at);

// The total size of the streams below `storage`; parts that cannot be read
// count nothing.
uint64_t TreeSize(Session& session, IkStorage* storage);

// An element a tolerant copy left out, and why.
struct Loss {
    Path path;
    std::string reason;
};

// Copies the element `name` of `from` (of the given type) into `to` as
// `newName`, with everything below it, class ids and storage times. `at`
// is the path of `from`, for messages. Without `losses` the first failure
// throws Failure; with it, an element that cannot be read whole is left out
// of the copy (with everything below it), noted there, and the copy goes on.
void CopyElement(Session& session, IkStorage* from, const Path& at, const std::u16string& name, SHORT type,
                 IkStorage* to, const std::u16string& newName, Progress& progress, std::vector<Loss>* losses = nullptr);

// Copies every element of `from` into `to`, and `from`'s class id.
void CopyContents(Session& session, IkStorage* from, const Path& at, IkStorage* to, Progress& progress,
                  std::vector<Loss>* losses = nullptr);

}  // namespace kvstg
