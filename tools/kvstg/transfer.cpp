// kvstg cat, put and cp: stream bytes out of and into compound files, and
// copies of elements and whole storages between files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "commands.h"
#include "names.h"
#include "session.h"
#include "tree_copy.h"

namespace kvstg {

namespace {

constexpr LONG kChunk = 1 << 20;
constexpr LONG kChildWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Splits "A/B/name" into the parent path and the last name.
std::pair<Path, std::u16string> ParentAndName(const std::string& text, const char* operation) {
    Path path = SplitPath(text);
    if (path.empty()) throw Failure(operation, "'" + text + "' names the root, not an element");
    std::u16string name = path.back();
    path.pop_back();
    return {path, name};
}

uint64_t StreamSize(IkStream* stream, const std::string& what) {
    LONG size = 0;
    Check(stream->GetSize(&size), "size of " + what);
    return static_cast<ULONG>(size);
}

}  // namespace

int RunCat(const Args& args) {
    Parsed p = Parse("cat", args, {}, 2, 2);
    auto [parentPath, name] = ParentAndName(p.operands[1], "cat");
    Session session;
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Read);
    OpenedStorage parent = session.OpenStorage(root, parentPath, Access::Read);
    KvComPtr<IkStream> stream = session.OpenStream(parent.get(), SplitPath(p.operands[1]), Access::Read);
    uint64_t remaining = StreamSize(stream.get(), p.operands[1]);
    while (remaining > 0) {
        LONG n = static_cast<LONG>(std::min<uint64_t>(remaining, kChunk));
        LONG_PTR block = 0;
        Check(stream->GetBlock(-1, n, &block), "read " + p.operands[1]);
        if (std::fwrite(reinterpret_cast<const void*>(block), 1, static_cast<size_t>(n), stdout) !=
            static_cast<size_t>(n)) {
            throw Failure("cat", "cannot write to standard output");
        }
        remaining -= static_cast<uint64_t>(n);
    }
    std::fflush(stdout);
    return 0;
}

int RunPut(const Args& all) {
    // --sector-size N (or --sector-size=N) takes a value, which Parse does not know.
    Args args;
    uint32_t sectorSize = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        std::string value;
        if (all[i] == "--sector-size" && i + 1 < all.size()) {
            value = all[++i];
        } else if (all[i].rfind("--sector-size=", 0) == 0) {
            value = all[i].substr(14);
        } else {
            args.push_back(all[i]);
            continue;
        }
        if (value != "512" && value != "4096") throw Failure("put", "--sector-size is 512 or 4096, not '" + value + "'");
        sectorSize = static_cast<uint32_t>(std::stoul(value));
    }
    Parsed p = Parse("put", args, {}, 2, 3);
    auto [parentPath, name] = ParentAndName(p.operands[1], "put");
    std::FILE* source = stdin;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> opened(nullptr, &std::fclose);
    uint64_t total = 0;
    if (p.operands.size() == 3 && p.operands[2] != "-") {
        opened.reset(std::fopen(p.operands[2].c_str(), "rb"));
        if (!opened) throw Failure("put", "cannot read " + p.operands[2] + ": " + std::strerror(errno));
        source = opened.get();
        std::error_code ignored;
        total = std::filesystem::file_size(p.operands[2], ignored);
    }
    Session session;
    session.SetSectorSize(sectorSize);
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Write, true);
    OpenedStorage parent = session.OpenStorage(root, parentPath, Access::Write, true);
    if (session.TypeOf(parent.get(), name) == STGTY_STORAGE) {
        throw Failure("put", PrintPath(SplitPath(p.operands[1])) + " is a storage, not a stream");
    }
    KvComPtr<IkStream> stream;
    KvBstr text = Text(name);
    Check(parent->CreateStream(text.get(), kChildWrite | STGM_CREATE, stream.out()), "create " + p.operands[1]);
    Progress progress("put " + p.operands[1], total);
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    size_t n;
    while ((n = std::fread(buffer.get(), 1, kChunk, source)) > 0) {
        Check(stream->PutBlock(-1, static_cast<LONG>(n), reinterpret_cast<LONG_PTR>(buffer.get())),
              "write " + p.operands[1]);
        progress.Advance(n);
    }
    if (std::ferror(source)) {
        throw Failure("put", "cannot read " + (source == stdin ? std::string("standard input") : p.operands[2]) + ": " +
                                 std::strerror(errno));
    }
    stream.reset();
    parent.reset();
    session.Commit(root.get(), p.operands[0]);
    return 0;
}

int RunCp(const Args& args) {
    Parsed p = Parse("cp", args, {}, 4, 4);
    const std::string &file = p.operands[0], &destFile = p.operands[2];
    Path sourcePath = SplitPath(p.operands[1]);
    Path destPath = SplitPath(p.operands[3]);
    std::error_code ignored;
    if (std::filesystem::equivalent(file, destFile, ignored)) {
        throw Failure("cp", "the source and the destination are the same file; use mv or put");
    }
    Session session;
    OpenedStorage sourceRoot = session.OpenFile(file, Access::Read);
    OpenedStorage destRoot = session.OpenFile(destFile, Access::Write, true);

    if (sourcePath.empty()) {
        // The whole file goes into the destination storage.
        OpenedStorage dest = session.OpenStorage(destRoot, destPath, Access::Write, true);
        Progress progress("cp " + file, TreeSize(session, sourceRoot.get()));
        CopyContents(session, sourceRoot.get(), {}, dest.get(), progress);
    } else {
        std::u16string name = sourcePath.back();
        Path sourceParentPath(sourcePath.begin(), sourcePath.end() - 1);
        OpenedStorage sourceParent = session.OpenStorage(sourceRoot, sourceParentPath, Access::Read);
        SHORT type = session.TypeOf(sourceParent.get(), name);
        if (type == 0) {
            throw Failure("cp " + PrintPath(sourcePath), MessageFor(STG_E_FILENOTFOUND), STG_E_FILENOTFOUND);
        }
        // Into an existing storage the element keeps its name; otherwise
        // the last name of DESTPATH is the copy's name.
        std::u16string newName = name;
        OpenedStorage dest;
        if (destPath.empty()) {
            dest = destRoot;
        } else {
            Path above(destPath.begin(), destPath.end() - 1);
            OpenedStorage parent = session.OpenStorage(destRoot, above, Access::Write, true);
            if (session.TypeOf(parent.get(), destPath.back()) == STGTY_STORAGE) {
                dest = session.OpenStorage(parent, {destPath.back()}, Access::Write);
            } else {
                newName = destPath.back();
                dest = parent;
            }
        }
        uint64_t total = type == STGTY_STREAM
                             ? StreamSize(session.OpenStream(sourceParent.get(), name, Access::Read).get(),
                                          PrintPath(sourcePath))
                             : TreeSize(session, session.OpenStorage(sourceParent, {name}, Access::Read).get());
        Progress progress("cp " + PrintPath(sourcePath), total);
        CopyElement(session, sourceParent.get(), sourceParentPath, name, type, dest.get(), newName, progress);
    }
    session.Commit(destRoot.get(), destFile);
    return 0;
}

}  // namespace kvstg
