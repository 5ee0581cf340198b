// Loaded modules: handles, full paths, LoadLibrary/FreeLibrary/GetProcAddress.
//
// A module handle is the address at which the module's image starts (the
// dladdr base), never a dlopen handle. Modules loaded through this file are
// kept in a table from base to dlopen handle with one count per successful
// load; FreeLibrary gives back one count and one dlopen reference. Symbols
// are looked up in the module itself only, as the platform's exports are.
#include "com/module_internal.h"
#include "com/text_util.h"
#include "com/entry_guard.h"

#include <kvplatform/codepage.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct Loaded {
    void* handle;
    unsigned count;
};

std::mutex g_mutex;
std::map<HMODULE, Loaded>& loaded() {
    static auto* table = new std::map<HMODULE, Loaded>;
    return *table;
}

thread_local std::string t_loader_message;

std::atomic<void (*)(const std::string&)> g_unload_listener{nullptr};

std::string executable_path() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return std::string();
    buf.resize(size_t(n));
    return buf;
}

// The file mapped at `base`, from the kernel's view of this process (used when
// the loader kept a relative name).
std::string mapped_path(HMODULE base) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return std::string();
    std::string found;
    char* line = nullptr;
    size_t cap = 0;
    auto want = reinterpret_cast<uintptr_t>(base);
    while (getline(&line, &cap, maps) > 0) {
        uintptr_t lo = 0, hi = 0;
        int path_at = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &path_at) < 2 || path_at == 0) continue;
        if (want < lo || want >= hi) continue;
        std::string path(line + path_at);
        while (!path.empty() && (path.back() == '\n')) path.pop_back();
        if (!path.empty() && path[0] == '/') found = path;
        break;
    }
    std::free(line);
    std::fclose(maps);
    return found;
}

template <typename Char>
DWORD copy_truncated(const std::basic_string<Char>& text, Char* out, DWORD size) {
    if (!out || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() < size) {
        std::memcpy(out, text.data(), text.size() * sizeof(Char));
        out[text.size()] = 0;
        return DWORD(text.size());
    }
    // Too small: as much as fits with a terminator, and the buffer's size.
    std::memcpy(out, text.data(), (size - 1) * sizeof(Char));
    out[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

}  // namespace

namespace kv {

HMODULE module_base(const void* address) {
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fbase) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE executable_module() { return module_base(reinterpret_cast<const void*>(getauxval(AT_PHDR))); }

std::string module_native_path(HMODULE module) {
    if (!module || module_base(module) != module) return std::string();
    if (module == executable_module()) return executable_path();
    Dl_info info;
    if (dladdr(module, &info) && info.dli_fname && info.dli_fname[0] == '/') return info.dli_fname;
    return mapped_path(module);
}

HMODULE load_module(const std::string& path, DWORD* error, std::string* message) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        *message = why ? why : "the module could not be loaded";
        struct stat st;
        bool is_file = path.find('/') != std::string::npos && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        bool bad_format = is_file && (message->find("invalid ELF header") != std::string::npos ||
                                      message->find("file too short") != std::string::npos ||
                                      message->find("wrong ELF class") != std::string::npos ||
                                      message->find("ELF file") != std::string::npos);
        *error = bad_format ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    link_map* map = nullptr;
    HMODULE base = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) base = module_base(map->l_ld);
    if (!base) {
        dlclose(handle);
        *message = "the loaded module has no recognisable image";
        *error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    auto [it, inserted] = loaded().try_emplace(base, Loaded{handle, 0});
    ++it->second.count;
    return base;
}

bool unload_module(HMODULE module) {
    void* handle = nullptr;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = loaded().find(module);
        if (it == loaded().end()) return false;
        handle = it->second.handle;
        if (--it->second.count == 0) {
            loaded().erase(it);
            last = true;
        }
    }
    auto listener = last ? g_unload_listener.load() : nullptr;
    std::string path = listener ? module_native_path(module) : std::string();
    dlclose(handle);
    if (listener && !path.empty()) listener(path);
    return true;
}

void set_module_unload_listener(void (*listener)(const std::string& native_path)) { g_unload_listener = listener; }

