// CkStorage element operations: sub-storages, streams, listing, destroy,
// rename, move, copy, class identifier and element times.
//
// The two listing operations share one enumerator (m_pEnum). It goes stale
// after anything that changes the set of elements (a created storage or
// stream, a destroy or rename, a commit or revert) and is then obtained
// afresh; operations that do not change the set leave a listing in progress
// alone. Client memory addresses (class ids) must not be 0.
#include <cstring>

#include "foundation/com_ptr.h"
#include "foundation/constants.h"
#include "foundation/dates.h"
#include "storage/storage_object.h"
#include "stream/stream_object.h"

namespace {

IStorage* PlatformStorageOf(IkStorage* object) {
    LONG_PTR address = 0;
    if (object == nullptr || FAILED(object->GetIStorage(&address))) return nullptr;
    return reinterpret_cast<IStorage*>(address);
}

void FreePlatformName(LPOLESTR name) {
    if (name == nullptr) return;
    IMalloc* malloc = nullptr;
    if (SUCCEEDED(CoGetMalloc(MEMCTX_TASK, &malloc)) && malloc != nullptr) {
        malloc->Free(name);
        malloc->Release();
    }
}

enum class StorageTime { Creation, Modification, Access };

}  // namespace

template <class Bind>
HRESULT CkStorage::NewStorageObject(IkStorage** retval, Bind bind) {
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    CkStorage* child = nullptr;
    KvComPtr<IkStorage> face;
    if (FAILED(CreateStorageObject(&child, face.out()))) return Error(kErrorOutOfMemory);
    if (!m_bValid) return Error(kErrorObjectNotValid);
    HRESULT hr = bind(child);
    if (FAILED(hr)) return hr;  // the new object is torn down with `face`
    *retval = face.detach();
    return S_OK;
}

template <class Bind>
HRESULT CkStorage::NewStreamObject(BSTR name, IkStream** retval, Bind bind) {
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    CkStream* stream = nullptr;
    KvComPtr<IkStream> face;
    if (FAILED(CreateStreamObject(&stream, face.out()))) return Error(kErrorOutOfMemory);
    if (!m_bValid) return Error(kErrorObjectNotValid);
    // The platform writes the new stream straight into the object's field.
    HRESULT hr = bind(&stream->m_pStream);
    if (FAILED(hr)) {
        stream->m_pStream = nullptr;
        return hr;
    }
    stream->m_bValid = 1;
    stream->m_strName = name;
    *retval = face.detach();
    return S_OK;
}

