// ITypeInfo::Invoke's work: binding a caller's DISPPARAMS to a member's
// declared parameters, the call itself, and what goes back to the caller.
//
// Nothing the caller passed is changed except through a reference it gave
// (a VT_BYREF argument). A copy that a member works on is either written
// back into such a reference after a successful call or released; a failed
// call writes nothing back. Every temporary is released on every path.
#include "automation/invoke.h"

#include <kvplatform/errorinfo.h>

#include "automation/member_plan.h"

#include <cstring>
#include <memory>

namespace kv::automation {

namespace {

bool is_object(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

bool is_missing(const VARIANT* v) { return v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND; }

// A coercion's failure as the caller sees it.
HRESULT coercion_failure(HRESULT hr) {
    return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
}

// The bytes a value of type vt takes behind a VT_BYREF pointer.
size_t referenced_size(VARTYPE vt) {
    if (vt & VT_ARRAY) return sizeof(SAFEARRAY*);
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_ERROR: case VT_INT: case VT_UINT: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
    }
}

// One bound argument: what the member receives and what happens after.
struct Bound {
    VARIANT temp;                   // a value the member gets (or points at) instead of the caller's
    bool owns = false;              // temp is released after the call
    void* pointer = nullptr;        // the reference passed to a by-reference parameter
    void* slot = nullptr;           // where the call reads the argument from
    VARIANT* into_variant = nullptr;  // receives temp, with the declared type, after success
    VARIANT* into_reference = nullptr;  // a VT_BYREF argument that receives temp converted to its type

