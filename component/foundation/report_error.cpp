#include "foundation/report_error.h"

#include "foundation/ansi_string.h"
#include "foundation/constants.h"

namespace {

constexpr int kMessageBufferChars = 1024;

// Installs `description` as the thread's error information; any failure
// leaves the thread's error information unchanged.
void SetThreadError(REFCLSID classId, REFIID interfaceId, OLECHAR* description) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return;
    create->SetGUID(interfaceId);
    LPOLESTR progId = nullptr;
    if (SUCCEEDED(ProgIDFromCLSID(classId, &progId)) && progId != nullptr) {
        create->SetSource(progId);
        CoTaskMemFree(progId);
    }
    create->SetDescription(description);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info != nullptr) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

}  // namespace

HRESULT ReportError(REFCLSID classId, LONG errorNumber, REFIID interfaceId) {
    char message[kMessageBufferChars];
    const char* text = message;
    if (LoadStringA(ComponentInstance(), static_cast<UINT>(errorNumber), message, kMessageBufferChars) <= 0) {
        text = "Unknown Error";
    }
    WideText description(text);
    SetThreadError(classId, interfaceId, const_cast<OLECHAR*>(description.get()));
    return OwnErrorResult(errorNumber);
}
