// One compound file as the engine sees it: pager, directory, mini store and
// the data of each stream, over one byte store.
//
// This is the only object that changes the file. Element operations keep the
// directory's trees and the streams' chains consistent in memory; commit()
// writes directory and mini FAT (copy on write), then the pager writes FAT,
// DIFAT and the header last. Until a commit the file on disk still holds the
// last committed state, whatever was written since; reload() returns to it.
//
// Threads: create() and open() make an object no other thread sees yet;
// every other call needs mutex(), which the interface objects take around
// each method (objects.h). Nothing here locks on its own.
#pragma once

#include "docfile/directory.h"
#include "docfile/minifat.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace kvcfb {

uint64_t filetime_now();

class Docfile : public RefCounted {
    struct StreamState;

public:
    // What the holder of a stream's entry keeps so that its reads and writes
    // reach the stream's state without a lookup by id. The file tells whether
    // it is still current (states are dropped when a stream is freed, at a
    // reload and at a savepoint's rollback), so a stale one costs one lookup.
    class StreamSlot {
        friend class Docfile;
        StreamState* state_ = nullptr;
        uint64_t epoch_ = 0;
    };

    static HRESULT create(ILockBytes* lb, uint16_t major_version, Ref<Docfile>* out);
    // A writable opening is refused (STG_E_DOCFILECORRUPT) when the file's
    // chains overlap (allocation_audit.h).
    static HRESULT open(ILockBytes* lb, bool writable, Ref<Docfile>* out);

    Pager& pager() { return pager_; }
    Directory& dir() { return dir_; }
    MiniStore& mini() { return mini_; }
    ILockBytes* store() const { return pager_.store(); }
    bool writable() const { return pager_.writable(); }
    // Serializes every call into this file's state.
    std::recursive_mutex& mutex() { return mutex_; }
    // Bumped by every reload, so that holders of entry ids can tell.
    uint64_t generation() const { return generation_; }

    // Elements. `parent` is a storage entry (0 for the root).
    HRESULT find(uint32_t parent, std::u16string_view name, uint32_t* id) { return dir_.find(parent, name, id); }
    HRESULT create_entry(uint32_t parent, std::u16string_view name, uint8_t type, uint32_t* id);
    // Removes the element and everything below it.
    HRESULT destroy_entry(uint32_t parent, uint32_t id);
    HRESULT rename_entry(uint32_t parent, uint32_t id, std::u16string_view name);

    // Stream data of a stream entry.
    uint64_t stream_size(uint32_t id) const { return dir_.at(id).size; }
    // `slot`, where given, is the caller's for this id (StreamSlot).
    HRESULT stream_read(uint32_t id, uint64_t off, void* buf, size_t n, size_t* got, StreamSlot* slot = nullptr);
    HRESULT stream_write(uint32_t id, uint64_t off, const void* buf, size_t n, StreamSlot* slot = nullptr);
    HRESULT stream_set_size(uint32_t id, uint64_t size, StreamSlot* slot = nullptr);
    // Checks that a stream's chain agrees with its size (opening a stream).
    HRESULT stream_check(uint32_t id);

    HRESULT commit(bool flush);
    // Drops every change since the last commit and reads that state again.
    HRESULT reload();
    // A savepoint of the whole state, so that a change of many steps (a
    // nested commit into a direct parent) is all or nothing without touching
    // the file: under it every write goes to sectors taken after it began
    // (pager.h), so the state it returns to is still intact on disk.
    // begin_savepoint() fails only for want of memory; no commit() runs
    // while one is open.
    HRESULT begin_savepoint();
    void keep_savepoint();
    void rollback_savepoint();
    // Marks the state changed (for commits in direct mode).
    bool dirty() const { return dirty_; }
    void set_dirty() { dirty_ = true; }

private:
    struct StreamState {
        bool mini = false;
        SectorChain chain;
        std::vector<uint32_t> mini_chain;
    };
    HRESULT load();
    HRESULT state_of(uint32_t id, StreamState** out, StreamSlot* slot = nullptr) {
        if (slot && slot->epoch_ == streams_epoch_) {
            *out = slot->state_;
            return S_OK;
        }
        return load_state(id, out, slot);
    }
    HRESULT load_state(uint32_t id, StreamState** out, StreamSlot* slot);
    // Drop one stream's state or all of them; every slot is stale after.
    void forget_state(uint32_t id) {
        streams_.erase(id);
        ++streams_epoch_;
    }
    void forget_states() {
        streams_.clear();
        ++streams_epoch_;
    }
    HRESULT resize(uint32_t id, StreamState& st, uint64_t size, uint64_t zero_until);
    HRESULT free_stream(uint32_t id);
    HRESULT write_zeros(uint32_t id, StreamState& st, uint64_t from, uint64_t to);
    HRESULT raw_write(StreamState& st, uint64_t off, const void* buf, size_t n);
    HRESULT raw_read(StreamState& st, uint64_t off, void* buf, size_t n);
    void sync_start(uint32_t id, const StreamState& st);

    struct Savepoint {
        Directory dir;
        MiniStore mini;
        bool dirty = false;
    };
    std::unique_ptr<Savepoint> savepoint_;

    std::recursive_mutex mutex_;
    ComRef<ILockBytes> lb_;
    Pager pager_;
    Directory dir_;
    MiniStore mini_;
    std::unordered_map<uint32_t, StreamState> streams_;  // elements stay put until erased
    uint64_t streams_epoch_ = 1;  // bumped whenever states are erased (StreamSlot)
    uint64_t generation_ = 0;
    bool dirty_ = false;
};

}  // namespace kvcfb
