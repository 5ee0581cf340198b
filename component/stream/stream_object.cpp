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
#include "stream/stream_bytes.h"

#include <cstring>
#include <new>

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

LONG CkStream::AtEndOfStream(ULONGLONG* left) {
    if (left != nullptr) *left = 0;
    ULARGE_INTEGER position = {};
    if (FAILED(m_pStream->Seek(Displacement(0), STREAM_SEEK_CUR, &position))) return 1;
    STATSTG stat = {};
    if (FAILED(m_pStream->Stat(&stat, STATFLAG_NONAME))) return 1;
    if (left != nullptr && stat.cbSize.QuadPart > position.QuadPart) *left = stat.cbSize.QuadPart - position.QuadPart;
    return position.QuadPart >= stat.cbSize.QuadPart ? 1 : 0;
}

STDMETHODIMP CkStream::get_Name(BSTR* StreamName) try {
    if (StreamName == nullptr) return E_POINTER;
    *StreamName = m_strName.AllocSysString();
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::put_Name(BSTR newName) try {
    m_strName = newName;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::get_IsValid(LONG* pVal) try {
    if (pVal == nullptr) return E_POINTER;
    *pVal = m_bValid;
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::get_EOF(LONG* EOFState) try {
    if (!m_bValid) return ReportNotValid();
    if (EOFState == nullptr) return E_POINTER;
    *EOFState = AtEndOfStream();
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::SetSize(LONG lNewSize) try {
    if (!m_bValid) return ReportNotValid();
    if (lNewSize < 0) return S_FALSE;
    ULARGE_INTEGER size;
    size.QuadPart = static_cast<ULONG>(lNewSize);
    return m_pStream->SetSize(size);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::GetSize(LONG* retval) try {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    STATSTG stat = {};
    HRESULT hr = m_pStream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    *retval = static_cast<LONG>(static_cast<ULONG>(stat.cbSize.QuadPart));
    return hr;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::Seek(LONG lMove, LONG lOrigin, LONG* retval) try {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    // A negative move goes backwards: the displacement is sign-extended.
    ULARGE_INTEGER position = {};
    HRESULT hr = m_pStream->Seek(Displacement(lMove), static_cast<DWORD>(lOrigin), &position);
    if (FAILED(hr)) return hr;
    *retval = static_cast<LONG>(static_cast<ULONG>(position.QuadPart));
    return hr;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::PutRecord(LONG lRecordNumber, LONG lRecordSize, LONG_PTR lRecordAddress) try {
    if (!m_bValid) return ReportNotValid();
    if (lRecordSize < 0) return E_INVALIDARG;
    if (lRecordAddress == 0 && lRecordSize > 0) return E_POINTER;
    HRESULT hr = PositionAtRecord(lRecordNumber, lRecordSize);
    if (FAILED(hr)) return hr;
    return m_pStream->Write(reinterpret_cast<const void*>(lRecordAddress), static_cast<ULONG>(lRecordSize), nullptr);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::GetRecord(LONG lRecordNumber, LONG lRecordSize, LONG_PTR lRecordAddress) try {
    if (!m_bValid) return ReportNotValid();
    if (lRecordSize < 0) return E_INVALIDARG;
    if (lRecordAddress == 0 && lRecordSize > 0) return E_POINTER;
    HRESULT hr = PositionAtRecord(lRecordNumber, lRecordSize);
    if (FAILED(hr)) return hr;
    return m_pStream->Read(reinterpret_cast<void*>(lRecordAddress), static_cast<ULONG>(lRecordSize), nullptr);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::PutBlock(LONG lSeekPosition, LONG lNumBytes, LONG_PTR lpBlock) try {
    if (!m_bValid) return ReportNotValid();
    if (lNumBytes < 0) return E_INVALIDARG;
    if (lpBlock == 0 && lNumBytes > 0) return E_POINTER;
    HRESULT hr = PositionAt(lSeekPosition);
    if (FAILED(hr)) return hr;
    return m_pStream->Write(reinterpret_cast<const void*>(lpBlock), static_cast<ULONG>(lNumBytes), nullptr);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::GetBlock(LONG lSeekPosition, LONG lNumBytes, LONG_PTR* retval) try {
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
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::Flush(LONG lCommitFlags) try {
    if (!m_bValid) return ReportNotValid();
    return m_pStream->Commit(static_cast<DWORD>(lCommitFlags));
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::GetIStream(LONG_PTR* retval) try {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    *retval = reinterpret_cast<LONG_PTR>(m_pStream);
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::GetMIStream(IUnknown** retval) try {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    m_pStream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(retval));
    return S_OK;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::GetMode(LONG* retval) try {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    STATSTG stat = {};
    HRESULT hr = m_pStream->Stat(&stat, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) *retval = static_cast<LONG>(stat.grfMode);
    return hr;
} KVSTG_METHOD_GUARD

HRESULT StreamSource::Read(void* data, ULONG size, ULONG* delivered) {
    BYTE* out = static_cast<BYTE*>(data);
    ULONG done = 0;
    HRESULT hr = S_OK;
    while (done < size) {
        if (m_next < m_end) {
            ULONG n = m_end - m_next < size - done ? m_end - m_next : size - done;
            std::memcpy(out + done, m_buffer + m_next, n);
            m_next += n;
            done += n;
            continue;
        }
        // The end of the stream as it was measured: nothing more to read.
        if (m_sized && m_unread == 0) break;
        const ULONG want = size - done;
        const ULONG ahead = m_unread < m_block ? static_cast<ULONG>(m_unread) : m_block;
        ULONG got = 0;
        if (ahead > want && ReadyBuffer(ahead)) {
            m_next = m_end = 0;
            hr = m_pStream->Read(m_buffer, ahead, &got);
            if (got > ahead) got = ahead;
            m_unread -= got < m_unread ? got : m_unread;
            m_end = got;
            if (got > 0) m_delivered = true;
            if (!m_sized && m_endUnknown && SUCCEEDED(hr) && got < ahead) FoundEnd();
            if (got > 0) {
                hr = S_OK;  // the bytes that arrived are served; a failure shows again at the next read
                continue;
            }
            if (SUCCEEDED(hr)) break;  // the end of the data
            // Read ahead failed: exactly the bytes asked for, as unbuffered.
        }
        hr = m_pStream->Read(out + done, want, &got);
        if (got > want) got = want;
        m_unread -= got < m_unread ? got : m_unread;
        done += got;
        if (got > 0) m_delivered = true;
        if (!m_sized && m_endUnknown && SUCCEEDED(hr) && got < want) FoundEnd();
        if (FAILED(hr) || got < want) break;
    }
    *delivered = done;
    m_remaining -= done < m_remaining ? done : m_remaining;
    return FAILED(hr) ? hr : S_OK;
}

// Room for a read ahead of `size` bytes; the next block is larger. False
// when there is no memory for it (the bytes are then read as asked for).
bool StreamSource::ReadyBuffer(ULONG size) {
    const ULONG next = m_block == kFirstBlock ? kBlock : m_block < kLargestBlock ? m_block * 2 : m_block;
    if (size > kFirstBlock) {
        if (!m_large || m_largeSize < size) {
            m_large.reset(new (std::nothrow) BYTE[m_block]);
            m_largeSize = m_large ? m_block : 0;
            if (!m_large) return false;
        }
        m_buffer = m_large.get();
    } else {
        m_buffer = m_first;
    }
    m_block = next;
    return true;
}

HRESULT StreamSource::GiveBack() {
    const ULONG left_over = m_end - m_next;
    m_next = m_end = 0;
    if (left_over == 0) return S_OK;
    m_unread += left_over;
    LARGE_INTEGER back;
    back.QuadPart = -static_cast<LONGLONG>(left_over);
    return m_pStream->Seek(back, STREAM_SEEK_CUR, nullptr);
}
