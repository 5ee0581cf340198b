// SAFEARRAY: descriptors, data blocks and element ownership.
//
// A descriptor we allocate sits in one block behind 32 bytes: our own 16
// (the data block we allocated for it, and a mark), then the platform's 16
// (an interface id for FADF_HAVEIID, the element type in the last four
// bytes for FADF_HAVEVARTYPE, or for FADF_RECORD the IRecordInfo in the last
// eight, of which the descriptor holds one reference). Bounds are stored in
// reverse: rgsabound[0]
// is the last dimension, and rgIndices[0] indexes the first dimension, which
// varies fastest in memory. Only data we allocated is ever freed; arrays
// marked FADF_AUTO, FADF_STATIC or FADF_EMBEDDED keep their memory. An
// array owns its strings, variants and references: put releases the old
// element, destroy releases them all, get and copy hand out copies.
// Destroying the data of an array frees the block we allocated and leaves
// pvData null (SafeArrayAllocData gives it a new one); a vector's block is
// kept, zeroed, as the platform keeps the data it allocates with a vector's
// descriptor. A copy never inherits the marks of where the source's memory
// lives (FADF_AUTO, FADF_STATIC, FADF_EMBEDDED, FADF_FIXEDSIZE, the vector mark).
#include <kvplatform/automation.h>
#include <kvplatform/dispatch.h>

#include "automation/bstr_block.h"
#include "automation/vartype.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kv::automation {

namespace {

constexpr USHORT kForeignMemory = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
// Set on arrays made by SafeArrayCreateVector(Ex), as the platform marks them.
constexpr USHORT kCreateVector = 0x2000;
// Feature bits no array may carry.
constexpr USHORT kInvalidFeatures = 0xD000;
constexpr uint32_t kMark = 0x53414B56;  // ours
constexpr size_t kHidden = 32;

struct Hidden {
    void* owned_data;
    uint32_t mark;
    uint32_t reserved;
    unsigned char platform_prefix[16];
};
static_assert(sizeof(Hidden) == kHidden, "descriptor prefix");

size_t descriptor_size(UINT dims) { return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND); }

Hidden* hidden(SAFEARRAY* psa) {
    if ((psa->fFeatures & kForeignMemory) != 0) return nullptr;
    auto* h = reinterpret_cast<Hidden*>(reinterpret_cast<unsigned char*>(psa) - kHidden);
    return h->mark == kMark ? h : nullptr;
}

bool owns_data(SAFEARRAY* psa) {
    Hidden* h = hidden(psa);
    return h != nullptr && psa->pvData != nullptr && h->owned_data == psa->pvData;
}

void set_prefix_vartype(SAFEARRAY* psa, VARTYPE vt) {
    DWORD value = vt;
    std::memcpy(reinterpret_cast<unsigned char*>(psa) - sizeof(value), &value, sizeof(value));
}

VARTYPE prefix_vartype(SAFEARRAY* psa) {
    DWORD value;
    std::memcpy(&value, reinterpret_cast<unsigned char*>(psa) - sizeof(value), sizeof(value));
    return static_cast<VARTYPE>(value);
}

IRecordInfo* prefix_record_info(const SAFEARRAY* psa) {
    IRecordInfo* info;
    std::memcpy(&info, reinterpret_cast<const unsigned char*>(psa) - sizeof(info), sizeof(info));
    return info;
}

// Stores `info` (its reference passes to the array) and releases the old one.
void set_prefix_record_info(SAFEARRAY* psa, IRecordInfo* info) {
    IRecordInfo* old = prefix_record_info(psa);
    std::memcpy(reinterpret_cast<unsigned char*>(psa) - sizeof(info), &info, sizeof(info));
    if (old != nullptr) old->Release();
}

ULONG element_size(VARTYPE vt) { return vt == VT_EMPTY || vt == VT_NULL ? 0 : vartype_size(vt); }

enum class Kind { Plain, String, Variant, Interface, Record };

Kind kind_of(const SAFEARRAY* psa) {
    if (psa->fFeatures & FADF_RECORD) return Kind::Record;
    if (psa->fFeatures & FADF_BSTR) return Kind::String;
    if (psa->fFeatures & FADF_VARIANT) return Kind::Variant;
    if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) return Kind::Interface;
    return Kind::Plain;
}

