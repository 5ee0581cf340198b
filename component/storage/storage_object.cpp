// CkStorage: binding to a platform storage, the accessors, commit, revert
// and teardown. Element operations are in storage_elements.cpp.
#include "storage/storage_object.h"

#include <cstring>
#include <utility>

#include "foundation/com_ptr.h"
#include "foundation/constants.h"

namespace {

// The limits of a path inside a compound file: the whole path in the ANSI
// code page with its terminator, one element name, and the elements.
constexpr size_t kMaxPathBytes = MAX_PATH;
constexpr size_t kMaxElementChars = 31;
constexpr int kMaxPathElements = CkStorage::kMaxPathStorages + 1;

IStorage* PlatformStorageOf(IkStorage* object) {
    LONG_PTR address = 0;
    if (object == nullptr || FAILED(object->GetIStorage(&address))) return nullptr;
    return reinterpret_cast<IStorage*>(address);
}

// Splits an ANSI path at backslashes, skipping empty elements. A trail byte
// of a double-byte character is never taken for a separator.
int SplitPath(const char* path, const char* starts[], size_t lengths[], int capacity) {
    int count = 0;
    const char* p = path;
    while (*p != 0) {
        while (*p == '\\') ++p;
        if (*p == 0) break;
        const char* start = p;
        while (*p != 0 && *p != '\\') {
            if (IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1] != 0) ++p;
            ++p;
        }
        if (count < capacity) {
            starts[count] = start;
            lengths[count] = static_cast<size_t>(p - start);
        }
        ++count;
    }
    return count;
}

}  // namespace

HRESULT CreateStorageObject(CkStorage** object, IkStorage** face) { return CreateDualObject(object, face); }

CkStorage::CkStorage() {
    for (PROPVARIANT& entry : m_siProps) PropVariantInit(&entry);
    for (PROPVARIANT& entry : m_dsiProps) PropVariantInit(&entry);
    ResetSummaryInformation();
    ResetDocSummaryInformation();
}

void CkStorage::ReleasePathStorages() {
    for (int i = m_nPathStorages - 1; i >= 0; --i) {
        m_apPathStorages[i]->Release();
        m_apPathStorages[i] = nullptr;
    }
    m_nPathStorages = 0;
}

void CkStorage::Unbind() {
    m_bValid = 0;
    if (m_pStorage != nullptr) {
        ReleasePathStorages();
        m_pStorage->Release();
        m_pStorage = nullptr;
    }
    if (m_pEnum != nullptr) {
        m_pEnum->Release();
        m_pEnum = nullptr;
    }
    m_bEnumStale = 1;
}

void CkStorage::SetLinks(IkStorage* parent, IkStorage* root) {
    // Each new link is taken before an old one goes, so that relinking to the
    // same object never drops its last reference on the way.
    IkStorage* self = this;
    if (parent != nullptr && parent != self) parent->AddRef();
    if (root != nullptr && root != self) root->AddRef();
    IkStorage* oldParent = std::exchange(m_pParent, parent);
    IkStorage* oldRoot = std::exchange(m_pRoot, root);
    if (oldParent != nullptr && oldParent != self) oldParent->Release();
    if (oldRoot != nullptr && oldRoot != self) oldRoot->Release();
}

void CkStorage::FinalRelease() {
    Unbind();
    m_strName.Empty();
    FreePropertyCaches();
    // The platform storages go first, then the objects above this one.
    SetLinks(nullptr, nullptr);
}

STDMETHODIMP CkStorage::InitializeStorage(BSTR szStorageName, IkStorage* lpParent, IkStorage* lpRoot,
                                               ULONG Flags) try {
    Unbind();
    SetLinks(lpParent, lpRoot);
    AnsiText name(szStorageName);

    LONG rootValid = 0;
    bool fileMode = lpRoot == nullptr || FAILED(lpRoot->IsValid(&rootValid)) || rootValid != 1;
    if (!fileMode) return OpenPath(name.get(), lpParent, lpRoot, Flags);

    HRESULT hr = StgOpenStorage(szStorageName, nullptr, Flags, nullptr, 0, &m_pStorage);
    if (FAILED(hr)) {
        m_pStorage = nullptr;
        SetLinks(nullptr, nullptr);
        return hr;
    }
    SetLinks(lpParent, this);
    m_strName = szStorageName;
    m_bValid = 1;
    return hr;
} KVSTG_METHOD_GUARD

