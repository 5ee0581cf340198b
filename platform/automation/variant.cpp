// VARIANT lifetime: init, clear, copy, copy through references.
//
// A VARIANT owns its string, its array and its interface reference; one
// with VT_BYREF owns nothing. Copies are deep (strings and arrays copied,
// references AddRef'd) and are built completely before the destination is
// cleared, so a failed copy leaves the destination as it was and copying a
// VARIANT onto itself, or out of its own reference, works.
#include <kvplatform/automation.h>

#include "automation/bstr_block.h"
#include "automation/variant_ops.h"
#include "automation/vartype.h"

#include <cstring>

namespace kv::automation {

HRESULT copy_variant_value(VARIANT* out, const VARIANT* src) {
    std::memcpy(out, src, sizeof(VARIANT));
    if (src->vt & VT_BYREF) return S_OK;
    if (src->vt & VT_ARRAY) {
        HRESULT hr = SafeArrayCopy(src->parray, &out->parray);
        if (FAILED(hr)) out->vt = VT_EMPTY;
        return hr;
    }
    switch (src->vt) {
        case VT_BSTR: {
            bool failed;
            out->bstrVal = copy_bstr(src->bstrVal, &failed);
            if (failed) {
                out->vt = VT_EMPTY;
                return E_OUTOFMEMORY;
            }
            return S_OK;
        }
        case VT_DISPATCH:
        case VT_UNKNOWN:
            if (src->punkVal != nullptr) src->punkVal->AddRef();
            return S_OK;
        default:
            return S_OK;
    }
}

HRESULT copy_dereferenced(VARIANT* out, const VARIANT* src) {
    if (!(src->vt & VT_BYREF)) return copy_variant_value(out, src);
    if (src->byref == nullptr) return E_INVALIDARG;
    VARTYPE target = src->vt & static_cast<VARTYPE>(~VT_BYREF);
    VariantInit(out);
    if (target & VT_ARRAY) {
        HRESULT hr = SafeArrayCopy(*src->pparray, &out->parray);
        if (SUCCEEDED(hr)) out->vt = target;
        return hr;
    }
    switch (target) {
        case VT_VARIANT: {
            const VARIANT* inner = src->pvarVal;
            // One level of indirection is followed; a reference to a
            // reference to a VARIANT is not a value.
            if (inner->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
            if (!is_valid_variant_type(inner->vt)) return DISP_E_BADVARTYPE;
            return copy_dereferenced(out, inner);
        }
        case VT_BSTR: {
            bool failed;
            out->bstrVal = copy_bstr(*src->pbstrVal, &failed);
            if (failed) return E_OUTOFMEMORY;
            break;
        }
        case VT_DISPATCH:
        case VT_UNKNOWN:
            out->punkVal = *src->ppunkVal;
            if (out->punkVal != nullptr) out->punkVal->AddRef();
            break;
        case VT_DECIMAL:
            // The DECIMAL covers the type field: write the type last.
            std::memcpy(&out->decVal, src->pdecVal, sizeof(DECIMAL));
            break;
        default:
            std::memcpy(&out->llVal, src->byref, vartype_size(target));
            break;
    }
    out->vt = target;
    return S_OK;
}

HRESULT replace_variant(VARIANT* dest, VARIANT* fresh) {
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(fresh);
        return hr;
    }
    std::memcpy(dest, fresh, sizeof(VARIANT));
    return S_OK;
}

}  // namespace kv::automation

using namespace kv::automation;

extern "C" {

KVAPI void VariantInit(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

KVAPI HRESULT VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    if (!is_valid_variant_type(pvarg->vt)) return DISP_E_BADVARTYPE;
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            if (FAILED(hr)) return hr;  // a locked array stays where it is
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if ((pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) && pvarg->punkVal != nullptr) {
            pvarg->punkVal->Release();
        }
    }
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

KVAPI HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if (!is_valid_variant_type(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    if (pvargDest == pvargSrc) return S_OK;
    VARIANT fresh;
    HRESULT hr = copy_variant_value(&fresh, pvargSrc);
    if (FAILED(hr)) return hr;
    return replace_variant(pvargDest, &fresh);
}

KVAPI HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (pvarDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if (!is_valid_variant_type(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    VARIANT fresh;
    HRESULT hr = copy_dereferenced(&fresh, pvargSrc);
    if (FAILED(hr)) return hr;
    return replace_variant(pvarDest, &fresh);
}

}  // extern "C"
