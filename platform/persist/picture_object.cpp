// The picture object: its state, IPicture, IPersistStream, OleLoadPicture
// and its class object.
//
// Loading reads the standard picture form when the bytes at the seek pointer
// begin with its signature and otherwise an image file's bare bytes. Bytes
// are read in growing runs until the header reader knows where the image
// ends, so neither a lying count nor a long stream behind the image makes
// the load take more memory than about twice the image; the seek pointer
// ends right after the picture's bytes.
#include "persist/picture_object.h"

#include "com/text_util.h"
#include "com/unknown_object.h"
#include "persist/image_header.h"

#include <kvplatform/activation.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace kv::picture {
namespace {

constexpr uint8_t kFormSignature[4] = {'l', 't', 0, 0};
constexpr size_t kFormHeader = 8;
constexpr size_t kFirstRun = 64 * 1024;

struct Content {
    ImageHeader header;  // type PICTYPE_NONE and no bytes for an empty picture
    std::vector<uint8_t> bytes;
};

// Appends up to `count` bytes from the stream; `*ended` when it gave fewer.
HRESULT read_onto(IStream* stream, std::vector<uint8_t>* buffer, size_t count, bool* ended) {
    size_t old_size = buffer->size();
    buffer->resize(old_size + count);
    size_t got_total = 0;
    *ended = false;
    while (got_total < count) {
        ULONG ask = static_cast<ULONG>(std::min<size_t>(count - got_total, 0x40000000));
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer->data() + old_size + got_total, ask, &got);
        if (FAILED(hr)) {
            buffer->resize(old_size + got_total);
            return hr;
        }
        got_total += got;
        if (got < ask) {
            *ended = true;
            break;
        }
    }
    buffer->resize(old_size + got_total);
    return S_OK;
}

// The standard form's payload of `count` bytes, read in runs so that a count
// beyond the stream's end costs no more than the bytes that are there.
HRESULT load_form(IStream* stream, size_t count, Content* out) {
    std::vector<uint8_t> payload;
    while (payload.size() < count) {
        size_t run = std::min(count - payload.size(), std::max(kFirstRun, payload.size()));
        bool ended = false;
        if (HRESULT hr = read_onto(stream, &payload, run, &ended); FAILED(hr)) return hr;
        if (ended && payload.size() < count) return CTL_E_INVALIDPICTURE;
    }
    if (count == 0) {
        out->header = ImageHeader{};
        out->bytes.clear();
        return S_OK;
    }
    ImageHeader header;
    if (read_image_header(payload.data(), payload.size(), &header) != Parse::ok) return CTL_E_INVALIDPICTURE;
    out->header = header;
    out->bytes = std::move(payload);  // all of what was stored, as it was stored
    return S_OK;
}

// An image file's bare bytes: `buffer` holds the first ones read.
HRESULT load_bare(IStream* stream, std::vector<uint8_t> buffer, bool ended, size_t limit, Content* out) {
    for (;;) {
        ImageHeader header;
        Parse parse = read_image_header(buffer.data(), buffer.size(), &header);
        if (parse == Parse::invalid) return CTL_E_INVALIDPICTURE;
        if (parse == Parse::ok) {
            // Give back what was read beyond the image.
            if (size_t extra = buffer.size() - header.length; extra > 0) {
                LARGE_INTEGER back;
                back.QuadPart = -static_cast<LONGLONG>(extra);
                if (HRESULT hr = stream->Seek(back, STREAM_SEEK_CUR, nullptr); FAILED(hr)) return hr;
            }
            buffer.resize(header.length);
            out->header = header;
            out->bytes = std::move(buffer);
            return S_OK;
        }
        if (ended || buffer.size() >= limit) return CTL_E_INVALIDPICTURE;
        size_t run = std::min(limit - buffer.size(), std::max(kFirstRun, buffer.size()));
        if (HRESULT hr = read_onto(stream, &buffer, run, &ended); FAILED(hr)) return hr;
    }
}

