// Direct nodes: storages and streams as entries of the compound file.
#include "docfile/direct_node.h"

#include <new>

namespace kvcfb {

namespace {

uint64_t from_ft(const FILETIME& f) { return uint64_t(f.dwLowDateTime) | uint64_t(f.dwHighDateTime) << 32; }

// A name is at most 32 units, a bound the compiler sees through the store's
// 8-bit lengths: copied inline, the copy becomes a repeated string move (rep
// movs) whose start-up costs as much as the rest of a Stat. Out of line, the
// copy is the library's.
[[gnu::noinline]] void copy_name(std::u16string_view name, std::u16string& out) {
    out.assign(name.data(), name.size());
}

void fill_info(const Directory& dir, uint32_t id, ElementInfo& out, bool with_name = true) {
    const Directory::Entry& e = dir.at(id);
    if (with_name) copy_name(dir.name(id), out.name);
    out.type = e.type;
    out.clsid = dir.clsid(id);
    out.state_bits = dir.state_bits(id);
    out.ctime = dir.ctime(id);
    out.mtime = dir.mtime(id);
    out.atime = 0;  // the format keeps no access time: a time not kept reads as zero
    out.size = e.type == kTypeStream ? e.size : 0;
}

class DStreamNode final : public StreamNode {
public:
    DStreamNode(DirectTree* t, uint32_t id) : tree_(t), id_(id), gen_(t->doc().generation()) {}
    ~DStreamNode() override { tree_->forget(id_, this); }
    bool stale() { return reverted || gen_ != tree_->doc().generation(); }
    HRESULT info(ElementInfo& out) override {
        if (stale()) return STG_E_REVERTED;
        fill_info(tree_->doc().dir(), id_, out);
        return S_OK;
    }
    HRESULT info_unnamed(ElementInfo& out) override {
        if (stale()) return STG_E_REVERTED;
        fill_info(tree_->doc().dir(), id_, out, false);
        return S_OK;
    }
    HRESULT read(uint64_t off, void* buf, size_t n, size_t* got) override {
        if (stale()) return STG_E_REVERTED;
        return tree_->doc().stream_read(id_, off, buf, n, got, &slot_);
    }
    HRESULT write(uint64_t off, const void* buf, size_t n) override {
        if (stale()) return STG_E_REVERTED;
        return tree_->doc().stream_write(id_, off, buf, n, &slot_);
    }
    HRESULT set_size(uint64_t size) override {
        if (stale()) return STG_E_REVERTED;
        return tree_->doc().stream_set_size(id_, size, &slot_);
    }
    uint64_t size() override { return stale() ? 0 : tree_->doc().stream_size(id_); }

private:
    Ref<DirectTree> tree_;
    uint32_t id_;
    uint64_t gen_;
    Docfile::StreamSlot slot_;  // the stream's state in the file, for calls without a lookup
};

class DStorageNode;

// A stream entry written by id, for a caller that writes it once and needs
// no node of it (a transaction's new stream at commit). It lives on the
// caller's stack: nothing takes a reference to it.
class EntryWriter final : public StreamNode {
public:
    EntryWriter(Docfile& doc, uint32_t id) : doc_(doc), id_(id) {}
    ~EntryWriter() override = default;
    HRESULT info(ElementInfo& out) override {
        fill_info(doc_.dir(), id_, out);
        return S_OK;
    }
    HRESULT read(uint64_t off, void* buf, size_t n, size_t* got) override { return doc_.stream_read(id_, off, buf, n, got); }
    HRESULT write(uint64_t off, const void* buf, size_t n) override { return doc_.stream_write(id_, off, buf, n); }
    HRESULT set_size(uint64_t size) override { return doc_.stream_set_size(id_, size); }
    uint64_t size() override { return doc_.stream_size(id_); }

private:
    Docfile& doc_;
    uint32_t id_;
};

// The direct listing: a walk of the storage's tree (directory.h).
class DCursor final : public ChildCursor {
public:
    DCursor(Ref<DStorageNode> node, uint32_t id) : node_(std::move(node)), walk_(id) {}
    HRESULT next(ElementInfo& out) override;
    void restart() override { walk_.restart(); }
    HRESULT clone(Ref<ChildCursor>* out) override {
        auto* c = new (std::nothrow) DCursor(*this);
        if (!c) return STG_E_INSUFFICIENTMEMORY;
        *out = Ref<ChildCursor>(c);
        return S_OK;
    }

private:
    DCursor(const DCursor& other) : ChildCursor(), node_(other.node_), walk_(other.walk_) {}
    Ref<DStorageNode> node_;
    Directory::Walk walk_;
};

class DStorageNode final : public StorageNode {
public:
    DStorageNode(DirectTree* t, uint32_t id) : tree_(t), id_(id), gen_(t->doc().generation()) {}
    ~DStorageNode() override { tree_->forget(id_, this); }
    bool stale() { return reverted || gen_ != tree_->doc().generation(); }
    Docfile& doc() { return tree_->doc(); }

