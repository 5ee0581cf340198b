// Unique temporary files (see temp_files.h), atomic replacement of a file and
// moves that never replace one.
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

#include "com/temp_files.h"
#include "com/text_util.h"
#include "com/entry_guard.h"

namespace {

DWORD ErrorFromErrno(int error) { return kv::win32_from_errno(error); }

// The platform's ERROR_DIRECTORY: the folder named is no folder.
constexpr DWORD kErrorDirectory = 267;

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
    if (lpPathName == nullptr || lpTempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string folder = kv::native_from_ansi(lpPathName);
    if (folder.empty()) folder = ".";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string prefix = kv::native_from_ansi(lpPrefixString ? lpPrefixString : "").substr(0, 3);
    const UINT number = uUnique & 0xFFFF;
    std::string name;
    if (number != 0) {
        // The caller's number: the name only, no file made, nothing tested.
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", number);
        name = (folder == "/" ? "" : folder) + "/" + prefix + hex + ".tmp";
    } else {
        unsigned made = 0;
        if (int error = kv::make_temp_file(folder, prefix, &name, &made); error != 0) {
            SetLastError(error == ENOENT || error == ENOTDIR ? kErrorDirectory : ErrorFromErrno(error));
            return 0;
        }
        uUnique = made;
    }
    std::string ansi = kv::ansi_from_native(name);
    if (ansi.size() + 1 > MAX_PATH) {
        if (number == 0) kv::drop_temp_file(name);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memcpy(lpTempFileName, ansi.c_str(), ansi.size() + 1);
    return number != 0 ? number : uUnique;
} KV_ENTRY_GUARD_VALUE(0)

KVAPI BOOL ReplaceFileA(LPCSTR lpReplacedFileName, LPCSTR lpReplacementFileName, LPCSTR lpBackupFileName,
                        DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved) try {
    if (lpReplacedFileName == nullptr || lpReplacementFileName == nullptr || lpBackupFileName != nullptr ||
        dwReplaceFlags != 0 || lpExclude != nullptr || lpReserved != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string target = kv::native_from_ansi(lpReplacedFileName);
    std::string replacement = kv::native_from_ansi(lpReplacementFileName);
    struct stat replaced;
    if (stat(target.c_str(), &replaced) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // A hidden temporary file (the engine holds it) is reached by descriptor.
    const std::string reachable = kv::temp_file_path(replacement);
    if (chmod(reachable.c_str(), replaced.st_mode & 07777) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // The owner passes on where the process may set it; a plain user keeps
    // its own files, which is what it had.
    if (chown(reachable.c_str(), replaced.st_uid, replaced.st_gid) != 0 && errno != EPERM) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (!SyncPath(reachable, O_RDONLY)) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    const std::string handed_out = replacement;
    if (kv::temp_file_unnamed(replacement)) {
        // An unnamed file gets a temporary name beside the target first
        // (still locked as a temporary file), which the rename then moves.
        if (int error = kv::name_temp_file_in(handed_out, FolderOf(target), &replacement); error != 0) {
            SetLastError(ErrorFromErrno(error));
            return FALSE;
        }
    }
    if (rename(replacement.c_str(), target.c_str()) != 0) {
        int error = errno;
        if (replacement != handed_out) unlink(replacement.c_str());  // unnamed again, as handed out
        SetLastError(ErrorFromErrno(error));
        return FALSE;
    }
    kv::forget_temp_file(handed_out);
    SyncPath(FolderOf(target), O_RDONLY | O_DIRECTORY);
    return TRUE;
} KV_ENTRY_GUARD_VALUE(FALSE)

KVAPI BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) try {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string from = kv::native_from_ansi(lpExistingFileName);
    const std::string to = kv::native_from_ansi(lpNewFileName);
    // Never over an existing file: a link fails where the name is taken.
    int error = 0;
    if (kv::temp_file_unnamed(from)) {
        error = kv::link_temp_file(from, to);
    } else if (link(from.c_str(), to.c_str()) != 0) {
        error = errno;
    } else {
        unlink(from.c_str());
        kv::forget_temp_file(from);
        SyncPath(FolderOf(to), O_RDONLY | O_DIRECTORY);
    }
    if (error != 0) {
        SetLastError(error == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(error));
        return FALSE;
    }
    return TRUE;
} KV_ENTRY_GUARD_VALUE(FALSE)
