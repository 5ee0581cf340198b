// Building call plans from a type description.
//
// Types are resolved through the description's references: an alias to what
// it names, an enumeration to VT_I4, an interface to a VT_UNKNOWN or
// VT_DISPATCH pointer (VT_DISPATCH when the interface derives from
// IDispatch), a pointer to one of those to a by-reference parameter. A type
// that has no late-bound form (records, C arrays, pointers to pointers to
// values) makes its member unusable, not the whole interface.
#include "automation/member_plan.h"

namespace kv::automation {

namespace {

constexpr int kMaxDepth = 16;  // of aliases and of base interfaces

// Releases what a type description hands out, at the end of a scope.
struct TypeAttrHold {
    ITypeInfo* info;
    TYPEATTR* attr = nullptr;
    ~TypeAttrHold() {
        if (attr) info->ReleaseTypeAttr(attr);
    }
};
struct FuncDescHold {
    ITypeInfo* info;
    FUNCDESC* desc = nullptr;
    ~FuncDescHold() {
        if (desc) info->ReleaseFuncDesc(desc);
    }
};
struct InfoHold {
    ITypeInfo* info = nullptr;
    ~InfoHold() {
        if (info) info->Release();
    }
};

bool derives_from_dispatch(ITypeInfo* info, const TYPEATTR* attr, int depth) {
    if (IsEqualGUID(attr->guid, IID_IDispatch)) return true;
    if (attr->typekind == TKIND_DISPATCH || (attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE))) return true;
    if (attr->typekind != TKIND_INTERFACE || attr->cImplTypes == 0 || depth > kMaxDepth) return false;
    HREFTYPE base = 0;
    InfoHold baseInfo;
    if (FAILED(info->GetRefTypeOfImplType(0, &base)) || FAILED(info->GetRefTypeInfo(base, &baseInfo.info))) {
        return false;
    }
    TypeAttrHold baseAttr{baseInfo.info};
    if (FAILED(baseInfo.info->GetTypeAttr(&baseAttr.attr))) return false;
    return derives_from_dispatch(baseInfo.info, baseAttr.attr, depth + 1);
}

// A named type: what a value of it is when passed.
HRESULT resolve_user_type(ITypeInfo* info, HREFTYPE ref, ParameterPlan* plan, bool* is_interface, int depth);

// Resolves `desc` into plan->vt; *is_interface tells a bare interface type
// (which is only passed behind a pointer) from a value type.
HRESULT resolve(ITypeInfo* info, const TYPEDESC& desc, ParameterPlan* plan, bool* is_interface, int depth) {
    if (depth > kMaxDepth) return TYPE_E_CIRCULARTYPE;
    *is_interface = false;
    switch (desc.vt) {
    case VT_USERDEFINED: return resolve_user_type(info, desc.hreftype, plan, is_interface, depth);
    case VT_SAFEARRAY: {
        ParameterPlan element;
        bool element_interface = false;
        HRESULT hr = resolve(info, *desc.lptdesc, &element, &element_interface, depth + 1);
        if (FAILED(hr)) return hr;
        if (element_interface || element.byref || (element.vt & VT_ARRAY)) return DISP_E_BADVARTYPE;
        plan->vt = static_cast<VARTYPE>(VT_ARRAY | element.vt);
        return S_OK;
    }
    case VT_PTR: {
        bool pointee_interface = false;
        HRESULT hr = resolve(info, *desc.lptdesc, plan, &pointee_interface, depth + 1);
        if (FAILED(hr)) return hr;
        if (pointee_interface) return S_OK;  // an interface pointer, passed by value
        if (plan->byref) return DISP_E_BADVARTYPE;
        plan->byref = true;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
        plan->vt = desc.vt;
        plan->iid = desc.vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch;
        return S_OK;
    case VT_INT: plan->vt = VT_I4; return S_OK;
    case VT_UINT: plan->vt = VT_UI4; return S_OK;
    case VT_INT_PTR: plan->vt = sizeof(void*) == 8 ? VT_I8 : VT_I4; return S_OK;
    case VT_UINT_PTR: plan->vt = sizeof(void*) == 8 ? VT_UI8 : VT_UI4; return S_OK;
    case VT_HRESULT: plan->vt = VT_ERROR; return S_OK;
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_ERROR: case VT_BOOL:
    case VT_VARIANT: case VT_DECIMAL:
        plan->vt = desc.vt;
        return S_OK;
    default: return DISP_E_BADVARTYPE;
    }
}

HRESULT resolve_user_type(ITypeInfo* info, HREFTYPE ref, ParameterPlan* plan, bool* is_interface, int depth) {
    InfoHold named;
    HRESULT hr = info->GetRefTypeInfo(ref, &named.info);
    if (FAILED(hr)) return hr;
    TypeAttrHold attr{named.info};
    hr = named.info->GetTypeAttr(&attr.attr);
    if (FAILED(hr)) return hr;
    switch (attr.attr->typekind) {
    case TKIND_ALIAS: return resolve(named.info, attr.attr->tdescAlias, plan, is_interface, depth + 1);
    case TKIND_ENUM: plan->vt = VT_I4; return S_OK;
    case TKIND_INTERFACE:
    case TKIND_DISPATCH:
        *is_interface = true;
        plan->iid = attr.attr->guid;
        plan->vt = derives_from_dispatch(named.info, attr.attr, 0) ? VT_DISPATCH : VT_UNKNOWN;
        return S_OK;
    default: return DISP_E_BADVARTYPE;  // records, unions, classes: no late-bound form here
    }
}

// The type a call passes for a planned parameter.
VARTYPE passed_type(const ParameterPlan& p) { return p.byref ? static_cast<VARTYPE>(VT_PTR) : p.vt; }

HRESULT plan_parameter(ITypeInfo* info, const ELEMDESC& elem, ParameterPlan* plan) {
    bool is_interface = false;
    HRESULT hr = resolve(info, elem.tdesc, plan, &is_interface, 0);
    if (FAILED(hr)) return hr;
    if (is_interface) return DISP_E_BADVARTYPE;  // an interface by value is no Automation type
    USHORT flags = elem.paramdesc.wParamFlags;
    plan->out = (flags & PARAMFLAG_FOUT) != 0;
    plan->in = (flags & PARAMFLAG_FIN) != 0 || !plan->out;
    plan->lcid = (flags & PARAMFLAG_FLCID) != 0;
    plan->optional = (flags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT)) != 0;
    if ((flags & PARAMFLAG_FHASDEFAULT) && elem.paramdesc.pparamdescex) {
        plan->has_default = true;
        VariantInit(&plan->default_value);
        hr = VariantCopy(&plan->default_value, &elem.paramdesc.pparamdescex->varDefaultValue);
        if (FAILED(hr)) return hr;
    }
    // A value marked [out] cannot carry anything back: it is passed in.
    if (plan->out && !plan->byref) {
        plan->out = false;
        plan->in = true;
    }
    return S_OK;
}

HRESULT plan_member(ITypeInfo* info, const FUNCDESC* desc, MemberPlan* member) {
    member->memid = desc->memid;
    member->invkind = desc->invkind;
    member->oVft = static_cast<ULONG_PTR>(static_cast<USHORT>(desc->oVft));
    ParameterPlan result;
    bool result_interface = false;
    HRESULT hr = resolve(info, desc->elemdescFunc.tdesc, &result, &result_interface, 0);
    if (desc->elemdescFunc.tdesc.vt == VT_HRESULT || desc->elemdescFunc.tdesc.vt == VT_VOID) {
        member->return_vt = desc->elemdescFunc.tdesc.vt;
    } else if (FAILED(hr) || result.byref || result_interface) {
        return FAILED(hr) ? hr : DISP_E_BADVARTYPE;
    } else {
        member->return_vt = result.vt;
    }

    std::vector<VARTYPE> types;
    for (SHORT i = 0; i < desc->cParams; ++i) {
        ParameterPlan param;
        hr = plan_parameter(info, desc->lprgelemdescParam[i], &param);
        if (FAILED(hr)) return hr;
        types.push_back(passed_type(param));
        if (desc->lprgelemdescParam[i].paramdesc.wParamFlags & PARAMFLAG_FRETVAL) {
            if (member->has_retval || i != desc->cParams - 1 || !param.byref) return DISP_E_BADVARTYPE;
            member->has_retval = true;
            member->retval = param;
            continue;
        }
        if (!param.lcid) ++member->visible;
        member->params.push_back(param);
    }
    return member->signature.prepare(true, desc->callconv, member->return_vt, static_cast<UINT>(types.size()),
                                     types.data());
}

}  // namespace

