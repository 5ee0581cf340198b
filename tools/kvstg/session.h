// What every command of the tool shares: the factory obtained through the
// platform as any client obtains it, opening files and paths inside them,
// and turning result codes into one clear line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/com_ptr.h"
#include "kvStg.h"
#include "kvStg_constants.h"

namespace kvstg {

// A failed operation: what was being done, the result code (0 when there is
// none) and the message. main() prints it as one line and exits with 1.
class Failure : public std::runtime_error {
public:
    Failure(std::string operation, std::string message, HRESULT code = 0)
        : std::runtime_error(message), operation(std::move(operation)), code(code) {}
    std::string operation;
    HRESULT code;
};

// A command line the tool cannot take (an unknown command or option, a
// wrong number of operands, an option's value of the wrong form): main()
// prints it as one line and exits with 2.
class UsageError : public Failure {
public:
    UsageError(std::string operation, std::string message) : Failure(std::move(operation), std::move(message)) {}
};

// The message for a result code: the component's error information for
// its own errors, the platform's text for the platform's codes.
std::string MessageFor(HRESULT hr);
// Throws Failure(operation, MessageFor(hr), hr) when hr is a failure.
void Check(HRESULT hr, const std::string& operation);

using Path = std::vector<std::u16string>;

// Opening modes of the tool: readers deny writers, writers work in a
// transaction that is committed at the end of the command (so a failed
// command changes nothing).
enum class Access { Read, Write };

// A storage opened below a root, with every storage on the way to it: a
// storage stays usable only while the storages above it are open, so they
// are released innermost first.
class OpenedStorage {
public:
    OpenedStorage() = default;
    // Holds `storage` alone; its parents must be kept open by the caller.
    explicit OpenedStorage(IkStorage* storage);
    OpenedStorage(const OpenedStorage&) = default;
    OpenedStorage(OpenedStorage&&) = default;
    OpenedStorage& operator=(const OpenedStorage& other);
    OpenedStorage& operator=(OpenedStorage&& other) noexcept;
    ~OpenedStorage() { reset(); }
    IkStorage* get() const { return chain.empty() ? nullptr : chain.back().get(); }
    IkStorage* operator->() const { return get(); }
    void reset() {
        while (!chain.empty()) chain.pop_back();
    }

    std::vector<KvComPtr<IkStorage>> chain;  // outermost first
};

class Session {
public:
    Session();
    ~Session();

    IkvStorage* factory() const { return m_factory.get(); }
    // Opens a compound file's root; `create` makes a new file when none
    // exists, which the session removes again unless Commit is reached.
    OpenedStorage OpenFile(const std::string& file, Access access, bool create = false);
    // Commits a root opened for writing: the command's changes are kept.
    void Commit(IkStorage* root, const std::string& file);
    // Opens the storage at `path` below `root` (the root itself for an empty
    // path); with `createMissing`, storages that do not exist are created.
    OpenedStorage OpenStorage(const OpenedStorage& from, const Path& path, Access access, bool createMissing = false);
    OpenedStorage OpenStorage(IkStorage* from, const Path& path, Access access, bool createMissing = false) {
        return OpenStorage(OpenedStorage(from), path, access, createMissing);
    }
    // Opens the stream path.back() of `parent`; the whole path names it in
    // messages.
    KvComPtr<IkStream> OpenStream(IkStorage* parent, const Path& path, Access access);
    KvComPtr<IkStream> OpenStream(IkStorage* parent, const std::u16string& name, Access access) {
        return OpenStream(parent, Path{name}, access);
    }
    // The type of the element `name` directly below `parent` (0 when absent).
    SHORT TypeOf(IkStorage* parent, const std::u16string& name);

    // The sector size of files this session creates (0: the component's,
    // 512 bytes; 4096 for files beyond 2 GiB). An existing file of another
    // size is refused while it is set.
    void SetSectorSize(uint32_t size) { m_sectorSize = size; }

private:
    HRESULT CreateFile(const std::string& file, KvComPtr<IkStorage>& root);

    KvComPtr<IkvStorage> m_factory;
    std::string m_createdFile;  // made by this command and not committed yet
    std::string m_tempName;     // its unnamed temporary file, until Commit names it
    std::string m_ansiTarget;   // the name it then gets (ANSI code page)
    uint32_t m_sectorSize = 0;
};

// Progress on standard error for work of more than a megabyte, only when it
// is a terminal and not `quiet`.
class Progress {
public:
    Progress(std::string what, uint64_t total, bool quiet = false);
    ~Progress();
    void Advance(uint64_t bytes);

private:
    void Draw(bool final);
    std::string m_what;
    uint64_t m_total, m_done = 0;
    bool m_enabled;
    int m_lastPercent = -1;
};

KvBstr Text(const std::u16string& text);
KvBstr Text(const std::string& utf8);
std::u16string Wide(BSTR text);
// An ISO 8601 UTC time for a DATE ("2024-05-17T10:20:30Z").
std::string IsoTime(DATE date);
std::string ClassIdText(const CLSID& clsid);

}  // namespace kvstg
