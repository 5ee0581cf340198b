// Loads an in-process server module and calls its DllRegisterServer (or
// DllUnregisterServer), as the platform's registration tool does; shared by
// kvstg-register and by kvstg's registration of an installed component.
#include "module_registration.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvstg {

namespace {

std::string hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
    return buf;
}

// The module's name in the process's ANSI code page, as LoadLibraryA takes
// it; false when a character has no form there.
bool ansi_name(const std::string& native, std::string* ansi) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, native.c_str(), -1, nullptr, 0);
    if (n <= 0) return false;
    std::u16string wide(size_t(n), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, native.c_str(), -1, wide.data(), n);
    BOOL lossy = FALSE;
    int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (m <= 0 || lossy) return false;
    ansi->assign(size_t(m), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, ansi->data(), m, nullptr, &lossy);
    ansi->resize(size_t(m - 1));
    return !lossy;
}

// The description an entry point left in the thread's error information.
std::string error_description() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return std::string();
    BSTR text = nullptr;
    std::string out;
    if (SUCCEEDED(info->GetDescription(&text)) && text) {
        int n = WideCharToMultiByte(CP_UTF8, 0, text, int(SysStringLen(text)), nullptr, 0, nullptr, nullptr);
        if (n > 0) {
            out.assign(size_t(n), '\0');
            WideCharToMultiByte(CP_UTF8, 0, text, int(SysStringLen(text)), out.data(), n, nullptr, nullptr);
        }
    }
    SysFreeString(text);
    info->Release();
    return out;
}

}  // namespace

bool CallModuleRegistration(const std::string& module_path, bool unregister, std::string* reason) {
    auto fail = [reason](const std::string& message) {
        *reason = message;
        return false;
    };
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    struct stat st;
    if (stat(module_path.c_str(), &st) != 0)
        return fail(module_path + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return fail(module_path + ": is a folder, not a module");

    // A bare name means the file in the current folder, not a library search.
    std::string load_path = module_path.find('/') == std::string::npos ? "./" + module_path : module_path;
    std::string ansi;
    if (!ansi_name(load_path, &ansi))
        return fail(module_path + ": the name cannot be written in the ANSI code page " + std::to_string(GetACP()) +
                    " (set KVSTG_ACP=65001 for UTF-8)");
    HMODULE module = LoadLibraryA(ansi.c_str());
    if (!module) {
        DWORD error = GetLastError();
        std::string why = KvGetLoaderMessage();
        if (error == ERROR_BAD_EXE_FORMAT) return fail(module_path + ": not a loadable module (" + why + ")");
        return fail(module_path + ": cannot be loaded (" + why + ")");
    }
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
    if (!fn) {
        FreeLibrary(module);
        return fail(module_path + ": the module has no " + entry + " entry point");
    }
    SetErrorInfo(0, nullptr);
    HRESULT hr = fn();
    std::string description = FAILED(hr) ? error_description() : std::string();
    FreeLibrary(module);
    if (FAILED(hr)) {
        std::string message = std::string(entry) + " in " + module_path + " failed: " + hex(hr);
        if (!description.empty()) message += " (" + description + ")";
        if (std::string registry = KvGetRegistryMessage(); !registry.empty()) message += "; " + registry;
        return fail(message);
    }
    return true;
}


}  // namespace kvstg