STDMETHODIMP CkStorage::OpenStorage(BSTR StorageName, LONG Flags, IkStorage** retval) try {
    return NewStorageObject(retval, [&](CkStorage* child) {
        return child->InitializeStorage(StorageName, this, m_pRoot, static_cast<ULONG>(Flags));
    });
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::CreateStorage(BSTR lpszStorageName, LONG lAccessMode, IkStorage** retval) try {
    return NewStorageObject(retval, [&](CkStorage* child) {
        HRESULT hr = child->InitializeCreateStorage(lpszStorageName, this, m_pRoot, static_cast<ULONG>(lAccessMode));
        m_bEnumStale = 1;  // after every attempt on a valid object
        return hr;
    });
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::OpenStream(BSTR lpszStreamName, LONG lMode, IkStream** retval) try {
    return NewStreamObject(lpszStreamName, retval, [&](IStream** stream) {
        return m_pStorage->OpenStream(lpszStreamName, nullptr, static_cast<DWORD>(lMode), 0, stream);
    });
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::CreateStream(BSTR lpszStreamName, LONG lMode, IkStream** retval) try {
    return NewStreamObject(lpszStreamName, retval, [&](IStream** stream) {
        HRESULT hr = m_pStorage->CreateStream(lpszStreamName, static_cast<DWORD>(lMode), 0, 0, stream);
        if (SUCCEEDED(hr)) m_bEnumStale = 1;
        return hr;
    });
} KVSTG_METHOD_GUARD

HRESULT CkStorage::RefreshEnumerator(bool restart) {
    if (m_bEnumStale) {
        if (m_pEnum != nullptr) {
            m_pEnum->Release();
            m_pEnum = nullptr;
        }
        HRESULT hr = m_pStorage->EnumElements(0, nullptr, 0, &m_pEnum);
        if (FAILED(hr)) {
            m_pEnum = nullptr;
            return hr;
        }
        m_bEnumStale = 0;
        return S_OK;
    }
    return restart ? m_pEnum->Reset() : S_OK;
}

HRESULT CkStorage::FetchElement(SHORT* Type, BSTR* retval) {
    *retval = nullptr;
    STATSTG stat = {};
    ULONG fetched = 0;
    HRESULT hr = m_pEnum->Next(1, &stat, &fetched);
    if (Type != nullptr) *Type = KVSTG_STG_TYPE_NONE;
    if (hr != S_OK) return hr;
    if (Type != nullptr) *Type = static_cast<SHORT>(stat.type & 0xFFFF);
    *retval = SysAllocString(stat.pwcsName);
    FreePlatformName(stat.pwcsName);
    return S_OK;
}

STDMETHODIMP CkStorage::Directory(LONG Index, SHORT* Type, BSTR* retval) try {
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    if (m_pStorage == nullptr) return Error(kErrorObjectNotValid);
    if (Index < 0) return Error(kErrorInvalidIndex);
    HRESULT hr = RefreshEnumerator(true);
    if (FAILED(hr)) return hr;
    if (Index > 0 && m_pEnum->Skip(static_cast<ULONG>(Index)) != S_OK) {
        m_bEnumStale = 1;
        return Error(kErrorInvalidIndex);
    }
    return FetchElement(Type, retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::EnumDirectory(LONG lRelativePos, SHORT* Type, BSTR* retval) try {
    if (m_pStorage == nullptr) return Error(kErrorObjectNotValid);
    if (retval == nullptr) return E_POINTER;
    HRESULT hr = RefreshEnumerator(lRelativePos == KVSTG_STG_ENUM_START);
    if (FAILED(hr)) return hr;
    return FetchElement(Type, retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::DestroyElement(BSTR lpszName) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    HRESULT hr = m_pStorage->DestroyElement(lpszName);
    if (FAILED(hr)) return hr;
    m_bEnumStale = 1;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::RenameElement(BSTR lpszOldName, BSTR lpszNewName) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    HRESULT hr = m_pStorage->RenameElement(lpszOldName, lpszNewName);
    if (FAILED(hr)) return hr;
    m_bEnumStale = 1;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::MoveElementTo(BSTR lpszElementName, BSTR lpszNewName, IkStorage* lpDestStorage,
                                      LONG lFlags) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    IStorage* destination = PlatformStorageOf(lpDestStorage);
    const OLECHAR* newName = lpszNewName != nullptr ? lpszNewName : lpszElementName;
    return m_pStorage->MoveElementTo(lpszElementName, destination, newName, static_cast<DWORD>(lFlags));
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::CopyTo(IkStorage* lpDestStorage) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    return m_pStorage->CopyTo(0, nullptr, nullptr, PlatformStorageOf(lpDestStorage));
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::SetClass(LONG_PTR refCLSID) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (refCLSID == 0) return E_POINTER;
    CLSID clsid;
    std::memcpy(&clsid, reinterpret_cast<const void*>(refCLSID), sizeof clsid);
    return m_pStorage->SetClass(clsid);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::GetClass(LONG_PTR lpCLSID) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (lpCLSID == 0) return E_POINTER;
    STATSTG stat = {};
    HRESULT hr = m_pStorage->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    std::memcpy(reinterpret_cast<void*>(lpCLSID), &stat.clsid, sizeof stat.clsid);
    return S_OK;
} KVSTG_METHOD_GUARD

HRESULT CkStorage::ReadDate(int which, DATE* retval) {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    if (retval == nullptr) return E_POINTER;
    STATSTG stat = {};
    HRESULT hr = m_pStorage->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) {
        *retval = 0.0;
        return hr;
    }
    auto time = static_cast<StorageTime>(which);
    const FILETIME& ft = time == StorageTime::Creation ? stat.ctime
                         : time == StorageTime::Modification ? stat.mtime
                                                             : stat.atime;
    if (time == StorageTime::Access && ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0) {
        *retval = 0.0;
        return S_OK;
    }
    if (!FileTimeToDate(ft, retval)) {
        *retval = 0.0;
        return Error(kErrorOutOfMemory);
    }
    return S_OK;
}

STDMETHODIMP CkStorage::GetCreationDate(DATE* retval) try {
    return ReadDate(static_cast<int>(StorageTime::Creation), retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::GetLastModifyDate(DATE* retval) try {
    return ReadDate(static_cast<int>(StorageTime::Modification), retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::GetLastAccessDate(DATE* retval) try {
    return ReadDate(static_cast<int>(StorageTime::Access), retval);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStorage::SetElementTimes(BSTR lpszElement, DATE CreationDate, DATE LastModifyDate,
                                        DATE LastAccessDate) try {
    if (!m_bValid) return Error(kErrorObjectNotValid);
    FILETIME creation, access, modification;
    if (!DateToFileTime(CreationDate, &creation) || !DateToFileTime(LastAccessDate, &access) ||
        !DateToFileTime(LastModifyDate, &modification)) {
        return Error(kErrorOutOfMemory);
    }
    return m_pStorage->SetElementTimes(lpszElement, &creation, &access, &modification);
} KVSTG_METHOD_GUARD
