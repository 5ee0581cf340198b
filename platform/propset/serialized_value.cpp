// StgConvertVariantToProperty and StgConvertPropertyToVariant: one property
// value between a PROPVARIANT and its serialized form, the bytes a property
// set stores for it (a 32-bit type, then the value padded to 4 bytes), with
// texts in the given code page. Both go through the set codec
// (value_codec.h), so a value converts exactly as a set reads and writes it.
//
// The platform raises a structured exception for a value it cannot convert;
// there is no such thing here, so a failure is an answer instead (a NULL
// result with *pcb 0, or VT_EMPTY and FALSE). A serialized value carries no
// length: the caller vouches for its bytes, and no count in it may ask for
// more than kMaxSerialized bytes.
#include "propset/value_codec.h"

#include <kvplatform/codepage.h>

#include <cstring>
#include <new>
#include <string>

namespace {

constexpr size_t kMaxSerialized = size_t(1) << 28;

bool is_indirect(VARTYPE vt) {
    switch (vt) {
    case VT_STREAM: case VT_STORAGE: case VT_STREAMED_OBJECT: case VT_STORED_OBJECT: case VT_VERSIONED_STREAM:
        return true;
    default:
        return false;
    }
}

// Moves one block the task allocator holds into the caller's allocator.
template <class T>
bool move_block(PMemoryAllocator* pma, T** slot, size_t bytes) {
    if (!*slot) return true;
    void* p = pma->Allocate(ULONG(bytes ? bytes : 1));
    if (!p) return false;
    std::memcpy(p, *slot, bytes);
    CoTaskMemFree(*slot);
    *slot = static_cast<T*>(p);
    return true;
}

template <class C>
size_t text_bytes(const C* s) {
    size_t n = 0;
    while (s && s[n]) ++n;
    return (n + 1) * sizeof(C);
}

// Puts everything a decoded value points to (BSTRs aside, which stay BSTRs)
// into the caller's allocator. On failure the value still owns only blocks
// of one allocator each; the caller clears what it can.
bool relocate(PROPVARIANT& v, PMemoryAllocator* pma) {
    const VARTYPE vt = v.vt;
    if (vt & VT_VECTOR) {
        const VARTYPE et = VARTYPE(vt & ~VT_VECTOR);
        for (ULONG i = 0; i < v.cac.cElems; ++i) {
            bool ok = true;
            switch (et) {
            case VT_LPSTR: ok = move_block(pma, &v.calpstr.pElems[i], text_bytes(v.calpstr.pElems[i])); break;
            case VT_LPWSTR: ok = move_block(pma, &v.calpwstr.pElems[i], text_bytes(v.calpwstr.pElems[i])); break;
            case VT_CF:
                ok = move_block(pma, &v.caclipdata.pElems[i].pClipData,
                                v.caclipdata.pElems[i].cbSize >= 4 ? v.caclipdata.pElems[i].cbSize - 4 : 0);
                break;
            case VT_VARIANT: ok = relocate(v.capropvar.pElems[i], pma); break;
            default: break;
            }
            if (!ok) return false;
        }
        size_t element = 0;
        switch (et) {
        case VT_I1: case VT_UI1: element = 1; break;
        case VT_I2: case VT_UI2: case VT_BOOL: element = 2; break;
        case VT_I4: case VT_UI4: case VT_R4: case VT_ERROR: element = 4; break;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_FILETIME: element = 8; break;
        case VT_CLSID: element = sizeof(CLSID); break;
        case VT_CF: element = sizeof(CLIPDATA); break;
        case VT_VARIANT: element = sizeof(PROPVARIANT); break;
        default: element = sizeof(void*); break;
        }
        return move_block(pma, &v.cac.pElems, size_t(v.cac.cElems) * element);
    }
    switch (vt) {
    case VT_LPSTR: return move_block(pma, &v.pszVal, text_bytes(v.pszVal));
    case VT_LPWSTR: return move_block(pma, &v.pwszVal, text_bytes(v.pwszVal));
    case VT_CLSID: return move_block(pma, &v.puuid, sizeof(CLSID));
    case VT_BLOB: case VT_BLOB_OBJECT: return move_block(pma, &v.blob.pBlobData, v.blob.cbSize);
    case VT_CF:
        if (!v.pclipdata) return true;
        if (!move_block(pma, &v.pclipdata->pClipData, v.pclipdata->cbSize >= 4 ? v.pclipdata->cbSize - 4 : 0))
            return false;
        return move_block(pma, &v.pclipdata, sizeof(CLIPDATA));
    default: return true;
    }
}

}  // namespace

