// What the tool shows of an element: the fields of its directory entry as
// the platform's listing gives them (STATSTG), times as stored (FILETIME, to
// the 100 ns the format keeps), never through the component's DOS dates.
// Shared by ls, info and export (and meant for any other view of a file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace kvstg {

struct DirectoryEntry {
    std::u16string name;
    DWORD type = 0;  // STGTY_STORAGE, STGTY_STREAM, ...
    uint64_t size = 0;
    CLSID clsid = {};
    DWORD stateBits = 0;
    FILETIME ctime = {}, mtime = {};
};

// The entries directly below `storage`, sorted as their paths print (by
// their names in UTF-8). `at` names the storage in messages.
std::vector<DirectoryEntry> ChildrenOf(IkStorage* storage, const Path& at);
// The storage's own entry (for the root: the root entry).
DirectoryEntry EntryOf(IkStorage* storage, const Path& at);

uint64_t FileTimeUnits(const FILETIME& time);
// "2021-03-04T05:06:08.1234567Z": UTC, the seven digits of the 100 ns
// units always shown; "" for a zero time (never set).
std::string FileTimeIso(const FILETIME& time);
// "YYYY-MM-DDTHH:MM:SS" for whole seconds since 1601-01-01 (UTC).
std::string CivilTime(uint64_t secondsSince1601);

const char* TypeName(DWORD type);

// The JSON object's members of an entry's fields (without braces):
// "type", "size", "clsid", "state", "ctime", "ctime_filetime", "mtime",
// "mtime_filetime"; `size` null where it is not known.
std::string JsonEntryFields(const DirectoryEntry& e, bool sizeKnown);

}  // namespace kvstg
