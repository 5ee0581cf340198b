#include "support/late_bound.h"

#include <cstring>
#include <utility>

#include "support/temp_dir.h"

namespace kvtest {

namespace {

std::string Utf8(BSTR b) {
    return b ? u8(std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b))) : std::string();
}

VARIANT Of(VARTYPE vt) {
    VARIANT v;
    std::memset(&v, 0, sizeof v);  // VariantInit sets the type only
    v.vt = vt;
    return v;
}

}  // namespace

LateResult::LateResult() {
    VariantInit(&result);
    std::memset(&excep, 0, sizeof excep);
}

LateResult::~LateResult() {
    VariantClear(&result);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
}

LateResult::LateResult(LateResult&& other) noexcept : hr(other.hr), result(other.result), excep(other.excep),
                                                      argErr(other.argErr) {
    VariantInit(&other.result);
    std::memset(&other.excep, 0, sizeof other.excep);
}

std::string LateResult::Description() const { return Utf8(excep.bstrDescription); }
std::string LateResult::Source() const { return Utf8(excep.bstrSource); }

DISPID IdOfName(IDispatch* object, const std::string& name, HRESULT* hr) {
    Bstr text(name);
    LPOLESTR names[] = {text.get()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT got = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (hr) *hr = got;
    return id;
}

LateResult InvokeLate(IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> args) {
    LateResult out;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    bool assignment = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 && !reversed.empty();
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), assignment ? &put : nullptr,
                         static_cast<UINT>(reversed.size()), assignment ? 1u : 0u};
    out.hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &out.result, &out.excep, &out.argErr);
    for (VARIANT& v : reversed) VariantClear(&v);
    return out;
}

LateResult CallLate(IDispatch* object, const std::string& name, WORD flags, std::vector<VARIANT> args) {
    HRESULT hr = S_OK;
    DISPID id = IdOfName(object, name, &hr);
    if (FAILED(hr)) {
        for (VARIANT& v : args) VariantClear(&v);
        LateResult out;
        out.hr = hr;
        return out;
    }
    return InvokeLate(object, id, flags, std::move(args));
}

VARIANT I2(SHORT v) {
    VARIANT x = Of(VT_I2);
    x.iVal = v;
    return x;
}
VARIANT I4(LONG v) {
    VARIANT x = Of(VT_I4);
    x.lVal = v;
    return x;
}
VARIANT R8(double v) {
    VARIANT x = Of(VT_R8);
    x.dblVal = v;
    return x;
}
VARIANT Date(DATE v) {
    VARIANT x = Of(VT_DATE);
    x.date = v;
    return x;
}
VARIANT Text(const std::string& utf8) {
    VARIANT x = Of(VT_BSTR);
    Bstr b(utf8);
    x.bstrVal = SysAllocStringLen(b.get(), SysStringLen(b.get()));
    return x;
}
VARIANT Object(IUnknown* object) {
    VARIANT x = Of(VT_UNKNOWN);
    if (object && SUCCEEDED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&x.pdispVal)))) {
        x.vt = VT_DISPATCH;
    } else if (object) {
        object->AddRef();
        x.punkVal = object;
    }
    return x;
}
VARIANT Nothing() { return Of(VT_DISPATCH); }
VARIANT Handle(LONG_PTR h) {
    VARIANT x = Of(VT_EMPTY);
    if (sizeof(LONG_PTR) == 8) {
        x.vt = VT_I8;
        x.llVal = static_cast<LONGLONG>(h);
    } else {
        x.vt = VT_I4;
        x.lVal = static_cast<LONG>(h);
    }
    return x;
}
VARIANT Address(const void* p) { return Handle(reinterpret_cast<LONG_PTR>(p)); }
VARIANT RefI2(SHORT* p) {
    VARIANT x = Of(VT_BYREF | VT_I2);
    x.piVal = p;
    return x;
}
VARIANT RefBstr(BSTR* p) {
    VARIANT x = Of(VT_BYREF | VT_BSTR);
    x.pbstrVal = p;
    return x;
}
VARIANT RefVariant(VARIANT* p) {
    VARIANT x = Of(VT_BYREF | VT_VARIANT);
    x.pvarVal = p;
    return x;
}

}  // namespace kvtest
