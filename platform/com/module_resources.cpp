// Module resource directories and the calls that read them (LoadString,
// KvFindResource).
//
// A module announces its directory once it is loaded; the directory and the
// data it points to belong to the module and must stay valid until it
// unregisters. String entries hold UTF-8 text (ANSI text is derived through
// the process code page). The UTF-16 form of a string is made once and kept,
// so that LoadStringW can hand out a read-only pointer that stays valid
// while the module stays registered.
#include "com/module_internal.h"
#include "com/text_util.h"
#include "com/entry_guard.h"

#include <kvplatform/codepage.h>

#include <strings.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct ModuleRecord {
    const KV_RESOURCE_DIRECTORY* directory = nullptr;
    std::map<WORD, std::unique_ptr<std::u16string>> wide_strings;
};

std::mutex g_mutex;
std::map<HMODULE, ModuleRecord>& modules() {
    static auto* table = new std::map<HMODULE, ModuleRecord>;
    return *table;
}

const KV_RESOURCE* find_entry(const KV_RESOURCE_DIRECTORY* dir, LPCSTR type_name, WORD type_number, WORD id,
                              bool* type_seen) {
    *type_seen = false;
    for (DWORD i = 0; i < dir->count; ++i) {
        const KV_RESOURCE& r = dir->entries[i];
        bool type_matches = type_name ? (r.typeName && strcasecmp(r.typeName, type_name) == 0)
                                      : (!r.typeName && r.typeNumber == type_number);
        if (!type_matches) continue;
        *type_seen = true;
        if (r.id == id) return &r;
    }
    return nullptr;
}

// The string's UTF-8 bytes (a trailing terminator in the data is not text).
bool find_string(HINSTANCE module, UINT id, std::string* text) {
    if (id > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    DWORD size = 0;
    auto* data = static_cast<const char*>(KvFindResource(module, nullptr, RT_STRING, WORD(id), &size));
    if (!data) return false;
    text->assign(data, size);
    if (auto nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
    return true;
}

}  // namespace

extern "C" {

KVAPI HMODULE KvRegisterModuleResources(const void* addressInModule, const KV_RESOURCE_DIRECTORY* directory) try {
    HMODULE module = kv::module_base(addressInModule);
    if (!module || !directory || (directory->count && !directory->entries)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ModuleRecord& record = modules()[module];
    if (record.directory != directory) {
        record.directory = directory;
        record.wide_strings.clear();
    }
    return module;
} KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI void KvUnregisterModuleResources(HMODULE module) try {
    std::lock_guard<std::mutex> lock(g_mutex);
    modules().erase(module);
} KV_ENTRY_GUARD_VOID

KVAPI const void* KvFindResource(HMODULE module, LPCSTR typeName, WORD typeNumber, WORD id, DWORD* size) try {
    if (!module) module = kv::executable_module();
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = modules().find(module);
    if (it == modules().end()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool type_seen = false;
    const KV_RESOURCE* entry = find_entry(it->second.directory, typeName, typeNumber, id, &type_seen);
    if (!entry) {
        SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (size) *size = entry->size;
    return entry->data;
} KV_ENTRY_GUARD_VALUE(nullptr)

KVAPI int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) try {
    if (!lpBuffer || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string utf8;
    if (!find_string(hInstance, uID, &utf8)) {
        lpBuffer[0] = 0;
        return 0;
    }
    std::string ansi = kv::ansi_from_utf16(kv::utf16_from_utf8(utf8));
    // At most cchBufferMax-1 bytes, never half of a double-byte character.
    size_t limit = size_t(cchBufferMax - 1), n = 0;
    while (n < ansi.size()) {
        size_t step = (IsDBCSLeadByte(BYTE(ansi[n])) && n + 1 < ansi.size()) ? 2 : 1;
        if (n + step > limit) break;
        n += step;
    }
    std::memcpy(lpBuffer, ansi.data(), n);
    lpBuffer[n] = 0;
    return int(n);
} KV_ENTRY_GUARD_VALUE(0)

KVAPI int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) try {
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string utf8;
    if (!find_string(hInstance, uID, &utf8)) {
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        return 0;
    }
    if (!hInstance) hInstance = kv::executable_module();
    const std::u16string* wide = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = modules().find(hInstance);
        if (it == modules().end()) return 0;  // unregistered meanwhile
        auto& slot = it->second.wide_strings[WORD(uID)];
        if (!slot) slot = std::make_unique<std::u16string>(kv::utf16_from_utf8(utf8));
        wide = slot.get();
    }
    if (cchBufferMax == 0) {
        // The platform's read-only form: a pointer to the text, not terminated.
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = wide->data();
        return int(wide->size());
    }
    size_t n = wide->size() < size_t(cchBufferMax - 1) ? wide->size() : size_t(cchBufferMax - 1);
    if (n > 0 && n < wide->size() && (*wide)[n - 1] >= 0xD800 && (*wide)[n - 1] < 0xDC00) --n;
    std::memcpy(lpBuffer, wide->data(), n * sizeof(WCHAR));
    lpBuffer[n] = 0;
    return int(n);
} KV_ENTRY_GUARD_VALUE(0)

}  // extern "C"
