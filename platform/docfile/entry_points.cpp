// The docfile entry points: creating, opening and testing compound files on
// disk and on lock bytes, and class ids in streams and storages.
//
// Every entry point validates its arguments and mode before touching a file,
// takes the share locks before it reads the header, and hands out a root
// storage only for a file that opened cleanly. A new file is committed empty
// at once, so it is a valid compound file from the first moment.
#include "docfile/byte_store.h"
#include "docfile/modes.h"
#include "docfile/objects.h"

#include "com/temp_files.h"
#include "com/text_util.h"
#include "com/entry_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <kvplatform/unknown.h>

using namespace kvcfb;

namespace {

constexpr DWORD kHeaderReadWaitMs = 30000;

// Completes an opening whose file state is loaded: its tree of nodes, its
// store and names. Gives the share locks back when that fails.
HRESULT fill_opening(Opening& op, Ref<Docfile> doc, ComRef<ILockBytes> lb, std::string path,
                     std::u16string stat_name, DWORD mode) {
    Ref<DirectTree> tree(new (std::nothrow) DirectTree(doc));
    if (!tree) {
        op.locks.release();
        return STG_E_INSUFFICIENTMEMORY;
    }
    op.doc = std::move(doc);
    op.tree = std::move(tree);
    op.lb = lb.get();  // the file's state holds it
    op.path = std::move(path);
    op.stat_name = std::move(stat_name);
    op.mode = mode;
    op.delete_on_release = mode & STGM_DELETEONRELEASE;
    return S_OK;
}

// Whether a file opened by name was replaced under that name (a compaction
// renamed its copy over it) between opening it and taking its locks.
bool replaced_since_opened(ILockBytes* lb) {
    void* p = nullptr;
    if (FAILED(lb->QueryInterface(IID_IKvByteLocks, &p)) || !p) return false;
    ComRef<IByteLocks> locks = ComRef<IByteLocks>::adopt(static_cast<IByteLocks*>(p));
    return locks->StillNamed() == S_FALSE;
}

// `replaced` (for files opened by name): set instead of opening a file that
// another file has replaced meanwhile, which the caller opens again.
HRESULT open_docfile(ComRef<ILockBytes> lb, std::string path, std::u16string stat_name, DWORD mode, SNB exclude,
                     IStorage** out, bool* replaced = nullptr) {
    Ref<Opening> op(new (std::nothrow) Opening);
    if (!op) return STG_E_INSUFFICIENTMEMORY;
    if (HRESULT hr = op->locks.acquire(lb.get(), mode); FAILED(hr)) return hr;
    if (replaced && replaced_since_opened(lb.get())) {
        op->locks.release();
        *replaced = true;
        return STG_E_SHAREVIOLATION;
    }
    if (HRESULT hr = op->locks.lock_header(kHeaderReadWaitMs); FAILED(hr)) {
        op->locks.release();
        return hr;
    }
    Ref<Docfile> doc;
    HRESULT hr = Docfile::open(lb.get(), mode_writes(mode), &doc);
    op->locks.unlock_commit();
    if (FAILED(hr)) {
        op->locks.release();
        return hr;
    }
    if (HRESULT hr2 = fill_opening(*op, doc, lb, std::move(path), std::move(stat_name), mode); FAILED(hr2)) return hr2;
    std::lock_guard<std::recursive_mutex> g(doc->mutex());
    IStorage* stg = nullptr;
    if (HRESULT hr2 = make_root_storage(op, mode, &stg); FAILED(hr2)) return hr2;
    if (exclude) {
        // Excluded elements start empty: in the view when transacted, in the file otherwise.
        for (SNB p = exclude; *p; ++p) {
            ComRef<IStorage> sub;
            ComRef<IStream> stm;
            HRESULT h = stg->OpenStream(*p, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.put());
            bool is_stream = SUCCEEDED(h);
            stm = ComRef<IStream>();
            if (!is_stream && FAILED(stg->OpenStorage(*p, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put())))
                continue;
            sub = ComRef<IStorage>();
            const DWORD cm = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
            if (is_stream) {
                h = stg->CreateStream(*p, cm, 0, 0, stm.put());
            } else {
                h = stg->CreateStorage(*p, cm, 0, 0, sub.put());
            }
            if (FAILED(h)) {
                stg->Release();
                return h;
            }
        }
    }
    if (mode & STGM_SIMPLE) return make_simple_storage(stg, false, out);
    *out = stg;
    return S_OK;
}

HRESULT create_docfile(ComRef<ILockBytes> lb, std::string path, std::u16string stat_name, DWORD mode,
                       uint16_t major, const std::vector<uint8_t>* contents, IStorage** out) {
    Ref<Opening> op(new (std::nothrow) Opening);
    if (!op) return STG_E_INSUFFICIENTMEMORY;
    if (HRESULT hr = op->locks.acquire(lb.get(), mode); FAILED(hr)) return hr;
    auto fail = [&](HRESULT hr) {
        op->locks.release();
        return hr;
    };
    if (HRESULT hr = op->locks.lock_commit(kHeaderReadWaitMs); FAILED(hr)) return fail(hr);
    ULARGE_INTEGER zero{};
    HRESULT hr = lb->SetSize(zero);
    Ref<Docfile> doc;
    if (SUCCEEDED(hr)) hr = Docfile::create(lb.get(), major, &doc);
    if (SUCCEEDED(hr) && contents) {
        uint32_t id;
        hr = doc->create_entry(0, u"CONTENTS", kTypeStream, &id);
        if (SUCCEEDED(hr) && !contents->empty()) hr = doc->stream_write(id, 0, contents->data(), contents->size());
    }
    if (SUCCEEDED(hr)) hr = doc->commit(true);
    op->locks.unlock_commit();
    if (FAILED(hr)) return fail(hr);
    if (HRESULT hr2 = fill_opening(*op, doc, lb, std::move(path), std::move(stat_name), mode); FAILED(hr2)) return hr2;
    std::lock_guard<std::recursive_mutex> g(doc->mutex());
    if (HRESULT hr2 = make_root_storage(op, mode, out); FAILED(hr2) || !(mode & STGM_SIMPLE)) return hr2;
    return make_simple_storage(*out, true, out);
}

HRESULT read_whole(ILockBytes* lb, std::vector<uint8_t>& out) {
    STATSTG st{};
    if (HRESULT hr = lb->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    if (st.cbSize.QuadPart > (uint64_t(1) << 32)) return STG_E_DOCFILETOOLARGE;
    out.resize(size_t(st.cbSize.QuadPart));
    size_t done = 0;
    while (done < out.size()) {
        ULONG got = 0;
        ULARGE_INTEGER off;
        off.QuadPart = done;
        ULONG want = ULONG(std::min<size_t>(out.size() - done, 1u << 30));
        if (HRESULT hr = lb->ReadAt(off, out.data() + done, want, &got); FAILED(hr)) return hr;
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return S_OK;
}

HRESULT is_storage_on(ILockBytes* lb) {
    uint8_t raw[kHeaderBytes] = {};
    ULONG got = 0;
    ULARGE_INTEGER zero{};
    if (HRESULT hr = lb->ReadAt(zero, raw, kHeaderBytes, &got); FAILED(hr)) return hr;
    Header h;
    if (got < kHeaderBytes || FAILED(parse_header(raw, h))) return S_FALSE;
    return S_OK;
}

// The name a root storage's Stat gives: the file's full path, made from the
// name it was opened by (lexically, as the platform does: links stay).
std::u16string full_path_of(const std::string& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec) return kv::utf16_from_utf8(path);
    std::string text = full.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return kv::utf16_from_utf8(text);
}

HRESULT create_file(const WCHAR* pwcsName, DWORD grfMode, uint16_t major, IStorage** out) {
    if (HRESULT hr = check_mode(grfMode, ModeUse::create_root); FAILED(hr)) return hr;
    std::string path;
    bool existed = false;
    ComRef<ILockBytes> lb;
    std::vector<uint8_t> contents;
    bool convert = false;
    std::string shown;  // the name a root's Stat gives
    if (!pwcsName) {
        // A temporary file no name reaches: it goes with the root, and with
        // a killed process.
        if (HRESULT hr = open_scratch_lockbytes(lb.put(), "~kvstg-", &shown); FAILED(hr)) return hr;
        grfMode |= STGM_DELETEONRELEASE;
    } else {
        if (!*pwcsName) return STG_E_INVALIDNAME;
        path = kv::utf8_from_utf16(pwcsName);
        HRESULT hr = open_file_lockbytes(path, FileOpen::create_new, lb.put());
        if (hr == STG_E_FILEALREADYEXISTS) {
            if (!(grfMode & (STGM_CREATE | STGM_CONVERT))) return STG_E_FILEALREADYEXISTS;
            existed = true;
            // A temporary file of GetTempFileNameA made anew and held
            // exclusively has no name until the root lets go of it.
            int unnamed = -1;
            if ((grfMode & STGM_CREATE) && share_of(grfMode) == STGM_SHARE_EXCLUSIVE &&
                kv::take_temp_file_unnamed(path, &unnamed) == 0) {
                hr = open_fd_lockbytes(unnamed, path, lb.put());
            } else {
                hr = open_file_lockbytes(path, FileOpen::read_write, lb.put());
            }
            if (SUCCEEDED(hr) && (grfMode & STGM_CONVERT)) {
                hr = read_whole(lb.get(), contents);
                convert = true;
            }
        }
        if (FAILED(hr)) return hr;
    }
    std::u16string name = full_path_of(path.empty() ? shown : path);
    // A failure of any kind (memory included) takes the new file away again.
    HRESULT hr = kv::guarded(STG_E_INSUFFICIENTMEMORY, [&] {
        return create_docfile(lb, path, name, grfMode, major, convert ? &contents : nullptr, out);
    });
    if (FAILED(hr)) {
        lb = ComRef<ILockBytes>();
        if (!existed && !path.empty()) ::unlink(path.c_str());
        if (existed) kv::restore_temp_file(path);  // the temporary file is as it was handed out
        return hr;
    }
    return convert ? STG_S_CONVERTED : S_OK;
}

HRESULT open_file(const WCHAR* pwcsName, DWORD grfMode, SNB snbExclude, IStorage** out) {
    if (!pwcsName || !*pwcsName) return STG_E_INVALIDNAME;
    if (HRESULT hr = check_mode(grfMode, ModeUse::open_root); FAILED(hr)) return hr;
    std::string path = kv::utf8_from_utf16(pwcsName);
    // A file replaced between opening it and taking its locks is opened
    // again: what its name leads to now is the file.
    HRESULT hr = STG_E_SHAREVIOLATION;
    for (int attempt = 0; attempt < 8; ++attempt) {
        ComRef<ILockBytes> lb;
        hr = open_file_lockbytes(path, mode_writes(grfMode) ? FileOpen::read_write : FileOpen::read_only, lb.put());
        if (FAILED(hr)) return hr;
        bool replaced = false;
        hr = open_docfile(lb, path, full_path_of(path), grfMode, snbExclude, out, &replaced);
        if (!replaced) return hr;
    }
    return hr;
}

HRESULT sector_size_version(const STGOPTIONS* opts, uint16_t* major) {
    *major = 3;
    if (!opts) return S_OK;
    if (opts->usVersion < 1 || opts->usVersion > STGOPTIONS_VERSION) return STG_E_INVALIDPARAMETER;
    if (opts->ulSectorSize == 512 || opts->ulSectorSize == 0) return S_OK;
    if (opts->ulSectorSize == 4096) {
        *major = 4;
        return S_OK;
    }
    return STG_E_INVALIDPARAMETER;
}

HRESULT hand_out(IStorage* stg, REFIID riid, void** ppv) {
    HRESULT hr = stg->QueryInterface(riid, ppv);
    stg->Release();
    return hr;
}

}  // namespace

KVAPI HRESULT StgCreateDocfile(const WCHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) try {
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (reserved) return STG_E_INVALIDPARAMETER;
    return create_file(pwcsName, grfMode, 3, ppstgOpen);
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                             DWORD reserved, IStorage** ppstgOpen) try {
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (reserved) return STG_E_INVALIDPARAMETER;
    std::u16string name;
    if (pstgPriority) {
        // The priority opening hands its file over to the new one.
        STATSTG st{};
        if (HRESULT hr = pstgPriority->Stat(&st, STATFLAG_DEFAULT); FAILED(hr)) return hr;
        if (st.pwcsName) name = st.pwcsName;
        CoTaskMemFree(st.pwcsName);
        pstgPriority->Release();
        if (name.empty()) return STG_E_INVALIDPARAMETER;
        pwcsName = name.c_str();
    }
    return open_file(pwcsName, grfMode, snbExclude, ppstgOpen);
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT StgIsStorageFile(const WCHAR* pwcsName) try {
    if (!pwcsName || !*pwcsName) return STG_E_INVALIDNAME;
    ComRef<ILockBytes> lb;
    if (HRESULT hr = open_file_lockbytes(kv::utf8_from_utf16(pwcsName), FileOpen::read_only, lb.put()); FAILED(hr))
        return hr;
    return is_storage_on(lb.get());
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT StgCreateStorageEx(const WCHAR* pwcsName, DWORD grfMode, DWORD stgfmt, DWORD grfAttrs,
                                 STGOPTIONS* pStgOptions, PSECURITY_DESCRIPTOR, REFIID riid, void** ppObjectOpen) try {
    if (!ppObjectOpen) return STG_E_INVALIDPOINTER;
    *ppObjectOpen = nullptr;
    if (stgfmt != STGFMT_DOCFILE && stgfmt != STGFMT_STORAGE) {
        return stgfmt == STGFMT_NATIVE ? STG_E_INVALIDFUNCTION : STG_E_INVALIDPARAMETER;
    }
    if (grfAttrs & ~DWORD(0x20000000 | 0x80000000)) return STG_E_INVALIDPARAMETER;  // only buffering hints
    uint16_t major;
    if (HRESULT hr = sector_size_version(pStgOptions, &major); FAILED(hr)) return hr;
    if (riid != IID_IStorage && riid != IID_IUnknown) return E_NOINTERFACE;
    IStorage* stg = nullptr;
    HRESULT hr = create_file(pwcsName, grfMode, major, &stg);
    if (FAILED(hr)) return hr;
    HRESULT q = hand_out(stg, riid, ppObjectOpen);
    return FAILED(q) ? q : hr;
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT StgOpenStorageEx(const WCHAR* pwcsName, DWORD grfMode, DWORD stgfmt, DWORD grfAttrs,
                               STGOPTIONS* pStgOptions, PSECURITY_DESCRIPTOR, REFIID riid, void** ppObjectOpen) try {
    if (!ppObjectOpen) return STG_E_INVALIDPOINTER;
    *ppObjectOpen = nullptr;
    if (stgfmt != STGFMT_DOCFILE && stgfmt != STGFMT_STORAGE && stgfmt != STGFMT_ANY) {
        return stgfmt == STGFMT_NATIVE ? STG_E_INVALIDFUNCTION : STG_E_INVALIDPARAMETER;
    }
    if (grfAttrs & ~DWORD(0x20000000 | 0x80000000)) return STG_E_INVALIDPARAMETER;
    if (pStgOptions && (pStgOptions->usVersion < 1 || pStgOptions->usVersion > STGOPTIONS_VERSION))
        return STG_E_INVALIDPARAMETER;
    if (riid != IID_IStorage && riid != IID_IUnknown) return E_NOINTERFACE;
    IStorage* stg = nullptr;
    HRESULT hr = open_file(pwcsName, grfMode, nullptr, &stg);
    if (FAILED(hr)) return hr;
    HRESULT q = hand_out(stg, riid, ppObjectOpen);
    return FAILED(q) ? q : hr;
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT StgSetTimes(const WCHAR* pszName, const FILETIME* pctime, const FILETIME* patime,
                          const FILETIME* pmtime) try {
    (void)pctime;  // the file system keeps no settable creation time
    if (!pszName || !*pszName) return STG_E_INVALIDNAME;
    auto to_ts = [](const FILETIME* f) {
        struct timespec ts;
        if (!f) {
            ts.tv_sec = 0;
            ts.tv_nsec = UTIME_OMIT;
            return ts;
        }
        uint64_t v = uint64_t(f->dwLowDateTime) | uint64_t(f->dwHighDateTime) << 32;
        int64_t unix100 = int64_t(v) - 116444736000000000LL;
        ts.tv_sec = time_t(unix100 / 10000000);
        ts.tv_nsec = long((unix100 % 10000000) * 100);
        if (ts.tv_nsec < 0) {
            ts.tv_nsec += 1000000000L;
            ts.tv_sec -= 1;
        }
        return ts;
    };
    struct timespec times[2] = {to_ts(patime), to_ts(pmtime)};
    if (::utimensat(AT_FDCWD, kv::utf8_from_utf16(pszName).c_str(), times, 0) != 0)
        return hresult_from_errno(errno, STG_E_ACCESSDENIED);
    return S_OK;
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved,
                                           IStorage** ppstgOpen) try {
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (!plkbyt) return STG_E_INVALIDPOINTER;
    if (reserved) return STG_E_INVALIDPARAMETER;
    if (HRESULT hr = check_mode(grfMode, ModeUse::create_root); FAILED(hr)) return hr;
    std::vector<uint8_t> contents;
    bool convert = false;
    if (!(grfMode & STGM_CREATE)) {
        STATSTG st{};
        if (HRESULT hr = plkbyt->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
        if (st.cbSize.QuadPart > 0) {
            if (!(grfMode & STGM_CONVERT)) return STG_E_FILEALREADYEXISTS;
            if (HRESULT hr = read_whole(plkbyt, contents); FAILED(hr)) return hr;
            convert = true;
        }
    }
    HRESULT hr = create_docfile(ComRef<ILockBytes>(plkbyt), std::string(), std::u16string(), grfMode & ~DWORD(STGM_DELETEONRELEASE),
                                3, convert ? &contents : nullptr, ppstgOpen);
    if (FAILED(hr)) return hr;
    return convert ? STG_S_CONVERTED : S_OK;
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                         DWORD reserved, IStorage** ppstgOpen) try {
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (!plkbyt) return STG_E_INVALIDPOINTER;
    if (reserved) return STG_E_INVALIDPARAMETER;
    if (pstgPriority) pstgPriority->Release();
    if (HRESULT hr = check_mode(grfMode, ModeUse::open_root); FAILED(hr)) return hr;
    return open_docfile(ComRef<ILockBytes>(plkbyt), std::string(), std::u16string(),
                        grfMode & ~DWORD(STGM_DELETEONRELEASE), snbExclude, ppstgOpen);
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT StgIsStorageILockBytes(ILockBytes* plkbyt) try {
    if (!plkbyt) return STG_E_INVALIDPOINTER;
    return is_storage_on(plkbyt);
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT WriteClassStm(IStream* pStm, REFCLSID rclsid) try {
    if (!pStm) return E_INVALIDARG;
    if (null_reference(&rclsid)) return STG_E_INVALIDPOINTER;
    uint8_t raw[16];
    put_guid(raw, rclsid);
    ULONG put = 0;
    HRESULT hr = pStm->Write(raw, 16, &put);
    if (FAILED(hr)) return hr;
    return put == 16 ? S_OK : STG_E_MEDIUMFULL;
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT ReadClassStm(IStream* pStm, CLSID* pclsid) try {
    if (!pStm || !pclsid) return E_INVALIDARG;
    uint8_t raw[16];
    ULONG got = 0;
    HRESULT hr = pStm->Read(raw, 16, &got);
    if (FAILED(hr)) return hr;
    if (got != 16) return STG_E_READFAULT;
    *pclsid = get_guid(raw);
    return S_OK;
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT WriteClassStg(IStorage* pStg, REFCLSID rclsid) try {
    if (!pStg) return E_INVALIDARG;
    if (null_reference(&rclsid)) return STG_E_INVALIDPOINTER;
    return pStg->SetClass(rclsid);
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)

KVAPI HRESULT ReadClassStg(IStorage* pStg, CLSID* pclsid) try {
    if (!pStg || !pclsid) return E_INVALIDARG;
    STATSTG st{};
    HRESULT hr = pStg->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    *pclsid = st.clsid;
    return S_OK;
} KV_ENTRY_GUARD(STG_E_INSUFFICIENTMEMORY)
