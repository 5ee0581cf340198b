// Text fields: PutString writes one delimited field, GetString reads the next
// one back (value_codec.h). Both work at the current seek pointer.
//
// GetString replaces the client's string only when a field was read; at the
// end of the stream, or when a read fails, the string stays as it was.
#include "stream/stream_bytes.h"
#include "stream/stream_object.h"

STDMETHODIMP CkStream::PutString(BSTR lpszString, SHORT iVarType, SHORT bComma) try {
    if (!m_bValid) return ReportNotValid();
    StreamSink sink(m_pStream);
    return ReportIfInvalidType(
        stream_values::PutField(sink, lpszString, SysStringLen(lpszString), iVarType, bComma != 0));
} KVSTG_METHOD_GUARD

// The end is found by reading: a read at the seek pointer that delivers
// nothing is the end AtEndOfStream tells (S_FALSE, nothing changed), and
// the read ahead is the one a measured end allows, as the platform's stream
// delivers only what it holds. Only a first read that fails asks
// AtEndOfStream, whose answer stands as before: the end (or a stream that
// cannot tell) is S_FALSE, anywhere else the failure.
STDMETHODIMP CkStream::GetString(BSTR* lpbstrString) try {
    if (!m_bValid) return ReportNotValid();
    if (lpbstrString == nullptr) return E_POINTER;
    StreamSource source(m_pStream);
    BSTR text = nullptr;
    HRESULT hr = stream_values::GetField(source, &text);
    HRESULT placed = source.GiveBack();
    if (FAILED(hr) && !source.Delivered() && AtEndOfStream()) return S_FALSE;
    if (hr == S_OK && FAILED(placed)) {
        SysFreeString(text);
        hr = placed;
    }
    if (hr != S_OK) return hr;
    SysFreeString(*lpbstrString);
    *lpbstrString = text;
    return S_OK;
} KVSTG_METHOD_GUARD
