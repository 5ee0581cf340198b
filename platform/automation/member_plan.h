// Call plans: what a late-bound call of one member needs to know, read once
// from a type description and kept for every later call.
//
// A plan holds, per declared parameter, the Automation type the member
// takes (aliases and enumerations resolved, interface pointers reduced to
// VT_UNKNOWN or VT_DISPATCH with the interface to ask for), whether it is
// passed by reference, and its direction; the [out, retval] parameter, if
// any, is apart. The plans of an interface include those it inherits, so a
// member is found by its identifier and invocation kind alone. Plans are
// immutable once built and may be shared between threads.
#pragma once

#include <kvplatform/typelib.h>

#include "automation/call_signature.h"

#include <unordered_map>
#include <vector>

namespace kv::automation {

struct ParameterPlan {
    VARTYPE vt = VT_EMPTY;  // the value's type: VT_I4, VT_BSTR, VT_VARIANT, VT_UNKNOWN, VT_ARRAY | VT_I2, ...
    bool byref = false;     // the member receives a pointer to such a value
    bool in = true;
    bool out = false;
    bool optional = false;
    bool lcid = false;  // filled with the caller's locale, never from an argument
    bool has_default = false;
    VARIANT default_value{};  // when has_default
    IID iid{};                // for VT_UNKNOWN / VT_DISPATCH: the interface the member expects
};

struct MemberPlan {
    MEMBERID memid = 0;
    INVOKEKIND invkind = INVOKE_FUNC;
    ULONG_PTR oVft = 0;
    VARTYPE return_vt = VT_HRESULT;
    std::vector<ParameterPlan> params;  // in declared order, the retval excluded
    bool has_retval = false;
    ParameterPlan retval;
    UINT visible = 0;  // arguments a caller passes: params without the locale ones
    HRESULT usable = S_OK;  // a failure when a type cannot be passed late-bound
    CallSignature signature;
};

class InterfacePlans {
public:
    InterfacePlans() = default;
    InterfacePlans(const InterfacePlans&) = delete;
    InterfacePlans& operator=(const InterfacePlans&) = delete;
    ~InterfacePlans();

    // Reads the members of `info`: an interface (with its bases), or the
    // dispatch side of a dual interface (through its interface side). A
    // dispatch interface that is not dual has no table of operations:
    // calls go to the instance's own IDispatch (forward_to_dispatch()).
    HRESULT build(ITypeInfo* info);

    // The member with this identifier that answers one of the invocation
    // kinds in `flags` (DISPATCH_*), or null with whether the identifier
    // exists at all.
    const MemberPlan* find(MEMBERID memid, WORD flags) const;

    const IID& interface_id() const { return iid_; }
    bool forward_to_dispatch() const { return forward_; }

private:
    HRESULT add_members(ITypeInfo* info, int depth);

    IID iid_{};
    bool forward_ = false;
    std::vector<MemberPlan> members_;
    std::unordered_multimap<MEMBERID, size_t> by_id_;
};

}  // namespace kv::automation
