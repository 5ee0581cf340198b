// Loading type libraries from files and modules.
//
// A file either holds a type library itself or is a module whose TYPELIB
// resource holds one (resource 1, or the number after a final "\N" in the
// path). The bytes are copied and the module let go before they are read,
// so a library never depends on the module staying loaded. What is read is
// kept in the process-wide cache (library_cache.h): a file that has not
// changed is neither opened nor parsed again.
#include "com/entry_guard.h"
#include "com/text_util.h"
#include "typelib/library_cache.h"
#include "typelib/msft_reader.h"
#include "typelib/type_objects.h"

#include <kvplatform/codepage.h>
#include <kvplatform/module.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using kv::typelib::LibraryData;

bool read_file(const std::string& path, std::vector<BYTE>& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    BYTE buffer[65536];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    return ok;
}

bool is_module(const std::vector<BYTE>& bytes) {
    return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

// The type library a module carries as its TYPELIB resource `id`.
// A failure of the module calls is a lack of memory when they say so.
HRESULT load_failure() { return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : TYPE_E_CANTLOADLIBRARY; }

HRESULT module_resource(const std::string& path, WORD id, std::vector<BYTE>& out) {
    SetLastError(ERROR_SUCCESS);
    HMODULE module = LoadLibraryA(kv::ansi_from_native(path).c_str());
    if (module == nullptr) return load_failure();
    DWORD size = 0;
    SetLastError(ERROR_SUCCESS);
    const void* data = KvFindResource(module, "TYPELIB", 0, id, &size);
    HRESULT hr = data == nullptr ? load_failure() : TYPE_E_CANTLOADLIBRARY;
    if (data != nullptr) {
        const BYTE* bytes = static_cast<const BYTE*>(data);
        out.assign(bytes, bytes + size);
        hr = S_OK;
    }
    FreeLibrary(module);
    return hr;
}

HRESULT load(const std::u16string& name, ITypeLib** out) {
    std::string path = kv::utf8_from_utf16(name);
    std::string file;
    WORD resource = 1;
    kv::typelib::FileIdentity identity;
    if (!kv::typelib::locate_library(path, &file, &resource, &identity)) return TYPE_E_CANTLOADLIBRARY;
    if ((*out = kv::typelib::find_cached_library(file, resource, identity)) != nullptr) return S_OK;

    std::vector<BYTE> bytes;
    if (!read_file(file, bytes)) return TYPE_E_CANTLOADLIBRARY;
    // A resource number after the module's name names a module, never a
    // library file.
    if (file != path && !is_module(bytes)) return TYPE_E_CANTLOADLIBRARY;
    if (is_module(bytes)) {
        std::vector<BYTE> library;
        HRESULT hr = module_resource(file, resource, library);
        if (FAILED(hr)) return hr;
        bytes.swap(library);
    }
    auto data = std::make_unique<LibraryData>();
    HRESULT hr = kv::typelib::read_msft(bytes.data(), bytes.size(), *data);
    if (FAILED(hr)) return hr;
    *out = kv::typelib::keep_library(file, resource, identity, kv::typelib::make_type_lib(std::move(data)));
    return S_OK;
}

}  // namespace

extern "C" {

HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) try {
    if (pptlib == nullptr) return E_POINTER;
    *pptlib = nullptr;
    if (szFile == nullptr) return E_INVALIDARG;
    if (regkind != REGKIND_DEFAULT && regkind != REGKIND_REGISTER && regkind != REGKIND_NONE) return E_INVALIDARG;
    std::u16string file(szFile, kv::wide_length(szFile));
    HRESULT hr = load(file, pptlib);
    if (FAILED(hr)) return hr;
    if (regkind == REGKIND_REGISTER) {
        hr = RegisterTypeLib(*pptlib, szFile, nullptr);
        if (FAILED(hr)) {
            (*pptlib)->Release();
            *pptlib = nullptr;
        }
    }
    return hr;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib); }

}  // extern "C"
