// VARIANT lifetime: init, clear, copy, copy through references.
//
// A VARIANT owns its string, its array, its interface reference and its
// record (the instance, in task-allocator memory, and a reference to its
// IRecordInfo); one with VT_BYREF owns nothing. Copies are deep (strings,
// arrays and records copied, references AddRef'd) and are built completely
// before the destination is cleared, so a failed copy leaves the destination
// as it was and copying a VARIANT onto itself, or out of its own reference,
// works. The types accepted are the platform's: clear and copy refuse
// another type with DISP_E_BADVARTYPE, a copy through a reference with
// E_INVALIDARG.
#include <kvplatform/automation.h>

#include "automation/bstr_block.h"
#include "automation/variant_ops.h"
#include "automation/vartype.h"

#include <cstring>

namespace kv::automation {

namespace {

// A new instance copied from `data` into `out`, which takes a reference to
// `info`; a record without an instance copies as one without.
HRESULT copy_record(VARIANT* out, void* data, IRecordInfo* info) {
    out->vt = VT_EMPTY;
    void* copy = nullptr;
    if (data != nullptr) {
        if (info == nullptr) return E_INVALIDARG;
        ULONG size = 0;
        HRESULT hr = info->GetSize(&size);
        if (FAILED(hr)) return hr;
        copy = CoTaskMemAlloc(size == 0 ? 1 : size);
        if (copy == nullptr) return E_OUTOFMEMORY;
        std::memset(copy, 0, size);
        hr = info->RecordCopy(data, copy);
        if (FAILED(hr)) {
            CoTaskMemFree(copy);
            return hr;
        }
    }
    if (info != nullptr) info->AddRef();
    out->pvRecord = copy;
    out->pRecInfo = info;
    out->vt = VT_RECORD;
    return S_OK;
}

// A reference may name any base type the lifetime calls hold except
// VT_EMPTY and VT_NULL; one to an array may name any.
bool is_valid_reference(VARTYPE vt) {
    VARTYPE target = vt & static_cast<VARTYPE>(~VT_BYREF);
    if (target & VT_ARRAY) return (target & static_cast<VARTYPE>(~(VT_ARRAY | VT_TYPEMASK))) == 0;
    return target >= VT_I2 && is_held_base(target);
}

}  // namespace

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
        case VT_RECORD:
            return copy_record(out, src->pvRecord, src->pRecInfo);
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
            if (!is_valid_variant_type(inner->vt) && !is_held_type(inner->vt, false)) return DISP_E_BADVARTYPE;
            return copy_dereferenced(out, inner);
        }
        case VT_RECORD:
            // A reference to a record carries the instance and its description
            // in the same fields as a record value.
            return copy_record(out, src->pvRecord, src->pRecInfo);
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

const IID IID_IRecordInfo = {0x0000002F, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

KVAPI void VariantInit(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

KVAPI HRESULT VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    // The commonest case first: a number, a date or a boolean owns nothing.
    VARTYPE vt = pvarg->vt;
    if (vt <= VT_DECIMAL && vt != VT_BSTR && vt != VT_DISPATCH && vt != VT_UNKNOWN) {
        pvarg->vt = VT_EMPTY;
        return S_OK;
    }
    if (!is_held_type(vt, true)) return DISP_E_BADVARTYPE;
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            if (FAILED(hr)) return hr;  // a locked array stays where it is
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if ((pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) && pvarg->punkVal != nullptr) {
            pvarg->punkVal->Release();
        } else if (pvarg->vt == VT_RECORD && pvarg->pRecInfo != nullptr) {
            if (pvarg->pvRecord != nullptr) {
                pvarg->pRecInfo->RecordClear(pvarg->pvRecord);
                CoTaskMemFree(pvarg->pvRecord);
            }
            pvarg->pRecInfo->Release();
        }
    }
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

KVAPI HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if (!is_held_type(pvargSrc->vt, false)) return DISP_E_BADVARTYPE;
    if (pvargDest == pvargSrc) return S_OK;
    VARIANT fresh;
    HRESULT hr = copy_variant_value(&fresh, pvargSrc);
    if (FAILED(hr)) return hr;
    return replace_variant(pvargDest, &fresh);
}

KVAPI HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (pvarDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    if (!is_valid_reference(pvargSrc->vt)) return E_INVALIDARG;
    VARIANT fresh;
    HRESULT hr = copy_dereferenced(&fresh, pvargSrc);
    if (FAILED(hr)) return hr;
    return replace_variant(pvarDest, &fresh);
}

}  // extern "C"
