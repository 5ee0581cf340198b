// COM initialisation and activation: class objects registered at run time,
// and in-process servers found through the registry.
//
// Each thread counts its CoInitialize(Ex) calls and keeps the concurrency
// model of its first one. Class objects registered with CoRegisterClassObject
// answer before the registry, for the in-process and the local-server
// contexts (a multiple-use registration for the local-server context serves
// the in-process context too, unless REGCLS_MULTI_SEPARATE keeps them apart);
// a thread's registrations are revoked when it uninitialises for the last
// time. The platform's own classes (builtin_classes.h) come next, then the
// registry, read through its public calls like any client's. A server module
// named by CLSID\{clsid}\InprocServer32 is loaded once per process and kept
// until CoFreeUnusedLibraries (or the process's last CoUninitialize) finds its
// DllCanUnloadNow answering S_OK: a module that still has objects alive is
// never unmapped under them. No lock is held while a server's code runs.
#include "activation/builtin_classes.h"
#include "com/entry_guard.h"
#include "com/module_internal.h"
#include "com/text_util.h"

#include <kvplatform/activation.h>
#include <kvplatform/registry.h>

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Server {
    HMODULE module;
    LPFNGETCLASSOBJECT get_class_object;
    LPFNCANUNLOADNOW can_unload_now;  // null: the module is never unloaded
};

struct Registration {
    CLSID clsid;
    IUnknown* object;
    DWORD context;
    DWORD flags;
    std::thread::id owner;
    bool used;  // single-use registrations answer once
};

std::mutex g_mutex;  // guards everything below
std::map<std::string, Server>& servers() {  // by the native path they were loaded from
    static auto* table = new std::map<std::string, Server>;
    return *table;
}
std::map<DWORD, Registration>& registrations() {
    static auto* table = new std::map<DWORD, Registration>;
    return *table;
}
DWORD g_next_cookie = 1;
int g_initialised_threads = 0;

struct ThreadState {
    ULONG count = 0;
    DWORD model = 0;
};
thread_local ThreadState t_com;

bool initialised() { return t_com.count > 0; }

// Calls into another module must not let an exception through.
template <typename Fn>
HRESULT guarded(Fn fn) {
    try {
        return fn();
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// %NAME% references of an expandable string, from the environment.
std::u16string expand(const std::u16string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find(u'%', i);
        size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        std::string name = kv::utf8_from_utf16(text.substr(open + 1, close - open - 1));
        const char* value = name.empty() ? nullptr : getenv(name.c_str());
        if (value)
            out += kv::utf16_from_utf8(value);
        else
            out += text.substr(open, close - open + 1);  // unknown names stay as written
        i = close + 1;
    }
    return out;
}

// An open registry key, closed on every path out.
class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() {
        if (key_) RegCloseKey(key_);
    }
    LONG open(HKEY parent, const char16_t* sub) { return RegOpenKeyExW(parent, sub, 0, KEY_READ, &key_); }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The default value of `key` when it is text ("" when there is none), with
// %NAME% expanded for REG_EXPAND_SZ.
LONG default_text(HKEY key, std::u16string* text) {
    text->clear();
    DWORD type = REG_NONE, size = 0;
    LONG rc = RegQueryValueExW(key, u"", nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_SUCCESS;
    std::u16string data(size / sizeof(char16_t), u'\0');
    rc = RegQueryValueExW(key, u"", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc != ERROR_SUCCESS) return rc;
    data.resize(std::min<size_t>(data.size(), size / sizeof(char16_t)));
    if (size_t end = data.find(u'\0'); end != std::u16string::npos) data.resize(end);
    *text = type == REG_EXPAND_SZ ? expand(data) : data;
    return ERROR_SUCCESS;
}

HRESULT registry_failure(LONG rc) {
    if (rc == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
    if (rc == ERROR_OUTOFMEMORY || rc == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
    return REGDB_E_READREGDB;
}

// Where the registry places the class: its in-process server path ("" when
// there is none), and whether a local server is named.
HRESULT look_up_class(REFCLSID clsid, std::u16string* inproc_path, bool* has_local_server) {
    inproc_path->clear();
    *has_local_server = false;
    OLECHAR key_name[6 + 39] = u"CLSID\\";
    StringFromGUID2(clsid, key_name + 6, 39);
    RegKey key;
    if (LONG rc = key.open(HKEY_CLASSES_ROOT, key_name); rc != ERROR_SUCCESS) return registry_failure(rc);
    RegKey local, inproc;
    LONG rc = local.open(key.get(), u"LocalServer32");
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return registry_failure(rc);
    *has_local_server = rc == ERROR_SUCCESS;
    rc = inproc.open(key.get(), u"InprocServer32");
    if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
    if (rc == ERROR_SUCCESS) rc = default_text(inproc.get(), inproc_path);
    return rc == ERROR_SUCCESS ? S_OK : registry_failure(rc);
}

// The loaded server for `path`, loading it on first use.
HRESULT server_for(const std::string& path, Server* out) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = servers().find(path);
        if (it != servers().end()) {
            *out = it->second;
            return S_OK;
        }
    }
    DWORD error = 0;
    std::string message;
    HMODULE module = kv::load_module(path, &error, &message);
    if (!module) return HRESULT_FROM_WIN32(error);
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(kv::module_symbol(module, "DllGetClassObject"));
    if (!get) {
        kv::unload_module(module);
        return CO_E_ERRORINDLL;
    }
    Server server{module, get, reinterpret_cast<LPFNCANUNLOADNOW>(kv::module_symbol(module, "DllCanUnloadNow"))};
    bool extra_load = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Another thread, or another spelling of the same file, may have won.
        for (const auto& [p, s] : servers()) {
            if (s.module == module) {
                server = s;
                extra_load = true;
                break;
            }
        }
        servers().emplace(path, server);
    }
    if (extra_load) kv::unload_module(module);
    *out = server;
    return S_OK;
}

// The first live registration for the class in any of `context`'s contexts.
IUnknown* registered_object(REFCLSID clsid, DWORD context) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [cookie, r] : registrations()) {
        if (r.clsid != clsid || !(r.context & context) || r.used) continue;
        if (r.flags == REGCLS_SINGLEUSE) r.used = true;
        r.object->AddRef();
        return r.object;
    }
    return nullptr;
}