// Elements in the array, or false when the count overflows what memory can hold.
bool element_count(const SAFEARRAY* psa, size_t* count) {
    uint64_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i)
        if (__builtin_mul_overflow(n, static_cast<uint64_t>(psa->rgsabound[i].cElements), &n)) return false;
    uint64_t bytes;
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(psa->cbElements), &bytes) || bytes > (SIZE_MAX >> 2))
        return false;
    *count = static_cast<size_t>(n);
    return true;
}

unsigned char* element_at(SAFEARRAY* psa, size_t index) {
    return static_cast<unsigned char*>(psa->pvData) + index * psa->cbElements;
}

// Releases what elements [first, end) own and zeroes them; an array about to
// be freed (`zero` false) skips the zeroing, and plain elements own nothing.
void release_elements(SAFEARRAY* psa, size_t first, size_t end, bool zero = true) {
    if (psa->pvData == nullptr) return;
    Kind kind = kind_of(psa);
    IRecordInfo* record = kind == Kind::Record ? prefix_record_info(psa) : nullptr;
    if (kind == Kind::Record && record == nullptr) kind = Kind::Plain;
    for (size_t i = kind == Kind::Plain ? end : first; i < end; ++i) {
        unsigned char* e = element_at(psa, i);
        switch (kind) {
            case Kind::String: {
                BSTR* s = reinterpret_cast<BSTR*>(e);
                SysFreeString(*s);
                *s = nullptr;
                break;
            }
            case Kind::Variant:
                VariantClear(reinterpret_cast<VARIANT*>(e));
                break;
            case Kind::Interface: {
                IUnknown** p = reinterpret_cast<IUnknown**>(e);
                if (*p != nullptr) (*p)->Release();
                *p = nullptr;
                break;
            }
            case Kind::Record:
                record->RecordClear(e);
                break;
            case Kind::Plain:
                break;
        }
    }
    if (zero) std::memset(element_at(psa, first), 0, (end - first) * psa->cbElements);
}

// Copies `count` elements of an array of `kind` into zeroed memory; on
// failure nothing copied stays behind. Records need their description.
HRESULT copy_elements(Kind kind, ULONG size, unsigned char* dst, const unsigned char* src, size_t count,
                      IRecordInfo* record = nullptr) {
    if (kind == Kind::Record && record == nullptr) kind = Kind::Plain;
    switch (kind) {
        case Kind::Plain:
            std::memcpy(dst, src, count * size);
            return S_OK;
        case Kind::Interface:
            std::memcpy(dst, src, count * size);
            for (size_t i = 0; i < count; ++i) {
                IUnknown* p = reinterpret_cast<IUnknown* const*>(src)[i];
                if (p != nullptr) p->AddRef();
            }
            return S_OK;
        case Kind::String:
            for (size_t i = 0; i < count; ++i) {
                bool failed;
                reinterpret_cast<BSTR*>(dst)[i] = copy_bstr(reinterpret_cast<const BSTR*>(src)[i], &failed);
                if (failed) {
                    for (size_t k = 0; k < i; ++k) SysFreeString(reinterpret_cast<BSTR*>(dst)[k]);
                    std::memset(dst, 0, count * size);
                    return E_OUTOFMEMORY;
                }
            }
            return S_OK;
        case Kind::Variant:
            for (size_t i = 0; i < count; ++i) {
                VARIANT* d = reinterpret_cast<VARIANT*>(dst) + i;
                VariantInit(d);
                HRESULT hr = VariantCopy(d, reinterpret_cast<const VARIANT*>(src) + i);
                if (FAILED(hr)) {
                    for (size_t k = 0; k < i; ++k) VariantClear(reinterpret_cast<VARIANT*>(dst) + k);
                    std::memset(dst, 0, count * size);
                    return hr;
                }
            }
            return S_OK;
        case Kind::Record:
            for (size_t i = 0; i < count; ++i) {
                HRESULT hr = record->RecordCopy(const_cast<unsigned char*>(src) + i * size, dst + i * size);
                if (FAILED(hr)) {
                    for (size_t k = 0; k < i; ++k) record->RecordClear(dst + k * size);
                    std::memset(dst, 0, count * size);
                    return hr;
                }
            }
            return S_OK;
    }
    return E_UNEXPECTED;
}

