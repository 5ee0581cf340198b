// The process-wide cache of loaded type libraries (library_cache.h).
#include "typelib/library_cache.h"

#include "com/module_internal.h"
#include "registry/registry_store.h"

#include <time.h>

#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kv::typelib {
namespace {

struct Entry {
    FileIdentity identity;
    ITypeLib* library;  // one reference, the cache's
};

using Key = std::pair<std::string, WORD>;

std::mutex g_mutex;  // guards the table
std::map<Key, Entry>& table() {
    // Never destroyed: the libraries stay until the process ends.
    static auto* entries = new std::map<Key, Entry>;
    return *entries;
}

struct Registered {
    GUID guid;
    WORD major, minor;
    LCID lcid;
    unsigned long generation;
    std::string registry;
    long drawn_ms;
    HRESULT hr;
    ITypeLib* library;  // the cache's reference; null for a failure
    std::string file;
};

std::vector<Registered>& registered() {  // guarded by g_mutex
    static auto* answers = new std::vector<Registered>;
    return *answers;
}

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Takes out every entry `drop` selects; the caller releases them outside the lock.
template <class Drop>
std::vector<ITypeLib*> take_out(Drop drop) {
    std::vector<ITypeLib*> out;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = table().begin(); it != table().end();) {
        if (drop(it->first, it->second)) {
            out.push_back(it->second.library);
            it = table().erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void release_all(const std::vector<ITypeLib*>& libraries) {
    for (ITypeLib* library : libraries) library->Release();
}

// Takes out the registered answers `drop` selects, likewise.
template <class Drop>
std::vector<ITypeLib*> take_out_registered(Drop drop) {
    std::vector<ITypeLib*> out;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& answers = registered();
    for (auto it = answers.begin(); it != answers.end();) {
        if (drop(*it)) {
            if (it->library) out.push_back(it->library);
            it = answers.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// A module's libraries go when the platform unloads it.
void module_unloaded(const std::string& native_path) {
    FileIdentity identity;
    const bool known = identify_file(native_path, &identity);
    auto from_module = [&](const std::string& file, const FileIdentity* kept) {
        if (file == native_path) return true;
        FileIdentity other;
        if (!kept && known && identify_file(file, &other)) kept = &other;
        return known && kept && kept->device == identity.device && kept->inode == identity.inode;
    };
    release_all(take_out([&](const Key& key, const Entry& entry) { return from_module(key.first, &entry.identity); }));
    release_all(take_out_registered([&](const Registered& r) { return r.library && from_module(r.file, nullptr); }));
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && same_time(modified, o.modified) &&
           same_time(changed, o.changed);
}

bool identify_file(const std::string& path, FileIdentity* out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->size = st.st_size;
    out->modified = st.st_mtim;
    out->changed = st.st_ctim;
    return true;
}

bool locate_library(const std::string& name, std::string* file, WORD* resource, FileIdentity* identity) {
    *resource = 1;
    if (identify_file(name, identity)) {
        *file = name;
        return true;
    }
    // "module\N": the module's resource N.
    size_t cut = name.find_last_of('\\');
    if (cut == std::string::npos || cut + 1 == name.size() || name.size() - cut > 6) return false;
    unsigned long number = 0;
    for (size_t i = cut + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        number = number * 10 + static_cast<unsigned long>(name[i] - '0');
    }
    if (number == 0 || number > 0xFFFF) return false;
    *file = name.substr(0, cut);
    *resource = static_cast<WORD>(number);
    return identify_file(*file, identity);
}

ITypeLib* find_cached_library(const std::string& path, WORD resource, const FileIdentity& identity) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = table().find(Key(path, resource));
    if (it == table().end() || !(it->second.identity == identity)) return nullptr;
    it->second.library->AddRef();
    return it->second.library;
}

ITypeLib* keep_library(const std::string& path, WORD resource, const FileIdentity& identity, ITypeLib* loaded) {
    static const bool listening = (set_module_unload_listener(module_unloaded), true);
    (void)listening;
    ITypeLib* replaced = nullptr;
    ITypeLib* result = loaded;
    try {
        Key key(path, resource);
        std::lock_guard<std::mutex> lock(g_mutex);
        auto [it, fresh] = table().try_emplace(std::move(key), Entry{identity, loaded});
        if (!fresh) {
            if (it->second.identity == identity) {
                result = it->second.library;  // another thread was first
            } else {
                replaced = it->second.library;  // read from the file as it was before
                it->second = Entry{identity, loaded};
            }
        }
        result->AddRef();
    } catch (const std::bad_alloc&) {
        return loaded;  // served without being kept
    }
    if (replaced) replaced->Release();
    if (result != loaded) loaded->Release();
    return result;
}


bool find_registered(REFGUID guid, WORD major, WORD minor, LCID lcid, RegisteredAnswer* out) {
    const unsigned long generation = kv::reg::generation();
    const std::string registry = kv::reg::registry_path();
    const long now = now_ms();
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Registered& r : registered()) {
        if (r.guid != guid || r.major != major || r.minor != minor || r.lcid != lcid) continue;
        if (r.generation != generation || r.registry != registry || now - r.drawn_ms >= kRegistryRecheckMs ||
            now < r.drawn_ms)
            return false;
        out->hr = r.hr;
        out->library = r.library;
        if (r.library) r.library->AddRef();
        return true;
    }
    return false;
}

void keep_registered(REFGUID guid, WORD major, WORD minor, LCID lcid, unsigned long generation,
                     const std::string& registry, HRESULT hr, ITypeLib* library, const std::string& file) {
    ITypeLib* replaced = nullptr;
    try {
        Registered fresh{guid, major, minor, lcid, generation, registry, now_ms(), hr, library, file};
        std::lock_guard<std::mutex> lock(g_mutex);
        auto& answers = registered();
        auto it = answers.begin();
        while (it != answers.end() &&
               (it->guid != guid || it->major != major || it->minor != minor || it->lcid != lcid))
            ++it;
        if (library) library->AddRef();  // the cache's own
        if (it == answers.end()) {
            try {
                answers.push_back(std::move(fresh));
            } catch (...) {
                if (library) library->Release();
                throw;
            }
        } else {
            replaced = it->library;
            *it = std::move(fresh);
        }
    } catch (const std::bad_alloc&) {
        return;  // answered without being kept
    }
    if (replaced) replaced->Release();
}

void forget_registered() { release_all(take_out_registered([](const Registered&) { return true; })); }

}  // namespace kv::typelib
