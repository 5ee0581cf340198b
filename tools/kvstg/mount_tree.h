// The tree a mounted compound file shows: its storages as folders and its
// streams as files, reached by path through the platform's IStorage and
// IStream, answering with errno codes as a file system does.
//
// Invariants:
// - Every storage on the way to an open storage or stream stays open (a
//   storage released while something below it is open reverts that), so
//   open storages are cached by path and released innermost first.
// - A storage's listing is read once (one enumeration) and kept up to date
//   by every change made through the tree; looking an element up never
//   opens it.
// - Nothing here commits except Commit(): the root is transacted, so the
//   file holds what it held at the last Commit until the next one.
// - A storage that holds property sets shows them, read-only, in a folder
//   ".props" of text files (one per set), made from the sets when asked.
// Single-threaded: the mount loop calls one operation at a time.
#pragma once

#include <sys/stat.h>

#include <kvplatform/platform.h>

#include <cstdint>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "property_text.h"

namespace kvstg {

using ElementPath = std::vector<std::u16string>;

struct MountedElement {
    DWORD type = 0;  // STGTY_STORAGE or STGTY_STREAM
    uint64_t size = 0;
    FILETIME ctime{}, mtime{};
};

class MountTree {
public:
    // `root` is the file's root storage (transacted unless read-only);
    // `fileTimes` stands in for elements that keep no times of their own.
    MountTree(IStorage* root, bool readOnly, const struct stat& fileTimes);
    ~MountTree();
    MountTree(const MountTree&) = delete;
    MountTree& operator=(const MountTree&) = delete;

    // The ".props" folder: 1 for a path to it, 2 for a file in it, else 0.
    static int PropsDepth(const ElementPath& path);
    // A path of the mount ("/A/B%2FC") as element names; false (EINVAL in
    // `*error`) for a malformed escape, ENAMETOOLONG for a name over 31.
    static bool ParsePath(const char* path, ElementPath* out, int* error);

    // Each returns 0 or a negative errno, as the mount's operations do.
    int Stat(const ElementPath& path, struct stat* st);
    // Calls `fill(name, st, index)` for each element of the storage at
    // `path` from the `from`th on, until it returns true (full).
    template <typename Fill>
    int List(const ElementPath& path, size_t from, Fill fill);

    struct OpenStream;
    int Open(const ElementPath& path, bool write, OpenStream** out);
    int Create(const ElementPath& path, OpenStream** out);
    void Close(OpenStream* stream);
    int Read(OpenStream* stream, char* buffer, size_t size, uint64_t offset, size_t* done);
    int Write(OpenStream* stream, const char* buffer, size_t size, uint64_t offset, size_t* done);
    int Truncate(const ElementPath& path, OpenStream* stream, uint64_t size);
    int MakeStorage(const ElementPath& path);
    int Remove(const ElementPath& path, bool storage);
    int Rename(const ElementPath& from, const ElementPath& to, bool noReplace);
    int SetTimes(const ElementPath& path, const struct timespec times[2]);
    // Commits the root's transaction (fsync); read-only trees have nothing
    // to commit.
    int Commit();

private:
    struct Storage {
        IStorage* storage = nullptr;  // owned
        bool listed = false;
        std::map<std::u16string, MountedElement> children;
        FILETIME ctime{}, mtime{};
        bool setsRead = false;  // `sets` holds the property sets as text
        std::vector<PropertySetFile> sets;
        // Where the last listing stopped, so that a listing taken in pieces
        // costs one pass over the elements, not one per piece.
        size_t cursorIndex = SIZE_MAX;
        std::map<std::u16string, MountedElement>::const_iterator cursor;
    };

    const std::vector<PropertySetFile>* Sets(Storage* storage);  // none: nullptr
    int StatProps(const ElementPath& path, struct stat* st);
    int OpenProps(const ElementPath& path, OpenStream** out);
    void Changed(Storage* storage) {
        storage->setsRead = false;
        storage->cursorIndex = SIZE_MAX;
    }

    int Find(const ElementPath& path, Storage** out);  // the storage at path, opened and cached
    int Listed(Storage* storage);                      // reads its listing once
    int Lookup(const ElementPath& path, Storage** parent, MountedElement** info);
    bool Busy(const ElementPath& path) const;          // something open at or below path
    void Forget(const ElementPath& path);              // releases cached storages at and below path
    void FillStat(const MountedElement& info, struct stat* st) const;

    bool m_readOnly;
    struct stat m_fileTimes;
    std::map<ElementPath, std::unique_ptr<Storage>> m_storages;
    std::map<ElementPath, std::unique_ptr<OpenStream>> m_streams;
};

struct MountTree::OpenStream {
    ElementPath path;
    IStream* stream = nullptr;  // owned; none for a file of ".props"
    std::string text;           // a ".props" file's contents
    bool writable = false;
    int opens = 0;
};

template <typename Fill>
int MountTree::List(const ElementPath& path, size_t from, Fill fill) {
    struct stat st;
    if (PropsDepth(path) == 1) {
        Storage* storage = nullptr;
        if (int e = Find(ElementPath(path.begin(), path.end() - 1), &storage)) return e;
        const std::vector<PropertySetFile>* sets = Sets(storage);
        if (!sets) return -ENOENT;
        ElementPath file = path;
        file.emplace_back();
        for (size_t i = from; i < sets->size(); ++i) {
            file.back() = std::u16string((*sets)[i].name.begin(), (*sets)[i].name.end());
            if (StatProps(file, &st) == 0 && fill(file.back(), st, i)) break;
        }
        return 0;
    }
    Storage* storage = nullptr;
    if (int e = Find(path, &storage)) return e;
    if (int e = Listed(storage)) return e;
    size_t index = from;
    if (from < storage->children.size()) {
        auto it = storage->cursorIndex == from ? storage->cursor
                                               : std::next(storage->children.cbegin(), ptrdiff_t(from));
        for (; it != storage->children.cend(); ++it) {
            FillStat(it->second, &st);
            if (fill(it->first, st, index)) {
                // This element did not fit: the next piece starts with it.
                storage->cursorIndex = index;
                storage->cursor = it;
                return 0;
            }
            ++index;
        }
    }
    // The property sets come last.
    ElementPath props = path;
    props.push_back(u".props");
    if (index == storage->children.size() && StatProps(props, &st) == 0) fill(props.back(), st, index);
    return 0;
}

// The errno for a platform result code.
int ErrnoFor(HRESULT hr);

}  // namespace kvstg