// Unloads every server whose DllCanUnloadNow answers S_OK.
void free_unused_servers() {
    std::vector<std::pair<std::string, Server>> candidates;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& entry : servers())
            if (entry.second.can_unload_now) candidates.push_back(entry);
    }
    for (const auto& candidate : candidates) {
        const std::string& path = candidate.first;
        const Server& server = candidate.second;
        if (guarded([&] { return server.can_unload_now(); }) != S_OK) continue;
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (servers().erase(path) == 0) continue;
            last = true;
            for (const auto& entry : servers())
                if (entry.second.module == server.module) last = false;
        }
        if (last) kv::unload_module(server.module);
    }
}

}  // namespace

extern "C" {

KVAPI HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) try {
    if (pvReserved) return E_INVALIDARG;
    DWORD model = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (t_com.count > 0) {
        if (t_com.model != model) return RPC_E_CHANGED_MODE;
        ++t_com.count;
        return S_FALSE;
    }
    t_com.count = 1;
    t_com.model = model;
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_initialised_threads;
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT CoInitialize(LPVOID pvReserved) try {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI void CoUninitialize(void) try {
    if (t_com.count == 0 || --t_com.count > 0) return;
    std::vector<IUnknown*> revoked;
    bool last_thread;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto& regs = registrations();
        for (auto it = regs.begin(); it != regs.end();) {
            if (it->second.owner == std::this_thread::get_id()) {
                revoked.push_back(it->second.object);
                it = regs.erase(it);
            } else {
                ++it;
            }
        }
        last_thread = --g_initialised_threads == 0;
    }
    for (IUnknown* object : revoked) object->Release();
    if (last_thread) free_unused_servers();
} KV_ENTRY_GUARD_VOID

KVAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) try {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!initialised()) return CO_E_NOTINITIALIZED;
    if ((dwClsContext & CLSCTX_ALL) == 0) return E_INVALIDARG;

    if (IUnknown* object = registered_object(rclsid, dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) {
        HRESULT hr = guarded([&] { return object->QueryInterface(riid, ppv); });
        object->Release();
        return hr;
    }
    if (dwClsContext & CLSCTX_INPROC_SERVER) {
        HRESULT hr = kv::activation::get_builtin_class_object(rclsid, riid, ppv);
        if (hr != CLASS_E_CLASSNOTAVAILABLE) return hr;
    }

    std::u16string inproc;
    bool has_local_server = false;
    HRESULT hr = look_up_class(rclsid, &inproc, &has_local_server);
    if (FAILED(hr)) return hr;
    if ((dwClsContext & CLSCTX_INPROC_SERVER) && !inproc.empty()) {
        Server server;
        hr = server_for(kv::utf8_from_utf16(inproc), &server);
        if (FAILED(hr)) return hr;
        return guarded([&] { return server.get_class_object(rclsid, riid, ppv); });
    }
    // Servers in other processes are not started here.
    if ((dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) && has_local_server)
        return CO_E_SERVER_EXEC_FAILURE;
    return REGDB_E_CLASSNOTREG;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                               LPVOID* ppv) try {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_NOINTERFACE;
    hr = guarded([&] { return factory->CreateInstance(pUnkOuter, riid, ppv); });
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                    LPDWORD lpdwRegister) try {
    if (!pUnk || !lpdwRegister) return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!initialised()) return CO_E_NOTINITIALIZED;
    if ((dwClsContext & CLSCTX_ALL) == 0) return E_INVALIDARG;
    if ((flags & REGCLS_MULTIPLEUSE) && !(flags & REGCLS_MULTI_SEPARATE) && (dwClsContext & CLSCTX_LOCAL_SERVER))
        dwClsContext |= CLSCTX_INPROC_SERVER;
    pUnk->AddRef();
    std::lock_guard<std::mutex> lock(g_mutex);
    DWORD cookie = g_next_cookie++;
    if (g_next_cookie == 0) g_next_cookie = 1;
    registrations().emplace(cookie,
                            Registration{rclsid, pUnk, dwClsContext, flags, std::this_thread::get_id(), false});
    *lpdwRegister = cookie;
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT CoRevokeClassObject(DWORD dwRegister) try {
    IUnknown* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = registrations().find(dwRegister);
        if (it == registrations().end()) return CO_E_OBJNOTREG;
        object = it->second.object;
        registrations().erase(it);
    }
    object->Release();
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI void CoFreeUnusedLibraries(void) try { free_unused_servers(); } KV_ENTRY_GUARD_VOID

}  // extern "C"
