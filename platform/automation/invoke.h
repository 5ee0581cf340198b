// The generic late-bound call: ITypeInfo::Invoke over a type description.
//
// A MemberInvoker belongs to one type description. On first use it reads
// the description into call plans (automation/member_plan.h) and keeps them
// until it is destroyed; later calls only look a member up, bind the
// caller's arguments to the declared parameters, call the member through the
// instance's table of operations and hand back its result. There is no code
// per member anywhere: what a member takes is read from the description.
//
// Binding: positional arguments come last-first in DISPPARAMS; a named
// argument names a parameter by its position, and DISPID_PROPERTYPUT names
// the value of a property assignment. Each argument is coerced to its
// declared type (VariantChangeType); a by-reference parameter receives the
// caller's reference when the types agree, else a converted copy that is
// written back (into a VT_BYREF | VT_VARIANT argument) after the call.
// A failing member becomes DISP_E_EXCEPTION with the EXCEPINFO filled from
// the error object the member set, when the object supports error
// information for the interface (without EXCEPINFO the error object stays
// on the thread). A successful call answers S_OK. Errors of binding name the argument by its
// index in DISPPARAMS::rgvarg through puArgErr.
#pragma once

#include <kvplatform/typelib.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace kv::automation {
class InterfacePlans;
}

namespace kv {

class MemberInvoker {
public:
    MemberInvoker();
    ~MemberInvoker();
    MemberInvoker(const MemberInvoker&) = delete;
    MemberInvoker& operator=(const MemberInvoker&) = delete;

    // `self` is the type description that owns this invoker.
    HRESULT invoke(ITypeInfo* self, PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

private:
    HRESULT plans(ITypeInfo* self, const automation::InterfacePlans** out);

    std::mutex build_mutex_;
    std::unique_ptr<automation::InterfacePlans> owned_;
    std::atomic<const automation::InterfacePlans*> plans_{nullptr};
};

}  // namespace kv