    Bound() { std::memset(&temp, 0, sizeof temp); }  // an [out] value the member never wrote reads as none
    ~Bound() {
        if (owns) VariantClear(&temp);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    void pass_value_of_temp(VARTYPE vt) {
        owns = true;
        slot = argument_slot(&temp, vt);
    }
    void pass_pointer(void* p) {
        pointer = p;
        slot = &pointer;
    }
};

// The object a VT_UNKNOWN / VT_DISPATCH argument (or a reference to one)
// carries, asked for the interface the member expects, into `temp`.
HRESULT bind_object(const ParameterPlan& p, const VARIANT* src, Bound* b) {
    IUnknown* object = nullptr;
    if (is_object(src->vt)) {
        object = src->punkVal;
    } else if (src->vt == (VT_BYREF | VT_UNKNOWN) || src->vt == (VT_BYREF | VT_DISPATCH)) {
        object = *src->ppunkVal;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    b->temp.vt = p.vt;
    b->owns = true;
    if (object && FAILED(object->QueryInterface(p.iid, reinterpret_cast<void**>(&b->temp.punkVal)))) {
        b->temp.punkVal = nullptr;
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// A converted copy of `src` with the parameter's type, into b->temp.
HRESULT convert_into_temp(const ParameterPlan& p, const VARIANT* src, Bound* b) {
    if (is_object(p.vt)) return bind_object(p, src, b);
    HRESULT hr = VariantChangeType(&b->temp, src, 0, p.vt);
    if (FAILED(hr)) return coercion_failure(hr);
    b->owns = true;
    return S_OK;
}

HRESULT bind_by_value(const ParameterPlan& p, VARIANT* src, Bound* b) {
    if (src->vt == (VT_BYREF | VT_VARIANT)) src = src->pvarVal;
    if (p.vt == VT_VARIANT) {
        b->slot = src;
        return S_OK;
    }
    if (is_object(p.vt)) {
        HRESULT hr = bind_object(p, src, b);
        if (FAILED(hr)) return hr;
        b->pass_value_of_temp(p.vt);
        return S_OK;
    }
    if (src->vt == p.vt) {  // the caller's value as it stands, borrowed for the call
        b->slot = argument_slot(src, p.vt);
        return S_OK;
    }
    HRESULT hr = convert_into_temp(p, src, b);
    if (FAILED(hr)) return hr;
    b->pass_value_of_temp(p.vt);
    return S_OK;
}

HRESULT bind_by_reference(const ParameterPlan& p, VARIANT* src, Bound* b) {
    const VARTYPE exact = static_cast<VARTYPE>(VT_BYREF | p.vt);
    // The caller's own reference. A reference to an object is handed on
    // only where no other interface is asked for, or nothing is read.
    bool plain_object = IsEqualGUID(p.iid, IID_IUnknown) || IsEqualGUID(p.iid, IID_IDispatch) || !p.in;
    if (src->vt == exact && (!is_object(p.vt) || plain_object)) {
        b->pass_pointer(src->byref);
        return S_OK;
    }
    if (p.vt == VT_VARIANT) {
        // A VARIANT the member only reads: the caller's own.
        if (!p.out && !(src->vt & VT_BYREF)) {
            b->pass_pointer(src);
            return S_OK;
        }
        // A value, or a reference of another type: the member works on a
        // copy, which goes back into that reference after the call.
        if (p.in) {
            HRESULT hr = VariantCopyInd(&b->temp, src);
            if (FAILED(hr)) return hr;
        }
        b->owns = true;
        if ((src->vt & VT_BYREF) && p.out) b->into_reference = src;
        b->pass_pointer(&b->temp);
        return S_OK;
    }
    VARIANT* value = src;
    if (src->vt == (VT_BYREF | VT_VARIANT)) {
        VARIANT* inner = src->pvarVal;
        if (inner->vt == p.vt && !is_object(p.vt)) {
            b->pass_pointer(argument_slot(inner, p.vt));
            return S_OK;
        }
        if (p.out) b->into_variant = inner;  // it takes the declared type after the call
        value = inner;
    } else if (src->vt & VT_BYREF) {
        return DISP_E_TYPEMISMATCH;  // a reference to a value of another type
    }
    if (p.in) {
        HRESULT hr = convert_into_temp(p, value, b);
        if (FAILED(hr)) return hr;
    }
    b->owns = true;
    b->temp.vt = p.vt;
    b->pass_pointer(argument_slot(&b->temp, p.vt));
    return S_OK;
}

// After a successful call: the copies go back where the caller asked.
HRESULT write_back(Bound* b) {
    if (b->into_variant) {
        VariantClear(b->into_variant);
        *b->into_variant = b->temp;
        b->owns = false;
        return S_OK;
    }
    if (b->into_reference) {
        VARTYPE vt = static_cast<VARTYPE>(b->into_reference->vt & ~VT_BYREF);
        size_t size = referenced_size(vt);
        if (size == 0) return DISP_E_TYPEMISMATCH;
        VARIANT converted;
        VariantInit(&converted);
        HRESULT hr = VariantChangeType(&converted, &b->temp, 0, vt);
        if (FAILED(hr)) return coercion_failure(hr);
        // The reference's old value is released as a VARIANT of its type would be.
        VARIANT old;
        VariantInit(&old);
        std::memcpy(argument_slot(&old, vt), b->into_reference->byref, size);
        old.vt = vt;
        VariantClear(&old);
        std::memcpy(b->into_reference->byref, argument_slot(&converted, vt), size);
    }
    return S_OK;
}

// A failed member as the caller sees it: DISP_E_EXCEPTION, with EXCEPINFO
// carrying the member's result and its error object when the object vouches
// for it. Without EXCEPINFO the error object stays the thread's.
HRESULT raise(void* instance, const IID& iid, HRESULT failure, EXCEPINFO* excep) {
    if (!excep) return DISP_E_EXCEPTION;
    std::memset(excep, 0, sizeof *excep);
    excep->scode = failure;
    ISupportErrorInfo* support = nullptr;
    auto* object = static_cast<IUnknown*>(instance);
    if (SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)))) {
        bool supported = support->InterfaceSupportsErrorInfo(iid) == S_OK;
        support->Release();
        IErrorInfo* error = nullptr;
        if (supported && GetErrorInfo(0, &error) == S_OK && error) {
            error->GetSource(&excep->bstrSource);
            error->GetDescription(&excep->bstrDescription);
            error->GetHelpFile(&excep->bstrHelpFile);
            error->GetHelpContext(&excep->dwHelpContext);
            error->Release();
        }
    }
    return DISP_E_EXCEPTION;
}

// Arguments of one call, on the stack for the usual few parameters.
template <class T, size_t N>
class SmallArray {
public:
    explicit SmallArray(size_t n) : n_(n) {
        if (n > N) heap_.reset(new T[n]);
    }
    T& operator[](size_t i) { return n_ > N ? heap_[i] : local_[i]; }

private:
    size_t n_;
    T local_[N];
    std::unique_ptr<T[]> heap_;
};

HRESULT call_member(const InterfacePlans& plans, const MemberPlan& member, void* instance, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
    const UINT count = params->cArgs, named = params->cNamedArgs;
    const size_t n = member.params.size();
    auto fail_at = [arg_err](HRESULT hr, UINT index) {
        if (arg_err) *arg_err = index;
        return hr;
    };

    // Which rgvarg entry feeds each parameter (-1: none).
    SmallArray<int, 8> source(n);
    SmallArray<size_t, 8> visible_param(n);
    for (size_t i = 0, v = 0; i < n; ++i) {
        source[i] = -1;
        if (!member.params[i].lcid) visible_param[v++] = i;
    }
    const UINT positional = count - named;
    if (positional > member.visible) return DISP_E_BADPARAMCOUNT;
    for (UINT v = 0; v < positional; ++v) source[visible_param[v]] = static_cast<int>(count - 1 - v);
    const bool assignment = (member.invkind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF)) != 0;
    for (UINT j = 0; j < named; ++j) {
        DISPID id = params->rgdispidNamedArgs[j];
        if (id == DISPID_PROPERTYPUT && assignment && member.visible > 0) id = static_cast<DISPID>(member.visible - 1);
        if (id < 0 || static_cast<UINT>(id) >= member.visible || source[visible_param[id]] != -1) {
            return fail_at(DISP_E_PARAMNOTFOUND, j);
        }
        source[visible_param[id]] = static_cast<int>(j);
    }