// The flat position of an index vector, or DISP_E_BADINDEX.
HRESULT flat_index(const SAFEARRAY* psa, const LONG* indices, size_t* position) {
    size_t offset = 0, stride = 1;
    for (USHORT k = 0; k < psa->cDims; ++k) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - k];
        int64_t i = static_cast<int64_t>(indices[k]) - b.lLbound;
        if (i < 0 || i >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
        offset += static_cast<size_t>(i) * stride;
        stride *= b.cElements;
    }
    *position = offset;
    return S_OK;
}

// Element features and size for an element type, as the platform sets them.
// A type without a size of its own gets 0 (records take theirs from their
// description).
void apply_vartype(SAFEARRAY* psa, VARTYPE vt) {
    psa->cbElements = element_size(vt);
    psa->fFeatures &= static_cast<USHORT>(~(FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT |
                                            FADF_HAVEIID | FADF_HAVEVARTYPE | FADF_RECORD));
    switch (vt) {
        case VT_RECORD:
            psa->fFeatures |= FADF_RECORD;
            return;
        case VT_DISPATCH:
            psa->fFeatures |= FADF_DISPATCH | FADF_HAVEIID;
            std::memcpy(reinterpret_cast<unsigned char*>(psa) - sizeof(IID), &IID_IDispatch, sizeof(IID));
            return;
        case VT_UNKNOWN:
            psa->fFeatures |= FADF_UNKNOWN | FADF_HAVEIID;
            std::memcpy(reinterpret_cast<unsigned char*>(psa) - sizeof(IID), &IID_IUnknown, sizeof(IID));
            return;
        case VT_BSTR: psa->fFeatures |= FADF_BSTR; break;
        case VT_VARIANT: psa->fFeatures |= FADF_VARIANT; break;
        default: break;
    }
    psa->fFeatures |= FADF_HAVEVARTYPE;
    set_prefix_vartype(psa, vt);
}

HRESULT alloc_data(SAFEARRAY* psa) {
    size_t count;
    if (!element_count(psa, &count)) return E_OUTOFMEMORY;
    size_t bytes = count * psa->cbElements;
    void* data = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (data == nullptr) return E_OUTOFMEMORY;
    Hidden* h = hidden(psa);
    if (h != nullptr) {
        if (h->owned_data != nullptr) std::free(h->owned_data);
        h->owned_data = data;
    }
    psa->pvData = data;
    return S_OK;
}

// A new array of `vt` elements; `extra` as SafeArrayCreateEx takes it.
SAFEARRAY* create(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds, void* extra) {
    SAFEARRAY* psa = nullptr;
    if (bounds == nullptr || dims == 0) return nullptr;
    if (vt == VT_RECORD) {
        auto* record = static_cast<IRecordInfo*>(extra);
        ULONG size = 0;
        if (record == nullptr || FAILED(record->GetSize(&size)) || size == 0) return nullptr;
        if (FAILED(SafeArrayAllocDescriptorEx(vt, dims, &psa))) return nullptr;
        psa->cbElements = size;
        record->AddRef();
        set_prefix_record_info(psa, record);
    } else {
        if (element_size(vt) == 0 || FAILED(SafeArrayAllocDescriptorEx(vt, dims, &psa))) return nullptr;
        if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && extra != nullptr)
            SafeArraySetIID(psa, *static_cast<const IID*>(extra));
    }
    for (UINT i = 0; i < dims; ++i) psa->rgsabound[i] = bounds[dims - 1 - i];
    if (FAILED(alloc_data(psa))) {
        SafeArrayDestroyDescriptor(psa);
        return nullptr;
    }
    return psa;
}

