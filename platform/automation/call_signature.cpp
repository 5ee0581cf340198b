// DispCallFunc and the prepared call signatures it is made of.
//
// Every interface method on this platform uses the processor's one calling
// convention, so every CALLCONV the type library can name maps to libffi's
// default ABI. The instance pointer is passed as the hidden first argument,
// the way the compiler passes `this` to a virtual method of an interface.
#include "automation/call_signature.h"

#include <cstdint>
#include <cstring>

namespace kv::automation {

namespace {

// A VARIANT passed by value is a 24-byte aggregate, a DECIMAL a 16-byte one.
ffi_type* variant_elements[] = {&ffi_type_uint64, &ffi_type_uint64, &ffi_type_uint64, nullptr};
ffi_type variant_type = {sizeof(VARIANT), alignof(VARIANT), FFI_TYPE_STRUCT, variant_elements};
ffi_type* decimal_elements[] = {&ffi_type_uint64, &ffi_type_uint64, nullptr};
ffi_type decimal_type = {sizeof(DECIMAL), alignof(DECIMAL), FFI_TYPE_STRUCT, decimal_elements};

static_assert(sizeof(DECIMAL) == 16, "DECIMAL layout");

ffi_type* ffi_type_of(VARTYPE vt) {
    if (vt & (VT_BYREF | VT_ARRAY)) return &ffi_type_pointer;
    switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8:
    case VT_CY:
    case VT_INT_PTR: return &ffi_type_sint64;
    case VT_UI8:
    case VT_UINT_PTR: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8:
    case VT_DATE: return &ffi_type_double;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_PTR:
    case VT_SAFEARRAY:
    case VT_CARRAY:
    case VT_LPSTR:
    case VT_LPWSTR: return &ffi_type_pointer;
    case VT_VARIANT: return &variant_type;
    case VT_DECIMAL: return &decimal_type;
    default: return nullptr;
    }
}

ffi_type* return_type_of(VARTYPE vt) {
    if (vt == VT_EMPTY || vt == VT_VOID) return &ffi_type_void;
    return ffi_type_of(vt);
}

// The type a returned value carries in the result VARIANT.
VARTYPE result_vt(VARTYPE vt) {
    switch (vt) {
    case VT_VOID: return VT_EMPTY;
    case VT_HRESULT: return VT_ERROR;
    case VT_INT_PTR: return VT_I8;
    case VT_UINT_PTR: return VT_UI8;
    default: return vt;
    }
}

// Integer-class types: their value in a 64-bit register, widened by sign
// or by zeros as the calling convention widens it.
bool integer_class(const ffi_type* t) {
    return t == &ffi_type_pointer || t == &ffi_type_sint8 || t == &ffi_type_uint8 || t == &ffi_type_sint16 ||
           t == &ffi_type_uint16 || t == &ffi_type_sint32 || t == &ffi_type_uint32 || t == &ffi_type_sint64 ||
           t == &ffi_type_uint64;
}

uint64_t widened(const ffi_type* t, const void* value) {
    if (t == &ffi_type_sint8) return uint64_t(int64_t(*static_cast<const int8_t*>(value)));
    if (t == &ffi_type_uint8) return *static_cast<const uint8_t*>(value);
    if (t == &ffi_type_sint16) return uint64_t(int64_t(*static_cast<const int16_t*>(value)));
    if (t == &ffi_type_uint16) return *static_cast<const uint16_t*>(value);
    if (t == &ffi_type_sint32) return uint64_t(int64_t(*static_cast<const int32_t*>(value)));
    if (t == &ffi_type_uint32) return *static_cast<const uint32_t*>(value);
    uint64_t word;
    std::memcpy(&word, value, sizeof word);
    return word;
}

// The processors whose C calling convention passes the first six integer
// arguments in registers and returns an integer in one.
#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(_WIN32)
constexpr bool kRegisterCalls = true;
#else
constexpr bool kRegisterCalls = false;
#endif

}  // namespace

void* argument_slot(VARIANT* v, VARTYPE vt) {
    if (vt == VT_VARIANT) return v;
    if (vt == VT_DECIMAL) return &v->decVal;
    return &v->llVal;
}