    SmallArray<Bound, 8> bound(n);
    SmallArray<void*, 9> args(n + 1);
    VARIANT missing;
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    for (size_t i = 0; i < n; ++i) {
        const ParameterPlan& p = member.params[i];
        Bound& b = bound[i];
        if (p.lcid) {
            b.temp.vt = VT_I4;
            b.temp.lVal = LOCALE_USER_DEFAULT;
            b.slot = argument_slot(&b.temp, VT_I4);
            args[i] = b.slot;
            continue;
        }
        VARIANT* arg = source[i] >= 0 ? &params->rgvarg[source[i]] : nullptr;
        if (arg && arg->vt == (VT_BYREF | VT_VARIANT) && !arg->pvarVal) return fail_at(E_INVALIDARG, source[i]);
        if (!arg || is_missing(arg)) {
            if (p.has_default) {
                arg = const_cast<VARIANT*>(&p.default_value);
            } else if (p.optional && p.vt == VT_VARIANT) {
                arg = &missing;
            } else if (!arg) {
                return DISP_E_BADPARAMCOUNT;
            } else {
                return fail_at(DISP_E_PARAMNOTOPTIONAL, source[i]);
            }
        }
        HRESULT hr = p.byref ? bind_by_reference(p, arg, &b) : bind_by_value(p, arg, &b);
        if (FAILED(hr)) return source[i] >= 0 ? fail_at(hr, source[i]) : hr;
        args[i] = b.slot;
    }

    VARIANT returned;
    std::memset(&returned, 0, sizeof returned);  // a failing member may leave its retval unwritten
    void* retval_pointer = nullptr;
    if (member.has_retval) {
        retval_pointer = argument_slot(&returned, member.retval.vt);
        args[n] = &retval_pointer;
    }
    VARIANT outcome;
    member.signature.call(instance, member.oVft, &args[0], &outcome);

    if (member.return_vt == VT_HRESULT && FAILED(outcome.scode)) {
        if (member.has_retval && member.retval.vt != VT_VARIANT) returned.vt = member.retval.vt;
        VariantClear(&returned);
        return raise(instance, plans.interface_id(), outcome.scode, excep);
    }
    HRESULT status = S_OK;
    for (size_t i = 0; i < n; ++i) {
        HRESULT hr = write_back(&bound[i]);
        if (FAILED(hr) && SUCCEEDED(status)) status = fail_at(hr, static_cast<UINT>(source[i]));
    }
    if (member.has_retval) {
        if (member.retval.vt != VT_VARIANT) returned.vt = member.retval.vt;
        if (result) *result = returned;
        else VariantClear(&returned);
    } else if (member.return_vt != VT_HRESULT && member.return_vt != VT_VOID) {
        if (result) *result = outcome;
        else VariantClear(&outcome);
    }
    // A member's other success codes (S_FALSE) are not the dispatcher's:
    // a successful call is S_OK, as the platform answers it.
    return status;
}

}  // namespace

}  // namespace kv::automation

namespace kv {

MemberInvoker::MemberInvoker() = default;
MemberInvoker::~MemberInvoker() = default;

HRESULT MemberInvoker::plans(ITypeInfo* self, const automation::InterfacePlans** out) {
    *out = plans_.load(std::memory_order_acquire);
    if (*out) return S_OK;
    std::lock_guard<std::mutex> lock(build_mutex_);
    if (!owned_) {
        auto built = std::make_unique<automation::InterfacePlans>();
        HRESULT hr = built->build(self);
        if (FAILED(hr)) return hr;  // tried again on the next call
        owned_ = std::move(built);
        plans_.store(owned_.get(), std::memory_order_release);
    }
    *out = owned_.get();
    return S_OK;
}

HRESULT MemberInvoker::invoke(ITypeInfo* self, PVOID pvInstance, MEMBERID memid, WORD wFlags,
                              DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (!pvInstance || !pDispParams) return E_INVALIDARG;
    if (pDispParams->cNamedArgs > pDispParams->cArgs || (pDispParams->cArgs > 0 && !pDispParams->rgvarg) ||
        (pDispParams->cNamedArgs > 0 && !pDispParams->rgdispidNamedArgs)) {
        return E_INVALIDARG;
    }
    if (pVarResult) std::memset(pVarResult, 0, sizeof *pVarResult);  // VT_EMPTY

    const automation::InterfacePlans* plans = nullptr;
    HRESULT hr = this->plans(self, &plans);
    if (FAILED(hr)) return hr;
    if (plans->forward_to_dispatch()) {
        return static_cast<IDispatch*>(pvInstance)->Invoke(memid, IID_NULL, LOCALE_USER_DEFAULT, wFlags, pDispParams,
                                                            pVarResult, pExcepInfo, puArgErr);
    }
    const automation::MemberPlan* member = plans->find(memid, wFlags);
    if (!member) return DISP_E_MEMBERNOTFOUND;
    if (FAILED(member->usable)) return member->usable;
    return automation::call_member(*plans, *member, pvInstance, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

}  // namespace kv