bool same_shape(const SAFEARRAY* a, const SAFEARRAY* b) {
    if (a->cDims != b->cDims || a->cbElements != b->cbElements || kind_of(a) != kind_of(b)) return false;
    for (USHORT i = 0; i < a->cDims; ++i)
        if (a->rgsabound[i].cElements != b->rgsabound[i].cElements || a->rgsabound[i].lLbound != b->rgsabound[i].lLbound)
            return false;
    return true;
}

}  // namespace

}  // namespace kv::automation

using namespace kv::automation;

extern "C" {

KVAPI HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_POINTER;
    *ppsaOut = nullptr;
    if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
    auto* block = static_cast<unsigned char*>(std::calloc(1, kHidden + descriptor_size(cDims)));
    if (block == nullptr) return E_OUTOFMEMORY;
    reinterpret_cast<Hidden*>(block)->mark = kMark;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHidden);
    psa->cDims = static_cast<USHORT>(cDims);
    *ppsaOut = psa;
    return S_OK;
}

// Any type is accepted; one this runtime cannot hold in an array gets an
// element size of 0, which SafeArrayAllocData refuses.
KVAPI HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_POINTER;
    *ppsaOut = nullptr;
    HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
    if (FAILED(hr)) return hr;
    apply_vartype(*ppsaOut, vt);
    return S_OK;
}

KVAPI HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
    if (psa == nullptr || psa->cbElements == 0) return E_INVALIDARG;
    return alloc_data(psa);
}

KVAPI SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    return vt == VT_RECORD ? nullptr : create(vt, cDims, rgsabound, nullptr);
}

KVAPI SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra) {
    return create(vt, cDims, rgsabound, pvExtra);
}

KVAPI SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra) {
    SAFEARRAYBOUND bound = {cElements, lLbound};
    SAFEARRAY* psa = create(vt, 1, &bound, pvExtra);
    if (psa != nullptr) psa->fFeatures |= kCreateVector;
    return psa;
}

KVAPI SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    return vt == VT_RECORD ? nullptr : SafeArrayCreateVectorEx(vt, lLbound, cElements, nullptr);
}

KVAPI HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    size_t count;
    if (psa->pvData == nullptr || !element_count(psa, &count)) return S_OK;
    bool free_block = owns_data(psa) && !(psa->fFeatures & kCreateVector);
    release_elements(psa, 0, count, !free_block);
    if (free_block) {
        std::free(psa->pvData);
        hidden(psa)->owned_data = nullptr;
        psa->pvData = nullptr;
    }
    return S_OK;
}

KVAPI HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    // A descriptor on the stack or inside a structure is the caller's memory;
    // any other one came from SafeArrayAllocDescriptor(Ex), whatever its flags.
    if (psa->fFeatures & (FADF_AUTO | FADF_EMBEDDED)) return S_OK;
    auto* h = reinterpret_cast<Hidden*>(reinterpret_cast<unsigned char*>(psa) - kHidden);
    if (h->mark != kMark) return E_INVALIDARG;
    if (psa->fFeatures & FADF_RECORD) set_prefix_record_info(psa, nullptr);
    if (h->owned_data != nullptr) {
        if (psa->pvData == h->owned_data) psa->pvData = nullptr;
        std::free(h->owned_data);
    }
    h->mark = 0;
    std::free(h);
    return S_OK;
}

KVAPI HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) return S_OK;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    // Data we allocated goes with the descriptor: its elements are released,
    // not zeroed first. Memory the caller owns is left zeroed as before.
    size_t count;
    if (psa->pvData != nullptr && element_count(psa, &count)) release_elements(psa, 0, count, !owns_data(psa));
    return SafeArrayDestroyDescriptor(psa);
}

KVAPI UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

KVAPI UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

KVAPI HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    int64_t upper = static_cast<int64_t>(b.lLbound) + b.cElements - 1;
    if (upper > INT32_MAX || upper < INT32_MIN) return DISP_E_OVERFLOW;
    *plUbound = static_cast<LONG>(upper);
    return S_OK;
}

KVAPI HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

