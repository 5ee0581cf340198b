// The Reg* calls: key handles over the registry store.
//
// HKEY_CLASSES_ROOT is the root of the one tree; the key Software\Classes of
// HKEY_CURRENT_USER is the same tree under another name, and every other part of
// HKEY_CURRENT_USER and all of HKEY_LOCAL_MACHINE are refused
// (ERROR_ACCESS_DENIED): there is no machine-wide or per-user store beyond
// the classes. An open handle names a key by path; the key is looked up again
// on every call, so a handle to a key that another thread or process deleted
// answers ERROR_KEY_DELETED. Handle values are never reused.
#include "com/text_util.h"
#include "registry/registry_store.h"
#include "com/entry_guard.h"

#include <kvplatform/registry.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

using kv::reg::Key;
using kv::reg::Path;
using kv::reg::Value;

constexpr LONG kErrorBadPathname = 161;
constexpr size_t kMaxKeyName = 255;

class HandleTable {
public:
    HKEY open(Path path) {
        std::lock_guard<std::mutex> lock(mutex_);
        uintptr_t value = next_;
        next_ += 8;
        handles_.emplace(value, std::move(path));
        return reinterpret_cast<HKEY>(value);
    }
    bool close(HKEY h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_.erase(reinterpret_cast<uintptr_t>(h)) != 0;
    }
    bool path_of(HKEY h, Path* out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
        if (it == handles_.end()) return false;
        *out = it->second;
        return true;
    }

private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, Path> handles_;
    uintptr_t next_ = 0x1000;
};

HandleTable& handles() {
    static auto* table = new HandleTable;
    return *table;
}

bool is_predefined(HKEY h) { return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE; }

