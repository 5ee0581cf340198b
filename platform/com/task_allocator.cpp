// The task allocator: CoTaskMemAlloc/Realloc/Free and the process-wide IMalloc.
//
// Every block carries a 16-byte header holding its requested size, so that
// GetSize answers exactly. The addresses of the live blocks are kept as well,
// so that DidAlloc can say whether a pointer is ours and GetSize of a foreign
// pointer answers (SIZE_T)-1 instead of reading memory it does not own.
// Freeing a pointer that is not a live block of ours is ignored.
//
// The live set is the allocator's whole overhead, so it costs no allocation
// per block: 64 shards chosen by a hash of the address, each an
// open-addressing table (linear probing, deletion by backward shift) under its
// own spin lock (held for a few instructions). A block is live exactly while
// its address is in its shard; a table that cannot grow fails the allocation
// and leaves every other block as it is.
// Tables grow at half full and never shrink (freeing allocates nothing).
//
// Small blocks (up to 256 bytes) come in 16-byte classes, and each thread
// keeps up to 128 KiB of the small blocks it freed for its next allocations
// of their class (linked through their headers, given back to the C library
// when the thread ends or calls HeapMinimize): clients free and allocate
// texts by the thousand, and the C library's own bins take far longer to
// hand the same memory back. A kept block is not live: DidAlloc answers 0
// and freeing it again is ignored, as for any freed block.
#include <kvplatform/unknown.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KV_POISON(p, n) ((void)(p), (void)(n))
#define KV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "com/entry_guard.h"

