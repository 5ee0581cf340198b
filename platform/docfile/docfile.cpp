// A compound file's state and its element and stream operations (see docfile.h).
#include "docfile/docfile.h"

#include "docfile/allocation_audit.h"

#include "com/entry_guard.h"

#include <algorithm>
#include <ctime>
#include <new>

namespace kvcfb {

namespace {
constexpr uint64_t kEagerWalk = 4096;  // sectors of a stream's chain checked when it is opened
}

uint64_t filetime_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t(ts.tv_sec) + 11644473600ULL) * 10000000ULL + uint64_t(ts.tv_nsec) / 100;
}

HRESULT Docfile::create(ILockBytes* lb, uint16_t major, Ref<Docfile>* out) {
    Ref<Docfile> d(new (std::nothrow) Docfile);
    if (!d) return STG_E_INSUFFICIENTMEMORY;
    d->lb_ = lb;
    d->pager_.init_new(lb, major);
    d->dir_.init_new(d->pager_.sector_size());
    d->mini_.init(kEndOfChain, 0, kEndOfChain, 0);
    d->dirty_ = true;
    *out = d;
    return S_OK;
}

HRESULT Docfile::open(ILockBytes* lb, bool writable, Ref<Docfile>* out) {
    Ref<Docfile> d(new (std::nothrow) Docfile);
    if (!d) return STG_E_INSUFFICIENTMEMORY;
    d->lb_ = lb;
    if (HRESULT hr = d->pager_.open(lb, writable); FAILED(hr)) return hr;
    if (HRESULT hr = d->load(); FAILED(hr)) return hr;
    // A file whose chains overlap reads well, but writing it would destroy
    // what one of them holds.
    if (writable) {
        if (HRESULT hr = audit_allocation(d->pager_, d->dir_, d->mini_); FAILED(hr)) return hr;
    }
    *out = d;
    return S_OK;
}

HRESULT Docfile::load() {
    const Header& h = pager_.header();
    if (HRESULT hr = dir_.load(pager_, h.first_dir_sector); FAILED(hr)) return hr;
    const Directory::Entry& root = dir_.at(0);
    mini_.init(h.first_minifat_sector, h.num_minifat_sectors, root.start, root.size);
    forget_states();
    dirty_ = false;
    return S_OK;
}

HRESULT Docfile::reload() {
    // Rebuild in place: the pager and directory are not copyable.
    pager_.~Pager();
    new (&pager_) Pager();
    dir_.~Directory();
    new (&dir_) Directory();
    ++generation_;
    if (HRESULT hr = pager_.open(lb_.get(), true); FAILED(hr)) return hr;
    return load();
}

HRESULT Docfile::begin_savepoint() {
    if (savepoint_) return E_UNEXPECTED;
    std::unique_ptr<Savepoint> sp;
    try {
        sp.reset(new Savepoint{dir_, mini_, dirty_});
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    if (HRESULT hr = pager_.begin_savepoint(); FAILED(hr)) return hr;
    savepoint_ = std::move(sp);
    return S_OK;
}

void Docfile::keep_savepoint() {
    pager_.keep_savepoint();
    savepoint_.reset();
}

void Docfile::rollback_savepoint() {
    if (!savepoint_) return;
    pager_.rollback_savepoint();
    dir_ = std::move(savepoint_->dir);
    mini_ = std::move(savepoint_->mini);
    dirty_ = savepoint_->dirty;
    // The streams' chains are read again from the entries and the FAT as
    // they were.
    forget_states();
    savepoint_.reset();
}

HRESULT Docfile::create_entry(uint32_t parent, std::u16string_view name, uint8_t type, uint32_t* out) {
    if (name.find(char16_t(0)) != name.npos) return STG_E_INVALIDNAME;  // read from others' files only
    // Where the tree is sound, placing the entry finds a name that is taken.
    uint32_t existing;
    if (dir_.suspect(parent) && SUCCEEDED(dir_.find(parent, name, &existing))) return STG_E_FILEALREADYEXISTS;
    uint32_t id = dir_.allocate();
    // Named and placed in the tree, or (memory included) given back.
    HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] {
        Directory::Entry& e = dir_.at(id);
        e.type = type;
        e.start = kEndOfChain;
        dir_.set_name(id, name);
        if (type == kTypeStorage) {
            const uint64_t now = filetime_now();
            dir_.set_times(id, &now, &now);
        }
        return dir_.insert(parent, id);
    });
    if (FAILED(hr)) {
        dir_.free_entry(id);
        return hr;
    }
    dirty_ = true;
    *out = id;
    return S_OK;
}