HRESULT CkStorage::OpenPath(const char* path, IkStorage* lpParent, IkStorage* lpRoot, ULONG Flags) {
    // Everything is checked before anything is opened.
    if (path == nullptr || *path == 0) return STG_E_INVALIDNAME;
    if (std::strlen(path) + 1 > kMaxPathBytes) return STG_E_PATHNOTFOUND;
    const char* starts[kMaxPathElements];
    size_t lengths[kMaxPathElements];
    int count = SplitPath(path, starts, lengths, kMaxPathElements);
    if (count == 0) return STG_E_INVALIDNAME;
    if (count > kMaxPathElements) return STG_E_PATHNOTFOUND;
    OLECHAR elements[kMaxPathElements][kMaxPathBytes];
    for (int i = 0; i < count; ++i) {
        char element[kMaxPathBytes];
        std::memcpy(element, starts[i], lengths[i]);
        element[lengths[i]] = 0;
        AnsiToWide(elements[i], element, static_cast<int>(kMaxPathBytes));
        size_t units = 0;
        while (elements[i][units] != 0) ++units;
        if (units > kMaxElementChars) return STG_E_INVALIDNAME;
    }

    IStorage* start = PlatformStorageOf(path[0] == '\\' ? lpRoot : lpParent);
    if (start == nullptr) return STG_E_INVALIDPOINTER;

    HRESULT hr = start->OpenStorage(elements[0], nullptr, Flags, nullptr, 0, &m_pStorage);
    if (FAILED(hr)) {
        m_pStorage = nullptr;
        return hr;
    }
    for (int i = 1; i < count; ++i) {
        // The storage opened last moves, with its reference, into the path.
        m_apPathStorages[m_nPathStorages++] = m_pStorage;
        m_pStorage = nullptr;
        hr = m_apPathStorages[m_nPathStorages - 1]->OpenStorage(elements[i], nullptr, Flags, nullptr, 0,
                                                                &m_pStorage);
        if (FAILED(hr)) {
            m_pStorage = nullptr;
            ReleasePathStorages();
            return hr;
        }
    }
    char last[kMaxPathBytes];
    std::memcpy(last, starts[count - 1], lengths[count - 1]);
    last[lengths[count - 1]] = 0;
    m_strName = last;
    SetLinks(lpParent, lpRoot);
    m_bValid = 1;
    return hr;
}

STDMETHODIMP CkStorage::InitializeCreateStorage(BSTR szStorageName, IkStorage* lpParent, IkStorage* lpRoot,
                                                     ULONG Flags) try {
    Unbind();
    IStorage* parent = PlatformStorageOf(lpParent);
    if (parent == nullptr) return STG_E_INVALIDPOINTER;
    HRESULT hr = parent->CreateStorage(szStorageName, Flags, 0, 0, &m_pStorage);
    if (FAILED(hr)) {
        m_pStorage = nullptr;
        return hr;
    }
    m_strName = szStorageName;
    m_bValid = 1;
    SetLinks(lpParent, lpRoot);
    m_nPathStorages = 0;
    m_bEnumStale = 1;
    ResetSummaryInformation();
    ResetDocSummaryInformation();
    return S_OK;
} KVSTG_METHOD_GUARD

HRESULT CkStorage::BecomeRoot(HRESULT opened, BSTR name) {
    if (FAILED(opened)) {
        m_pStorage = nullptr;
        return opened;
    }
    m_strName = name;
    m_bValid = 1;
    SetLinks(nullptr, this);
    return S_OK;
}

STDMETHODIMP CkStorage::CreateStorageFile(BSTR lpszFilename, LONG lAccessMode) try {
    Unbind();
    HRESULT hr = StgCreateDocfile(lpszFilename, static_cast<DWORD>(lAccessMode), 0, &m_pStorage);
    return BecomeRoot(hr, lpszFilename);
} KVSTG_METHOD_GUARD

HRESULT CkStorage::BindMemory(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal, bool create) {
    Unbind();
    // The block belongs to the client: releasing the storage never frees it.
    KvComPtr<ILockBytes> bytes;
    HRESULT hr = CreateILockBytesOnHGlobal(reinterpret_cast<HGLOBAL>(hGlobal), FALSE, bytes.out());
    if (FAILED(hr)) return hr;
    // The storage takes its own reference to the byte array while it lives.
    DWORD mode = static_cast<DWORD>(lAccessMode);
    hr = create ? StgCreateDocfileOnILockBytes(bytes.get(), mode, 0, &m_pStorage)
                : StgOpenStorageOnILockBytes(bytes.get(), nullptr, mode, nullptr, 0, &m_pStorage);
    return BecomeRoot(hr, lpszFilename);
}

STDMETHODIMP CkStorage::CreateStorageMemory(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal) try {
    return BindMemory(lpszFilename, lAccessMode, hGlobal, true);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::OpenStorageMemory(BSTR lpszFilename, LONG lAccessMode, LONG_PTR hGlobal) try {
    return BindMemory(lpszFilename, lAccessMode, hGlobal, false);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::get_Name(BSTR* pVal) try {
    if (pVal == nullptr) return E_POINTER;
    *pVal = m_strName.AllocSysString();
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::put_Name(BSTR newName) try {
    m_strName = newName;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::IsValid(LONG* retval) try {
    if (retval == nullptr) return E_POINTER;
    *retval = m_bValid;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::GetMode(LONG* retval) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (retval == nullptr) return E_POINTER;
    STATSTG stat = {};
    HRESULT hr = m_pStorage->Stat(&stat, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) *retval = static_cast<LONG>(stat.grfMode);
    return hr;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::GetIStorage(LONG_PTR* retval) try {
    if (retval == nullptr) return E_POINTER;
    *retval = reinterpret_cast<LONG_PTR>(m_pStorage);
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::GetMIStorage(IUnknown** retval) try {
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    if (m_pStorage == nullptr) return Error(kErrorObjectNotValid);
    m_pStorage->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(retval));
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::Commit(LONG lCommitFlags) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    DWORD flags = static_cast<DWORD>(lCommitFlags);
    HRESULT hr = m_pStorage->Commit(flags);
    if (FAILED(hr)) return hr;
    for (int i = m_nPathStorages - 1; i >= 0; --i) {
        hr = m_apPathStorages[i]->Commit(flags);
        if (FAILED(hr)) return hr;
    }
    m_bEnumStale = 1;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::Revert() try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    HRESULT hr = m_pStorage->Revert();
    if (FAILED(hr)) return hr;
    m_bEnumStale = 1;
    return S_OK;
} KVSTG_METHOD_GUARD
