// A call through a table of operations whose argument types are known only
// at run time, built on libffi: the one place where the platform turns a
// list of VARTYPEs into a machine call.
//
// A CallSignature is prepared once (the instance pointer first, unless the
// call goes to a plain function, then the argument types) and may then be used for any number of calls, from any
// thread: calling does not change it. Each argument is read from the place
// argument_slot() names inside a VARIANT, so a VARIANT that holds a value of
// the argument's type can be passed without copying.
#pragma once

#include <kvplatform/automation.h>
#include <kvplatform/dispatch.h>

#include <ffi.h>

#include <vector>

namespace kv::automation {

class CallSignature {
public:
    // The prepared signature points into its own type list: it moves, but
    // is never copied.
    CallSignature() = default;
    CallSignature(const CallSignature&) = delete;
    CallSignature& operator=(const CallSignature&) = delete;
    CallSignature(CallSignature&&) noexcept = default;
    CallSignature& operator=(CallSignature&&) noexcept = default;

    // E_INVALIDARG when a type cannot be passed or returned.
    HRESULT prepare(bool method, CALLCONV cc, VARTYPE vtReturn, UINT count, const VARTYPE* types);

    // A method: calls the function in slot oVft / sizeof(void*) of
    // instance's table of operations, passing instance first. A plain
    // function: calls the function at address oVft.
    // `args` holds one address per argument (where its value lies);
    // `result` receives the return value as the result VARIANT of
    // DispCallFunc describes it.
    void call(void* instance, ULONG_PTR oVft, void** args, VARIANT* result) const;

private:
    // Where every argument and the result travel in integer registers (at
    // most six, none a float or an aggregate), the call is made directly
    // with each argument widened as the calling convention widens it:
    // libffi's general path costs several times the call itself.
    bool call_in_registers(void (*function)(), void** values, ffi_arg* returned) const;

    ffi_cif cif_{};
    bool registers_ = false;
    bool method_ = true;
    VARTYPE return_vt_ = VT_EMPTY;
    std::vector<ffi_type*> types_;  // a method's instance pointer first
};

// Where a VARIANT keeps the value a call passes as type vt: the value field
// for scalars and pointers, the whole VARIANT for VT_VARIANT.
void* argument_slot(VARIANT* v, VARTYPE vt);

}  // namespace kv::automation
