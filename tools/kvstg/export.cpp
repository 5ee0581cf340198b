// kvstg export: every stream of a storage into a folder tree, storages as
// folders and streams as files, named as paths print them (%HH for controls,
// '%' and '/'), walked with an explicit stack. Nothing on disk is replaced:
// a file that exists is an error, and what cannot be read is named and left
// out while the rest is written.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "directory_entry.h"
#include "names.h"
#include "session.h"
#include "tree_copy.h"

// POSIX after the platform's headers, whose names (LOCK_WRITE) it shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvstg {

namespace {

constexpr ULONG kChunk = 1 << 20;
constexpr LONG kChildRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

// A name as a file name: as paths print it, and "." and ".." escaped so
// that no element names the folder it lies in or the one above.
std::string FileName(const std::u16string& name) {
    std::string printed = PrintName(name);
    if (printed == ".") return "%2E";
    if (printed == "..") return "%2E%2E";
    return printed;
}

void MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return;
    struct stat st = {};
    if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw Failure("export", "cannot make the folder " + path + ": " + std::strerror(errno));
}

void SetTime(const std::string& path, const FILETIME& time) {
    uint64_t units = FileTimeUnits(time);
    if (units == 0) return;
    // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(units / 10000000) - 11644473600LL;
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(units % 10000000) * 100;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Writes the stream's bytes into the new file `target`.
void ExportStream(IkStream* stream, const Path& path, const std::string& target, Progress& progress) {
    LONG_PTR address = 0;
    Check(stream->GetIStream(&address), "read " + PrintPath(path));
    IStream* bytes = reinterpret_cast<IStream*>(address);
    STATSTG stat = {};
    Check(bytes->Stat(&stat, STATFLAG_NONAME), "read " + PrintPath(path));
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw Failure("export", errno == EEXIST ? target + " exists; export writes new files only"
                                                : "cannot create " + target + ": " + std::strerror(errno));
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    uint64_t remaining = stat.cbSize.QuadPart;
    try {
        while (remaining > 0) {
            ULONG n = static_cast<ULONG>(std::min<uint64_t>(remaining, kChunk)), got = 0;
            Check(bytes->Read(buffer.get(), n, &got), "read " + PrintPath(path));
            if (got != n) throw Failure("read " + PrintPath(path), MessageFor(STG_E_READFAULT), STG_E_READFAULT);
            for (ULONG done = 0; done < n;) {
                ssize_t w = write(fd, buffer.get() + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw Failure("export", "cannot write " + target + ": " + std::strerror(errno));
                done += static_cast<ULONG>(w);
            }
            remaining -= n;
            progress.Advance(n);
        }
        if (close(fd) != 0) {
            fd = -1;
            throw Failure("export", "cannot write " + target + ": " + std::strerror(errno));
        }
    } catch (...) {
        if (fd >= 0) close(fd);
        unlink(target.c_str());  // nothing half-written stays
        throw;
    }
}

}  // namespace

int RunExport(const Args& args) {
    Parsed p = Parse("export", args, {"--quiet"}, 2, 3);
    const std::string& file = p.operands[0];
    Path at = p.operands.size() == 3 ? SplitPath(p.operands[1]) : Path{};
    const std::string& folder = p.operands.back();
    Session session;
    OpenedStorage root = session.OpenFile(file, Access::Read);
    OpenedStorage top = session.OpenStorage(root, at, Access::Read);
    Progress progress("export " + file, TreeSize(session, top.get()), p.has("--quiet"));
    MakeFolder(folder);

    struct Level {
        KvComPtr<IkStorage> storage;
        std::vector<DirectoryEntry> children;
        size_t next = 0;
        std::string folder;
        FILETIME mtime = {};
    };
    std::vector<Level> stack;
    stack.push_back({top.chain.back(), ChildrenOf(top.get(), at), 0, folder, {}});
    Path path = at;
    size_t lost = 0, files = 0;
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.children.size()) {
            SetTime(level.folder, level.mtime);
            stack.pop_back();
            if (!stack.empty()) path.pop_back();
            continue;
        }
        const DirectoryEntry& entry = level.children[level.next++];
        path.push_back(entry.name);
        std::string target = level.folder + "/" + FileName(entry.name);
        KvBstr name = Text(entry.name);
        try {
            if (entry.type == STGTY_STREAM) {
                KvComPtr<IkStream> stream;
                Check(level.storage->OpenStream(name.get(), kChildRead, stream.out()), "open " + PrintPath(path));
                ExportStream(stream.get(), path, target, progress);
                ++files;
            } else if (entry.type == STGTY_STORAGE) {
                KvComPtr<IkStorage> child;
                Check(level.storage->OpenStorage(name.get(), kChildRead, child.out()), "open " + PrintPath(path));
                std::vector<DirectoryEntry> below = ChildrenOf(child.get(), path);
                MakeFolder(target);
                stack.push_back({std::move(child), std::move(below), 0, target, entry.mtime});
                continue;  // the path stays until the storage is done
            }
        } catch (const Failure& failure) {
            SetErrorInfo(0, nullptr);
            // The disk refusing a file ends the export; an element that cannot
            // be read is named and the rest goes on.
            if (failure.code == 0) throw;
            std::fflush(stdout);
            std::fprintf(stderr, "kvstg: export: %s: 0x%08X: %s\n", PrintPath(path).c_str(),
                         static_cast<unsigned>(failure.code), failure.what());
            ++lost;
        }
        path.pop_back();
    }
    if (lost > 0) {
        std::fprintf(stderr, "kvstg: export: %zu element%s could not be read; the rest is in %s\n", lost,
                     lost == 1 ? "" : "s", folder.c_str());
        return 1;
    }
    return 0;
}

}  // namespace kvstg
