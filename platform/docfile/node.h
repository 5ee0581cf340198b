// Element trees as the storage and stream objects see them.
//
// A StorageNode or StreamNode is one element in one layer: either directly in
// the compound file (direct_node.cpp) or in a transaction's private view
// over a lower layer (tx_node.cpp). The objects of the interface layer talk
// only to nodes, so direct and transacted openings share every method.
//
// Invariants: a layer hands out one node per live element, so `opens` counts
// the interface objects on it; a node whose element was destroyed or whose
// transaction was reverted is `reverted` for good and answers nothing else.
// Callers hold the file's mutex around every call.
#pragma once

#include "docfile/ref.h"

#include <kvplatform/storage.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kvcfb {

struct ElementInfo {
    std::u16string name;
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    GUID clsid{};
    uint32_t state_bits = 0;
    uint64_t ctime = 0, mtime = 0, atime = 0;
    uint64_t size = 0;
};

// Counts the moments at which some node became reverted or some root was
// released anywhere in the process. An object found usable stays usable
// while the count is unchanged, so checks up a deep chain of parents are
// not repeated on every call (objects.h).
inline std::atomic<uint64_t> g_revert_epoch{0};

// A flag that is set for good by one of those moments.
class RevertFlag {
public:
    operator bool() const { return set_; }
    RevertFlag& operator=(bool on) {
        if (on && !set_) g_revert_epoch.fetch_add(1, std::memory_order_acq_rel);
        set_ = on;
        return *this;
    }

private:
    bool set_ = false;
};

class Node : public RefCounted {
public:
    RevertFlag reverted;
    int opens = 0;
};

class StreamNode : public Node {
public:
    virtual HRESULT info(ElementInfo& out) = 0;
    // info() with the name left empty, for statistics that leave it out.
    virtual HRESULT info_unnamed(ElementInfo& out) { return info(out); }
    virtual HRESULT read(uint64_t off, void* buf, size_t n, size_t* got) = 0;
    virtual HRESULT write(uint64_t off, const void* buf, size_t n) = 0;
    virtual HRESULT set_size(uint64_t size) = 0;
    virtual uint64_t size() = 0;
};

// The bytes a new stream is made with, which write themselves into it.
class StreamContent {
public:
    virtual HRESULT write_into(StreamNode& target) = 0;

protected:
    ~StreamContent() = default;
};

// A place in a storage's listing, for enumerators: children come in the
// storage's order from where the last call stopped, each as it is when it is
// reached, so a listing costs no copy of the storage's children. A change to
// the storage between calls shows from the place on (a child made before it
// is not listed, one destroyed after it is not either).
class ChildCursor : public RefCounted {
public:
    // The next child into out; S_FALSE after the last one.
    virtual HRESULT next(ElementInfo& out) = 0;
    virtual void restart() = 0;
    virtual HRESULT clone(Ref<ChildCursor>* out) = 0;
};

// Names are passed as views: a layer keeps what it needs of them.
class StorageNode : public Node {
public:
    virtual HRESULT info(ElementInfo& out) = 0;
    virtual HRESULT list(std::vector<ElementInfo>& out) = 0;
    // A place before the first child (STG_E_REVERTED for a reverted node).
    virtual HRESULT cursor(Ref<ChildCursor>* out) = 0;
    virtual HRESULT lookup(std::u16string_view name, ElementInfo* out) = 0;
    virtual HRESULT open_storage(std::u16string_view name, Ref<StorageNode>* out) = 0;
    virtual HRESULT open_stream(std::u16string_view name, Ref<StreamNode>* out) = 0;
    // Fails with STG_E_FILEALREADYEXISTS when the name is taken.
    virtual HRESULT create(std::u16string_view name, uint8_t type) = 0;
    // Makes the stream `name` (STG_E_FILEALREADYEXISTS when the name is
    // taken) holding `content`, and hands out its node when `made` is given.
    // A layer that needs no node to write a stream makes none.
    virtual HRESULT create_stream_with(std::u16string_view name, StreamContent& content, Ref<StreamNode>* made) {
        if (HRESULT hr = create(name, 2); FAILED(hr)) return hr;
        Ref<StreamNode> s;
        if (HRESULT hr = open_stream(name, &s); FAILED(hr)) return hr;
        if (HRESULT hr = content.write_into(*s); FAILED(hr)) return hr;
        if (made) *made = std::move(s);
        return S_OK;
    }
    // Destroys the element; open nodes at and below it become reverted.
    virtual HRESULT destroy(std::u16string_view name) = 0;
    virtual HRESULT rename(std::u16string_view from, std::u16string_view to) = 0;
    // Times of a child (name) or of this storage (empty name); null leaves one.
    virtual HRESULT set_times(std::u16string_view name, const FILETIME* c, const FILETIME* a, const FILETIME* m) = 0;
    virtual HRESULT set_class(const GUID& clsid) = 0;
    virtual HRESULT set_state_bits(uint32_t bits, uint32_t mask) = 0;
    // Whether a child is open in this layer (by any interface object).
    virtual bool child_open(std::u16string_view name) = 0;
};

}  // namespace kvcfb
