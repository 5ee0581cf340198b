// Mode and name validation. The rules are the platform's: unknown bits and
// impossible combinations are STG_E_INVALIDFLAG; direct roots allow only the
// combinations that cannot lose data between openings (writers exclusive,
// readers denying writers); elements below a root must be opened exclusively.
#include "docfile/modes.h"

namespace kvcfb {

namespace {
constexpr DWORD kKnownBits = kAccessMask | kShareMask | STGM_TRANSACTED | STGM_SIMPLE | STGM_PRIORITY |
                             STGM_DELETEONRELEASE | STGM_NOSCRATCH | STGM_CREATE | STGM_CONVERT |
                             STGM_NOSNAPSHOT | STGM_DIRECT_SWMR;
}

HRESULT check_mode(DWORD mode, ModeUse use) {
    if (mode & ~kKnownBits) return STG_E_INVALIDFLAG;
    if ((mode & kAccessMask) == 3) return STG_E_INVALIDFLAG;
    DWORD share = mode & kShareMask;
    if (share != 0 && share != STGM_SHARE_EXCLUSIVE && share != STGM_SHARE_DENY_WRITE &&
        share != STGM_SHARE_DENY_READ && share != STGM_SHARE_DENY_NONE)
        return STG_E_INVALIDFLAG;
    if ((mode & STGM_CREATE) && (mode & STGM_CONVERT)) return STG_E_INVALIDFLAG;
    if ((mode & STGM_TRANSACTED) && (mode & STGM_SIMPLE)) return STG_E_INVALIDFLAG;
    if ((mode & (STGM_NOSNAPSHOT | STGM_NOSCRATCH)) && !(mode & STGM_TRANSACTED)) return STG_E_INVALIDFLAG;
    if ((mode & STGM_PRIORITY) && (mode & (STGM_CREATE | STGM_CONVERT | STGM_DELETEONRELEASE))) return STG_E_INVALIDFLAG;
    const bool transacted = mode & STGM_TRANSACTED;
    const DWORD sh = share_of(mode);
    switch (use) {
    case ModeUse::create_root:
    case ModeUse::open_root:
        // Without snapshots the others must be free to write.
        if ((mode & STGM_NOSNAPSHOT) && (sh == STGM_SHARE_EXCLUSIVE || sh == STGM_SHARE_DENY_WRITE))
            return STG_E_INVALIDFLAG;
        if (use == ModeUse::create_root) {
            if (mode & STGM_PRIORITY) return STG_E_INVALIDFLAG;
            if (!mode_writes(mode)) return STG_E_INVALIDFLAG;
            mode &= ~DWORD(STGM_DIRECT_SWMR);  // a new file has no readers to share it with
        } else if (mode & (STGM_CREATE | STGM_CONVERT)) {
            return STG_E_INVALIDFLAG;
        }
        // Priority mode reads the last committed state directly.
        if ((mode & STGM_PRIORITY) && (mode_writes(mode) || transacted)) return STG_E_INVALIDFLAG;
        if (mode & STGM_DIRECT_SWMR) {
            // One writer denying writers, readers allowing them: the share
            // mode is given explicitly.
            const DWORD given = mode & kShareMask;
            if (given != STGM_SHARE_DENY_NONE && given != STGM_SHARE_DENY_WRITE) return STG_E_INVALIDFLAG;
            if (mode & STGM_SIMPLE) return STG_E_INVALIDFLAG;
            return S_OK;
        }
        if (mode & STGM_SIMPLE) {
            if (sh == STGM_SHARE_EXCLUSIVE) return S_OK;
            // A simple-mode reader (or writer) may leave others reading.
            if (use == ModeUse::open_root && sh == STGM_SHARE_DENY_WRITE && (mode & kAccessMask) != STGM_READWRITE)
                return S_OK;
            return STG_E_INVALIDFLAG;
        }
        if (!transacted && !(mode & STGM_PRIORITY)) {
            // Direct roots: a writer must be alone, a reader must keep writers out.
            if (mode_writes(mode) && sh != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
            if (!mode_writes(mode) && sh != STGM_SHARE_EXCLUSIVE && sh != STGM_SHARE_DENY_WRITE)
                return STG_E_INVALIDFLAG;
        }
        return S_OK;
    case ModeUse::create_child_storage:
    case ModeUse::open_child_storage:
        if (mode & (STGM_DELETEONRELEASE | STGM_PRIORITY | STGM_SIMPLE | STGM_DIRECT_SWMR)) return STG_E_INVALIDFUNCTION;
        if (use == ModeUse::open_child_storage && (mode & (STGM_CREATE | STGM_CONVERT))) return STG_E_INVALIDFLAG;
        if (use == ModeUse::create_child_storage && (mode & STGM_CONVERT)) return STG_E_INVALIDFLAG;
        if (sh != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
        return S_OK;
    case ModeUse::create_stream:
    case ModeUse::open_stream:
        if (mode & (STGM_DELETEONRELEASE | STGM_TRANSACTED | STGM_PRIORITY | STGM_SIMPLE | STGM_DIRECT_SWMR))
            return STG_E_INVALIDFUNCTION;
        if (use == ModeUse::open_stream && (mode & (STGM_CREATE | STGM_CONVERT))) return STG_E_INVALIDFLAG;
        if (use == ModeUse::create_stream && (mode & STGM_CONVERT)) return STG_E_INVALIDFLAG;
        if (sh != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
        return S_OK;
    }
    return STG_E_INVALIDFLAG;
}

HRESULT check_name(const OLECHAR* name, std::u16string* out, bool existing) {
    if (!name) return STG_E_INVALIDNAME;
    std::u16string n;
    for (const OLECHAR* p = name; *p; ++p) {
        if (n.size() >= 31) return STG_E_INVALIDNAME;
        if (!existing && (*p == u'/' || *p == u'\\' || *p == u':' || *p == u'!')) return STG_E_INVALIDNAME;
        n.push_back(*p);
    }
    if (n.empty()) return STG_E_INVALIDNAME;
    if (out) *out = std::move(n);
    return S_OK;
}

}  // namespace kvcfb
