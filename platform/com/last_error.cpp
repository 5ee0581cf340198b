// The calling thread's last system error number (GetLastError/SetLastError).
//
// One value per thread, starting at 0; calls that fail set it, and calls that
// succeed leave it alone unless their contract says otherwise.
#include <kvplatform/codepage.h>

namespace {
thread_local DWORD t_last_error = 0;
}

extern "C" {

KVAPI DWORD GetLastError(void) { return t_last_error; }

KVAPI void SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

}  // extern "C"