void* module_symbol(HMODULE module, const char* name) {
    if (!module || module_base(module) != module) return nullptr;
    void* handle = nullptr;
    bool borrowed = false;  // a reference taken here, given back below
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = loaded().find(module);
        if (it != loaded().end()) handle = it->second.handle;
    }
    if (!handle) {
        if (module == executable_module()) {
            handle = dlopen(nullptr, RTLD_LAZY);
        } else {
            Dl_info info;
            if (!dladdr(module, &info) || !info.dli_fname) return nullptr;
            handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        }
        if (!handle) return nullptr;
        borrowed = true;
    }
    void* symbol = dlsym(handle, name);
    if (borrowed) dlclose(handle);
    // dlsym also searches the module's dependencies; only its own exports count.
    if (symbol && module_base(symbol) != module) symbol = nullptr;
    return symbol;
}

}  // namespace kv

extern "C" {

KVAPI HMODULE KvModuleFromAddress(const void* address) try {
    return kv::module_base(address);
} KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) try {
    std::string path = kv::module_native_path(hModule ? hModule : kv::executable_module());
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copy_truncated(kv::ansi_from_native(path), lpFilename, nSize);
} KV_ENTRY_GUARD_VALUE(0)

KVAPI DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) try {
    std::string path = kv::module_native_path(hModule ? hModule : kv::executable_module());
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copy_truncated(kv::utf16_from_utf8(path), lpFilename, nSize);
} KV_ENTRY_GUARD_VALUE(0)

KVAPI HMODULE GetModuleHandleA(LPCSTR lpModuleName) try {
    if (!lpModuleName) return kv::executable_module();
    std::string wanted = kv::native_from_ansi(lpModuleName);
    bool by_path = wanted.find('/') != std::string::npos;
    std::string exe = executable_path();
    if (wanted == (by_path ? exe : exe.substr(exe.rfind('/') + 1))) return kv::executable_module();
    struct Search {
        const std::string* wanted;
        bool by_path;
        HMODULE found;
    } search{&wanted, by_path, nullptr};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (!info->dlpi_name || !info->dlpi_name[0]) return 0;
            std::string name = info->dlpi_name;
            std::string base_name = name.substr(name.rfind('/') + 1);
            if (s->by_path ? name != *s->wanted : base_name != *s->wanted) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    s->found = kv::module_base(reinterpret_cast<const void*>(info->dlpi_addr +
                                                                             info->dlpi_phdr[i].p_vaddr));
                    return 1;
                }
            }
            return 0;
        },
        &search);
    if (!search.found) SetLastError(ERROR_MOD_NOT_FOUND);
    return search.found;
} KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI BOOL DisableThreadLibraryCalls(HMODULE hLibModule) try {
    // Modules here get no thread notifications at all; the request always holds.
    if (!hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
} KV_ENTRY_GUARD_VALUE(FALSE)

KVAPI HMODULE LoadLibraryA(LPCSTR lpLibFileName) try {
    if (!lpLibFileName || !lpLibFileName[0]) {
        t_loader_message = "no module name was given";
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    std::string message;
    HMODULE module = kv::load_module(kv::native_from_ansi(lpLibFileName), &error, &message);
    if (!module) {
        t_loader_message = message;
        SetLastError(error);
        return nullptr;
    }
    t_loader_message.clear();
    return module;
} KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI LPCSTR KvGetLoaderMessage(void) try { return t_loader_message.c_str(); } KV_ENTRY_GUARD_VALUE("")

KVAPI BOOL FreeLibrary(HMODULE hLibModule) try {
    if (!kv::unload_module(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
} KV_ENTRY_GUARD_VALUE(FALSE)

KVAPI FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) try {
    if (!hModule) hModule = kv::executable_module();
    // Names below 0x10000 are ordinals, which modules here do not carry.
    if (!lpProcName || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (kv::module_base(hModule) != hModule) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* symbol = kv::module_symbol(hModule, lpProcName);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
} KV_ENTRY_GUARD_VALUE(nullptr)

}  // extern "C"