// Splits a subkey ("A\\B\\C") into names; empty names from doubled or trailing
// separators are skipped, a leading separator is an error.
LONG split(std::u16string_view sub, Path* out) {
    if (!sub.empty() && sub[0] == u'\\') return kErrorBadPathname;
    size_t start = 0;
    while (start <= sub.size()) {
        size_t end = sub.find(u'\\', start);
        if (end == std::u16string_view::npos) end = sub.size();
        if (end > start) {
            if (end - start > kMaxKeyName) return ERROR_INVALID_PARAMETER;
            out->emplace_back(sub.substr(start, end - start));
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// The full path of hKey\sub below HKEY_CLASSES_ROOT.
LONG resolve(HKEY h, std::u16string_view sub, Path* out) {
    out->clear();
    Path rel;
    if (LONG rc = split(sub, &rel); rc != ERROR_SUCCESS) return rc;
    if (h == HKEY_CLASSES_ROOT) {
        *out = std::move(rel);
        return ERROR_SUCCESS;
    }
    if (h == HKEY_CURRENT_USER) {
        if (rel.size() < 2 || !kv::equal_ascii_nocase(rel[0], u"Software") ||
            !kv::equal_ascii_nocase(rel[1], u"Classes"))
            return ERROR_ACCESS_DENIED;
        out->assign(rel.begin() + 2, rel.end());
        return ERROR_SUCCESS;
    }
    if (h == HKEY_LOCAL_MACHINE) return ERROR_ACCESS_DENIED;
    if (!handles().path_of(h, out)) return ERROR_INVALID_HANDLE;
    out->insert(out->end(), rel.begin(), rel.end());
    return ERROR_SUCCESS;
}

std::u16string wide_name(LPCSTR ansi) { return ansi ? kv::utf16_from_ansi(ansi) : std::u16string(); }

// The key a handle itself names (the root for the predefined keys).
LONG handle_path(HKEY h, Path* out) {
    out->clear();
    if (is_predefined(h)) return ERROR_SUCCESS;
    return handles().path_of(h, out) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The handle's own key must still exist: another caller may have deleted it.
bool handle_alive(const Key& root, HKEY h, const Path& own) {
    return is_predefined(h) || kv::reg::find(root, own) != nullptr;
}

// Reads under a snapshot: runs `fn` on the key hKey\sub.
template <typename Fn>
LONG with_key(HKEY h, std::u16string_view sub, Fn fn) {
    kv::reg::clear_message();
    Path own, path;
    if (LONG rc = handle_path(h, &own); rc != ERROR_SUCCESS) return rc;
    if (LONG rc = resolve(h, sub, &path); rc != ERROR_SUCCESS) return rc;
    kv::reg::Snapshot snap = kv::reg::read();
    if (snap.status != ERROR_SUCCESS) return snap.status;
    if (!handle_alive(*snap.root, h, own)) return ERROR_KEY_DELETED;
    const Key* key = kv::reg::find(*snap.root, path);
    if (!key) return ERROR_FILE_NOT_FOUND;
    return fn(*key, path);
}

// Changes under the write lock: runs `fn` with the root and the full path of
// hKey\sub (which need not exist yet).
template <typename Fn>
LONG change_key(HKEY h, std::u16string_view sub, Fn fn) {
    kv::reg::clear_message();
    Path own, path;
    if (LONG rc = handle_path(h, &own); rc != ERROR_SUCCESS) return rc;
    if (LONG rc = resolve(h, sub, &path); rc != ERROR_SUCCESS) return rc;
    return kv::reg::modify([&](Key& root, bool* changed) -> LONG {
        if (!handle_alive(root, h, own)) return ERROR_KEY_DELETED;
        return fn(root, path, changed);
    });
}

// Removes the key at `path` (not the root) with everything below it.
void remove_key(Key& root, const Path& path) {
    Path parent(path.begin(), path.end() - 1);
    kv::reg::find(root, parent)->remove_child(path.back());
}

// Copies a value's data out with the platform's size protocol.
LONG copy_data(const std::string& data, LPBYTE out, LPDWORD cb) {
    if (!cb) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD needed = DWORD(data.size());
    if (!out) {
        *cb = needed;
        return ERROR_SUCCESS;
    }
    if (*cb < needed) {
        *cb = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, data.data(), data.size());
    *cb = needed;
    return ERROR_SUCCESS;
}

// A value's bytes as an ANSI caller sees them (strings in the code page,
// with their terminator).
std::string ansi_data(const Value& v) {
    if (v.is_text()) {
        std::string s = kv::ansi_from_utf16(v.text);
        s.push_back('\0');
        return s;
    }
    return std::string(v.bytes.begin(), v.bytes.end());
}

// The same for a wide caller (strings in UTF-16, with their terminator).
std::string wide_data(const Value& v) {
    if (!v.is_text()) return std::string(v.bytes.begin(), v.bytes.end());
    return std::string(reinterpret_cast<const char*>(v.text.c_str()), (v.text.size() + 1) * sizeof(char16_t));
}

LONG open_key(HKEY h, std::u16string_view sub, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Path opened;
    LONG rc = with_key(h, sub, [&](const Key&, const Path& path) -> LONG {
        opened = path;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    *result = handles().open(std::move(opened));
    return ERROR_SUCCESS;
}

LONG copy_name(const std::u16string& name, LPSTR out, LPDWORD cch) {
    if (!out || !cch) return ERROR_INVALID_PARAMETER;
    std::string ansi = kv::ansi_from_utf16(name);
    if (ansi.size() + 1 > *cch) return ERROR_MORE_DATA;
    std::memcpy(out, ansi.c_str(), ansi.size() + 1);
    *cch = DWORD(ansi.size());
    return ERROR_SUCCESS;
}

Value make_value(std::u16string name, DWORD type, const BYTE* data, DWORD cb, bool ansi) {
    Value v;
    v.name = std::move(name);
    v.type = type;
    if (v.is_text()) {
        if (ansi) {
            std::string_view bytes(reinterpret_cast<const char*>(data), cb);
            bytes = bytes.substr(0, bytes.find('\0'));
            v.text = kv::utf16_from_ansi(bytes);
        } else {
            std::u16string_view units(reinterpret_cast<const char16_t*>(data), cb / 2);
            v.text = units.substr(0, units.find(u'\0'));
        }
    } else if (cb) {
        v.bytes.assign(data, data + cb);
    }
    return v;
}

}  // namespace

extern "C" {

KVAPI LPCSTR KvGetRegistryMessage(void) try { return kv::reg::message().c_str(); } KV_ENTRY_GUARD_VALUE("")

KVAPI LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD, REGSAM, void*,
                              PHKEY phkResult, LPDWORD lpdwDisposition) try {
    if (!phkResult || !lpSubKey || Reserved != 0) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Path created_path;
    bool created = false;
    LONG rc = change_key(hKey, wide_name(lpSubKey), [&](Key& root, const Path& path, bool* changed) -> LONG {
        Key* k = &root;
        for (const auto& name : path) {
            if (Key* existing = k->child(name)) {
                k = existing;
            } else {
                k = k->add_child(name);
                created = true;
            }
        }
        created_path = path;
        *changed = created;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    *phkResult = handles().open(std::move(created_path));
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) try {
    return open_key(hKey, wide_name(lpSubKey), phkResult);
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) try {
    return open_key(hKey, lpSubKey ? std::u16string_view(lpSubKey) : std::u16string_view(), phkResult);
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegCloseKey(HKEY hKey) try {
    if (is_predefined(hKey)) return ERROR_SUCCESS;
    return handles().close(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                             DWORD cbData) try {
    if (Reserved != 0 || (!lpData && cbData)) return ERROR_INVALID_PARAMETER;
    Value v = make_value(wide_name(lpValueName), dwType, lpData, cbData, true);
    return change_key(hKey, u"", [&](Key& root, const Path& path, bool* changed) -> LONG {
        Key* key = kv::reg::find(root, path);
        if (!key) return ERROR_KEY_DELETED;
        *changed = key->set_value(std::move(v));
        return ERROR_SUCCESS;
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                               LPDWORD lpcbData) try {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::u16string name = wide_name(lpValueName);
    return with_key(hKey, u"", [&](const Key& key, const Path&) -> LONG {
        const Value* v = key.value(name);
        if (!v) return ERROR_FILE_NOT_FOUND;
        if (lpType) *lpType = v->type;
        return copy_data(ansi_data(*v), lpData, lpcbData);
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                               LPDWORD lpcbData) try {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::u16string_view name = lpValueName ? std::u16string_view(lpValueName) : std::u16string_view();
    return with_key(hKey, u"", [&](const Key& key, const Path&) -> LONG {
        const Value* v = key.value(name);
        if (!v) return ERROR_FILE_NOT_FOUND;
        if (lpType) *lpType = v->type;
        return copy_data(wide_data(*v), lpData, lpcbData);
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) try {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return change_key(hKey, wide_name(lpSubKey), [&](Key& root, const Path& path, bool* changed) -> LONG {
        if (path.empty()) return ERROR_ACCESS_DENIED;  // the root itself
        Key* target = kv::reg::find(root, path);
        if (!target) return ERROR_FILE_NOT_FOUND;
        if (!target->children.empty()) return ERROR_ACCESS_DENIED;
        remove_key(root, path);
        *changed = true;
        return ERROR_SUCCESS;
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) try {
    // With a subkey the key itself goes; without one (null or empty) the key
    // is emptied of its values and subkeys and stays.
    std::u16string sub = wide_name(lpSubKey);
    Path own;
    if (LONG rc = handle_path(hKey, &own); rc != ERROR_SUCCESS) return rc;
    return change_key(hKey, sub, [&](Key& root, const Path& path, bool* changed) -> LONG {
        Key* target = kv::reg::find(root, path);
        if (!target) return ERROR_FILE_NOT_FOUND;
        bool whole_key = !path.empty() && path.size() > own.size() && !sub.empty();
        if (whole_key) {
            remove_key(root, path);
            *changed = true;
        } else {
            *changed = !target->children.empty() || !target->values.empty();
            target->children.clear();
            target->values.clear();
        }
        return ERROR_SUCCESS;
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) try {
    std::u16string name = wide_name(lpValueName);
    return change_key(hKey, u"", [&](Key& root, const Path& path, bool* changed) -> LONG {
        Key* key = kv::reg::find(root, path);
        if (!key) return ERROR_KEY_DELETED;
        if (!key->remove_value(name)) return ERROR_FILE_NOT_FOUND;
        *changed = true;
        return ERROR_SUCCESS;
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                            LPSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) try {
    if (lpReserved || !lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    return with_key(hKey, u"", [&](const Key& key, const Path&) -> LONG {
        if (dwIndex >= key.children.size()) return ERROR_NO_MORE_ITEMS;
        auto it = key.children.begin();
        std::advance(it, dwIndex);
        LONG rc = copy_name(it->second->name, lpName, lpcchName);
        if (rc != ERROR_SUCCESS) return rc;
        if (lpClass && lpcchClass && *lpcchClass) {
            lpClass[0] = 0;
            *lpcchClass = 0;
        }
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};  // key times are not kept
        return ERROR_SUCCESS;
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                            LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) try {
    if (lpReserved || !lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return with_key(hKey, u"", [&](const Key& key, const Path&) -> LONG {
        if (dwIndex >= key.values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& v = key.values[dwIndex];
        LONG rc = copy_name(v.name, lpValueName, lpcchValueName);
        if (rc != ERROR_SUCCESS) return rc;
        if (lpType) *lpType = v.type;
        return copy_data(ansi_data(v), lpData, lpcbData);
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD) try {
    if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
    std::u16string sub = lpSubKey ? std::u16string(lpSubKey) : std::u16string();
    Value v;
    v.type = REG_SZ;
    v.text = lpData;
    return change_key(hKey, sub, [&](Key& root, const Path& path, bool* changed) -> LONG {
        Key* k = &root;
        bool created = false;
        for (const auto& name : path) {
            Key* next = k->child(name);
            if (!next) {
                next = k->add_child(name);
                created = true;
            }
            k = next;
        }
        *changed = k->set_value(std::move(v)) || created;
        return ERROR_SUCCESS;
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

KVAPI LSTATUS RegQueryValueW(HKEY hKey, LPCWSTR lpSubKey, LPWSTR lpData, LONG* lpcbData) try {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    std::u16string sub = lpSubKey ? std::u16string(lpSubKey) : std::u16string();
    return with_key(hKey, sub, [&](const Key& key, const Path&) -> LONG {
        // A key without a default value reads as an empty string.
        const Value* v = key.value(u"");
        if (v && !v->is_text()) return ERROR_INVALID_DATA;
        std::u16string text = v ? v->text : std::u16string();
        LONG needed = LONG((text.size() + 1) * sizeof(char16_t));
        if (!lpcbData) return ERROR_SUCCESS;
        if (!lpData) {
            *lpcbData = needed;
            return ERROR_SUCCESS;
        }
        if (*lpcbData < needed) {
            *lpcbData = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(lpData, text.c_str(), size_t(needed));
        *lpcbData = needed;
        return ERROR_SUCCESS;
    });
} KV_ENTRY_GUARD_VALUE(ERROR_OUTOFMEMORY)

}  // extern "C"
