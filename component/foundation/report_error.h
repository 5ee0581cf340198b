// ReportError: the one routine by which an object reports an error of its own.
#pragma once

#include "foundation/platform.h"

// Sets the calling thread's error information (description from the
// module's string table, source from the class's registered ProgID, the
// interface id) and returns 0x80040000 + errorNumber. If the error object
// cannot be created the thread's error information is left as it was; the
// result code is returned all the same.
HRESULT ReportError(REFCLSID classId, LONG errorNumber, REFIID interfaceId);

// The module whose resources hold the message table (the loaded component).
HINSTANCE ComponentInstance();
