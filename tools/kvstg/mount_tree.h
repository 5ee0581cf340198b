// The tree a mounted compound file shows: its storages as folders and its
// streams as files, as nodes with inode numbers the kernel refers to, reached
// through the platform's IStorage and IStream and answering with errno codes
// as a file system does.
//
// Invariants:
// - A node's inode number is its own for the life of the mount: it follows
//   the element through renames and moves, and is never given to another
//   element. A node leaves the table once it is gone from the file and the
//   kernel has forgotten it (its lookup count is 0).
// - Every storage on the way to an open storage or stream stays open (a
//   storage released while something below it is open reverts that), so a
//   storage's IStorage is opened only through its parent's and released
//   innermost first.
// - A storage's listing is read once (one enumeration) and kept up to date by
//   every change made through the tree; looking an element up never opens it.
// - Nothing here commits except Commit(): the root is transacted, so the file
//   holds what it held at the last commit until the next one.
// - A storage that holds property sets shows them, read-only, in a folder
//   ".props" of text files (one per set), made from the sets when asked.
// Single-threaded: the mount loop calls one operation at a time.
#pragma once

#include <sys/stat.h>

#include <kvplatform/platform.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "property_text.h"

namespace kvstg {

using Ino = uint64_t;
constexpr Ino kRootIno = 1;  // the kernel's number for the mount's root

struct MountedElement {
    DWORD type = 0;  // STGTY_STORAGE or STGTY_STREAM
    uint64_t size = 0;
    FILETIME ctime{}, mtime{};
};

class MountTree {
public:
    // `root` is the file's root storage (transacted unless read-only), owned
    // from here on; `fileStat` stands in for elements that keep no times of
    // their own.
    MountTree(IStorage* root, bool readOnly, const struct stat& fileStat);
    ~MountTree();
    MountTree(const MountTree&) = delete;
    MountTree& operator=(const MountTree&) = delete;

    // A name as the mount shows it ("B%2FC") as an element name; EINVAL for
    // a malformed escape, ENAMETOOLONG for a name over 31 characters.
    static int ParseName(const char* shown, std::u16string* out);

    // Each returns 0 or a negative errno, as the kernel's requests do. Those
    // that hand an entry to the kernel (Lookup, Create, MakeStorage, and
    // each entry a listing hands over) count one reference the kernel holds
    // until it forgets it.
    int Lookup(Ino parent, const char* name, Ino* ino, struct stat* st);
    void Forget(Ino ino, uint64_t count);
    int Stat(Ino ino, struct stat* st);
    // The entries of the folder `dir` from the `from`th on: `fill(name, ino,
    // st, next)` takes one and returns false when the reply is full (that
    // entry not taken). "." and ".." are the caller's.
    template <typename Fill>
    int List(Ino dir, size_t from, bool counted, Fill fill);
    bool IsPropsFile(Ino ino) const;

    struct OpenStream;
    int Open(Ino ino, bool write, OpenStream** out);
    int Create(Ino parent, const char* name, OpenStream** out, Ino* ino, struct stat* st);
    // At each close of a descriptor: for a stream written since the last
    // commit, makes sure the file system has room for committing it
    // (ENOSPC when it has not).
    int Flush(OpenStream* stream);
    void Close(OpenStream* stream);
    int Read(OpenStream* stream, char* buffer, size_t size, uint64_t offset, size_t* done);
    int Write(OpenStream* stream, const char* buffer, size_t size, uint64_t offset, size_t* done);
    int Truncate(Ino ino, OpenStream* stream, uint64_t size);
    int SetTimes(Ino ino, const struct timespec* mtime);  // nullptr: now
    int MakeStorage(Ino parent, const char* name, Ino* ino, struct stat* st);
    int Remove(Ino parent, const char* name, bool storage);
    int Rename(Ino parent, const char* name, Ino newParent, const char* newName, bool noReplace);
    // Commits the root's transaction (fsync); read-only trees have nothing
    // to commit.
    int Commit();
    // Whether changes wait for a commit.
    bool Uncommitted() const { return m_uncommitted; }
    // Closes every stream still open (the kernel's openings end with the
    // mount).
    void CloseAll();
    // Copies the whole tree, committed or not, into a new compound file.
    HRESULT SaveCopy(const std::u16string& file);
    // The compound file's descriptor for reserving room (-1: none).
    void SetFileDescriptor(int fd) { m_fd = fd; }

private:
    enum class Kind { Storage, Stream, PropsFolder, PropsFile };
    // What a folder (a storage or a ".props" folder) holds beyond a node.
    struct Folder {
        IStorage* storage = nullptr;  // owned, opened on first need (storages)
        bool listed = false;
        std::map<std::u16string, Ino> children;
        size_t cursorIndex = SIZE_MAX;  // where the last listing piece stopped
        std::map<std::u16string, Ino>::const_iterator cursor;
        bool setsRead = false;
        std::vector<PropertySetFile> sets;
        Ino props = 0;  // the ".props" folder, once made
    };
    struct Node {
        Ino ino = 0;
        Ino parent = 0;
        std::u16string name;
        Kind kind = Kind::Stream;
        bool gone = false;   // no longer in the file
        bool dirty = false;  // a stream written since the last commit
        MountedElement info;
        uint64_t lookups = 0;  // references the kernel holds
        OpenStream* open = nullptr;     // streams
        std::unique_ptr<Folder> folder;  // storages and ".props" folders
    };