HRESULT Docfile::destroy_entry(uint32_t parent, uint32_t id) {
    // The element and everything below it are listed before anything changes
    // (listing may run out of memory); then the element leaves the tree and
    // every entry is freed, whatever freeing a stream's sectors answers.
    std::vector<uint32_t> doomed{id}, kids;
    for (size_t i = 0; i < doomed.size() && doomed.size() <= dir_.count(); ++i) {
        if (dir_.at(doomed[i]).type == kTypeStorage && SUCCEEDED(dir_.children(doomed[i], kids)))
            doomed.insert(doomed.end(), kids.begin(), kids.end());
    }
    // The streams' chains are read now too; a damaged one is freed as far as
    // it goes, but memory must be there before the element goes.
    for (uint32_t e : doomed) {
        StreamState* st;
        if (dir_.at(e).type == kTypeStream && state_of(e, &st) == STG_E_INSUFFICIENTMEMORY)
            return STG_E_INSUFFICIENTMEMORY;
    }
    if (HRESULT hr = dir_.remove(parent, id); FAILED(hr)) return hr;
    dirty_ = true;
    HRESULT result = S_OK;
    for (uint32_t e : doomed) {
        if (dir_.at(e).type == kTypeStream) {
            HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return free_stream(e); });
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        dir_.free_entry(e);
    }
    return result;
}

HRESULT Docfile::rename_entry(uint32_t parent, uint32_t id, std::u16string_view name) {
    if (name.find(char16_t(0)) != name.npos) return STG_E_INVALIDNAME;
    uint32_t existing;
    // The new name is held before anything changes: what follows cannot run
    // out of memory half way.
    NameStore::Ref fresh;
    if (HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] {
            fresh = dir_.keep_name(name);
            return S_OK;
        });
        FAILED(hr))
        return hr;
    const NameStore::Ref old = dir_.name_ref(id);
    if (SUCCEEDED(dir_.find(parent, name, &existing))) {
        if (existing != id) {
            dir_.drop_name(fresh);
            return STG_E_FILEALREADYEXISTS;
        }
        // Same place in the order: only the spelling changes.
        dir_.use_name(id, fresh);
        dir_.drop_name(old);
        dirty_ = true;
        return S_OK;
    }
    if (HRESULT hr = dir_.remove(parent, id); FAILED(hr)) {
        dir_.drop_name(fresh);
        return hr;
    }
    // Out of the tree now: back in under the new name, or under the old one.
    dir_.use_name(id, fresh);
    HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return dir_.insert(parent, id); });
    if (FAILED(hr)) {
        dir_.use_name(id, old);
        dir_.drop_name(fresh);
        kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return dir_.insert(parent, id); });
        return hr;
    }
    dir_.drop_name(old);
    dirty_ = true;
    return S_OK;
}

HRESULT Docfile::load_state(uint32_t id, StreamState** out, StreamSlot* slot) {
    auto it = streams_.find(id);
    if (it != streams_.end()) {
        *out = &it->second;
        if (slot) {
            slot->state_ = *out;
            slot->epoch_ = streams_epoch_;
        }
        return S_OK;
    }
    const Directory::Entry& e = dir_.at(id);
    StreamState st;
    const uint32_t ss = pager_.sector_size();
    if (e.size == 0) {
        // Nothing to load; a start sector with no size is ignored.
    } else if (e.size < kMiniCutoff) {
        st.mini = true;
        if (HRESULT hr = mini_.load_chain(pager_, e.start, e.size, st.mini_chain); FAILED(hr)) return hr;
    } else {
        // Walked as far as reads and writes go: a chain shorter than the
        // size shows as STG_E_DOCFILECORRUPT where it ends.
        uint64_t need = e.size / ss + (e.size % ss != 0);
        if (need > pager_.sector_limit() || e.start > kMaxRegSect) return STG_E_DOCFILECORRUPT;
        st.chain.load_lazily(e.start, pager_.sector_limit());
        // A chain of moderate length is checked whole at once, so that damage
        // shows when the stream is opened; longer ones as they are used.
        const size_t eager = size_t(std::min<uint64_t>(need, kEagerWalk));
        if (HRESULT hr = st.chain.walk(pager_, eager + 1); FAILED(hr)) return hr;
        if (st.chain.length() < eager) return STG_E_DOCFILECORRUPT;
    }
    auto [pos, ok] = streams_.emplace(id, std::move(st));
    (void)ok;
    *out = &pos->second;
    if (slot) {
        slot->state_ = *out;
        slot->epoch_ = streams_epoch_;
    }
    return S_OK;
}

