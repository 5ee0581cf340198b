// kvstg mount / umount: a compound file as a folder, through FUSE. The
// mount process opens the file once (writers kept out while it is mounted),
// serves the kernel's requests one at a time from a MountTree, commits on
// fsync and at unmount, and so leaves the file as it was at its last commit
// when it is killed.
#include "commands.h"
#include "session.h"

#ifdef KVSTG_HAVE_FUSE

#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mount_tree.h"
#include "names.h"

namespace kvstg {

namespace {

MountTree& Tree() { return *static_cast<MountTree*>(fuse_get_context()->private_data); }

MountTree::OpenStream* Handle(struct fuse_file_info* fi) {
    return fi ? reinterpret_cast<MountTree::OpenStream*>(fi->fh) : nullptr;
}

#define KV_PATH(var, text)                                   \
    ElementPath var;                                         \
    if (int parse_error = 0; !MountTree::ParsePath(text, &var, &parse_error)) return -parse_error

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // A listing hands over every element's attributes with its name, so
    // that `ls -l` or `find` need no request per element.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
    }
    cfg->use_ino = 0;
    cfg->nullpath_ok = 0;
    // Every change to the file goes through this mount (other writers are
    // kept out), so what the kernel caches of names, attributes and data
    // stays true: it may keep it as long as it likes.
    cfg->entry_timeout = 3600;
    cfg->attr_timeout = 3600;
    cfg->negative_timeout = 3600;
    cfg->kernel_cache = 1;
    return fuse_get_context()->private_data;
}

int GetAttr(const char* p, struct stat* st, struct fuse_file_info*) {
    KV_PATH(path, p);
    return Tree().Stat(path, st);
}

// Entries carry their offsets (the next entry's index: 1 and 2 after "."
// and "..", then one per element), which lets the kernel take a listing
// with every element's attributes in pieces.
int ReadDir(const char* p, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info*,
            enum fuse_readdir_flags) {
    KV_PATH(path, p);
    struct stat self;
    if (int e = Tree().Stat(path, &self)) return e;
    if (!S_ISDIR(self.st_mode)) return -ENOTDIR;
    const auto plus = FUSE_FILL_DIR_PLUS;
    if (offset < 1 && fill(buf, ".", &self, 1, plus)) return 0;
    if (offset < 2 && fill(buf, "..", nullptr, 2, plus)) return 0;
    size_t from = offset < 2 ? 0 : size_t(offset - 2);
    return Tree().List(path, from, [&](const std::u16string& name, const struct stat& st, size_t index) {
        return fill(buf, PrintName(name).c_str(), &st, off_t(index + 3), plus) != 0;
    });
}

int Open(const char* p, struct fuse_file_info* fi) {
    KV_PATH(path, p);
    MountTree::OpenStream* stream = nullptr;
    bool write = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (int e = Tree().Open(path, write, &stream)) return e;
    if (fi->flags & O_TRUNC) {
        if (int e = Tree().Truncate(path, stream, 0)) {
            Tree().Close(stream);
            return e;
        }
    }
    fi->fh = reinterpret_cast<uint64_t>(stream);
    // The property sets' text is made anew for each opening: not cached.
    if (MountTree::PropsDepth(path) == 2) fi->direct_io = 1;
    return 0;
}

int Create(const char* p, mode_t mode, struct fuse_file_info* fi) {
    if (!S_ISREG(mode) && (mode & S_IFMT) != 0) return -EPERM;
    KV_PATH(path, p);
    MountTree::OpenStream* stream = nullptr;
    if (int e = Tree().Create(path, &stream)) return e;
    fi->fh = reinterpret_cast<uint64_t>(stream);
    return 0;
}

int Release(const char*, struct fuse_file_info* fi) {
    Tree().Close(Handle(fi));
    return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    size_t done = 0;
    if (int e = Tree().Read(Handle(fi), buf, size, uint64_t(offset), &done)) return e;
    return int(done);
}

int Write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    size_t done = 0;
    if (int e = Tree().Write(Handle(fi), buf, size, uint64_t(offset), &done)) return e;
    return int(done);
}

