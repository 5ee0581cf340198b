// CkvStorage: the factory's members.
//
// CompressStorageFile rewrites a compound file without ever putting its
// contents at risk: the whole file is copied into a new compound file beside
// it, which is committed and made durable, and only then replaces the
// original in one atomic step (keeping its permissions). The original is held
// open against writers all the while, so no commit can slip in between the
// copy and the replacement (where the platform cannot replace an open file,
// it is closed just before: there a writer may still slip in). Any failure
// leaves the original untouched, removes the new file and is reported.
#include "storage/factory.h"

#include <cstring>

#include "foundation/ansi_string.h"
#include "foundation/com_ptr.h"
#include "foundation/constants.h"
#include "foundation/dates.h"
#include "storage/storage_object.h"

namespace {

enum class RootKind { OpenFile, CreateFile, CreateMemory, OpenMemory };

// The common pattern of the four operations that return a root storage.
HRESULT MakeRoot(RootKind kind, BSTR name, LONG mode, LONG_PTR hGlobal, IkStorage** retval) {
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    if ((kind == RootKind::CreateMemory || kind == RootKind::OpenMemory) && hGlobal == 0) return S_FALSE;
    CkStorage* storage = nullptr;
    KvComPtr<IkStorage> face;
    if (FAILED(CreateStorageObject(&storage, face.out()))) return S_FALSE;
    HRESULT hr = E_UNEXPECTED;
    switch (kind) {
        case RootKind::OpenFile: hr = storage->InitializeStorage(name, nullptr, nullptr, static_cast<ULONG>(mode)); break;
        case RootKind::CreateFile: hr = storage->CreateStorageFile(name, mode); break;
        case RootKind::CreateMemory: hr = storage->CreateStorageMemory(name, mode, hGlobal); break;
        case RootKind::OpenMemory: hr = storage->OpenStorageMemory(name, mode, hGlobal); break;
    }
    if (FAILED(hr)) return hr;  // the object is torn down with `face`
    *retval = face.detach();
    return hr;
}

// The folder part of an ANSI path ("." when there is none).
void FolderOf(const char* path, char* folder, size_t size) {
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    if (backslash > slash) slash = backslash;
    if (slash == nullptr) {
        std::strncpy(folder, ".", size);
        return;
    }
    size_t length = static_cast<size_t>(slash - path);
    if (length == 0) length = 1;  // the root folder
    if (length >= size) length = size - 1;
    std::memcpy(folder, path, length);
    folder[length] = 0;
}

// Copies a compound file's whole contents, with the root's class id and
// state bits, into `target`, and commits it.
HRESULT CopyWholeFile(IStorage* original, IStorage* target) {
    HRESULT hr = original->CopyTo(0, nullptr, nullptr, target);
    if (SUCCEEDED(hr)) {
        STATSTG stat = {};
        hr = original->Stat(&stat, STATFLAG_NONAME);
        if (SUCCEEDED(hr)) hr = target->SetClass(stat.clsid);
        if (SUCCEEDED(hr)) hr = target->SetStateBits(stat.grfStateBits, 0xFFFFFFFF);
    }
    if (SUCCEEDED(hr)) hr = target->Commit(STGC_DEFAULT);
    return hr;
}

}  // namespace

