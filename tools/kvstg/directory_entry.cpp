#include "directory_entry.h"

#include <algorithm>
#include <cstdio>

#include "names.h"

namespace kvstg {

namespace {

IStorage* PlatformStorage(IkStorage* storage, const Path& at) {
    LONG_PTR address = 0;
    Check(storage->GetIStorage(&address), "list " + PrintPath(at));
    return reinterpret_cast<IStorage*>(address);
}

DirectoryEntry FromStat(STATSTG& stat) {
    DirectoryEntry e;
    if (stat.pwcsName != nullptr) e.name = reinterpret_cast<const char16_t*>(stat.pwcsName);
    CoTaskMemFree(stat.pwcsName);
    stat.pwcsName = nullptr;
    e.type = stat.type;
    e.size = stat.type == STGTY_STREAM ? stat.cbSize.QuadPart : 0;
    e.clsid = stat.clsid;
    e.stateBits = stat.grfStateBits;
    e.ctime = stat.ctime;
    e.mtime = stat.mtime;
    return e;
}

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

std::vector<DirectoryEntry> ChildrenOf(IkStorage* storage, const Path& at) {
    KvComPtr<IEnumSTATSTG> list;
    Check(PlatformStorage(storage, at)->EnumElements(0, nullptr, 0, list.out()), "list " + PrintPath(at));
    std::vector<DirectoryEntry> children;
    STATSTG stat = {};
    ULONG fetched = 0;
    HRESULT hr;
    while ((hr = list->Next(1, &stat, &fetched)) == S_OK && fetched == 1) {
        children.push_back(FromStat(stat));
        stat = {};
    }
    if (FAILED(hr)) Check(hr, "list " + PrintPath(at));
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(children.size());
    for (size_t i = 0; i < children.size(); ++i) keys.emplace_back(Utf8(children[i].name), i);
    std::sort(keys.begin(), keys.end());
    std::vector<DirectoryEntry> sorted;
    sorted.reserve(children.size());
    for (const auto& key : keys) sorted.push_back(std::move(children[key.second]));
    return sorted;
}

DirectoryEntry EntryOf(IkStorage* storage, const Path& at) {
    STATSTG stat = {};
    Check(PlatformStorage(storage, at)->Stat(&stat, STATFLAG_DEFAULT), "stat " + PrintPath(at));
    return FromStat(stat);
}

uint64_t FileTimeUnits(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::string CivilTime(uint64_t secondsSince1601) {
    // 1601-01-01 lies 134774 days before 1970-01-01.
    int64_t days = static_cast<int64_t>(secondsSince1601 / 86400) - 134774;
    unsigned secondOfDay = static_cast<unsigned>(secondsSince1601 % 86400);
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(y), m, d,
                  secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    return text;
}

std::string FileTimeIso(const FILETIME& time) {
    uint64_t units = FileTimeUnits(time);
    if (units == 0) return "";
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%07uZ", static_cast<unsigned>(units % 10000000));
    return CivilTime(units / 10000000) + fraction;
}

const char* TypeName(DWORD type) {
    switch (type) {
    case STGTY_STORAGE:
        return "storage";
    case STGTY_STREAM:
        return "stream";
    default:
        return "other";
    }
}

std::string JsonEntryFields(const DirectoryEntry& e, bool sizeKnown) {
    auto time = [](const char* key, const FILETIME& t) {
        uint64_t units = FileTimeUnits(t);
        std::string iso = FileTimeIso(t);
        return "\"" + std::string(key) + "\": " + (units ? JsonString(iso) : "null") + ", \"" + key +
               "_filetime\": " + std::to_string(units);
    };
    std::string clsid = e.clsid == GUID_NULL ? "null" : JsonString(ClassIdText(e.clsid));
    return "\"type\": \"" + std::string(TypeName(e.type)) + "\", \"size\": " +
           (sizeKnown ? std::to_string(e.size) : "null") + ", \"clsid\": " + clsid +
           ", \"state\": " + std::to_string(e.stateBits) + ", " + time("ctime", e.ctime) + ", " +
           time("mtime", e.mtime);
}

}  // namespace kvstg
