// kvstg mount / umount: a compound file as a folder, through FUSE's
// low-level interface. The mount process opens the file once (writers kept
// out while it is mounted), serves the kernel's requests one at a time from a
// MountTree by inode number (listings hand over every entry's attributes, so
// a long listing costs no request per entry), commits on fsync and at
// unmount, and so leaves the file as it was at its last commit when it is
// killed. Room for the next commit is reserved as streams are closed, so a
// full disk is reported to the writer; changes that still cannot be
// committed at the end are copied into a recovery file, which it names.
#include "commands.h"
#include "session.h"

#ifdef KVSTG_HAVE_FUSE

#define FUSE_USE_VERSION 34
#include <fuse3/fuse_lowlevel.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "mount_tree.h"
#include "names.h"

namespace kvstg {

namespace {

// Every change to the file goes through this mount (other writers are kept
// out), so what the kernel caches of names, attributes and data stays true:
// it may keep it as long as it likes. The property sets' text is made anew
// when they change, so it is not cached.
constexpr double kForever = 3600;

struct MountState {
    MountTree* tree;
    std::string file;  // for statfs: the file system the file lives on
};

MountTree& Tree(fuse_req_t req) { return *static_cast<MountState*>(fuse_req_userdata(req))->tree; }

MountTree::OpenStream* Handle(struct fuse_file_info* fi) {
    return fi ? reinterpret_cast<MountTree::OpenStream*>(fi->fh) : nullptr;
}

double TimeoutFor(MountTree& tree, Ino ino) { return tree.IsPropsFile(ino) ? 0 : kForever; }

void ReplyEntry(fuse_req_t req, int error, Ino ino, const struct stat& st) {
    if (error) {
        fuse_reply_err(req, -error);
        return;
    }
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = st;
    e.attr_timeout = e.entry_timeout = TimeoutFor(Tree(req), ino);
    fuse_reply_entry(req, &e);
}

void Init(void*, struct fuse_conn_info* conn) {
    // A listing hands over every element's attributes with its name, so
    // that `ls -l` or `find` need no request per element.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
    }
    // Large transfers in few requests.
    conn->max_write = 1u << 20;
    conn->max_readahead = 1u << 20;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Ino ino = 0;
    struct stat st{};
    int e = Tree(req).Lookup(parent, name, &ino, &st);
    if (e == -ENOENT) {
        // The kernel may remember that the name is missing: every change goes
        // through it.
        fuse_entry_param none{};
        none.entry_timeout = kForever;
        fuse_reply_entry(req, &none);
        return;
    }
    ReplyEntry(req, e, ino, st);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    Tree(req).Forget(ino, count);
    fuse_reply_none(req);
}

void ForgetMany(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) Tree(req).Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
    struct stat st{};
    if (int e = Tree(req).Stat(ino, &st)) {
        fuse_reply_err(req, -e);
        return;
    }
    fuse_reply_attr(req, &st, TimeoutFor(Tree(req), ino));
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set, struct fuse_file_info* fi) {
    MountTree& tree = Tree(req);
    // What a compound file cannot hold.
    if (set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    int e = 0;
    if (set & FUSE_SET_ATTR_SIZE) e = attr->st_size < 0 ? -EINVAL : tree.Truncate(ino, Handle(fi), uint64_t(attr->st_size));
    if (!e && (set & FUSE_SET_ATTR_MTIME_NOW)) e = tree.SetTimes(ino, nullptr);
    else if (!e && (set & FUSE_SET_ATTR_MTIME)) e = tree.SetTimes(ino, &attr->st_mtim);
    struct stat st{};
    if (!e) e = tree.Stat(ino, &st);
    if (e) {
        fuse_reply_err(req, -e);
        return;
    }
    fuse_reply_attr(req, &st, TimeoutFor(tree, ino));
}

// Entries carry their offsets (the next entry's index: 1 and 2 after "."
// and "..", then one per element), which lets the kernel take a listing in
// pieces; each piece resumes where the last stopped.
void List(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, bool plus) {
    MountTree& tree = Tree(req);
    struct stat self{};
    if (int e = tree.Stat(ino, &self)) {
        fuse_reply_err(req, -e);
        return;
    }
    if (!S_ISDIR(self.st_mode)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::string buffer(size, '\0');
    size_t used = 0;
    auto add = [&](const char* name, Ino entry, const struct stat& st, off_t next) {
        size_t room = size - used;
        size_t need;
        if (plus) {
            fuse_entry_param e{};
            e.ino = entry;
            e.attr = st;
            e.attr_timeout = e.entry_timeout = TimeoutFor(tree, entry);
            need = fuse_add_direntry_plus(req, buffer.data() + used, room, name, &e, next);
        } else {
            need = fuse_add_direntry(req, buffer.data() + used, room, name, &st, next);
        }
        if (need > room) return false;
        used += need;
        return true;
    };
    bool full = false;
    if (offset < 1) full = !add(".", ino, self, 1);
    if (!full && offset < 2) {
        struct stat up{};
        up.st_mode = S_IFDIR;
        full = !add("..", 0, up, 2);
    }
    int e = 0;
    if (!full) {
        size_t from = offset < 2 ? 0 : size_t(offset - 2);
        e = tree.List(ino, from, plus, [&](const std::u16string& name, Ino entry, const struct stat& st, size_t next) {
            return add(PrintName(name).c_str(), entry, st, off_t(next + 2));
        });
    }
    if (e && used == 0) {
        fuse_reply_err(req, -e);
        return;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
    List(req, ino, size, offset, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
    List(req, ino, size, offset, true);
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    MountTree& tree = Tree(req);
    MountTree::OpenStream* stream = nullptr;
    bool write = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (int e = tree.Open(ino, write, &stream)) {
        fuse_reply_err(req, -e);
        return;
    }
    if (fi->flags & O_TRUNC) {
        if (int e = tree.Truncate(ino, stream, 0)) {
            tree.Close(stream);
            fuse_reply_err(req, -e);
            return;
        }
    }
    fi->fh = reinterpret_cast<uint64_t>(stream);
    // The property sets' text is made anew for each opening: not cached;
    // a stream's data changes only through this mount.
    if (tree.IsPropsFile(ino)) fi->direct_io = 1;
    else fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) == -ENOENT) tree.Close(stream);  // the opener is gone
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
    if (!S_ISREG(mode) && (mode & S_IFMT) != 0) {
        fuse_reply_err(req, EPERM);
        return;
    }
    MountTree& tree = Tree(req);
    MountTree::OpenStream* stream = nullptr;
    fuse_entry_param e{};
    if (int error = tree.Create(parent, name, &stream, &e.ino, &e.attr)) {
        fuse_reply_err(req, -error);
        return;
    }
    e.attr_timeout = e.entry_timeout = kForever;
    fi->fh = reinterpret_cast<uint64_t>(stream);
    fi->keep_cache = 1;
    if (fuse_reply_create(req, &e, fi) == -ENOENT) tree.Close(stream);
}

void Flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
    fuse_reply_err(req, -Tree(req).Flush(Handle(fi)));
}

void Release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
    Tree(req).Close(Handle(fi));
    fuse_reply_err(req, 0);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* fi) {
    std::string buffer(size, '\0');
    size_t done = 0;
    if (int e = Tree(req).Read(Handle(fi), buffer.data(), size, uint64_t(offset), &done)) {
        fuse_reply_err(req, -e);
        return;
    }
    fuse_reply_buf(req, buffer.data(), done);
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, struct fuse_file_info* fi) {
    size_t done = 0;
    if (int e = Tree(req).Write(Handle(fi), data, size, uint64_t(offset), &done)) {
        fuse_reply_err(req, -e);
        return;
    }
    fuse_reply_write(req, done);
}

void MakeDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    Ino ino = 0;
    struct stat st{};
    int e = Tree(req).MakeStorage(parent, name, &ino, &st);
    ReplyEntry(req, e, ino, st);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, -Tree(req).Remove(parent, name, false));
}

void RemoveDir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, -Tree(req).Remove(parent, name, true));
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
    if (flags & RENAME_EXCHANGE) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    fuse_reply_err(req, -Tree(req).Rename(parent, name, newParent, newName, (flags & RENAME_NOREPLACE) != 0));
}

void Sync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info*) { fuse_reply_err(req, -Tree(req).Commit()); }

void StatFs(fuse_req_t req, fuse_ino_t) {
    // The room of the file system the file lives on, in names of 31.
    struct statvfs st{};
    const std::string& file = static_cast<MountState*>(fuse_req_userdata(req))->file;
    if (statvfs(file.c_str(), &st) != 0) std::memset(&st, 0, sizeof st);
    st.f_namemax = 31;
    fuse_reply_statfs(req, &st);
}

// What a compound file cannot hold.
void NoLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void NoSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void NoNode(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EPERM); }
void NoAttributes(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, ENOTSUP); }

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops ops{};
    ops.init = Init;
    ops.lookup = Lookup;
    ops.forget = Forget;
    ops.forget_multi = ForgetMany;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.open = Open;
    ops.create = Create;
    ops.flush = Flush;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.mkdir = MakeDir;
    ops.unlink = Unlink;
    ops.rmdir = RemoveDir;
    ops.rename = Rename;
    ops.fsync = Sync;
    ops.fsyncdir = Sync;
    ops.statfs = StatFs;
    ops.link = NoLink;
    ops.symlink = NoSymlink;
    ops.mknod = NoNode;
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