STDMETHODIMP CkvStorage::OpenStorageFile(BSTR Filename, LONG AccessMode, IkStorage** retval) try {
    return MakeRoot(RootKind::OpenFile, Filename, AccessMode, 0, retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::CreateStorageFile(BSTR lpszFilename, LONG lAccessMode, IkStorage** retval) try {
    return MakeRoot(RootKind::CreateFile, lpszFilename, lAccessMode, 0, retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::CreateStorageMemory(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal,
                                             IkStorage** retval) try {
    return MakeRoot(RootKind::CreateMemory, lpszFilename, lAccessMode, hGlobal, retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::OpenStorageMemory(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal,
                                           IkStorage** retval) try {
    return MakeRoot(RootKind::OpenMemory, lpszFilename, lAccessMode, hGlobal, retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::IsStorageFile(BSTR lpszFilename, LONG* retval) try {
    if (retval == nullptr) return E_POINTER;
    HRESULT hr = StgIsStorageFile(lpszFilename);
    if (hr == S_OK) *retval = 1;
    if (hr == S_FALSE) *retval = 0;
    return hr;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::IsStorageMemory(LONG_PTR hGlobal, LONG* retval) try {
    if (retval == nullptr) return E_POINTER;
    // A handle of 0 makes the platform work on a fresh block; that block is
    // freed with the byte array rather than left behind.
    KvComPtr<ILockBytes> bytes;
    HRESULT hr =
        CreateILockBytesOnHGlobal(reinterpret_cast<HGLOBAL>(hGlobal), hGlobal == 0 ? TRUE : FALSE, bytes.out());
    if (FAILED(hr)) return hr;
    hr = StgIsStorageILockBytes(bytes.get());
    bytes.reset();
    *retval = hr == S_OK ? 1 : 0;
    return hr;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::CompressStorageFile(BSTR lpszFilename) try {
    HRESULT hr = StgIsStorageFile(lpszFilename);
    if (hr != S_OK) return hr;

    // The original stays open, denying writers, from before the copy until
    // its replacement is in place: a writer meanwhile gets a sharing error
    // instead of committing into a file that is about to be replaced.
    KvComPtr<IStorage> original;
    hr = StgOpenStorage(lpszFilename, nullptr, STGM_SHARE_DENY_WRITE | STGM_READ, nullptr, 0, original.out());
    if (FAILED(hr)) return hr;

    AnsiText path(lpszFilename);
    char folder[MAX_PATH];
    FolderOf(path.get(), folder, sizeof folder);
    char tempPath[MAX_PATH];
    if (GetTempFileNameA(folder, "kvs", 0, tempPath) == 0) return STG_E_ACCESSDENIED;

    WideText tempName(tempPath);
    KvComPtr<IStorage> temp;
    hr = StgCreateDocfile(tempName.get(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, temp.out());
    if (SUCCEEDED(hr)) hr = CopyWholeFile(original.get(), temp.get());
#if defined(KV_PLATFORM_CANNOT_REPLACE_OPEN_FILES)
    temp.reset();
    original.reset();  // at the last moment
#endif
    // Where open files can be replaced, the copy stays open until it is in
    // place: while the engine holds a new file it has no name, so a process
    // killed before the replacement (while it is made durable, say) leaves
    // no copy behind.
    if (SUCCEEDED(hr) && !ReplaceFileA(path.get(), tempPath, nullptr, 0, nullptr, nullptr)) {
        DWORD error = GetLastError();
        hr = error == ERROR_ACCESS_DENIED ? STG_E_ACCESSDENIED : HRESULT_FROM_WIN32(error);
    }
    temp.reset();
    original.reset();
    if (FAILED(hr)) {
        DeleteFileA(tempPath);
        return hr;
    }
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::AllocateMemoryHandle(LONG_PTR* retval) try {
    if (retval == nullptr) return E_POINTER;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_NODISCARD | GMEM_SHARE, 0);
    if (block == nullptr) return CTL_E_OUTOFMEMORY;
    *retval = reinterpret_cast<LONG_PTR>(block);
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::DeallocateMemoryHandle(LONG_PTR hGlobal) try {
    if (hGlobal == 0) return S_OK;
    if (GlobalFree(reinterpret_cast<HGLOBAL>(hGlobal)) != nullptr) {
        return Error(kErrorOutOfMemory);
    }
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkvStorage::ConvertToLocalTime(DATE InputDate, DATE* retval) try {
    if (retval == nullptr) return E_POINTER;
    FILETIME utc, local;
    if (!DateToFileTime(InputDate, &utc)) return Error(kErrorOutOfMemory);
    FileTimeToLocalFileTime(&utc, &local);
    DATE date = 0;
    if (!FileTimeToDate(local, &date)) return Error(kErrorOutOfMemory);
    *retval = date;
    return S_OK;
} KVSTG_METHOD_GUARD