int Truncate(const char* p, off_t size, struct fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    KV_PATH(path, p);
    return Tree().Truncate(path, Handle(fi), uint64_t(size));
}

int MakeDir(const char* p, mode_t) {
    KV_PATH(path, p);
    return Tree().MakeStorage(path);
}

int Unlink(const char* p) {
    KV_PATH(path, p);
    return Tree().Remove(path, false);
}

int RemoveDir(const char* p) {
    KV_PATH(path, p);
    return Tree().Remove(path, true);
}

int Rename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    KV_PATH(source, from);
    KV_PATH(target, to);
    return Tree().Rename(source, target, (flags & RENAME_NOREPLACE) != 0);
}

int SetTimes(const char* p, const struct timespec times[2], struct fuse_file_info*) {
    KV_PATH(path, p);
    return Tree().SetTimes(path, times);
}

int Sync(const char*, int, struct fuse_file_info*) { return Tree().Commit(); }

int StatFs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_namemax = 31;
    return 0;
}

// What a compound file cannot hold.
int NoLinks(const char*, const char*) { return -EPERM; }
int NoOwners(const char*, uid_t, gid_t, struct fuse_file_info*) { return -EPERM; }
int NoModes(const char*, mode_t, struct fuse_file_info*) { return -EPERM; }
int NoNodes(const char*, mode_t, dev_t) { return -EPERM; }
int NoAttributes(const char*, const char*, const char*, size_t, int) { return -ENOTSUP; }

fuse_operations Operations() {
    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.create = Create;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.mkdir = MakeDir;
    ops.unlink = Unlink;
    ops.rmdir = RemoveDir;
    ops.rename = Rename;
    ops.utimens = SetTimes;
    ops.fsync = Sync;
    ops.fsyncdir = Sync;
    ops.statfs = StatFs;
    ops.link = NoLinks;
    ops.symlink = NoLinks;
    ops.chown = NoOwners;
    ops.chmod = NoModes;
    ops.mknod = NoNodes;
    ops.setxattr = NoAttributes;
    return ops;
}

std::string Absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) throw Failure("mount", path + ": " + std::strerror(errno));
    return resolved;
}

// A value inside -o: commas and backslashes escaped.
std::string OptionValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The mount source and type of the mount at `mountpoint` (from mountinfo);
// false when nothing is mounted there.
bool FindMount(const std::string& mountpoint, std::string* source, std::string* type) {
    std::ifstream info("/proc/self/mountinfo");
    auto unescape = [](const std::string& field) {
        std::string out;
        for (size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                out += char(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                out += field[i];
            }
        }
        return out;
    };
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (unescape(point) != mountpoint) continue;
        std::string word;
        while (fields >> word && word != "-") {
        }
        std::string fstype, mountSource;
        fields >> fstype >> mountSource;
        *type = fstype;
        *source = unescape(mountSource);
        return true;
    }
    return false;
}