// Where changes that could not be committed are kept: beside the file, else
// in the user's state folder, else in the temporary folder; the first place
// that takes the whole copy.
std::string KeepUncommitted(MountTree& tree, const std::string& file) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime_r(&now, &local));
    std::string base = file.substr(file.rfind('/') + 1);
    std::string name = base + ".uncommitted-" + stamp + ".cfs";
    std::vector<std::string> folders = {file.substr(0, file.rfind('/'))};
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state && *state) folders.push_back(std::string(state) + "/kvstg");
    else if (home && *home) folders.push_back(std::string(home) + "/.local/state/kvstg");
    const char* temp = std::getenv("TMPDIR");
    folders.push_back(temp && *temp ? temp : "/tmp");
    for (const std::string& folder : folders) {
        std::string made;
        for (size_t at = folder.find('/', 1); made.size() < folder.size(); at = folder.find('/', at + 1)) {
            made = folder.substr(0, at == std::string::npos ? folder.size() : at);
            mkdir(made.c_str(), 0700);
            if (at == std::string::npos) break;
        }
        std::string path = folder + "/" + name;
        if (SUCCEEDED(tree.SaveCopy(Utf16(path)))) return path;
    }
    return std::string();
}

// Said on standard error (a mount in the foreground) and to the system log
// (a mount in the background has no standard error).
void Tell(const std::string& text) {
    std::fprintf(stderr, "kvstg: %s\n", text.c_str());
    openlog("kvstg", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "%s", text.c_str());
    closelog();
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
    // A descriptor of the file's own, to reserve room for commits; kept open
    // until the engine has let the file go.
    int fd = readOnly ? -1 : open(file.c_str(), O_RDWR | O_CLOEXEC);
    {
        MountTree tree(root, readOnly, fileStat);
        tree.SetFileDescriptor(fd);
        MountState state{&tree, file};
        std::string options = "fsname=" + OptionValue(file) + ",subtype=kvstg,default_permissions";
        if (readOnly) options += ",ro";
        std::vector<std::string> fuseArgs = {"kvstg", "-o", options};
        std::vector<char*> argv;
        for (std::string& a : fuseArgs) argv.push_back(a.data());
        struct fuse_args fargs = FUSE_ARGS_INIT(int(argv.size()), argv.data());
        fuse_lowlevel_ops ops = Operations();
        struct fuse_session* session = fuse_session_new(&fargs, &ops, sizeof ops, &state);
        fuse_opt_free_args(&fargs);
        if (!session) throw Failure("mount", "cannot start the file system");
        if (fuse_session_mount(session, mountpoint.c_str()) != 0) {
            fuse_session_destroy(session);
            throw Failure("mount", "cannot mount on " + mountpoint + " (is /dev/fuse there, and fusermount3?)");
        }
        fuse_set_signal_handlers(session);
        fuse_daemonize(foreground ? 1 : 0);
        // One request at a time: the objects of an opening are used from
        // the thread that opened them.
        int loop = fuse_session_loop(session);
        fuse_remove_signal_handlers(session);
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        // Unmounting (or a TERM or INT signal) commits what was not yet; what
        // cannot be committed is kept in a file of its own, never dropped.
        tree.CloseAll();
        if (tree.Uncommitted()) {
            if (int e = tree.Commit()) {
                std::string kept = KeepUncommitted(tree, file);
                Tell("mount " + file + ": the changes since the last commit could not be committed (" +
                     std::strerror(-e) + "); " +
                     (kept.empty() ? std::string("they could not be kept anywhere and are lost")
                                   : "they are kept in " + kept + " and " + file + " holds its last commit"));
                status = 1;
            }
        }
        if (loop != 0) status = 1;
    }
    if (fd >= 0) close(fd);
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
    if (RunProgram({"fusermount3", "-u", mountpoint}) != 0)
        throw Failure("umount", source + " is committed, but " + mountpoint +
                                    " is still in use: close what uses it and run kvstg umount again");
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
