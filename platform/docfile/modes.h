// Validation of storage modes (grfMode) as the platform validates them.
//
// Threads: plain functions of their arguments, safe from any thread.
#pragma once

#include <kvplatform/storage.h>

#include <string>

namespace kvcfb {

enum class ModeUse { create_root, open_root, create_child_storage, open_child_storage, create_stream, open_stream };

constexpr DWORD kAccessMask = 0x3;
constexpr DWORD kShareMask = 0x70;

inline bool mode_writes(DWORD mode) { return (mode & kAccessMask) != STGM_READ; }
inline bool mode_reads(DWORD mode) { return (mode & kAccessMask) != STGM_WRITE; }
inline DWORD share_of(DWORD mode) {
    DWORD s = mode & kShareMask;
    return s == 0 ? STGM_SHARE_DENY_NONE : s;
}

// Commit flags of storages and streams: S_OK or STG_E_INVALIDFLAG.
inline HRESULT check_commit_flags(DWORD flags) {
    constexpr DWORD known =
        STGC_OVERWRITE | STGC_ONLYIFCURRENT | STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE | STGC_CONSOLIDATE;
    return (flags & ~known) ? STG_E_INVALIDFLAG : S_OK;
}

// Whether a reference argument (REFCLSID, REFIID) arrived as a null
// pointer, as a C caller may pass it: the compiler may not assume a
// reference's address is never null.
inline bool null_reference(const void* p) {
    asm volatile("" : "+r"(p));
    return p == nullptr;
}

// S_OK, STG_E_INVALIDFLAG or STG_E_INVALIDFUNCTION.
HRESULT check_mode(DWORD mode, ModeUse use);

// Element names: at most 31 units, none of / \ : ! (STG_E_INVALIDNAME).
// For names that only find an existing element (open, destroy, rename from)
// pass existing = true: other writers store such characters, and their
// elements must stay reachable.
HRESULT check_name(const OLECHAR* name, std::u16string* out, bool existing = false);

}  // namespace kvcfb
