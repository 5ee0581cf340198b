// The process-wide cache of loaded type libraries.
//
// A library loaded from a file, or from a module's TYPELIB resource, is kept
// under (file path, resource number) with the identity of the file it was
// read from (device, inode, size, modification and change times). A lookup
// answers only while the file on disk is still that file, so a library that
// is rebuilt, replaced or removed is read again. The platform's unloading of
// a module (the last FreeLibrary, or CoFreeUnusedLibraries once its
// DllCanUnloadNow allows it) drops what is kept for it; otherwise entries
// last until the process ends. Libraries never change once loaded, so one object serves every
// caller on every thread. All of it is safe from several threads: one mutex
// guards the table, and nothing is loaded or released while it is held.
#pragma once

#include <kvplatform/typelib.h>

#include <string>

#include <sys/stat.h>

namespace kv::typelib {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity& o) const;
};

// The identity of the regular file at `path`; false when there is none.
bool identify_file(const std::string& path, FileIdentity* out);

// Where a library named `name` is read from: the file itself (resource 1
// when it is a module), or, when no file has that name, the module named by
// the part before a final "\N" and its resource N. False when neither names
// a regular file.
bool locate_library(const std::string& name, std::string* file, WORD* resource, FileIdentity* identity);

// The library kept for (path, resource) while the file is `identity`, with
// a reference for the caller; null when none is kept.
ITypeLib* find_cached_library(const std::string& path, WORD resource, const FileIdentity& identity);

// Keeps `loaded` (the caller's reference stays the caller's) unless another
// thread kept one for the same file first; the library to use, with a
// reference for the caller, and `loaded` released when it is not kept.
ITypeLib* keep_library(const std::string& path, WORD resource, const FileIdentity& identity, ITypeLib* loaded);


// What LoadRegTypeLib answered for a (library id, version, locale): the
// library with the file it came from, or the failure. An answer stands while
// the registry's generation is the one it was drawn under, the registry
// file is the same, and it was drawn less than kRegistryRecheck ago (the
// bound on seeing another process's change that nothing in this process has
// read yet); RegisterTypeLib, UnRegisterTypeLib and the unloading of the
// module drop it at once.
constexpr long kRegistryRecheckMs = 100;
struct RegisteredAnswer {
    HRESULT hr = S_OK;
    ITypeLib* library = nullptr;  // with a reference for the caller, when hr succeeded
};
bool find_registered(REFGUID guid, WORD major, WORD minor, LCID lcid, RegisteredAnswer* out);
// Keeps an answer drawn under `generation` from the registry file
// `registry`; `library` (may be null) keeps the caller's reference.
void keep_registered(REFGUID guid, WORD major, WORD minor, LCID lcid, unsigned long generation,
                     const std::string& registry, HRESULT hr, ITypeLib* library, const std::string& file);
void forget_registered();

}  // namespace kv::typelib
