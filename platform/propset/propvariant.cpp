// PropVariantClear, PropVariantCopy and FreePropVariantArray.
//
// A PROPVARIANT owns what it points to: texts, blobs, clipboard data, class
// ids and vectors in memory of the task allocator, VT_BSTR texts as BSTRs,
// interfaces by one reference, VT_ARRAY values as a SAFEARRAY. The types a
// PROPVARIANT may hold are the platform's table (is_valid_type): no value by
// reference, no vector of VT_INT; a value of another type is refused.
#include <kvplatform/propset.h>

#include <cstring>
#include <new>

namespace {

// Counted vectors of any element type are handled through CAC: every CA*
// structure has its layout (a count, then a pointer).

bool is_fixed_element(VARTYPE t) {
    switch (t) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_BOOL: case VT_I4: case VT_UI4: case VT_ERROR:
    case VT_R4: case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_FILETIME: case VT_CLSID:
    case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

size_t element_size(VARTYPE t) {
    switch (t) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_ERROR: case VT_R4: case VT_INT: case VT_UINT: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_FILETIME: return 8;
    case VT_CLSID: return 16;
    case VT_LPSTR: case VT_LPWSTR: case VT_BSTR: return sizeof(void*);
    case VT_CF: return sizeof(CLIPDATA);
    case VT_VARIANT: return sizeof(PROPVARIANT);
    default: return 0;
    }
}

// Whether a SAFEARRAY of `vt` may be held (VT_ARRAY | vt).
bool is_array_element(VARTYPE vt) {
    switch (vt) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Whether `vt` is a type a PROPVARIANT can hold: the platform's table. A
// plain value, a counted vector (VT_VECTOR) or a SAFEARRAY (VT_ARRAY) of the
// types below; never a value by reference.
bool is_valid_type(VARTYPE vt) {
    if (vt & (VT_BYREF | 0x8000)) return false;
    const VARTYPE t = VARTYPE(vt & 0x0FFF);
    if (vt & VT_ARRAY) return !(vt & VT_VECTOR) && is_array_element(t);
    if (vt & VT_VECTOR) {
        switch (t) {
        case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_ERROR:
        case VT_BOOL: case VT_VARIANT: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
        case VT_LPSTR: case VT_LPWSTR: case VT_FILETIME: case VT_CF: case VT_CLSID:
            return true;
        default:
            return false;
        }
    }
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_DECIMAL: case VT_LPSTR: case VT_LPWSTR: case VT_BSTR: case VT_BLOB:
    case VT_BLOB_OBJECT: case VT_CF: case VT_CLSID: case VT_UNKNOWN: case VT_DISPATCH: case VT_STREAM:
    case VT_STREAMED_OBJECT: case VT_STORAGE: case VT_STORED_OBJECT: case VT_VERSIONED_STREAM:
        return true;
    default:
        return is_fixed_element(vt);
    }
}

void free_clipdata(CLIPDATA* cd) {
    if (cd) CoTaskMemFree(cd->pClipData);
}

void clear_element(VARTYPE et, void* slot) {
    switch (et) {
    case VT_LPSTR: case VT_LPWSTR: CoTaskMemFree(*static_cast<void**>(slot)); break;
    case VT_BSTR: SysFreeString(*static_cast<BSTR*>(slot)); break;
    case VT_CF: free_clipdata(static_cast<CLIPDATA*>(slot)); break;
    case VT_VARIANT: PropVariantClear(static_cast<PROPVARIANT*>(slot)); break;
    default: break;
    }
}

template <class T>
T* task_copy(const T* src, size_t count) {
    T* p = static_cast<T*>(CoTaskMemAlloc(count ? count * sizeof(T) : 1));
    if (p && count) std::memcpy(p, src, count * sizeof(T));
    return p;
}

HRESULT copy_bytes(const BYTE* src, ULONG n, BYTE** dest) {
    *dest = nullptr;
    if (!n) return S_OK;
    if (!src) return STG_E_INVALIDPARAMETER;
    *dest = task_copy(src, n);
    return *dest ? S_OK : E_OUTOFMEMORY;
}

template <class C>
HRESULT copy_text(const C* src, C** dest) {
    *dest = nullptr;
    if (!src) return S_OK;
    size_t n = 0;
    while (src[n]) ++n;
    *dest = task_copy(src, n + 1);
    return *dest ? S_OK : E_OUTOFMEMORY;
}

HRESULT copy_bstr(BSTR src, BSTR* dest) {
    *dest = nullptr;
    if (!src) return S_OK;
    *dest = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
    return *dest ? S_OK : E_OUTOFMEMORY;
}

HRESULT copy_clipdata(const CLIPDATA* src, CLIPDATA* dest) {
    *dest = CLIPDATA{};
    if (src->cbSize < 4) return STG_E_INVALIDPARAMETER;
    dest->cbSize = src->cbSize;
    dest->ulClipFmt = src->ulClipFmt;
    return copy_bytes(src->pClipData, src->cbSize - 4, &dest->pClipData);
}

HRESULT copy_element(VARTYPE et, const void* src, void* dest) {
    switch (et) {
    case VT_LPSTR: return copy_text(*static_cast<const LPSTR*>(src), static_cast<LPSTR*>(dest));
    case VT_LPWSTR: return copy_text(*static_cast<const LPWSTR*>(src), static_cast<LPWSTR*>(dest));
    case VT_BSTR: return copy_bstr(*static_cast<const BSTR*>(src), static_cast<BSTR*>(dest));
    case VT_CF: return copy_clipdata(static_cast<const CLIPDATA*>(src), static_cast<CLIPDATA*>(dest));
    case VT_VARIANT: return PropVariantCopy(static_cast<PROPVARIANT*>(dest), static_cast<const PROPVARIANT*>(src));
    default: std::memcpy(dest, src, element_size(et)); return S_OK;
    }
}

HRESULT copy_vector(const PROPVARIANT& src, PROPVARIANT* dest) {
    VARTYPE et = VARTYPE(src.vt & ~VT_VECTOR);
    size_t size = element_size(et);
    const CAC& s = src.cac;
    CAC& d = dest->cac;
    if (s.cElems && !s.pElems) return STG_E_INVALIDPARAMETER;
    d.cElems = 0;
    d.pElems = static_cast<CHAR*>(CoTaskMemAlloc(s.cElems ? size_t(s.cElems) * size : 1));
    if (!d.pElems) return E_OUTOFMEMORY;
    std::memset(d.pElems, 0, s.cElems ? size_t(s.cElems) * size : 1);
    for (ULONG i = 0; i < s.cElems; ++i) {
        d.cElems = i + 1;  // zeroed slots clear safely if a later copy fails
        HRESULT hr = copy_element(et, s.pElems + i * size, d.pElems + i * size);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

extern "C" {

HRESULT PropVariantClear(PROPVARIANT* pvar) {
    if (!pvar) return S_OK;
    VARTYPE vt = pvar->vt;
    if (!is_valid_type(vt)) {
        // What such a value points at is nobody's to free: it is forgotten.
        PropVariantInit(pvar);
        return STG_E_INVALIDPARAMETER;
    }
    if (vt & VT_ARRAY) {
        if (pvar->parray) SafeArrayDestroy(pvar->parray);
    } else if (vt & VT_VECTOR) {
        VARTYPE et = VARTYPE(vt & ~VT_VECTOR);
        CAC& v = pvar->cac;
        if (v.pElems && !is_fixed_element(et))
            for (ULONG i = 0; i < v.cElems; ++i) clear_element(et, v.pElems + i * element_size(et));
        CoTaskMemFree(v.pElems);
    } else {
        switch (vt) {
        case VT_LPSTR: case VT_LPWSTR: case VT_CLSID: CoTaskMemFree(pvar->pszVal); break;
        case VT_BSTR: SysFreeString(pvar->bstrVal); break;
        case VT_BLOB: case VT_BLOB_OBJECT: CoTaskMemFree(pvar->blob.pBlobData); break;
        case VT_CF:
            free_clipdata(pvar->pclipdata);
            CoTaskMemFree(pvar->pclipdata);
            break;
        case VT_UNKNOWN: case VT_DISPATCH: case VT_STREAM: case VT_STREAMED_OBJECT: case VT_STORAGE:
        case VT_STORED_OBJECT:
            if (pvar->punkVal) pvar->punkVal->Release();
            break;
        case VT_VERSIONED_STREAM:
            if (pvar->pVersionedStream) {
                if (pvar->pVersionedStream->pStream) pvar->pVersionedStream->pStream->Release();
                CoTaskMemFree(pvar->pVersionedStream);
            }
            break;
        default: break;
        }
    }
    PropVariantInit(pvar);
    return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc) {
    if (!pvarDest || !pvarSrc) return E_INVALIDARG;
    const PROPVARIANT src = *pvarSrc;  // the two may be the same variable
    // A type no property holds is refused before the destination is touched.
    if (!is_valid_type(src.vt)) return DISP_E_BADVARTYPE;
    *pvarDest = src;
    HRESULT hr = S_OK;
    VARTYPE vt = src.vt;
    if (vt & VT_ARRAY) {
        pvarDest->parray = nullptr;
        if (src.parray) hr = SafeArrayCopy(src.parray, &pvarDest->parray);
    } else if (vt & VT_VECTOR) {
        hr = copy_vector(src, pvarDest);
    } else {
        switch (vt) {
        case VT_LPSTR: hr = copy_text(src.pszVal, &pvarDest->pszVal); break;
        case VT_LPWSTR: hr = copy_text(src.pwszVal, &pvarDest->pwszVal); break;
        case VT_BSTR: hr = copy_bstr(src.bstrVal, &pvarDest->bstrVal); break;
        case VT_CLSID:
            pvarDest->puuid = nullptr;
            if (src.puuid && !(pvarDest->puuid = task_copy(src.puuid, 1))) hr = E_OUTOFMEMORY;
            break;
        case VT_BLOB: case VT_BLOB_OBJECT:
            hr = copy_bytes(src.blob.pBlobData, src.blob.cbSize, &pvarDest->blob.pBlobData);
            break;
        case VT_CF:
            pvarDest->pclipdata = nullptr;
            if (src.pclipdata) {
                pvarDest->pclipdata = static_cast<CLIPDATA*>(CoTaskMemAlloc(sizeof(CLIPDATA)));
                if (!pvarDest->pclipdata) hr = E_OUTOFMEMORY;
                else hr = copy_clipdata(src.pclipdata, pvarDest->pclipdata);
            }
            break;
        case VT_UNKNOWN: case VT_DISPATCH: case VT_STREAM: case VT_STREAMED_OBJECT: case VT_STORAGE:
        case VT_STORED_OBJECT:
            if (src.punkVal) src.punkVal->AddRef();
            break;
        case VT_VERSIONED_STREAM:
            pvarDest->pVersionedStream = nullptr;
            if (src.pVersionedStream) {
                pvarDest->pVersionedStream = task_copy(src.pVersionedStream, 1);
                if (!pvarDest->pVersionedStream) hr = E_OUTOFMEMORY;
                else if (pvarDest->pVersionedStream->pStream) pvarDest->pVersionedStream->pStream->AddRef();
            }
            break;
        default: break;
        }
    }
    if (FAILED(hr)) {
        PropVariantClear(pvarDest);
        PropVariantInit(pvarDest);
    }
    return hr;
}

HRESULT FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars) {
    if (!rgvars) return cVariants ? E_INVALIDARG : S_OK;
    for (ULONG i = 0; i < cVariants; ++i)
        if (FAILED(PropVariantClear(&rgvars[i]))) PropVariantInit(&rgvars[i]);
    return S_OK;
}

}  // extern "C"