// Reads a picture from the seek pointer, taking at most `limit` bytes.
HRESULT load_content(IStream* stream, size_t limit, Content* out) {
    if (!stream) return E_POINTER;
    try {
        std::vector<uint8_t> start;
        bool ended = false;
        if (HRESULT hr = read_onto(stream, &start, std::min(kFormHeader, limit), &ended); FAILED(hr)) return hr;
        if (start.size() == kFormHeader && std::memcmp(start.data(), kFormSignature, 4) == 0) {
            size_t count = le32(start.data() + 4);
            if (count > limit - kFormHeader) return CTL_E_INVALIDPICTURE;
            return load_form(stream, count, out);
        }
        if (start.empty()) return CTL_E_INVALIDPICTURE;
        return load_bare(stream, std::move(start), ended, limit, out);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT write_all(IStream* stream, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ULONG ask = static_cast<ULONG>(std::min<size_t>(size, 0x40000000));
        ULONG put = 0;
        HRESULT hr = stream->Write(p, ask, &put);
        if (FAILED(hr)) return hr;
        if (put == 0) return STG_E_MEDIUMFULL;
        p += put;
        size -= put;
    }
    return S_OK;
}

// The members of the picture's dispatch interface, by name.
struct DispatchMember {
    const char16_t* name;
    DISPID id;
};
constexpr DispatchMember kDispatchMembers[] = {
    {u"Handle", DISPID_PICT_HANDLE}, {u"hPal", DISPID_PICT_HPAL},     {u"Type", DISPID_PICT_TYPE},
    {u"Width", DISPID_PICT_WIDTH},   {u"Height", DISPID_PICT_HEIGHT}, {u"Render", DISPID_PICT_RENDER},
};

class Picture final
    : public kv::UnknownObject<kv::Face<IPicture, IID_IPicture>,
                               kv::Face<IPersistStream, IID_IPersistStream, IID_IPersist>,
                               kv::Face<IPictureDisp, IID_IPictureDisp, IID_IDispatch>> {
public:
    // IPicture. There are no device contexts or drawing handles here: the
    // handle and the palette are 0 and drawing is not offered.
    STDMETHOD(get_Handle)(OLE_HANDLE* pHandle) override { return answer(pHandle, OLE_HANDLE(0)); }
    STDMETHOD(get_hPal)(OLE_HANDLE* phPal) override { return answer(phPal, palette_); }
    STDMETHOD(get_Type)(SHORT* pType) override { return answer(pType, content_.header.type); }
    STDMETHOD(get_Width)(OLE_XSIZE_HIMETRIC* pWidth) override { return answer(pWidth, content_.header.width); }
    STDMETHOD(get_Height)(OLE_YSIZE_HIMETRIC* pHeight) override { return answer(pHeight, content_.header.height); }
    STDMETHOD(Render)(HDC, LONG, LONG, LONG, LONG, OLE_XPOS_HIMETRIC, OLE_YPOS_HIMETRIC, OLE_XSIZE_HIMETRIC,
                      OLE_YSIZE_HIMETRIC, LPCRECT) override {
        return E_NOTIMPL;
    }
    STDMETHOD(set_hPal)(OLE_HANDLE hPal) override {
        palette_ = hPal;
        return S_OK;
    }
    STDMETHOD(get_CurDC)(HDC* phDC) override { return answer(phDC, static_cast<HDC>(nullptr)); }
    STDMETHOD(SelectPicture)(HDC, HDC* phDCOut, OLE_HANDLE* phBmpOut) override {
        if (phDCOut) *phDCOut = nullptr;
        if (phBmpOut) *phBmpOut = 0;
        return E_NOTIMPL;
    }
    // The original bytes are the only form a picture has here; the flag is
    // kept for the caller.
    STDMETHOD(get_KeepOriginalFormat)(BOOL* pKeep) override { return answer(pKeep, keep_original_); }
    STDMETHOD(put_KeepOriginalFormat)(BOOL keep) override {
        keep_original_ = keep ? TRUE : FALSE;
        return S_OK;
    }
    STDMETHOD(PictureChanged)() override {
        dirty_ = true;
        return S_OK;
    }
    // The image file itself.
    STDMETHOD(SaveAsFile)(IStream* pStream, BOOL, LONG* pCbSize) override {
        if (!pStream) return E_POINTER;
        if (content_.bytes.size() > 0x7FFFFFFF) return E_FAIL;
        HRESULT hr = write_all(pStream, content_.bytes.data(), content_.bytes.size());
        if (SUCCEEDED(hr) && pCbSize) *pCbSize = static_cast<LONG>(content_.bytes.size());
        return hr;
    }
    STDMETHOD(get_Attributes)(DWORD* pDwAttr) override { return answer(pDwAttr, content_.header.attributes); }

    // IPersistStream.
    STDMETHOD(GetClassID)(CLSID* pClassID) override { return answer(pClassID, CLSID_StdPicture); }
    STDMETHOD(IsDirty)() override { return dirty_ ? S_OK : S_FALSE; }
    STDMETHOD(Load)(IStream* pStm) override { return load(pStm, SIZE_MAX); }
    STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty) override {
        if (!pStm) return E_POINTER;
        if (content_.bytes.size() > 0xFFFFFFFFu) return E_FAIL;
        uint8_t head[kFormHeader];
        std::memcpy(head, kFormSignature, 4);
        uint32_t count = static_cast<uint32_t>(content_.bytes.size());
        for (int i = 0; i < 4; ++i) head[4 + i] = uint8_t(count >> (8 * i));
        HRESULT hr = write_all(pStm, head, sizeof head);
        if (SUCCEEDED(hr)) hr = write_all(pStm, content_.bytes.data(), content_.bytes.size());
        if (SUCCEEDED(hr) && fClearDirty) dirty_ = false;
        return hr;
    }
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pcbSize) override {
        if (!pcbSize) return E_POINTER;
        pcbSize->QuadPart = kFormHeader + content_.bytes.size();
        return S_OK;
    }

    // IPictureDisp. The standard library this platform carries describes
    // no picture, so there is no type description: names bind through
    // GetIDsOfNames.
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override { return answer(pctinfo, UINT(0)); }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_POINTER;
        *ppTInfo = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (!rgszNames || !rgDispId || cNames == 0) return E_INVALIDARG;
        for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
        if (!rgszNames[0]) return DISP_E_UNKNOWNNAME;
        std::u16string_view name(rgszNames[0], kv::wide_length(rgszNames[0]));
        for (const DispatchMember& m : kDispatchMembers) {
            if (!kv::equal_ascii_nocase(name, m.name)) continue;
            rgDispId[0] = m.id;
            return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;  // the members' arguments have no names to bind
        }
        return DISP_E_UNKNOWNNAME;
    }
    STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (!pDispParams || (pDispParams->cArgs > 0 && !pDispParams->rgvarg)) return E_INVALIDARG;
        if (dispIdMember == DISPID_PICT_RENDER) return invoke_render(wFlags, *pDispParams, puArgErr);
        LONG value = 0;
        switch (dispIdMember) {
            case DISPID_PICT_HANDLE: value = 0; break;
            case DISPID_PICT_HPAL: value = static_cast<LONG>(palette_); break;
            case DISPID_PICT_TYPE: value = content_.header.type; break;
            case DISPID_PICT_WIDTH: value = content_.header.width; break;
            case DISPID_PICT_HEIGHT: value = content_.header.height; break;
            default: return DISP_E_MEMBERNOTFOUND;
        }
        if (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            if (dispIdMember != DISPID_PICT_HPAL) return DISP_E_MEMBERNOTFOUND;  // read-only
            if (pDispParams->cArgs != 1) return DISP_E_BADPARAMCOUNT;
            if (pDispParams->cNamedArgs > 1 ||
                (pDispParams->cNamedArgs == 1 && pDispParams->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))
                return DISP_E_PARAMNOTFOUND;
            LONG palette = 0;
            if (HRESULT hr = argument(pDispParams->rgvarg[0], 0, puArgErr, &palette); FAILED(hr)) return hr;
            return set_hPal(static_cast<OLE_HANDLE>(palette));
        }
        if (!(wFlags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        if (pDispParams->cNamedArgs > 0) return DISP_E_NONAMEDARGS;
        if (pDispParams->cArgs > 0) return DISP_E_BADPARAMCOUNT;
        if (pVarResult) {
            VariantInit(pVarResult);
            if (dispIdMember == DISPID_PICT_TYPE) {
                pVarResult->vt = VT_I2;
                pVarResult->iVal = static_cast<SHORT>(value);
            } else {
                pVarResult->vt = VT_I4;
                pVarResult->lVal = value;
            }
        }
        return S_OK;
    }

    HRESULT load(IStream* stream, size_t limit) {
        Content loaded;
        HRESULT hr = load_content(stream, limit, &loaded);
        if (FAILED(hr)) return hr;
        content_ = std::move(loaded);
        dirty_ = false;
        return S_OK;
    }

private:
    template <class T, class V>
    static HRESULT answer(T* out, const V& value) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }

    // A late-bound argument as a 32-bit integer; a failure names its index.
    static HRESULT argument(const VARIANT& v, UINT index, UINT* puArgErr, LONG* out) {
        VARIANT converted;
        VariantInit(&converted);
        HRESULT hr = VariantChangeType(&converted, &v, 0, VT_I4);
        if (FAILED(hr)) {
            if (puArgErr) *puArgErr = index;
            return hr;
        }
        *out = converted.lVal;
        return S_OK;
    }

    // Render(hdc, x, y, cx, cy, xSrc, ySrc, cxSrc, cySrc, bounds), arguments
    // last first as late-bound calls pass them.
    HRESULT invoke_render(WORD wFlags, const DISPPARAMS& params, UINT* puArgErr) {
        if (!(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (params.cNamedArgs > 0) return DISP_E_NONAMEDARGS;
        if (params.cArgs != 10) return DISP_E_BADPARAMCOUNT;
        LONG a[10];
        for (UINT i = 0; i < 10; ++i)
            if (HRESULT hr = argument(params.rgvarg[9 - i], 9 - i, puArgErr, &a[i]); FAILED(hr)) return hr;
        return Render(nullptr, a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], nullptr);
    }

    Content content_;
    OLE_HANDLE palette_ = 0;
    BOOL keep_original_ = TRUE;
    bool dirty_ = false;
};

