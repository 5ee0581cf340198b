// Pictures and persisted objects: the stream holds exactly what the
// platform's persistence writes, from the seek pointer on, with no framing
// of the component's own. A picture is its own persistent form
// (IPersistStream::Save); an object is its class id, then its data. Nothing
// moves the seek pointer before the work and nothing truncates the stream.
//
// GetObject is the component's one user interface: a failed load (other
// than a class without IPersistStream) shows the "get error" box with the
// failure code before the failure is returned.
#include <cstdio>

#include "foundation/com_ptr.h"
#include "stream/stream_object.h"

namespace {

// The modal "get error" box: the code in lowercase hexadecimal, no prefix.
void ShowGetError(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned int>(hr));
    MessageBoxA(nullptr, text, "get error", MB_OK);
}

}  // namespace

STDMETHODIMP CkStream::PutPicture(IUnknown* pdPicture) try {
    if (!m_bValid) return ReportNotValid();
    if (pdPicture == nullptr) return E_POINTER;
    KvComPtr<IPersistStream> persist;
    HRESULT hr = pdPicture->QueryInterface(IID_IPersistStream, persist.out_void());
    if (FAILED(hr)) return hr;
    return persist->Save(m_pStream, TRUE);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::GetPicture(IUnknown** retval) try {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    HRESULT hr = OleLoadPicture(m_pStream, 0, FALSE, IID_IUnknown, reinterpret_cast<void**>(retval));
    if (FAILED(hr)) *retval = nullptr;  // what a failed load leaves there is no reference
    return hr;
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::PutObject(IUnknown* Object) try {
    if (!m_bValid) return ReportNotValid();
    if (Object == nullptr) return E_POINTER;
    KvComPtr<IPersistStream> persist;
    HRESULT hr = Object->QueryInterface(IID_IPersistStream, persist.out_void());
    if (SUCCEEDED(hr)) return OleSaveToStream(persist.get(), m_pStream);
    // Any other failure than a missing interface is the caller's answer:
    // there is no reference to save through.
    if (hr != E_NOINTERFACE) return hr;

    KvComPtr<IPersistStreamInit> init;
    hr = Object->QueryInterface(IID_IPersistStreamInit, init.out_void());
    if (FAILED(hr)) return hr;
    // The same layout as OleSaveToStream writes: the class id, then the data.
    // A class id that cannot be had or written would leave data that no load
    // can place, so either failure ends the member before the save.
    CLSID clsid;
    hr = init->GetClassID(&clsid);
    if (FAILED(hr)) return hr;
    hr = WriteClassStm(m_pStream, clsid);
    if (FAILED(hr)) return hr;
    return init->Save(m_pStream, TRUE);
} KVSTG_METHOD_GUARD

STDMETHODIMP CkStream::GetObject(IUnknown** retval) try {
    if (!m_bValid) return ReportNotValid();
    if (retval == nullptr) return E_POINTER;
    *retval = nullptr;
    // Where the class id lies, for the fallback below: a failed load may
    // leave the seek pointer anywhere after it.
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER start = {};
    HRESULT where = m_pStream->Seek(zero, STREAM_SEEK_CUR, &start);

    // Some runtimes leave a released reference in the out-argument of a
    // failed load: only a successful one is taken.
    IUnknown* loaded = nullptr;
    HRESULT hr = OleLoadFromStream(m_pStream, IID_IUnknown, reinterpret_cast<void**>(&loaded));
    if (SUCCEEDED(hr)) {
        *retval = loaded;
        return hr;
    }
    if (hr != E_NOINTERFACE) {
        ShowGetError(hr);
        return hr;
    }

    // The class has no IPersistStream: a local server of the class may load
    // it through IPersistStreamInit.
    if (FAILED(where)) return where;
    LARGE_INTEGER back;
    back.QuadPart = static_cast<LONGLONG>(start.QuadPart);
    hr = m_pStream->Seek(back, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    CLSID clsid;
    hr = ReadClassStm(m_pStream, &clsid);
    if (FAILED(hr)) return hr;
    KvComPtr<IUnknown> object;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.out_void());
    if (FAILED(hr)) return hr;
    KvComPtr<IPersistStreamInit> init;
    hr = object->QueryInterface(IID_IPersistStreamInit, init.out_void());
    if (FAILED(hr)) return hr;
    hr = init->Load(m_pStream);
    if (FAILED(hr)) return hr;
    *retval = object.detach();
    return hr;
} KVSTG_METHOD_GUARD