HRESULT Docfile::stream_check(uint32_t id) {
    StreamState* st;
    return state_of(id, &st);
}

HRESULT Docfile::raw_read(StreamState& st, uint64_t off, void* buf, size_t n) {
    return st.mini ? mini_.read(pager_, st.mini_chain, off, buf, n) : st.chain.read(pager_, off, buf, n);
}

HRESULT Docfile::raw_write(StreamState& st, uint64_t off, const void* buf, size_t n) {
    return st.mini ? mini_.write(pager_, st.mini_chain, off, buf, n) : st.chain.write(pager_, off, buf, n);
}

// Copy on write may move a regular chain's first sector: the entry follows.
void Docfile::sync_start(uint32_t id, const StreamState& st) {
    if (st.mini || st.chain.start() == kEndOfChain) return;
    Directory::Entry& e = dir_.at(id);
    if (e.start != st.chain.start()) {
        e.start = st.chain.start();
        dir_.touch(id);
    }
}

HRESULT Docfile::stream_read(uint32_t id, uint64_t off, void* buf, size_t n, size_t* got, StreamSlot* slot) {
    *got = 0;
    StreamState* st;
    if (HRESULT hr = state_of(id, &st, slot); FAILED(hr)) return hr;
    uint64_t size = dir_.at(id).size;
    if (off >= size || n == 0) return S_OK;
    size_t take = size_t(std::min<uint64_t>(n, size - off));
    if (HRESULT hr = raw_read(*st, off, buf, take); FAILED(hr)) return hr;
    *got = take;
    return S_OK;
}

HRESULT Docfile::stream_write(uint32_t id, uint64_t off, const void* buf, size_t n, StreamSlot* slot) {
    if (n == 0) return S_OK;
    uint64_t end = off + n;
    if (end < off || end > (uint64_t(1) << 62)) return STG_E_MEDIUMFULL;
    if (pager_.header().major_version == 3 && end > 0xFFFFFFFFull) return STG_E_DOCFILETOOLARGE;
    StreamState* st;
    if (HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return state_of(id, &st, slot); }); FAILED(hr))
        return hr;
    const uint64_t old_size = dir_.at(id).size;
    // A failure of any kind, memory included, gives back what the write took.
    auto undo = [&] { kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return resize(id, *st, old_size, old_size); }); };
    if (end > old_size) {
        if (HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return resize(id, *st, end, off); }); FAILED(hr)) {
            undo();
            return hr;
        }
    }
    dirty_ = true;
    HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return raw_write(*st, off, buf, n); });
    sync_start(id, *st);
    // A write that failed leaves no bytes nobody wrote inside the stream.
    if (FAILED(hr) && end > old_size) undo();
    return hr;
}

HRESULT Docfile::stream_set_size(uint32_t id, uint64_t size, StreamSlot* slot) {
    if (size > (uint64_t(1) << 62)) return STG_E_MEDIUMFULL;
    if (pager_.header().major_version == 3 && size > 0xFFFFFFFFull) return STG_E_DOCFILETOOLARGE;
    if (size == dir_.at(id).size) return S_OK;
    StreamState* st;
    if (HRESULT hr = state_of(id, &st, slot); FAILED(hr)) return hr;
    return resize(id, *st, size, size);
}

HRESULT Docfile::write_zeros(uint32_t id, StreamState& st, uint64_t from, uint64_t to) {
    static const std::vector<uint8_t> zeros(1 << 16, 0);
    while (from < to) {
        size_t n = size_t(std::min<uint64_t>(to - from, zeros.size()));
        HRESULT hr = raw_write(st, from, zeros.data(), n);
        sync_start(id, st);
        if (FAILED(hr)) return hr;
        from += n;
    }
    return S_OK;
}

HRESULT Docfile::free_stream(uint32_t id) {
    StreamState* st;
    HRESULT hr = state_of(id, &st);
    if (SUCCEEDED(hr)) {
        hr = st->mini ? mini_.resize_chain(pager_, st->mini_chain, 0) : st->chain.resize(pager_, 0);
    }
    forget_state(id);
    Directory::Entry& e = dir_.at(id);
    e.size = 0;
    e.start = kEndOfChain;
    dir_.touch(id);
    return hr;
}

