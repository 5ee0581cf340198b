// Unique temporary files and atomic replacement of a file.
//
// ReplaceFileA keeps what a user relies on: the replaced file's permission
// bits (and owner, where the process may set it) pass to the replacement,
// the replacement's data is durable before the rename, and the rename itself
// is made durable by flushing the folder. Names arrive in the ANSI code
// page and are turned into the file system's names as every file call does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <kvplatform/codepage.h>
#include <kvplatform/hresult.h>
#include <kvplatform/module.h>

#include "com/text_util.h"
#include "com/entry_guard.h"

namespace {

DWORD ErrorFromErrno(int error) { return kv::win32_from_errno(error); }

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncPath(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

KVAPI UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName) try {
    if (lpPathName == nullptr || lpTempFileName == nullptr || uUnique != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string pattern = kv::native_from_ansi(lpPathName);
    if (pattern.empty()) pattern = ".";
    if (pattern.back() != '/') pattern += '/';
    pattern.append(lpPrefixString ? lpPrefixString : "", 0, 3);
    pattern += "XXXXXX.tmp";
    if (pattern.size() + 1 > MAX_PATH) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    close(fd);
    std::string ansi = kv::ansi_from_native(pattern);
    if (ansi.size() + 1 > MAX_PATH) {
        unlink(pattern.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memcpy(lpTempFileName, ansi.c_str(), ansi.size() + 1);
    UINT unique = 0;
    for (char c : pattern.substr(pattern.size() - 10, 6)) unique = unique * 31 + static_cast<unsigned char>(c);
    return unique == 0 ? 1 : unique;
} KV_ENTRY_GUARD_VALUE(0)

KVAPI BOOL ReplaceFileA(LPCSTR lpReplacedFileName, LPCSTR lpReplacementFileName, LPCSTR lpBackupFileName,
                        DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved) try {
    if (lpReplacedFileName == nullptr || lpReplacementFileName == nullptr || lpBackupFileName != nullptr ||
        dwReplaceFlags != 0 || lpExclude != nullptr || lpReserved != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string target = kv::native_from_ansi(lpReplacedFileName);
    const std::string replacement = kv::native_from_ansi(lpReplacementFileName);
    struct stat replaced;
    if (stat(target.c_str(), &replaced) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (chmod(replacement.c_str(), replaced.st_mode & 07777) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // The owner passes on where the process may set it; a plain user keeps
    // its own files, which is what it had.
    if (chown(replacement.c_str(), replaced.st_uid, replaced.st_gid) != 0 && errno != EPERM) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (!SyncPath(replacement, O_RDONLY)) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (rename(replacement.c_str(), target.c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    SyncPath(FolderOf(target), O_RDONLY | O_DIRECTORY);
    return TRUE;
} KV_ENTRY_GUARD_VALUE(FALSE)
