// Unique temporary files and atomic replacement of a file.
//
// ReplaceFileA keeps what a user relies on: the replaced file's permission
// bits (and owner, where the process may set it) pass to the replacement,
// the replacement's data is durable before the rename, and the rename itself
// is made durable by flushing the folder.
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

namespace {

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC: return ERROR_DISK_FULL;
        case EXDEV: return ERROR_INVALID_PARAMETER;
        default: return ERROR_INVALID_FUNCTION;
    }
}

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

KVAPI UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName) {
    if (lpPathName == nullptr || lpTempFileName == nullptr || uUnique != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string pattern = lpPathName;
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
    std::memcpy(lpTempFileName, pattern.c_str(), pattern.size() + 1);
    UINT unique = 0;
    for (char c : pattern.substr(pattern.size() - 10, 6)) unique = unique * 31 + static_cast<unsigned char>(c);
    return unique == 0 ? 1 : unique;
}

KVAPI BOOL ReplaceFileA(LPCSTR lpReplacedFileName, LPCSTR lpReplacementFileName, LPCSTR lpBackupFileName,
                        DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved) {
    if (lpReplacedFileName == nullptr || lpReplacementFileName == nullptr || lpBackupFileName != nullptr ||
        dwReplaceFlags != 0 || lpExclude != nullptr || lpReserved != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat replaced;
    if (stat(lpReplacedFileName, &replaced) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (chmod(lpReplacementFileName, replaced.st_mode & 07777) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // The owner passes on where the process may set it; a plain user keeps
    // its own files, which is what it had.
    if (chown(lpReplacementFileName, replaced.st_uid, replaced.st_gid) != 0 && errno != EPERM) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (!SyncPath(lpReplacementFileName, O_RDONLY)) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (rename(lpReplacementFileName, lpReplacedFileName) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    SyncPath(FolderOf(lpReplacedFileName), O_RDONLY | O_DIRECTORY);
    return TRUE;
}