    HRESULT info(ElementInfo& out) override {
        if (stale()) return STG_E_REVERTED;
        fill_info(doc().dir(), id_, out);
        return S_OK;
    }
    HRESULT list(std::vector<ElementInfo>& out) override {
        if (stale()) return STG_E_REVERTED;
        std::vector<uint32_t> ids;
        if (HRESULT hr = doc().dir().children(id_, ids); FAILED(hr)) return hr;
        out.resize(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) fill_info(doc().dir(), ids[i], out[i]);
        return S_OK;
    }
    HRESULT cursor(Ref<ChildCursor>* out) override {
        if (stale()) return STG_E_REVERTED;
        auto* c = new (std::nothrow) DCursor(Ref<DStorageNode>(this), id_);
        if (!c) return STG_E_INSUFFICIENTMEMORY;
        *out = Ref<ChildCursor>(c);
        return S_OK;
    }
    HRESULT lookup(std::u16string_view name, ElementInfo* out) override {
        if (stale()) return STG_E_REVERTED;
        uint32_t id;
        if (HRESULT hr = doc().find(id_, name, &id); FAILED(hr)) return hr;
        if (out) fill_info(doc().dir(), id, *out);
        return S_OK;
    }
    HRESULT open_storage(std::u16string_view name, Ref<StorageNode>* out) override {
        if (stale()) return STG_E_REVERTED;
        uint32_t id;
        if (HRESULT hr = doc().find(id_, name, &id); FAILED(hr)) return hr;
        if (doc().dir().at(id).type != kTypeStorage) return STG_E_FILENOTFOUND;
        *out = Ref<StorageNode>(static_cast<StorageNode*>(tree_->node_for(id, kTypeStorage).get()));
        return *out ? S_OK : STG_E_INSUFFICIENTMEMORY;
    }
    HRESULT open_stream(std::u16string_view name, Ref<StreamNode>* out) override {
        if (stale()) return STG_E_REVERTED;
        uint32_t id;
        if (HRESULT hr = doc().find(id_, name, &id); FAILED(hr)) return hr;
        if (doc().dir().at(id).type != kTypeStream) return STG_E_FILENOTFOUND;
        if (HRESULT hr = doc().stream_check(id); FAILED(hr)) return hr;
        *out = Ref<StreamNode>(static_cast<StreamNode*>(tree_->node_for(id, kTypeStream).get()));
        return *out ? S_OK : STG_E_INSUFFICIENTMEMORY;
    }
    HRESULT create(std::u16string_view name, uint8_t type) override {
        if (stale()) return STG_E_REVERTED;
        uint32_t id;
        return doc().create_entry(id_, name, type, &id);
    }
    HRESULT create_stream_with(std::u16string_view name, StreamContent& content, Ref<StreamNode>* made) override {
        if (stale()) return STG_E_REVERTED;
        uint32_t id;
        if (HRESULT hr = doc().create_entry(id_, name, kTypeStream, &id); FAILED(hr)) return hr;
        if (made) {
            *made = Ref<StreamNode>(static_cast<StreamNode*>(tree_->node_for(id, kTypeStream).get()));
            if (!*made) return STG_E_INSUFFICIENTMEMORY;
            return content.write_into(**made);
        }
        EntryWriter writer(doc(), id);
        return content.write_into(writer);
    }
    HRESULT destroy(std::u16string_view name) override {
        if (stale()) return STG_E_REVERTED;
        uint32_t id;
        if (HRESULT hr = doc().find(id_, name, &id); FAILED(hr)) return hr;
        tree_->revert_subtree(id);
        return doc().destroy_entry(id_, id);
    }
    HRESULT rename(std::u16string_view from, std::u16string_view to) override {
        if (stale()) return STG_E_REVERTED;
        uint32_t id;
        if (HRESULT hr = doc().find(id_, from, &id); FAILED(hr)) return hr;
        return doc().rename_entry(id_, id, to);
    }
    HRESULT set_times(std::u16string_view name, const FILETIME* c, const FILETIME* a, const FILETIME* m) override {
        if (stale()) return STG_E_REVERTED;
        uint32_t id = id_;
        if (!name.empty()) {
            if (HRESULT hr = doc().find(id_, name, &id); FAILED(hr)) return hr;
        }
        (void)a;  // the format keeps no access time
        const uint64_t ct = c ? from_ft(*c) : 0, mt = m ? from_ft(*m) : 0;
        doc().dir().set_times(id, c ? &ct : nullptr, m ? &mt : nullptr);
        doc().set_dirty();
        return S_OK;
    }
    HRESULT set_class(const GUID& clsid) override {
        if (stale()) return STG_E_REVERTED;
        doc().dir().set_clsid(id_, clsid);
        doc().set_dirty();
        return S_OK;
    }
    HRESULT set_state_bits(uint32_t bits, uint32_t mask) override {
        if (stale()) return STG_E_REVERTED;
        Directory& dir = doc().dir();
        dir.set_state_bits(id_, (dir.state_bits(id_) & ~mask) | (bits & mask));
        doc().set_dirty();
        return S_OK;
    }
    bool child_open(std::u16string_view name) override {
        uint32_t id;
        if (stale() || FAILED(doc().find(id_, name, &id))) return false;
        Node* n = tree_->live(id);
        return n && n->opens > 0;
    }

private:
    Ref<DirectTree> tree_;
    uint32_t id_;
    uint64_t gen_;
};

HRESULT DCursor::next(ElementInfo& out) {
    if (node_->stale()) return STG_E_REVERTED;
    const Directory& dir = node_->doc().dir();
    uint32_t id;
    if (HRESULT hr = walk_.next(dir, &id); FAILED(hr)) return hr;
    if (id == kNoStream) return S_FALSE;
    fill_info(dir, id, out);
    return S_OK;
}

}  // namespace

Ref<StorageNode> DirectTree::root() {
    return Ref<StorageNode>(static_cast<StorageNode*>(node_for(0, kTypeStorage).get()));
}

Ref<Node> DirectTree::node_for(uint32_t id, uint8_t type) {
    auto it = live_.find(id);
    if (it != live_.end()) return Ref<Node>(it->second);
    Node* n = type == kTypeStream ? static_cast<Node*>(new (std::nothrow) DStreamNode(this, id))
                                  : static_cast<Node*>(new (std::nothrow) DStorageNode(this, id));
    if (!n) return Ref<Node>();
    Ref<Node> held(n);  // before the table may throw: a failed insert frees the node
    live_[id] = n;
    return held;
}

Node* DirectTree::live(uint32_t id) const {
    auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second;
}

void DirectTree::forget(uint32_t id, Node* n) {
    auto it = live_.find(id);
    if (it != live_.end() && it->second == n) live_.erase(it);
}

void DirectTree::revert_subtree(uint32_t id) {
    std::vector<uint32_t> work{id}, kids;
    Directory& dir = doc_->dir();
    size_t guard = 0;
    while (!work.empty() && ++guard <= dir.count()) {
        uint32_t e = work.back();
        work.pop_back();
        auto it = live_.find(e);
        if (it != live_.end()) {
            it->second->reverted = true;
            live_.erase(it);
        }
        if (dir.at(e).type == kTypeStorage && SUCCEEDED(dir.children(e, kids)))
            work.insert(work.end(), kids.begin(), kids.end());
    }
}

void DirectTree::drop_all() {
    for (auto& [id, n] : live_) n->reverted = true;
    live_.clear();
}

}  // namespace kvcfb
