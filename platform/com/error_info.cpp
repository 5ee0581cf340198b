// Error information objects and each thread's current error object.
//
// CreateErrorInfo makes one object that answers IUnknown, IErrorInfo and
// ICreateErrorInfo (identity: its IErrorInfo face). Its count is atomic, since
// an error object may be handed between threads. Each thread's slot holds one
// reference at most; GetErrorInfo moves that reference to the caller, and the
// slot's reference is released when the thread ends.
#include <kvplatform/automation.h>
#include <kvplatform/errorinfo.h>

#include "com/unknown_object.h"
#include "com/entry_guard.h"

#include <new>
#include <optional>
#include <string>

namespace {

class ErrorObject final
    : public kv::UnknownObject<kv::Face<IErrorInfo, IID_IErrorInfo>, kv::Face<ICreateErrorInfo, IID_ICreateErrorInfo>> {
public:
    // IErrorInfo.
    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override try {
        return copy_out(source_, out);
    } KV_ENTRY_GUARD(E_OUTOFMEMORY)
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override try {
        return copy_out(description_, out);
    } KV_ENTRY_GUARD(E_OUTOFMEMORY)
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override try {
        return copy_out(help_file_, out);
    } KV_ENTRY_GUARD(E_OUTOFMEMORY)
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
        if (!out) return E_INVALIDARG;
        *out = help_context_;
        return S_OK;
    }

    // ICreateErrorInfo.
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        guid_ = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR text) override try {
        return store(source_, text);
    } KV_ENTRY_GUARD(E_OUTOFMEMORY)
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR text) override try {
        return store(description_, text);
    } KV_ENTRY_GUARD(E_OUTOFMEMORY)
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR text) override try {
        return store(help_file_, text);
    } KV_ENTRY_GUARD(E_OUTOFMEMORY)
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override {
        help_context_ = context;
        return S_OK;
    }

private:
    using Text = std::optional<std::u16string>;  // unset reads back as a null BSTR

    static HRESULT store(Text& field, LPOLESTR text) {
        try {
            if (text)
                field = std::u16string(text);
            else
                field.reset();
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    static HRESULT copy_out(const Text& field, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (!field) return S_OK;
        *out = SysAllocStringLen(field->data(), UINT(field->size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    GUID guid_ = GUID_NULL;
    Text source_, description_, help_file_;
    DWORD help_context_ = 0;
};

// The thread's slot; its destructor gives the reference back at thread exit.
struct ThreadSlot {
    IErrorInfo* current = nullptr;
    ~ThreadSlot() {
        if (current) current->Release();
    }
};
thread_local ThreadSlot t_slot;

}  // namespace

extern "C" {

KVAPI HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) try {
    if (!pperrinfo) return E_INVALIDARG;
    auto* object = new (std::nothrow) ErrorObject;
    if (!object) {
        *pperrinfo = nullptr;
        return E_OUTOFMEMORY;
    }
    *pperrinfo = object;
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) try {
    if (dwReserved != 0) return E_INVALIDARG;
    if (perrinfo) perrinfo->AddRef();
    IErrorInfo* old = t_slot.current;
    t_slot.current = perrinfo;
    if (old) old->Release();
    return S_OK;
} KV_ENTRY_GUARD(E_OUTOFMEMORY)

KVAPI HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = nullptr;
    if (dwReserved != 0) return E_INVALIDARG;
    *pperrinfo = t_slot.current;
    t_slot.current = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}

}  // extern "C"
