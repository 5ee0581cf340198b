// kvstg cat, put and cp: stream bytes out of and into compound files, and
// copies of elements and whole storages between files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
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

// Options that take a value ("--offset N" or "--offset=N") taken out of
// `all`; the rest is returned for Parse.
Args TakeValues(const Args& all, const std::vector<std::string>& names, std::map<std::string, std::string>* values) {
    Args rest;
    for (size_t i = 0; i < all.size(); ++i) {
        bool taken = false;
        for (const std::string& name : names) {
            if (all[i] == name && i + 1 < all.size()) {
                (*values)[name] = all[++i];
                taken = true;
            } else if (all[i].rfind(name + "=", 0) == 0) {
                (*values)[name] = all[i].substr(name.size() + 1);
                taken = true;
            }
        }
        if (!taken) rest.push_back(all[i]);
    }
    return rest;
}

// A byte count or offset: decimal, or hexadecimal after 0x.
uint64_t ParseCount(const std::string& text, const char* command, const std::string& option) {
    char* end = nullptr;
    errno = 0;
    bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    unsigned long long value = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (text.empty() || text[0] == '-' || *end != 0 || errno == ERANGE || end == text.c_str() + (hex ? 2 : 0)) {
        throw UsageError(command, option + " takes a number of bytes, not '" + text + "'");
    }
    return value;
}

// The lines of a hex dump as xxd writes them: the offset, sixteen bytes in
// pairs, and the bytes as text ('.' for what is not printable ASCII).
class HexDump {
public:
    explicit HexDump(uint64_t offset) : m_offset(offset) {}
    void Add(const unsigned char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            m_line[m_used++] = data[i];
            if (m_used == 16) Flush();
        }
    }
    void Flush() {
        if (m_used == 0) return;
        char hex[48] = {};
        size_t at = 0;
        for (size_t i = 0; i < 16; ++i) {
            if (i < m_used) {
                at += static_cast<size_t>(std::snprintf(hex + at, sizeof hex - at, "%02x", m_line[i]));
            } else {
                hex[at++] = ' ';
                hex[at++] = ' ';
            }
            if (i % 2 == 1 && i != 15) hex[at++] = ' ';
        }
        hex[at] = 0;
        char text[17] = {};
        for (size_t i = 0; i < m_used; ++i) text[i] = m_line[i] >= 0x20 && m_line[i] < 0x7F ? char(m_line[i]) : '.';
        std::printf("%08llx: %s  %s\n", static_cast<unsigned long long>(m_offset), hex, text);
        m_offset += m_used;
        m_used = 0;
    }

private:
    uint64_t m_offset;
    unsigned char m_line[16] = {};
    size_t m_used = 0;
};

}  // namespace

int RunCat(const Args& all) {
    std::map<std::string, std::string> values;
    Args args = TakeValues(all, {"--offset", "--length"}, &values);
    Parsed p = Parse("cat", args, {"--hex"}, 2, 2);
    uint64_t offset = values.count("--offset") ? ParseCount(values["--offset"], "cat", "--offset") : 0;
    bool limited = values.count("--length") != 0;
    uint64_t length = limited ? ParseCount(values["--length"], "cat", "--length") : 0;
    auto [parentPath, name] = ParentAndName(p.operands[1], "cat");
    Session session;
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Read);
    OpenedStorage parent = session.OpenStorage(root, parentPath, Access::Read);
    Path path = SplitPath(p.operands[1]);
    KvComPtr<IkStream> stream = session.OpenStream(parent.get(), path, Access::Read);
    // The platform's stream: sizes and positions of 64 bits.
    LONG_PTR address = 0;
    Check(stream->GetIStream(&address), "read " + PrintPath(path));
    IStream* bytes = reinterpret_cast<IStream*>(address);
    STATSTG stat = {};
    Check(bytes->Stat(&stat, STATFLAG_NONAME), "size of " + PrintPath(path));
    uint64_t size = stat.cbSize.QuadPart;
    if (offset > size) {
        throw Failure("cat", "--offset " + std::to_string(offset) + " lies past the end of " + PrintPath(path) + " (" +
                                 std::to_string(size) + " bytes)");
    }
    uint64_t remaining = size - offset;
    if (limited && length < remaining) remaining = length;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    Check(bytes->Seek(to, STREAM_SEEK_SET, nullptr), "read " + PrintPath(path));
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    HexDump dump(offset);
    while (remaining > 0) {
        ULONG n = static_cast<ULONG>(std::min<uint64_t>(remaining, kChunk)), got = 0;
        Check(bytes->Read(buffer.get(), n, &got), "read " + PrintPath(path));
        if (got != n) throw Failure("read " + PrintPath(path), MessageFor(STG_E_READFAULT), STG_E_READFAULT);
        if (p.has("--hex")) {
            dump.Add(buffer.get(), n);
        } else if (std::fwrite(buffer.get(), 1, n, stdout) != n) {
            throw Failure("cat", "cannot write to standard output");
        }
        remaining -= n;
    }
    dump.Flush();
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
        if (value != "512" && value != "4096") throw UsageError("put", "--sector-size is 512 or 4096, not '" + value + "'");
        sectorSize = static_cast<uint32_t>(std::stoul(value));
    }
    Parsed p = Parse("put", args, {"--quiet"}, 2, 3);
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
    Progress progress("put " + p.operands[1], total, p.has("--quiet"));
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
    Parsed p = Parse("cp", args, {"--quiet"}, 4, 4);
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
        Progress progress("cp " + file, TreeSize(session, sourceRoot.get()), p.has("--quiet"));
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
        Progress progress("cp " + PrintPath(sourcePath), total, p.has("--quiet"));
        CopyElement(session, sourceParent.get(), sourceParentPath, name, type, dest.get(), newName, progress);
    }
    session.Commit(destRoot.get(), destFile);
    return 0;
}

}  // namespace kvstg