namespace {

struct alignas(16) BlockHeader {
    SIZE_T size;
    BlockHeader* next;  // while kept by a thread for reuse
};

// A lock held for a few dozen instructions at most: taking it is one atomic
// exchange and giving it back a plain store; a thread that finds it held
// spins briefly, then gives way to the holder.
class SpinLock {
public:
    void lock() {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            for (unsigned spins = 0; locked_.load(std::memory_order_relaxed); ++spins)
                if (spins > 64) std::this_thread::yield();
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

class LiveBlocks {
public:
    bool add(void* p) {
        std::uint64_t h = hash(p);
        Shard& s = shards_[h >> (64 - kShardBits)];
        std::lock_guard<SpinLock> lock(s.lock);
        if ((s.count + 1) * 2 > s.capacity() && !s.resize(s.slots ? s.capacity() * 2 : kFirstCapacity)) return false;
        std::size_t i = h & s.mask;
        while (s.slots[i]) i = (i + 1) & s.mask;
        s.slots[i] = p;
        ++s.count;
        return true;
    }
    bool remove(void* p) {
        std::uint64_t h = hash(p);
        Shard& s = shards_[h >> (64 - kShardBits)];
        std::lock_guard<SpinLock> lock(s.lock);
        std::size_t i;
        if (!s.find(p, h, &i)) return false;
        // Backward shift: move up every later entry of the run that may take
        // the freed slot, so that no lookup stops early at a hole.
        std::size_t hole = i;
        for (std::size_t j = (i + 1) & s.mask; s.slots[j]; j = (j + 1) & s.mask) {
            std::size_t home = hash(s.slots[j]) & s.mask;
            // The entry at j may move to the hole when its home is not in (hole, j].
            bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!stays) {
                s.slots[hole] = s.slots[j];
                hole = j;
            }
        }
        s.slots[hole] = nullptr;
        --s.count;
        return true;
    }
    bool contains(void* p) {
        std::uint64_t h = hash(p);
        Shard& s = shards_[h >> (64 - kShardBits)];
        std::lock_guard<SpinLock> lock(s.lock);
        std::size_t i;
        return s.find(p, h, &i);
    }

private:
    static constexpr int kShardBits = 6;
    static constexpr std::size_t kFirstCapacity = 32;

    // Blocks are 16-aligned: the low four bits carry nothing. The product's
    // top bits choose the shard; the folded low bits the slot.
    static std::uint64_t hash(void* p) {
        std::uint64_t x = (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL;
        return x ^ ((x >> 29) & ((std::uint64_t(1) << (64 - kShardBits - 29)) - 1));
    }

    struct alignas(64) Shard {
        SpinLock lock;
        void** slots = nullptr;
        std::size_t mask = 0;  // capacity - 1 once slots exist
        std::size_t count = 0;

        std::size_t capacity() const { return slots ? mask + 1 : 0; }

        bool find(void* p, std::uint64_t h, std::size_t* at) const {
            if (!slots) return false;
            for (std::size_t i = h & mask; slots[i]; i = (i + 1) & mask) {
                if (slots[i] == p) {
                    *at = i;
                    return true;
                }
            }
            return false;
        }

        bool resize(std::size_t capacity) {
            void** fresh = new (std::nothrow) void*[capacity]();
            if (!fresh) return false;
            std::size_t fresh_mask = capacity - 1;
            for (std::size_t k = 0; k < this->capacity(); ++k) {
                if (!slots[k]) continue;
                std::size_t i = hash(slots[k]) & fresh_mask;
                while (fresh[i]) i = (i + 1) & fresh_mask;
                fresh[i] = slots[k];
            }
            delete[] slots;
            slots = fresh;
            mask = fresh_mask;
            return true;
        }
    };

    Shard shards_[std::size_t(1) << kShardBits];
};

// Constant-initialised and never destroyed: in use from the first static
// constructor to the last static destructor, and its making cannot fail.
static_assert(std::is_trivially_destructible_v<LiveBlocks>);
constinit LiveBlocks g_live_blocks;

LiveBlocks& live_blocks() { return g_live_blocks; }

BlockHeader* header_of(void* pv) { return static_cast<BlockHeader*>(pv) - 1; }

// The small blocks' classes: a block of class k has room for 16 * k bytes.
constexpr SIZE_T kClassBytes = 16;
constexpr int kClasses = 16;
constexpr SIZE_T kLargestSmall = kClassBytes * kClasses;
constexpr SIZE_T kKeptBytesPerThread = 128 * 1024;

int class_of(SIZE_T cb) { return cb == 0 ? 1 : int((cb + kClassBytes - 1) / kClassBytes); }

// A thread's kept blocks. Trivially destructible, so that it may be used at
// any point of the thread's end; the drain below gives the blocks back.
struct KeptBlocks {
    enum State : unsigned char { kUnused, kKeeping, kEnded };
    State state;
    SIZE_T bytes;
    BlockHeader* lists[kClasses + 1];
};
constinit thread_local KeptBlocks t_kept{};

void give_back_kept() {
    KeptBlocks& k = t_kept;
    for (BlockHeader*& list : k.lists) {
        while (BlockHeader* h = list) {
            KV_UNPOISON(h, sizeof(BlockHeader));
            list = h->next;
            std::free(h);
        }
    }
    k.bytes = 0;
}

struct KeptBlocksDrain {
    bool armed = false;
    ~KeptBlocksDrain() {
        give_back_kept();
        t_kept.state = KeptBlocks::kEnded;  // a free after this goes to the C library
    }
};
thread_local KeptBlocksDrain t_drain;

BlockHeader* take_kept(int k) {
    KeptBlocks& kept = t_kept;
    BlockHeader* h = kept.lists[k];
    if (!h) return nullptr;
    KV_UNPOISON(h, sizeof(BlockHeader) + SIZE_T(k) * kClassBytes);
    kept.lists[k] = h->next;
    kept.bytes -= sizeof(BlockHeader) + SIZE_T(k) * kClassBytes;
    return h;
}

// Keeps a freed small block for the thread's next allocation of its class,
// or gives it back.
void release_block(BlockHeader* h) {
    KeptBlocks& kept = t_kept;
    if (h->size <= kLargestSmall && kept.state != KeptBlocks::kEnded) {
        const int k = class_of(h->size);
        const SIZE_T bytes = sizeof(BlockHeader) + SIZE_T(k) * kClassBytes;
        if (kept.bytes + bytes <= kKeptBytesPerThread) {
            if (kept.state == KeptBlocks::kUnused) {
                t_drain.armed = true;  // its end gives the blocks back
                kept.state = KeptBlocks::kKeeping;
            }
            h->next = kept.lists[k];
            kept.lists[k] = h;
            kept.bytes += bytes;
            KV_POISON(h, bytes);
            return;
        }
    }
    std::free(h);
}

void* task_alloc(SIZE_T cb) {
    if (cb > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* h;
    if (cb <= kLargestSmall) {
        const int k = class_of(cb);
        h = take_kept(k);
        if (!h) h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + SIZE_T(k) * kClassBytes));
    } else {
        h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + cb));
    }
    if (!h) return nullptr;
    h->size = cb;
    h->next = nullptr;
    void* p = h + 1;
    if (!live_blocks().add(p)) {
        release_block(h);
        return nullptr;
    }
    return p;
}