extern "C" {

SERIALIZEDPROPERTYVALUE* StgConvertVariantToProperty(const PROPVARIANT* pvar, USHORT CodePage,
                                                     SERIALIZEDPROPERTYVALUE* pprop, ULONG* pcb, PROPID pid,
                                                     BOOLEAN fReserved, ULONG* pcIndirect) try {
    (void)pid;  // every property id serializes alike
    if (pcIndirect) *pcIndirect = 0;
    if (!pvar || !pcb || fReserved) {
        if (pcb) *pcb = 0;
        return nullptr;
    }
    kvprop::Bytes bytes;
    if (FAILED(kvprop::encode_value(*pvar, CodePage, &bytes))) {
        *pcb = 0;
        return nullptr;
    }
    const ULONG room = *pcb;
    *pcb = ULONG(bytes.size());
    // No buffer, or one too small: the size it needs.
    if (!pprop || room < bytes.size()) return nullptr;
    std::memcpy(pprop, bytes.data(), bytes.size());
    return pprop;
} catch (...) {
    if (pcb) *pcb = 0;
    return nullptr;
}

BOOLEAN StgConvertPropertyToVariant(const SERIALIZEDPROPERTYVALUE* pprop, USHORT CodePage, PROPVARIANT* pvar,
                                    PMemoryAllocator* pma) try {
    if (!pvar) return FALSE;
    PropVariantInit(pvar);
    if (!pprop) return FALSE;
    const auto* data = reinterpret_cast<const uint8_t*>(pprop);
    const VARTYPE vt = VARTYPE(data[0] | data[1] << 8);
    if (is_indirect(vt)) {
        // An indirect property holds the name of the stream or storage with
        // its value: the name is handed out, and TRUE says so.
        uint8_t head[4] = {uint8_t(VT_LPSTR), 0, 0, 0};
        kvprop::Bytes renamed(head, head + 4);
        PROPVARIANT name;
        PropVariantInit(&name);
        // The name's size in bytes and its text follow the type.
        const size_t text = size_t(data[4] | data[5] << 8 | data[6] << 16 | uint32_t(data[7]) << 24);
        if (text > kMaxSerialized) return FALSE;
        renamed.insert(renamed.end(), data + 4, data + 8 + text);
        if (FAILED(kvprop::decode_value(renamed.data(), renamed.size(), CodePage, &name))) return FALSE;
        std::u16string wide;
        if (name.vt == VT_LPWSTR && name.pwszVal) {
            wide = name.pwszVal;
        } else if (name.vt == VT_LPSTR && name.pszVal) {
            int n = MultiByteToWideChar(CP_ACP, 0, name.pszVal, -1, nullptr, 0);
            wide.resize(size_t(n > 0 ? n : 1));
            if (n > 0) MultiByteToWideChar(CP_ACP, 0, name.pszVal, -1, reinterpret_cast<LPWSTR>(wide.data()), n);
            while (!wide.empty() && wide.back() == 0) wide.pop_back();
        }
        PropVariantClear(&name);
        const size_t bytes = (wide.size() + 1) * sizeof(OLECHAR);
        void* p = pma ? pma->Allocate(ULONG(bytes)) : CoTaskMemAlloc(bytes);
        if (!p) return FALSE;
        std::memcpy(p, wide.c_str(), bytes);
        pvar->vt = vt;
        pvar->pwszVal = static_cast<LPWSTR>(p);
        return TRUE;
    }
    PROPVARIANT value;
    if (FAILED(kvprop::decode_value(data, kMaxSerialized, CodePage, &value))) return FALSE;
    // A caller's allocator that fails half way leaves blocks of two
    // allocators behind: they are not freed with the wrong one.
    if (pma && !relocate(value, pma)) return FALSE;
    *pvar = value;
    return FALSE;
} catch (...) {
    if (pvar) PropVariantInit(pvar);
    return FALSE;
}

}  // extern "C"
