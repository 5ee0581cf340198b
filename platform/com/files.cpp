// The few file calls of the platform: OpenFile (existence test and delete),
// DeleteFileA and GetTempPathA.
//
// File names arrive as ANSI text in the process code page and are turned into
// native names (see text_util.h); errors are system error numbers.
#include "com/temp_files.h"
#include "com/text_util.h"
#include "com/entry_guard.h"

#include <kvplatform/codepage.h>
#include <kvplatform/module.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void fill_ofstruct(LPOFSTRUCT ofs, const std::string& native, DWORD error) {
    if (!ofs) return;
    std::memset(ofs, 0, sizeof *ofs);
    ofs->cBytes = BYTE(sizeof *ofs);
    ofs->fFixedDisk = 1;
    ofs->nErrCode = WORD(error);
    std::string full = native;
    if (char* resolved = realpath(native.c_str(), nullptr)) {
        full = resolved;
        std::free(resolved);
    }
    full = kv::ansi_from_native(full);
    std::strncpy(ofs->szPathName, full.c_str(), OFS_MAXPATHNAME - 1);
}

DWORD delete_file(const std::string& native) {
    if (kv::drop_temp_file(native)) return ERROR_SUCCESS;  // one of GetTempFileNameA's
    struct stat st;
    if (stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (unlink(native.c_str()) == 0) return ERROR_SUCCESS;
    int err = errno;
    // A missing folder on the way is a path error, a missing last name a file error.
    if (err == ENOENT) {
        std::string parent = native.substr(0, native.rfind('/') == std::string::npos ? 0 : native.rfind('/'));
        if (!parent.empty() && stat(parent.c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
    }
    return kv::win32_from_errno(err);
}

}  // namespace

extern "C" {

KVAPI HFILE OpenFile(LPCSTR lpFileName, LPOFSTRUCT lpReOpenBuff, UINT uStyle) try {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return HFILE_ERROR;
    }
    std::string native = kv::native_from_ansi(lpFileName);
    DWORD error;
    if (uStyle & OF_DELETE) {
        error = delete_file(native);
    } else if (uStyle & OF_EXIST) {
        struct stat st;
        error = stat(native.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS)
                                               : kv::win32_from_errno(errno);
    } else {
        // Opening files for I/O goes through the storage calls, not through here.
        error = ERROR_INVALID_PARAMETER;
    }
    fill_ofstruct(lpReOpenBuff, native, error);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return HFILE_ERROR;
    }
    return 1;  // nothing stays open: the call only tested or deleted
} KV_ENTRY_GUARD_VALUE(HFILE_ERROR)

KVAPI BOOL DeleteFileA(LPCSTR lpFileName) try {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = delete_file(kv::native_from_ansi(lpFileName));
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
} KV_ENTRY_GUARD_VALUE(FALSE)

KVAPI DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) try {
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir && dir[0]) ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    path = kv::ansi_from_native(path);
    // As the platform: the length without terminator, or the size needed with it.
    if (!lpBuffer || nBufferLength <= path.size()) return DWORD(path.size() + 1);
    std::memcpy(lpBuffer, path.c_str(), path.size() + 1);
    return DWORD(path.size());
} KV_ENTRY_GUARD_VALUE(0)

}  // extern "C"
