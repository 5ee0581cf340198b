// Persistent objects in streams: a class id (WriteClassStm), then the
// object's own data, which only the object reads and writes.
#include <kvplatform/activation.h>
#include <kvplatform/persist.h>

namespace {

// Releases the reference it holds on every path out.
template <class T>
struct Held {
    T* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
    void** out() { return reinterpret_cast<void**>(&p); }
};

}  // namespace

extern "C" {

const IID IID_IPersist = {0x0000010C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistStream = {0x00000109, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistStreamInit = {0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
const IID IID_IPicture = {0x7BF80980, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};
const IID IID_IPictureDisp = {0x7BF80981, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};
const CLSID CLSID_StdPicture = {0x0BE35204, 0x8F91, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

KVAPI HRESULT OleSaveToStream(IPersistStream* pPStm, IStream* pStm) {
    if (!pPStm) return OLE_E_BLANK;
    if (!pStm) return E_INVALIDARG;
    CLSID clsid;
    HRESULT hr = pPStm->GetClassID(&clsid);
    if (FAILED(hr)) return hr;
    hr = WriteClassStm(pStm, clsid);
    if (FAILED(hr)) return hr;
    return pPStm->Save(pStm, TRUE);
}

KVAPI HRESULT OleLoadFromStream(IStream* pStm, REFIID iidInterface, void** ppvObj) {
    if (!ppvObj) return E_POINTER;
    *ppvObj = nullptr;
    if (!pStm) return E_INVALIDARG;
    CLSID clsid;
    HRESULT hr = ReadClassStm(pStm, &clsid);
    if (FAILED(hr)) return hr;
    Held<IUnknown> object;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, object.out());
    if (FAILED(hr)) return hr;
    Held<IPersistStream> persist;
    hr = object.p->QueryInterface(IID_IPersistStream, persist.out());
    if (FAILED(hr)) return E_NOINTERFACE;
    hr = persist.p->Load(pStm);
    if (FAILED(hr)) return hr;
    return object.p->QueryInterface(iidInterface, ppvObj);
}

}  // extern "C"