HRESULT CallSignature::prepare(bool method, CALLCONV cc, VARTYPE vtReturn, UINT count, const VARTYPE* types) {
    if (cc < CC_FASTCALL || cc >= CC_MAX) return E_INVALIDARG;
    ffi_type* rtype = return_type_of(vtReturn);
    if (!rtype) return E_INVALIDARG;
    method_ = method;
    types_.clear();
    if (method) types_.push_back(&ffi_type_pointer);
    for (UINT i = 0; i < count; ++i) {
        ffi_type* type = ffi_type_of(types[i]);
        if (!type) return E_INVALIDARG;
        types_.push_back(type);
    }
    return_vt_ = vtReturn;
    if (ffi_prep_cif(&cif_, FFI_DEFAULT_ABI, static_cast<unsigned>(types_.size()), rtype, types_.data()) != FFI_OK) {
        return E_INVALIDARG;
    }
    registers_ = kRegisterCalls && types_.size() <= 6 && (rtype == &ffi_type_void || integer_class(rtype));
    for (ffi_type* type : types_) registers_ = registers_ && integer_class(type);
    return S_OK;
}

bool CallSignature::call_in_registers(void (*function)(), void** values, ffi_arg* returned) const {
    if (!registers_) return false;
    uint64_t a[6] = {};
    for (size_t i = 0; i < types_.size(); ++i) a[i] = widened(types_[i], values[i]);
    using Six = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    // Arguments past the callee's own are ignored by the convention.
    uint64_t word = reinterpret_cast<Six>(function)(a[0], a[1], a[2], a[3], a[4], a[5]);
    const ffi_type* r = cif_.rtype;
    *returned = r == &ffi_type_void ? 0 : static_cast<ffi_arg>(widened(r, &word));
    return true;
}

void CallSignature::call(void* instance, ULONG_PTR oVft, void** args, VARIANT* result) const {
    void (*function)();
    if (method_) {
        void** table = *static_cast<void***>(instance);
        function = reinterpret_cast<void (*)()>(table[oVft / sizeof(void*)]);
    } else {
        function = reinterpret_cast<void (*)()>(oVft);
    }

    // A method's instance pointer, then the arguments; a few on the stack.
    void* local[8];
    std::vector<void*> heap;
    void** values = local;
    size_t n = types_.size();
    if (n > 8) {
        heap.resize(n);
        values = heap.data();
    }
    size_t first = 0;
    if (method_) values[first++] = &instance;
    for (size_t i = first; i < n; ++i) values[i] = args[i - first];

    // libffi widens small integer results to a full register.
    union {
        ffi_arg word;
        VARIANT variant;
        unsigned char bytes[sizeof(VARIANT)];
    } returned;
    std::memset(&returned, 0, sizeof returned);
    if (!call_in_registers(function, values, &returned.word))
        ffi_call(const_cast<ffi_cif*>(&cif_), function, &returned, values);

    if (!result) {
        if (return_vt_ == VT_VARIANT) VariantClear(&returned.variant);
        return;
    }
    VariantInit(result);
    if (return_vt_ == VT_VARIANT) {
        *result = returned.variant;
        return;
    }
    if (return_vt_ == VT_EMPTY || return_vt_ == VT_VOID) return;
    std::memcpy(argument_slot(result, return_vt_), returned.bytes, cif_.rtype->size);
    result->vt = result_vt(return_vt_);
}

}  // namespace kv::automation

KVAPI HRESULT DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn, UINT cActuals,
                           VARTYPE* prgvt, VARIANTARG** prgpvarg, VARIANT* pvargResult) {
    if (cActuals > 0 && (!prgvt || !prgpvarg)) return E_INVALIDARG;
    if (!pvInstance && !oVft) return E_INVALIDARG;
    if (pvInstance && oVft % sizeof(void*) != 0) return E_INVALIDARG;
    kv::automation::CallSignature signature;
    HRESULT hr = signature.prepare(pvInstance != nullptr, cc, vtReturn, cActuals, prgvt);
    if (FAILED(hr)) return hr;
    std::vector<void*> args(cActuals);
    for (UINT i = 0; i < cActuals; ++i) {
        if (!prgpvarg[i]) return E_INVALIDARG;
        args[i] = kv::automation::argument_slot(prgpvarg[i], prgvt[i]);
    }
    signature.call(pvInstance, oVft, args.data(), pvargResult);
    return S_OK;
}