int RunProgram(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunMount(const Args& args) {
    Parsed parsed = Parse("mount", args, {"--read-only", "-f", "--foreground"}, 2, 2);
    bool readOnly = parsed.has("--read-only");
    bool foreground = parsed.has("-f") || parsed.has("--foreground");
    std::string file = Absolute(parsed.operands[0]);
    std::string mountpoint = Absolute(parsed.operands[1]);
    struct stat fileStat;
    if (stat(file.c_str(), &fileStat) != 0) throw Failure("mount", file + ": " + std::strerror(errno));

    CoInitialize(nullptr);
    std::u16string name = Utf16(file);
    IStorage* root = nullptr;
    // Writers are kept out while the file is mounted: a writable mount
    // opens it exclusively, a read-only one denies writing to others.
    DWORD mode = readOnly ? (STGM_READ | STGM_SHARE_DENY_WRITE)
                          : (STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED);
    HRESULT hr = StgOpenStorage(name.c_str(), nullptr, mode, nullptr, 0, &root);
    if (hr == STG_E_FILEALREADYEXISTS) throw Failure("mount " + file, "not a compound file", hr);
    Check(hr, "mount " + file);
    int status = 0;
    {
        MountTree tree(root, readOnly, fileStat);
        std::string options = "fsname=" + OptionValue(file) + ",subtype=kvstg,default_permissions";
        if (readOnly) options += ",ro";
        std::vector<std::string> fuseArgs = {"kvstg", "-o", options};
        std::vector<char*> argv;
        for (std::string& a : fuseArgs) argv.push_back(a.data());
        struct fuse_args fargs = FUSE_ARGS_INIT(int(argv.size()), argv.data());
        fuse_operations ops = Operations();
        struct fuse* fuse = fuse_new(&fargs, &ops, sizeof ops, &tree);
        fuse_opt_free_args(&fargs);
        if (!fuse) throw Failure("mount", "cannot start the file system");
        if (fuse_mount(fuse, mountpoint.c_str()) != 0) {
            fuse_destroy(fuse);
            throw Failure("mount", "cannot mount on " + mountpoint + " (is /dev/fuse there, and fusermount3?)");
        }
        struct fuse_session* session = fuse_get_session(fuse);
        fuse_set_signal_handlers(session);
        fuse_daemonize(foreground ? 1 : 0);
        // One request at a time: the objects of an opening are used from
        // the thread that opened them.
        int loop = fuse_loop(fuse);
        fuse_remove_signal_handlers(session);
        fuse_unmount(fuse);
        fuse_destroy(fuse);
        // Unmounting (or a TERM or INT signal) commits what was not yet.
        if (int e = tree.Commit()) {
            std::fprintf(stderr, "kvstg: mount %s: commit at unmount failed: %s\n", file.c_str(), std::strerror(-e));
            status = 1;
        }
        if (loop != 0) status = 1;
    }
    CoUninitialize();
    return status;
}

int RunUmount(const Args& args) {
    Parsed parsed = Parse("umount", args, {}, 1, 1);
    std::string mountpoint = Absolute(parsed.operands[0]);
    std::string source, type;
    if (!FindMount(mountpoint, &source, &type) || type != "fuse.kvstg")
        throw Failure("umount", mountpoint + " is not a mounted compound file");
    // Commit first, so a failure (a full disk) leaves it mounted to retry.
    int dir = open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) throw Failure("umount", mountpoint + ": " + std::strerror(errno));
    int synced = fsync(dir);
    int syncError = errno;
    close(dir);
    if (synced != 0 && syncError == ENOTCONN) {
        // The mount process is gone: the file holds its last commit.
        if (RunProgram({"fusermount3", "-u", "-z", mountpoint}) != 0)
            throw Failure("umount", "fusermount3 -u " + mountpoint + " failed");
        std::fprintf(stderr, "kvstg: umount: the mount process had ended; %s holds its last commit\n", source.c_str());
        return 1;
    }
    if (synced != 0) throw Failure("umount", "commit of " + source + " failed: " + std::strerror(syncError));
    if (RunProgram({"fusermount3", "-u", mountpoint}) != 0) throw Failure("umount", "fusermount3 -u " + mountpoint + " failed");
    // The mount process ends once the kernel lets it go; wait for it to
    // close the file, so that the next command finds it free.
    CoInitialize(nullptr);
    std::u16string name = Utf16(source);
    bool closed = false;
    for (int i = 0; i < 600 && !closed; ++i) {
        IStorage* probe = nullptr;
        HRESULT hr = StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, &probe);
        if (SUCCEEDED(hr)) {
            probe->Release();
            closed = true;
        } else if (hr != STG_E_SHAREVIOLATION && hr != STG_E_LOCKVIOLATION) {
            break;
        } else {
            usleep(50 * 1000);
        }
    }
    CoUninitialize();
    if (!closed) throw Failure("umount", source + " is still held by the mount process");
    return 0;
}

}  // namespace kvstg

#else  // no FUSE in this build

namespace kvstg {

int RunMount(const Args&) { throw Failure("mount", "this build of kvstg has no FUSE support (libfuse3)"); }
int RunUmount(const Args&) { throw Failure("umount", "this build of kvstg has no FUSE support (libfuse3)"); }

}  // namespace kvstg

#endif
