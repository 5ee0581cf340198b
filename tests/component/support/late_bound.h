// Late-bound calls as a scripting client makes them: a member's name turned
// into its dispatch identifier, then IDispatch::Invoke with the arguments in
// the caller's order, and VARIANT builders for those arguments.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/client.h"

namespace kvtest {

// One late-bound call's outcome. Owns the result and the exception texts.
struct LateResult {
    LateResult();
    ~LateResult();
    LateResult(const LateResult&) = delete;
    LateResult& operator=(const LateResult&) = delete;
    LateResult(LateResult&& other) noexcept;

    HRESULT hr = E_FAIL;
    VARIANT result;
    EXCEPINFO excep;
    UINT argErr = 0xFFFFFFFF;

    // The member's own result: the exception's scode for DISP_E_EXCEPTION.
    HRESULT MemberResult() const { return hr == DISP_E_EXCEPTION ? excep.scode : hr; }
    std::string Description() const;
    std::string Source() const;
};

// The dispatch identifier of `name`, or DISPID_UNKNOWN with the failure in *hr.
DISPID IdOfName(IDispatch* object, const std::string& name, HRESULT* hr = nullptr);

// Calls `name` with `args` (the caller's order; the call takes them and
// clears them afterwards). A property assignment passes its value as the
// named argument DISPID_PROPERTYPUT, as scripting clients do.
LateResult CallLate(IDispatch* object, const std::string& name, WORD flags, std::vector<VARIANT> args = {});
LateResult InvokeLate(IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> args = {});

// Argument builders.
VARIANT I2(SHORT v);
VARIANT I4(LONG v);
VARIANT R8(double v);
VARIANT Date(DATE v);
VARIANT Text(const std::string& utf8);
VARIANT Object(IUnknown* object);  // VT_DISPATCH when it answers IDispatch, else VT_UNKNOWN; a reference is taken
VARIANT Nothing();                 // a VT_DISPATCH without an object
VARIANT Address(const void* p);    // a client memory address as the interfaces carry it
VARIANT Handle(LONG_PTR h);        // a global memory handle likewise: pointer-sized
VARIANT RefI2(SHORT* p);
VARIANT RefBstr(BSTR* p);
VARIANT RefVariant(VARIANT* p);

}  // namespace kvtest