KVAPI HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
    if (psa->fFeatures & FADF_HAVEVARTYPE) *pvt = prefix_vartype(psa);
    else if (psa->fFeatures & FADF_DISPATCH) *pvt = VT_DISPATCH;
    else if (psa->fFeatures & FADF_UNKNOWN) *pvt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_BSTR) *pvt = VT_BSTR;
    else if (psa->fFeatures & FADF_VARIANT) *pvt = VT_VARIANT;
    else if (psa->fFeatures & FADF_RECORD) *pvt = VT_RECORD;
    else return E_INVALIDARG;
    return S_OK;
}

KVAPI HRESULT SafeArraySetIID(SAFEARRAY* psa, REFGUID guid) {
    if (psa == nullptr || !(psa->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
    std::memcpy(reinterpret_cast<unsigned char*>(psa) - sizeof(IID), &guid, sizeof(IID));
    return S_OK;
}

KVAPI HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid) {
    if (psa == nullptr || pguid == nullptr || !(psa->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
    std::memcpy(pguid, reinterpret_cast<unsigned char*>(psa) - sizeof(IID), sizeof(IID));
    return S_OK;
}

KVAPI HRESULT SafeArraySetRecordInfo(SAFEARRAY* psa, IRecordInfo* prinfo) {
    if (psa == nullptr || !(psa->fFeatures & FADF_RECORD)) return E_INVALIDARG;
    if (prinfo != nullptr) prinfo->AddRef();
    set_prefix_record_info(psa, prinfo);
    return S_OK;
}

KVAPI HRESULT SafeArrayGetRecordInfo(SAFEARRAY* psa, IRecordInfo** prinfo) {
    if (psa == nullptr || prinfo == nullptr || !(psa->fFeatures & FADF_RECORD)) return E_INVALIDARG;
    *prinfo = prefix_record_info(psa);
    if (*prinfo != nullptr) (*prinfo)->AddRef();
    return S_OK;
}

KVAPI HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

KVAPI HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

KVAPI HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

KVAPI HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

KVAPI HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) return E_INVALIDARG;
    *ppvData = nullptr;
    size_t position;
    HRESULT hr = flat_index(psa, rgIndices, &position);
    if (FAILED(hr)) return hr;
    if (psa->pvData == nullptr) return E_UNEXPECTED;
    *ppvData = element_at(psa, position);
    return S_OK;
}

KVAPI HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || pv == nullptr) return E_INVALIDARG;
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
    if (FAILED(hr)) return hr;
    SafeArrayLock(psa);
    Kind kind = kind_of(psa);
    if (kind == Kind::Record) {
        // The caller's record receives a copy; RecordCopy clears it first.
        IRecordInfo* record = prefix_record_info(psa);
        hr = record == nullptr ? E_INVALIDARG : record->RecordCopy(element, pv);
    } else {
        hr = copy_elements(kind, psa->cbElements, static_cast<unsigned char*>(pv),
                           static_cast<const unsigned char*>(element), 1);
    }
    SafeArrayUnlock(psa);
    return hr;
}

KVAPI HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr) return E_INVALIDARG;
    Kind kind = kind_of(psa);
    // Strings and references arrive as the value itself (null is valid);
    // anything else as a pointer to it.
    if (pv == nullptr && (kind == Kind::Plain || kind == Kind::Variant || kind == Kind::Record)) return E_INVALIDARG;
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
    if (FAILED(hr)) return hr;
    SafeArrayLock(psa);
    switch (kind) {
        case Kind::Plain:
            std::memcpy(element, pv, psa->cbElements);
            break;
        case Kind::String: {
            bool failed;
            BSTR copy = copy_bstr(static_cast<BSTR>(pv), &failed);
            if (failed) {
                hr = E_OUTOFMEMORY;
                break;
            }
            SysFreeString(*static_cast<BSTR*>(element));
            *static_cast<BSTR*>(element) = copy;
            break;
        }
        case Kind::Variant:
            hr = VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
            break;
        case Kind::Record: {
            IRecordInfo* record = prefix_record_info(psa);
            hr = record == nullptr ? E_INVALIDARG : record->RecordCopy(pv, element);
            break;
        }
        case Kind::Interface: {
            auto* fresh = static_cast<IUnknown*>(pv);
            IUnknown** slot = static_cast<IUnknown**>(element);
            if (fresh != nullptr) fresh->AddRef();  // before the release: it may be the same object
            if (*slot != nullptr) (*slot)->Release();
            *slot = fresh;
            break;
        }
    }
    SafeArrayUnlock(psa);
    return hr;
}

