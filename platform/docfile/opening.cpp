// One root opening: its commits into the file and its release.
//
// A transacted root commits under the file's exclusive commit lock: it checks
// whether another opening committed since (STGC_ONLYIFCURRENT), whether it is
// alone (only then may freed sectors be reused), applies its view to the
// file's state and lets the pager write it crash-safely. Any failure reloads
// the last committed state, so the file and the opening's view stay as they
// were and the caller may retry or revert.
#include "docfile/objects.h"
#include "docfile/tx_node.h"

#include "com/entry_guard.h"
#include "com/temp_files.h"

#include <unistd.h>

namespace kvcfb {

namespace {
constexpr DWORD kCommitWaitMs = 30000;

// The transaction signature and size of the file as it is on disk now.
HRESULT disk_state(ILockBytes* lb, uint32_t* sig, uint64_t* size) {
    uint8_t raw[kHeaderBytes];
    ULONG got = 0;
    ULARGE_INTEGER zero{};
    if (HRESULT hr = lb->ReadAt(zero, raw, kHeaderBytes, &got); FAILED(hr)) return hr;
    if (got < kHeaderBytes) return STG_E_DOCFILECORRUPT;
    *sig = get32(raw + 52);
    STATSTG st{};
    if (HRESULT hr = lb->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    *size = st.cbSize.QuadPart;
    return S_OK;
}
}  // namespace

HRESULT Opening::commit_direct(DWORD flags) {
    if (!doc->writable() || !doc->dirty()) return S_OK;
    if (!(mode & STGM_DIRECT_SWMR)) return doc->commit(!(flags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE));
    // The single writer beside readers: a reader opening now waits for the
    // header, and the readers' sectors, freed by this commit, stay unused
    // while any of them may still read them.
    if (HRESULT hr = locks.lock_commit(kCommitWaitMs); FAILED(hr)) return hr;
    HRESULT hr = doc->commit(!(flags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE));
    doc->pager().set_reuse_free(locks.alone());
    locks.unlock_commit();
    return hr;
}

HRESULT Opening::commit_root(TxStorage& tx, DWORD flags) {
    if (!doc->writable()) return STG_E_ACCESSDENIED;
    if (HRESULT hr = locks.lock_commit(kCommitWaitMs); FAILED(hr)) return hr;
    uint32_t sig = 0;
    uint64_t size = 0;
    HRESULT hr = disk_state(lb, &sig, &size);
    if (FAILED(hr)) {
        locks.unlock_commit();
        return hr;
    }
    Pager& pager = doc->pager();
    const bool current = sig == pager.header().transaction_signature;
    if (!current && (flags & STGC_ONLYIFCURRENT)) {
        locks.unlock_commit();
        return STG_E_NOTCURRENT;
    }
    if (!tx.changed()) {  // nothing to write, whatever others committed
        locks.unlock_commit();
        return S_OK;
    }
    const bool alone = locks.alone();
    pager.set_reuse_free(alone && current);
    if (!current) pager.forget_cached();  // sectors read before may have changed since
    if (!alone || !current) {
        const uint32_t ss = pager.sector_size();
        pager.raise_high_water(uint32_t(size > ss ? (size - ss + ss - 1) / ss : 0));
    }
    if (!current && sig > pager.header().transaction_signature) pager.header().transaction_signature = sig;
    // Whatever fails on the way (memory included) is undone below.
    pager.begin_undo(size);
    hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] {
        HRESULT applied = tx.apply();
        // The view's new bases are found before the commit, so that a
        // commit that holds never answers a failure.
        if (SUCCEEDED(applied)) applied = tx.prepare_finish();
        if (FAILED(applied)) return applied;
        doc->set_dirty();
        return doc->commit(!(flags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE));
    });
    if (FAILED(hr)) {
        // Back to the last committed state, on disk to the byte (free
        // sectors and size too); the view keeps its changes.
        pager.undo();
        tree->drop_all();
        HRESULT reload = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return doc->reload(); });
        if (SUCCEEDED(reload)) kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return tx.rebase(tree->root()); });
        locks.unlock_commit();
        return hr;
    }
    pager.end_undo();
    tx.finish_prepared();
    locks.unlock_commit();
    return S_OK;
}

void Opening::close() {
    if (closed) return;
    // Closing cannot fail: a flush that finds no memory leaves the file at
    // its last commit.
    if (!(mode & STGM_TRANSACTED)) kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] { return commit_direct(STGC_DEFAULT); });
    closed = true;
    tree->drop_all();
    locks.release();
    if (path.empty()) return;
    if (delete_on_release) {
        if (!kv::drop_temp_file(path)) ::unlink(path.c_str());
    } else {
        kv::restore_temp_file(path);  // a temporary file hidden while it was held
    }
}

Opening::~Opening() {
    if (!closed && doc) {
        std::lock_guard<std::recursive_mutex> g(doc->mutex());
        close();
    }
}

}  // namespace kvcfb
