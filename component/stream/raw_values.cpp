// Raw values: Put and Get move bare little-endian bytes, the layout taken
// from the client's VARIANT (value_codec.h).
//
// Get changes the client's VARIANT only when the read succeeds; at the end of
// the stream it answers S_FALSE and leaves it as it was, whatever its type.
#include "stream/stream_bytes.h"
#include "stream/stream_object.h"

STDMETHODIMP CkStream::Put(LONG lSeekPosition, VARIANT* vBuffer) try {
    if (!m_bValid) return ReportNotValid();
    if (vBuffer == nullptr) return E_POINTER;
    HRESULT hr = PositionAt(lSeekPosition);
    if (FAILED(hr)) return hr;
    StreamSink sink(m_pStream);
    return ReportIfInvalidType(stream_values::PutRaw(sink, *vBuffer));
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::Get(LONG lSeekPosition, VARIANT* pvBuffer) try {
    if (!m_bValid) return ReportNotValid();
    if (pvBuffer == nullptr) return E_POINTER;
    HRESULT hr = PositionAt(lSeekPosition);
    if (FAILED(hr)) return hr;
    ULONGLONG left = 0;
    if (AtEndOfStream(&left)) return S_FALSE;
    StreamSource source(m_pStream, left);
    // On a multi-byte code page a string is read character by character.
    hr = stream_values::GetRaw(source, *pvBuffer, stream_values::AnsiCharactersOfCodePage());
    HRESULT placed = source.GiveBack();
    return ReportIfInvalidType(FAILED(hr) || SUCCEEDED(placed) ? hr : placed);
} KVSTG_METHOD_GUARD
