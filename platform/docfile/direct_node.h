// Nodes directly on a compound file: each names one directory entry.
//
// The DirectTree keeps one node per live entry (so exclusive opens can be
// counted) and marks the nodes of destroyed entries reverted. A reload of
// the file (a failed commit) makes every older node reverted: its entry id
// may mean something else now.
//
// Threads: the tree and its nodes belong to one file's state; every call
// needs the file's mutex (Docfile::mutex()).
#pragma once

#include "docfile/docfile.h"
#include "docfile/node.h"

#include <unordered_map>

namespace kvcfb {

class DirectTree : public RefCounted {
public:
    explicit DirectTree(Ref<Docfile> doc) : doc_(std::move(doc)) {}
    Docfile& doc() { return *doc_; }
    const Ref<Docfile>& doc_ref() const { return doc_; }
    // The node of the root storage.
    Ref<StorageNode> root();
    Ref<Node> node_for(uint32_t id, uint8_t type);
    Node* live(uint32_t id) const;
    void forget(uint32_t id, Node* n);
    // Marks open nodes of the entry and everything below it reverted.
    void revert_subtree(uint32_t id);
    // After a reload: every node made before is stale.
    void drop_all();

private:
    Ref<Docfile> doc_;
    std::unordered_map<uint32_t, Node*> live_;
};

}  // namespace kvcfb