    Node* Get(Ino ino) const;
    Node* Add(Node* parent, const std::u16string& name, Kind kind, const MountedElement& info);
    void Drop(Node* node);  // out of the file; gone from the table once forgotten
    int Opened(Node* storage);  // opens its IStorage (and its parents')
    int Listed(Node* storage);  // reads its listing once
    void Release(Node* storage);  // releases its IStorage and those below it
    bool Busy(const Node* node) const;  // a stream open at or below it
    void Changed(Node* storage) {
        storage->folder->setsRead = false;
        storage->folder->cursorIndex = SIZE_MAX;
    }
    int Child(Node* storage, const std::u16string& name, Node** out);
    bool SameNameTaken(Node* storage, const std::u16string& name, const Node* except) const;
    const std::vector<PropertySetFile>* Sets(Node* storage);  // none: nullptr
    Node* PropsFolder(Node* storage);  // made when the storage shows sets
    int ListProps(Node* folder);
    void FillStat(const Node* node, struct stat* st) const;
    int Reserve();

    bool m_readOnly;
    struct stat m_fileStat;
    std::unordered_map<Ino, std::unique_ptr<Node>> m_nodes;
    Ino m_nextIno = kRootIno + 1;
    std::unordered_set<Node*> m_openStreams;  // streams with an opening
    std::unordered_set<Node*> m_dirty;        // streams written since the last commit
    bool m_uncommitted = false;
    int m_fd = -1;
    uint64_t m_reservedEnd = 0;  // the file's room reserved past its end, up to here
};

struct MountTree::OpenStream {
    Node* node = nullptr;
    IStream* stream = nullptr;  // owned; none for a file of ".props"
    std::string text;           // a ".props" file's contents
    bool writable = false;
    int opens = 0;
};

template <typename Fill>
int MountTree::List(Ino dir, size_t from, bool counted, Fill fill) {
    Node* node = Get(dir);
    if (!node) return -ENOENT;
    if (node->kind == Kind::PropsFolder) {
        if (int e = ListProps(node)) return e;
    } else if (node->kind != Kind::Storage) {
        return -ENOTDIR;
    } else if (int e = Listed(node)) {
        return e;
    }
    Folder& folder = *node->folder;
    struct stat st;
    size_t index = from;
    if (from < folder.children.size()) {
        auto it = folder.cursorIndex == from ? folder.cursor : std::next(folder.children.cbegin(), ptrdiff_t(from));
        for (; it != folder.children.cend(); ++it, ++index) {
            Node* child = Get(it->second);
            FillStat(child, &st);
            if (!fill(it->first, child->ino, st, index + 1)) {
                // This element did not fit: the next piece starts with it.
                folder.cursorIndex = index;
                folder.cursor = it;
                return 0;
            }
            if (counted) ++child->lookups;
        }
    }
    // The property sets come last.
    if (index == folder.children.size() && node->kind == Kind::Storage) {
        if (Node* props = PropsFolder(node)) {
            FillStat(props, &st);
            if (fill(u".props", props->ino, st, index + 1) && counted) ++props->lookups;
        }
    }
    return 0;
}

// The errno for a platform result code.
int ErrnoFor(HRESULT hr);

}  // namespace kvstg