KVAPI HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
    if (psaSource == nullptr || psaTarget == nullptr || psaSource->pvData == nullptr || psaTarget->pvData == nullptr)
        return E_INVALIDARG;
    if (psaSource == psaTarget) return S_OK;
    if (!same_shape(psaSource, psaTarget)) return E_INVALIDARG;
    size_t count;
    if (!element_count(psaSource, &count)) return E_INVALIDARG;
    release_elements(psaTarget, 0, count);
    return copy_elements(kind_of(psaSource), psaSource->cbElements, static_cast<unsigned char*>(psaTarget->pvData),
                         static_cast<const unsigned char*>(psaSource->pvData), count,
                         kind_of(psaSource) == Kind::Record ? prefix_record_info(psaSource) : nullptr);
}

KVAPI HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (psa == nullptr) return S_OK;
    if (psa->cDims == 0 || psa->cbElements == 0 || (psa->fFeatures & kInvalidFeatures)) return E_INVALIDARG;
    IRecordInfo* record = (psa->fFeatures & FADF_RECORD) ? prefix_record_info(psa) : nullptr;
    if ((psa->fFeatures & FADF_RECORD) && record == nullptr) return E_INVALIDARG;
    SAFEARRAY* copy = nullptr;
    HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
    if (FAILED(hr)) return hr;
    copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~(kForeignMemory | FADF_FIXEDSIZE | kCreateVector));
    copy->cbElements = psa->cbElements;
    std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
    if (record != nullptr) {
        record->AddRef();
        set_prefix_record_info(copy, record);
    } else if (psa->fFeatures & (FADF_HAVEIID | FADF_HAVEVARTYPE)) {
        std::memcpy(reinterpret_cast<unsigned char*>(copy) - 16, reinterpret_cast<unsigned char*>(psa) - 16, 16);
    }
    if (psa->pvData != nullptr) {
        size_t count;
        hr = element_count(psa, &count) ? alloc_data(copy) : E_OUTOFMEMORY;
        if (SUCCEEDED(hr))
            hr = copy_elements(kind_of(psa), psa->cbElements, static_cast<unsigned char*>(copy->pvData),
                               static_cast<const unsigned char*>(psa->pvData), count, record);
        if (FAILED(hr)) {
            SafeArrayDestroyDescriptor(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

KVAPI HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
    if (psa == nullptr || psaboundNew == nullptr || psa->cDims == 0) return E_INVALIDARG;
    // A fixed-size array refuses like a locked one, as the platform's clients expect.
    if (psa->cLocks > 0 || (psa->fFeatures & FADF_FIXEDSIZE)) return DISP_E_ARRAYISLOCKED;
    size_t old_count;
    if (!element_count(psa, &old_count)) return E_INVALIDARG;
    SAFEARRAYBOUND old_bound = psa->rgsabound[0];
    psa->rgsabound[0] = *psaboundNew;
    size_t new_count;
    if (!element_count(psa, &new_count)) {
        psa->rgsabound[0] = old_bound;
        return E_OUTOFMEMORY;
    }
    if (psa->pvData == nullptr || new_count == old_count) return S_OK;
    if (new_count < old_count) {
        // The last dimension varies slowest: dropping its tail drops the block's tail.
        release_elements(psa, new_count, old_count);
        return S_OK;
    }
    if (!owns_data(psa)) {
        psa->rgsabound[0] = old_bound;
        return E_INVALIDARG;
    }
    size_t bytes = new_count * psa->cbElements;
    void* grown = std::realloc(psa->pvData, bytes);
    if (grown == nullptr) {
        psa->rgsabound[0] = old_bound;
        return E_OUTOFMEMORY;
    }
    std::memset(static_cast<unsigned char*>(grown) + old_count * psa->cbElements, 0,
                (new_count - old_count) * psa->cbElements);
    hidden(psa)->owned_data = grown;
    psa->pvData = grown;
    return S_OK;
}

}  // extern "C"
