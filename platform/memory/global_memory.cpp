// Global memory handles: the process-wide handle table.
//
// Every block, fixed or moveable, has an entry in one table guarded by one
// mutex, and its handle is (generation << 20) | slot: never 0 for a live
// block, and below 2^31 so that a client can carry it in a signed 32-bit
// long. A freed slot gets a new generation and is reused only after at least
// kReuseDelay other slots were freed, so a stale or invented handle is
// recognised (ERROR_INVALID_HANDLE) rather than followed. A locked block is
// never moved: GlobalReAlloc that cannot resize a locked block in place fails.
// Zero-byte blocks still own a (one-byte) allocation, so GlobalLock gives a
// usable, unique address for them.
#include <kvplatform/codepage.h>
#include <kvplatform/globalmem.h>
#include <kvplatform/hresult.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "com/entry_guard.h"

namespace {

constexpr unsigned kSlotBits = 20;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = (1u << (31 - kSlotBits)) - 1;
constexpr size_t kReuseDelay = 1024;
// Larger requests fail at once instead of asking the C library for them.
constexpr SIZE_T kMaxBlock = SIZE_T(1) << 46;

constexpr UINT kAllocFlags = GMEM_MOVEABLE | GMEM_NOCOMPACT | GMEM_NODISCARD | GMEM_ZEROINIT | GMEM_DISCARDABLE |
                             GMEM_NOT_BANKED | GMEM_SHARE | 0x0004 /* notify */ | 0x4000 /* lower */;

struct Slot {
    void* data = nullptr;
    SIZE_T size = 0;
    UINT flags = 0;         // GMEM_MOVEABLE, GMEM_DISCARDABLE, GMEM_SHARE as allocated
    uint32_t locks = 0;
    uint32_t generation = 1;
    bool live = false;
};

class HandleTable {
public:
    HGLOBAL alloc(UINT flags, SIZE_T bytes) {
        if (flags & ~kAllocFlags) return fail(ERROR_INVALID_PARAMETER);
        if (bytes > kMaxBlock) return fail(ERROR_NOT_ENOUGH_MEMORY);
        void* data = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
        if (!data) return fail(ERROR_NOT_ENOUGH_MEMORY);
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t index;
        try {
            index = take_slot();
            by_address_.emplace(data, index);
        } catch (...) {
            std::free(data);
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (index == 0) {
            std::free(data);
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        Slot& s = slots_[index];
        s.data = data;
        s.size = bytes;
        s.flags = flags & (GMEM_MOVEABLE | GMEM_DISCARDABLE | GMEM_SHARE);
        s.locks = 0;
        s.live = true;
        return handle_of(index);
    }

    HGLOBAL free(HGLOBAL h) {
        if (!h) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* s = live_slot(h);
        if (!s) return h;
        uint32_t index = uint32_t(reinterpret_cast<uintptr_t>(h)) & kSlotMask;
        by_address_.erase(s->data);
        std::free(s->data);
        *s = Slot{nullptr, 0, 0, 0, (s->generation + 1) & kGenerationMask, false};
        if (s->generation == 0) s->generation = 1;
        try {
            free_slots_.push_back(index);
        } catch (...) {
            // Out of memory: the slot is simply never reused.
        }
        return nullptr;
    }

    LPVOID lock(HGLOBAL h) {
        std::lock_guard<std::mutex> guard(mutex_);
        Slot* s = live_slot(h);
        if (!s) return nullptr;
        if ((s->flags & GMEM_MOVEABLE) && s->locks != UINT32_MAX) ++s->locks;
        return s->data;
    }

    BOOL unlock(HGLOBAL h) {
        std::lock_guard<std::mutex> guard(mutex_);
        Slot* s = live_slot(h);
        if (!s) return FALSE;
        if (!(s->flags & GMEM_MOVEABLE)) return TRUE;  // fixed blocks keep no count
        if (s->locks == 0) {
            SetLastError(ERROR_NOT_LOCKED);
            return FALSE;
        }
        if (--s->locks > 0) return TRUE;
        SetLastError(NO_ERROR);
        return FALSE;
    }

    SIZE_T size(HGLOBAL h) {
        std::lock_guard<std::mutex> guard(mutex_);
        Slot* s = live_slot(h);
        if (!s) return 0;
        return s->size;
    }

    UINT flags(HGLOBAL h) {
        std::lock_guard<std::mutex> guard(mutex_);
        Slot* s = live_slot(h);
        if (!s) return GMEM_INVALID_HANDLE;
        UINT f = s->locks > GMEM_LOCKCOUNT ? GMEM_LOCKCOUNT : UINT(s->locks);
        if (s->flags & GMEM_DISCARDABLE) f |= GMEM_DISCARDABLE;
        if (s->flags & GMEM_SHARE) f |= GMEM_SHARE;
        return f;
    }

    HGLOBAL handle(LPCVOID p) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = by_address_.find(const_cast<void*>(p));
        if (!p || it == by_address_.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        return handle_of(it->second);
    }

    HGLOBAL realloc(HGLOBAL h, SIZE_T bytes, UINT flags) {
        std::lock_guard<std::mutex> guard(mutex_);
        Slot* s = live_slot(h);
        if (!s) return nullptr;
        if (flags & GMEM_MODIFY) {
            // Attributes only; a fixed block may become moveable.
            if (flags & GMEM_MOVEABLE) s->flags |= GMEM_MOVEABLE;
            if (flags & GMEM_DISCARDABLE) s->flags |= GMEM_DISCARDABLE;
            return h;
        }
        if (bytes > kMaxBlock) return fail(ERROR_NOT_ENOUGH_MEMORY);
        SIZE_T old_size = s->size;
        bool may_move = s->locks == 0 && ((s->flags & GMEM_MOVEABLE) || (flags & GMEM_MOVEABLE));
        if (bytes <= old_size || bytes <= malloc_usable_size(s->data)) {
            // In place: the address stays.
        } else if (!may_move) {
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        } else {
            try {
                by_address_.reserve(by_address_.size() + 1);
            } catch (...) {
                return fail(ERROR_NOT_ENOUGH_MEMORY);
            }
            void* moved = std::realloc(s->data, bytes);
            if (!moved) return fail(ERROR_NOT_ENOUGH_MEMORY);  // the old block stays as it was
            if (moved != s->data) {
                uint32_t index = by_address_.at(s->data);
                by_address_.erase(s->data);
                by_address_.emplace(moved, index);
                s->data = moved;
            }
        }
        if (bytes > old_size && (flags & GMEM_ZEROINIT))
            std::memset(static_cast<char*>(s->data) + old_size, 0, bytes - old_size);
        s->size = bytes;
        return h;
    }

private:
    static HGLOBAL fail(DWORD error) {
        SetLastError(error);
        return nullptr;
    }

    HGLOBAL handle_of(uint32_t index) const {
        uint32_t value = (slots_[index].generation << kSlotBits) | index;
        return reinterpret_cast<HGLOBAL>(uintptr_t(value));
    }

    // The live slot a handle names, or null (ERROR_INVALID_HANDLE) for anything else.
    Slot* live_slot(HGLOBAL h) {
        uintptr_t value = reinterpret_cast<uintptr_t>(h);
        uint32_t index = uint32_t(value) & kSlotMask;
        uint32_t generation = uint32_t(value) >> kSlotBits;
        if (value != 0 && value <= 0x7FFFFFFF && index != 0 && index < slots_.size()) {
            Slot& s = slots_[index];
            if (s.live && s.generation == generation) return &s;
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }

    // A slot index for a new block (0 when the table is full). Keeps room in
    // free_slots_ for every slot, so that free() never allocates.
    uint32_t take_slot() {
        if (free_slots_.size() > kReuseDelay) {
            uint32_t index = free_slots_.front();
            free_slots_.pop_front();
            return index;
        }
        if (slots_.size() > kSlotMask) {
            if (free_slots_.empty()) return 0;
            uint32_t index = free_slots_.front();
            free_slots_.pop_front();
            return index;
        }
        if (slots_.empty()) slots_.emplace_back();  // slot 0 is never used
        slots_.emplace_back();
        return uint32_t(slots_.size() - 1);
    }

    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::deque<uint32_t> free_slots_;
    std::unordered_map<void*, uint32_t> by_address_;
};

HandleTable& table() {
    static auto* t = new HandleTable;  // blocks may be freed from static destructors
    return *t;
}

}  // namespace

extern "C" {

KVAPI HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) try {
    return table().alloc(uFlags, dwBytes);
} KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) try {
    return table().realloc(hMem, dwBytes, uFlags);
} KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI HGLOBAL GlobalFree(HGLOBAL hMem) try { return table().free(hMem); } KV_ENTRY_GUARD_VALUE(hMem)

KVAPI LPVOID GlobalLock(HGLOBAL hMem) try { return table().lock(hMem); } KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI BOOL GlobalUnlock(HGLOBAL hMem) try { return table().unlock(hMem); } KV_ENTRY_GUARD_VALUE(FALSE)

KVAPI SIZE_T GlobalSize(HGLOBAL hMem) try { return table().size(hMem); } KV_ENTRY_GUARD_VALUE(0)

KVAPI UINT GlobalFlags(HGLOBAL hMem) try { return table().flags(hMem); } KV_ENTRY_GUARD_VALUE(GMEM_INVALID_HANDLE)

KVAPI HGLOBAL GlobalHandle(LPCVOID pMem) try { return table().handle(pMem); } KV_ENTRY_GUARD_VALUE(nullptr)

}  // extern "C"