class PictureClass final : public kv::UnknownObject<kv::Face<IClassFactory, IID_IClassFactory>> {
public:
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        IUnknown* picture = nullptr;
        if (HRESULT hr = create_picture(&picture); FAILED(hr)) return hr;
        HRESULT hr = picture->QueryInterface(riid, ppv);
        picture->Release();
        return hr;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }  // the platform is never unloaded
};

}  // namespace

HRESULT create_picture(IUnknown** out) {
    Picture* picture = new (std::nothrow) Picture;
    *out = picture ? static_cast<IPicture*>(picture) : nullptr;
    return picture ? S_OK : E_OUTOFMEMORY;
}

HRESULT get_class_object(REFIID riid, void** ppv) {
    *ppv = nullptr;
    PictureClass* factory = new (std::nothrow) PictureClass;
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

}  // namespace kv::picture

extern "C" {

KVAPI HRESULT OleLoadPicture(IStream* lpstream, LONG lSize, BOOL fRunmode, REFIID riid, LPVOID* lplpvObj) {
    if (!lplpvObj) return E_POINTER;
    *lplpvObj = nullptr;
    if (!lpstream) return E_POINTER;
    if (lSize < 0) return E_INVALIDARG;
    IUnknown* created = nullptr;
    if (HRESULT hr = kv::picture::create_picture(&created); FAILED(hr)) return hr;
    auto* picture = static_cast<kv::picture::Picture*>(static_cast<IPicture*>(created));
    HRESULT hr = picture->load(lpstream, lSize > 0 ? size_t(lSize) : SIZE_MAX);
    if (SUCCEEDED(hr)) {
        picture->put_KeepOriginalFormat(!fRunmode);
        hr = created->QueryInterface(riid, lplpvObj);
    }
    created->Release();
    return hr;
}

}  // extern "C"
