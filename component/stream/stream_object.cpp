// CkStream: positioning, size, records, blocks and the accessors.
//
// A stream object that holds no platform stream (one a client created
// directly) answers every member but IsValid and Name with error 31002.
// Counts and sizes from clients are checked before they reach the platform:
// a negative count is refused (E_INVALIDARG) instead of becoming a 4 GiB
// transfer, a null address with a non-zero count is E_POINTER, and a record
// offset beyond 32 bits is refused instead of wrapping.
#include "stream/stream_object.h"

#include "foundation/constants.h"

namespace {

constexpr ULONGLONG kMaxOffset = 0xFFFFFFFFull;

LARGE_INTEGER Displacement(LONGLONG value) {
    LARGE_INTEGER d;
    d.QuadPart = value;
    return d;
}

}  // namespace

HRESULT CreateStreamObject(CkStream** object, IkStream** face) { return CreateDualObject(object, face); }

void CkStream::FinalRelease() {
    if (m_bBlockHeld && m_hBlock != nullptr) {
        GlobalUnlock(m_hBlock);
        GlobalFree(m_hBlock);
        m_hBlock = nullptr;
    }
    if (m_pStream != nullptr) {
        m_pStream->Release();
        m_pStream = nullptr;
    }
    m_strName.Empty();
}

HRESULT CkStream::PositionAt(LONG lSeekPosition) {
    if (lSeekPosition < 0) return S_OK;
    return m_pStream->Seek(Displacement(static_cast<ULONG>(lSeekPosition)), STREAM_SEEK_SET, nullptr);
}

HRESULT CkStream::PositionAtRecord(LONG lRecordNumber, LONG lRecordSize) {
    if (lRecordNumber < 0) return S_OK;
    ULONGLONG offset = static_cast<ULONGLONG>(lRecordNumber) * static_cast<ULONGLONG>(lRecordSize);
    if (offset > kMaxOffset) return E_INVALIDARG;
    return m_pStream->Seek(Displacement(static_cast<LONGLONG>(offset)), STREAM_SEEK_SET, nullptr);
}

LONG CkStream::AtEndOfStream() {
    ULARGE_INTEGER position = {};
    if (FAILED(m_pStream->Seek(Displacement(0), STREAM_SEEK_CUR, &position))) return 1;
    STATSTG stat = {};
    if (FAILED(m_pStream->Stat(&stat, STATFLAG_NONAME))) return 1;
    return static_cast<ULONG>(position.QuadPart) >= static_cast<ULONG>(stat.cbSize.QuadPart) ? 1 : 0;
}

STDMETHODIMP CkStream::get_Name(BSTR* StreamName) {
    if (StreamName == nullptr) return E_POINTER;
    *StreamName = m_strName.AllocSysString();
    return S_OK;
}

STDMETHODIMP CkStream::put_Name(BSTR newName) {
    m_strName = newName;
    return S_OK;
}

STDMETHODIMP CkStream::get_IsValid(LONG* pVal) {
    if (pVal == nullptr) return E_POINTER;
    *pVal = m_bValid;
    return S_OK;
}

STDMETHODIMP CkStream::get_EOF(LONG* EOFState) {
    if (!m_bValid) return ReportNotValid();
    if (EOFState == nullptr) return E_POINTER;
    *EOFState = AtEndOfStream();
    return S_OK;
}

STDMETHODIMP CkStream::SetSize(LONG lNewSize) {
    if (!m_bValid) return ReportNotValid();
    if (lNewSize < 0) return S_FALSE;
    ULARGE_INTEGER size;
    size.QuadPart = static_cast<ULONG>(lNewSize);
    return m_pStream->SetSize(size);
}

STDMETHODIMP CkStream::GetSize(LONG* retval) {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    STATSTG stat = {};
    HRESULT hr = m_pStream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    *retval = static_cast<LONG>(static_cast<ULONG>(stat.cbSize.QuadPart));
    return hr;
}

