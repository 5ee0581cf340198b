// What `kvstg view` serves of the one file it shows: JSON answers and byte
// ranges of streams, each bounded, read through the same calls as `ls`, `cat`
// and `props`. The file is opened for reading and denies writers, so what the
// page shows cannot change under it; nothing here writes or runs anything.
//
// Every request names an element by its path as the tool prints paths
// ("A/B%2FC"); a malformed path or range is answered 400, a missing element
// 404, each with a message.
//
// Not thread-safe: the component's objects belong to the thread that opened
// the file, so a ViewedFile is used from that one thread (view.cpp runs it on
// a thread of its own and hands requests to it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "directory_entry.h"
#include "session.h"

namespace kvstg {

struct Reply {
    int status = 200;
    std::string type = "application/json";
    std::string body;
};

// The answer for a request that cannot be served: {"error": message}.
Reply ErrorReply(int status, const std::string& message);

class ViewedFile {
public:
    // Opens `file` for reading (writers denied); throws Failure.
    explicit ViewedFile(const std::string& file);

    // The file: its name and size and the root's entry.
    Reply Summary();
    // What the structural check (kvstg check) finds: problems and warnings.
    Reply Findings();
    // At most `count` entries of the storage at `path`, from the `from`th on,
    // in the order of `ls`, with the storage's number of entries.
    Reply List(const std::string& path, uint64_t from, uint64_t count);
    // One element's entry, with its class's well-known name and, for a stream
    // that holds a picture the platform reads, the picture's kind and size.
    Reply Entry(const std::string& path);
    // At most `length` bytes of a stream from `offset` (at most kMaxRange).
    Reply Bytes(const std::string& path, uint64_t offset, uint64_t length);
    // Every property of every set of the storage at `path`, as `props --json`.
    Reply Properties(const std::string& path);
    // The image a stream holds, as its image file (raster kinds only).
    Reply Picture(const std::string& path);
    // Elements whose printed name holds `text` (any letter case): at most
    // `limit` paths.
    Reply Search(const std::string& text, uint64_t limit);
    // The size of a stream, for downloads in pieces (false: not a stream).
    bool StreamSize(const std::string& path, uint64_t* size, Reply* error);

    static constexpr uint64_t kMaxRange = 1 << 20;
    static constexpr uint64_t kMaxList = 10000;
    static constexpr uint64_t kMaxSearch = 1000;
    static constexpr uint64_t kMaxPicture = 64u << 20;

private:
    struct Element {
        Path path;
        DirectoryEntry entry;
    };
    // Each throws Failure (with a code) or RequestError.
    Path ParsePath(const std::string& path) const;
    const std::vector<DirectoryEntry>& ChildrenAt(const Path& path);
    Element Find(const Path& path);
    IkStorage* StorageAt(const Path& path);
    IStream* StreamAt(const Path& path);
    // Reads up to `length` bytes at `offset` into `out`.
    void ReadAt(const Path& path, uint64_t offset, uint64_t length, std::string* out);

    std::string m_file;
    Session m_session;
    OpenedStorage m_root;
    std::map<Path, OpenedStorage> m_storages;  // opened once, kept: the file cannot change
    std::map<Path, std::vector<DirectoryEntry>> m_children;
    Path m_streamPath;  // the one stream kept open (downloads read it piece by piece)
    KvComPtr<IkStream> m_stream;
};

}  // namespace kvstg
