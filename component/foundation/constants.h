// The component's own error numbers and how they become result codes.
//
// The numbers, like every constant clients see, come from the interface
// definition's module kvstg (generated into kvStg_constants.h).
#pragma once

#include "foundation/platform.h"
#include "kvStg_constants.h"

enum KvErrorNumber : LONG {
    kErrorOutOfMemory = KVSTG_STG_E_OUTOFMEMORY,      // 30008
    kErrorInvalidIndex = KVSTG_STG_E_INVALIDINDEX,    // 31001
    kErrorObjectNotValid = KVSTG_STG_E_OBJECTNOTVALID,  // 31002
    kErrorInvalidType = KVSTG_STG_E_INVALIDTYPE,      // 32111
};

// An own error's result code: severity 1, the interface facility, the number.
constexpr HRESULT OwnErrorResult(LONG number) { return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, number); }