STDMETHODIMP CkStream::Seek(LONG lMove, LONG lOrigin, LONG* retval) {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    // A negative move goes backwards: the displacement is sign-extended.
    ULARGE_INTEGER position = {};
    HRESULT hr = m_pStream->Seek(Displacement(lMove), static_cast<DWORD>(lOrigin), &position);
    if (FAILED(hr)) return hr;
    *retval = static_cast<LONG>(static_cast<ULONG>(position.QuadPart));
    return hr;
}

STDMETHODIMP CkStream::PutRecord(LONG lRecordNumber, LONG lRecordSize, LONG_PTR lRecordAddress) {
    if (!m_bValid) return ReportNotValid();
    if (lRecordSize < 0) return E_INVALIDARG;
    if (lRecordAddress == 0 && lRecordSize > 0) return E_POINTER;
    HRESULT hr = PositionAtRecord(lRecordNumber, lRecordSize);
    if (FAILED(hr)) return hr;
    return m_pStream->Write(reinterpret_cast<const void*>(lRecordAddress), static_cast<ULONG>(lRecordSize), nullptr);
}

STDMETHODIMP CkStream::GetRecord(LONG lRecordNumber, LONG lRecordSize, LONG_PTR lRecordAddress) {
    if (!m_bValid) return ReportNotValid();
    if (lRecordSize < 0) return E_INVALIDARG;
    if (lRecordAddress == 0 && lRecordSize > 0) return E_POINTER;
    HRESULT hr = PositionAtRecord(lRecordNumber, lRecordSize);
    if (FAILED(hr)) return hr;
    return m_pStream->Read(reinterpret_cast<void*>(lRecordAddress), static_cast<ULONG>(lRecordSize), nullptr);
}

STDMETHODIMP CkStream::PutBlock(LONG lSeekPosition, LONG lNumBytes, LONG_PTR lpBlock) {
    if (!m_bValid) return ReportNotValid();
    if (lNumBytes < 0) return E_INVALIDARG;
    if (lpBlock == 0 && lNumBytes > 0) return E_POINTER;
    HRESULT hr = PositionAt(lSeekPosition);
    if (FAILED(hr)) return hr;
    return m_pStream->Write(reinterpret_cast<const void*>(lpBlock), static_cast<ULONG>(lNumBytes), nullptr);
}

STDMETHODIMP CkStream::GetBlock(LONG lSeekPosition, LONG lNumBytes, LONG_PTR* retval) {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    if (lNumBytes < 0) return E_INVALIDARG;
    HRESULT hr = PositionAt(lSeekPosition);
    if (FAILED(hr)) return hr;

    if (m_bBlockHeld) {
        if (m_hBlock != nullptr) {
            GlobalUnlock(m_hBlock);
            GlobalFree(m_hBlock);
        }
    } else {
        m_bBlockHeld = 1;
    }
    m_hBlock = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(lNumBytes));
    void* block = m_hBlock ? GlobalLock(m_hBlock) : nullptr;
    if (block == nullptr) {
        if (m_hBlock != nullptr) GlobalFree(m_hBlock);
        m_hBlock = nullptr;
        *retval = 0;
        return E_OUTOFMEMORY;
    }
    hr = m_pStream->Read(block, static_cast<ULONG>(lNumBytes), nullptr);
    *retval = reinterpret_cast<LONG_PTR>(block);
    return hr;
}

STDMETHODIMP CkStream::Flush(LONG lCommitFlags) {
    if (!m_bValid) return ReportNotValid();
    return m_pStream->Commit(static_cast<DWORD>(lCommitFlags));
}

STDMETHODIMP CkStream::GetIStream(LONG_PTR* retval) {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    *retval = reinterpret_cast<LONG_PTR>(m_pStream);
    return S_OK;
}

STDMETHODIMP CkStream::GetMIStream(IUnknown** retval) {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    m_pStream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(retval));
    return S_OK;
}

STDMETHODIMP CkStream::GetMode(LONG* retval) {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    STATSTG stat = {};
    HRESULT hr = m_pStream->Stat(&stat, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) *retval = static_cast<LONG>(stat.grfMode);
    return hr;
}
