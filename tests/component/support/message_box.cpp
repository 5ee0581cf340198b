#include "support/message_box.h"

namespace kvtest {
namespace {
std::vector<ShownMessageBox>* g_shown = nullptr;
}  // namespace

int MessageBoxCapture::Record(const char* text, const char* caption, UINT type) {
    if (g_shown) g_shown->push_back({text ? text : "", caption ? caption : "", type});
    return IDOK;
}

#if defined(_WIN32)
namespace {

int WINAPI RecordWin(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    if (g_shown) g_shown->push_back({text ? text : "", caption ? caption : "", type});
    return IDOK;
}

// The module's import slot for user32's MessageBoxA, or null.
void** ImportSlot(HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + imp->Name), "user32.dll") != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), "MessageBoxA") == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

void* Swap(void** slot, void* value) {
    DWORD old = 0;
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
    void* previous = *slot;
    *slot = value;
    VirtualProtect(slot, sizeof(void*), old, &old);
    return previous;
}

}  // namespace

MessageBoxCapture::MessageBoxCapture() {
    g_shown = &shown_;
    HMODULE module = GetModuleHandleA(ModulePath());
    void** slot = module ? ImportSlot(module) : nullptr;
    if (slot) {
        previous_ = Swap(slot, reinterpret_cast<void*>(&RecordWin));
        installed_ = true;
    }
}

MessageBoxCapture::~MessageBoxCapture() {
    if (installed_) {
        if (void** slot = ImportSlot(GetModuleHandleA(ModulePath()))) Swap(slot, previous_);
    }
    g_shown = nullptr;
}
#else
MessageBoxCapture::MessageBoxCapture() {
    g_shown = &shown_;
    previous_ = reinterpret_cast<void*>(KvSetMessageBoxHandler(&Record));
    installed_ = true;
}

MessageBoxCapture::~MessageBoxCapture() {
    KvSetMessageBoxHandler(reinterpret_cast<KV_MESSAGEBOX_HANDLER>(previous_));
    g_shown = nullptr;
}
#endif

}  // namespace kvtest