// Changes a stream's size, moving its data between the mini stream and the
// regular sectors when the size crosses the cutoff; bytes from the old size
// up to zero_until read as zeros afterwards.
HRESULT Docfile::resize(uint32_t id, StreamState& state, uint64_t size, uint64_t zero_until) {
    StreamState* st = &state;
    Directory::Entry& e = dir_.at(id);
    const uint64_t old = e.size;
    const uint32_t ss = pager_.sector_size();
    const bool want_mini = size > 0 && size < kMiniCutoff;
    const bool want_regular = size >= kMiniCutoff;
    const bool is_mini = old > 0 && st->mini;
    const bool is_regular = old > 0 && !st->mini;
    dirty_ = true;
    if ((want_mini && is_mini) || (want_regular && is_regular) || (old == 0 && size > 0) || size == 0) {
        if (size == 0) {
            HRESULT hr = st->mini ? mini_.resize_chain(pager_, st->mini_chain, 0) : st->chain.resize(pager_, 0);
            st->mini = false;
            e.start = kEndOfChain;
            e.size = 0;
            dir_.touch(id);
            return hr;
        }
        if (old == 0) {
            st->chain.clear();
            st->mini_chain.clear();
            st->mini = want_mini;
        }
        HRESULT hr = st->mini
                         ? mini_.resize_chain(pager_, st->mini_chain, size_t((size + kMiniSectorSize - 1) / kMiniSectorSize))
                         : st->chain.resize(pager_, size_t((size + ss - 1) / ss));
        if (FAILED(hr)) return hr;
        e.start = st->mini ? (st->mini_chain.empty() ? kEndOfChain : st->mini_chain[0]) : st->chain.start();
        e.size = size;
        dir_.touch(id);
        if (zero_until > old) return write_zeros(id, *st, old, std::min(size, zero_until));
        return S_OK;
    }
    // Crossing the cutoff: at most 4095 bytes move.
    std::vector<uint8_t> keep(size_t(std::min(old, size)));
    if (!keep.empty()) {
        if (HRESULT hr = raw_read(*st, 0, keep.data(), keep.size()); FAILED(hr)) return hr;
    }
    StreamState fresh;
    fresh.mini = want_mini;
    HRESULT hr = fresh.mini ? mini_.resize_chain(pager_, fresh.mini_chain,
                                                  size_t((size + kMiniSectorSize - 1) / kMiniSectorSize))
                            : fresh.chain.resize(pager_, size_t((size + ss - 1) / ss));
    if (SUCCEEDED(hr) && !keep.empty()) hr = raw_write(fresh, 0, keep.data(), keep.size());
    if (FAILED(hr)) {
        if (fresh.mini) mini_.resize_chain(pager_, fresh.mini_chain, 0); else fresh.chain.resize(pager_, 0);
        return hr;
    }
    if (st->mini) mini_.resize_chain(pager_, st->mini_chain, 0); else st->chain.resize(pager_, 0);
    *st = std::move(fresh);
    e.start = st->mini ? st->mini_chain[0] : st->chain.start();
    e.size = size;
    dir_.touch(id);
    if (zero_until > old) return write_zeros(id, *st, old, std::min(size, zero_until));
    return S_OK;
}

HRESULT Docfile::commit(bool flush) {
    if (!pager_.writable()) return STG_E_ACCESSDENIED;
    if (savepoint_) return E_UNEXPECTED;
    if (HRESULT hr = mini_.store(pager_); FAILED(hr)) return hr;
    Directory::Entry& root = dir_.at(0);
    if (root.start != mini_.root_start() || root.size != mini_.root_size()) {
        root.start = mini_.root_start();
        root.size = mini_.root_size();
        if (root.size == 0) root.start = kEndOfChain;
        dir_.touch(0);
    }
    if (HRESULT hr = dir_.store(pager_); FAILED(hr)) return hr;
    Header& h = pager_.header();
    h.first_dir_sector = dir_.first_sector();
    h.num_dir_sectors = h.major_version == 4 ? uint32_t(dir_.sector_count()) : 0;
    h.first_minifat_sector = mini_.sector_count() ? mini_.first_sector() : kEndOfChain;
    h.num_minifat_sectors = mini_.sector_count();
    if (HRESULT hr = pager_.commit(flush); FAILED(hr)) return hr;
    dirty_ = false;
    return S_OK;
}

}  // namespace kvcfb
