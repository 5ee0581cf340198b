// Typed values: VariantPut and VariantGet store self-describing records that
// nest (value_codec.h).
//
// VariantPut writes nothing unless the whole value, every element of every
// nested array included, has a stored form. VariantGet replaces the client's
// VARIANT (releasing what it held) only when a whole record was read; every
// other outcome leaves it as it was.
#include "stream/stream_bytes.h"
#include "stream/stream_object.h"

STDMETHODIMP CkStream::VariantPut(LONG lSeekPosition, VARIANT* pvBuffer) try {
    if (!m_bValid) return ReportNotValid();
    if (pvBuffer == nullptr) return E_POINTER;
    HRESULT hr = PositionAt(lSeekPosition);
    if (FAILED(hr)) return hr;
    StreamSink sink(m_pStream);
    return ReportIfInvalidType(stream_values::PutTyped(sink, *pvBuffer));
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::VariantGet(LONG lSeekPosition, VARIANT* pvBuffer) try {
    if (!m_bValid) return ReportNotValid();
    if (pvBuffer == nullptr) return E_POINTER;
    HRESULT hr = PositionAt(lSeekPosition);
    if (FAILED(hr)) return hr;
    ULONGLONG left = 0;
    if (AtEndOfStream(&left)) return S_FALSE;
    StreamSource source(m_pStream, left);
    VARIANT value;
    VariantInit(&value);
    hr = stream_values::GetTyped(source, &value);
    HRESULT placed = source.GiveBack();
    if (hr == S_OK && FAILED(placed)) {
        VariantClear(&value);
        hr = placed;
    }
    if (hr != S_OK) return ReportIfInvalidType(hr);
    VariantClear(pvBuffer);
    *pvBuffer = value;
    return S_OK;
} KVSTG_METHOD_GUARD
