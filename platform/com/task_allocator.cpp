// The task allocator: CoTaskMemAlloc/Realloc/Free and the process-wide IMalloc.
//
// Every block carries a 16-byte header holding its requested size, so that
// GetSize answers exactly. The set of live blocks is kept as well, so that
// DidAlloc can say whether a pointer is ours and GetSize of a foreign
// pointer answers (SIZE_T)-1 instead of reading memory it does not own.
// Freeing a pointer that is not a live block of ours is ignored.
#include <kvplatform/unknown.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "com/entry_guard.h"

namespace {

struct alignas(16) BlockHeader {
    SIZE_T size;
    SIZE_T reserved;
};

class LiveBlocks {
public:
    void add(void* p) {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.insert(p);
    }
    bool remove(void* p) {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_.erase(p) != 0;
    }
    bool contains(void* p) {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_.count(p) != 0;
    }

private:
    std::mutex mutex_;
    std::unordered_set<void*> blocks_;
};

LiveBlocks& live_blocks() {
    static LiveBlocks* blocks = new LiveBlocks;  // outlives every static destructor
    return *blocks;
}

BlockHeader* header_of(void* pv) { return static_cast<BlockHeader*>(pv) - 1; }

void* task_alloc(SIZE_T cb) {
    if (cb > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + cb));
    if (!h) return nullptr;
    h->size = cb;
    h->reserved = 0;
    void* p = h + 1;
    try {
        live_blocks().add(p);
    } catch (...) {
        std::free(h);
        return nullptr;
    }
    return p;
}

void task_free(void* pv) {
    if (!pv || !live_blocks().remove(pv)) return;
    std::free(header_of(pv));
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
    void STDMETHODCALLTYPE HeapMinimize() override {}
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