InterfacePlans::~InterfacePlans() {
    for (MemberPlan& member : members_) {
        for (ParameterPlan& param : member.params) {
            if (param.has_default) VariantClear(&param.default_value);
        }
    }
}

HRESULT InterfacePlans::build(ITypeInfo* info) {
    TypeAttrHold attr{info};
    HRESULT hr = info->GetTypeAttr(&attr.attr);
    if (FAILED(hr)) return hr;
    iid_ = attr.attr->guid;
    if (attr.attr->typekind == TKIND_DISPATCH) {
        if (!(attr.attr->wTypeFlags & TYPEFLAG_FDUAL)) {
            forward_ = true;
            return S_OK;
        }
        // The dual interface's table of operations is described by its
        // interface side.
        HREFTYPE side = 0;
        InfoHold sideInfo;
        hr = info->GetRefTypeOfImplType(static_cast<UINT>(-1), &side);
        if (SUCCEEDED(hr)) hr = info->GetRefTypeInfo(side, &sideInfo.info);
        if (FAILED(hr)) return hr;
        return add_members(sideInfo.info, 0);
    }
    if (attr.attr->typekind != TKIND_INTERFACE) return TYPE_E_WRONGTYPEKIND;
    return add_members(info, 0);
}

HRESULT InterfacePlans::add_members(ITypeInfo* info, int depth) {
    if (depth > kMaxDepth) return TYPE_E_CIRCULARTYPE;
    TypeAttrHold attr{info};
    HRESULT hr = info->GetTypeAttr(&attr.attr);
    if (FAILED(hr)) return hr;
    // The bases first: a member redefined below takes the later place.
    if (attr.attr->cImplTypes > 0) {
        HREFTYPE base = 0;
        InfoHold baseInfo;
        if (SUCCEEDED(info->GetRefTypeOfImplType(0, &base)) && SUCCEEDED(info->GetRefTypeInfo(base, &baseInfo.info))) {
            hr = add_members(baseInfo.info, depth + 1);
            if (FAILED(hr)) return hr;
        }
    }
    for (UINT i = 0; i < attr.attr->cFuncs; ++i) {
        FuncDescHold desc{info};
        hr = info->GetFuncDesc(i, &desc.desc);
        if (FAILED(hr)) return hr;
        if (desc.desc->funckind != FUNC_PUREVIRTUAL && desc.desc->funckind != FUNC_VIRTUAL) continue;
        MemberPlan member;
        member.usable = plan_member(info, desc.desc, &member);
        by_id_.emplace(member.memid, members_.size());
        members_.push_back(std::move(member));
    }
    return S_OK;
}

const MemberPlan* InterfacePlans::find(MEMBERID memid, WORD flags) const {
    auto [first, last] = by_id_.equal_range(memid);
    const MemberPlan* found = nullptr;
    for (auto it = first; it != last; ++it) {
        const MemberPlan& member = members_[it->second];
        bool answers = (member.invkind & flags & (INVOKE_FUNC | INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT |
                                                    INVOKE_PROPERTYPUTREF)) != 0;
        // The later definition (a derived interface's) wins.
        if (answers && (!found || it->second > static_cast<size_t>(found - members_.data()))) found = &member;
    }
    return found;
}

}  // namespace kv::automation