void task_free(void* pv) {
    if (!pv || !live_blocks().remove(pv)) return;
    release_block(header_of(pv));
}

void* task_realloc(void* pv, SIZE_T cb) {
    if (!pv) return task_alloc(cb);
    if (cb == 0) {
        task_free(pv);
        return nullptr;
    }
    if (!live_blocks().contains(pv)) return nullptr;
    // A new block first, so that every failure leaves the old one intact.
    void* p = task_alloc(cb);
    if (!p) return nullptr;
    SIZE_T old = header_of(pv)->size;
    std::memcpy(p, pv, old < cb ? old : cb);
    task_free(pv);
    return p;
}
class TaskAllocator final : public IMalloc {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMalloc) {
            *ppv = static_cast<IMalloc*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The allocator lives as long as the process: counting is unnecessary.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void* STDMETHODCALLTYPE Alloc(SIZE_T cb) override try { return task_alloc(cb); } KV_ENTRY_GUARD_VALUE(nullptr)
    void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) override try {
        return task_realloc(pv, cb);
    } KV_ENTRY_GUARD_VALUE(nullptr)
    void STDMETHODCALLTYPE Free(void* pv) override try { task_free(pv); } KV_ENTRY_GUARD_VOID
    SIZE_T STDMETHODCALLTYPE GetSize(void* pv) override try {
        if (!pv || !live_blocks().contains(pv)) return SIZE_T(-1);
        return header_of(pv)->size;
    } KV_ENTRY_GUARD_VALUE(0)
    int STDMETHODCALLTYPE DidAlloc(void* pv) override try {
        if (!pv) return -1;
        return live_blocks().contains(pv) ? 1 : 0;
    } KV_ENTRY_GUARD_VALUE(-1)
    // The blocks this thread keeps for reuse go back to the C library.
    void STDMETHODCALLTYPE HeapMinimize() override { give_back_kept(); }
};

TaskAllocator g_allocator;

}  // namespace

extern "C" {

KVAPI void* CoTaskMemAlloc(SIZE_T cb) try { return task_alloc(cb); } KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI void* CoTaskMemRealloc(void* pv, SIZE_T cb) try { return task_realloc(pv, cb); } KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI void CoTaskMemFree(void* pv) try { task_free(pv); } KV_ENTRY_GUARD_VOID

KVAPI HRESULT CoGetMalloc(DWORD dwMemContext, LPMALLOC* ppMalloc) {
    if (!ppMalloc) return E_INVALIDARG;
    if (dwMemContext != MEMCTX_TASK) {
        *ppMalloc = nullptr;
        return E_INVALIDARG;
    }
    *ppMalloc = &g_allocator;
    return S_OK;
}

}  // extern "C"
