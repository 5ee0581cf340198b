// The generic late-bound call over a hand-made type description: arguments
// bound to the declared parameters, coerced, passed by reference and written
// back; results, errors with the argument's index, and failing members as
// exceptions. The described object records what reached its members.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include "automation/invoke.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const IID IID_IProbe = {0x6c2d1e7a, 0x41b0, 0x4f4e, {0x9a, 0x11, 0x0d, 0x5e, 0x31, 0x7c, 0x22, 0x90}};
const IID IID_IOther = {0x6c2d1e7b, 0x41b0, 0x4f4e, {0x9a, 0x11, 0x0d, 0x5e, 0x31, 0x7c, 0x22, 0x90}};

// Slots 7 onwards, after IDispatch's seven.
struct IProbe : IDispatch {
    STDMETHOD(Sum)(LONG a, SHORT b, DOUBLE c, LONG* retval) PURE;         // 1
    STDMETHOD(get_Text)(BSTR* retval) PURE;                               // 2 propget
    STDMETHOD(put_Text)(BSTR value) PURE;                                 // 2 propput
    STDMETHOD(Swap)(BSTR* text, VARIANT* value) PURE;                     // 3 [in, out] both
    STDMETHOD(Adopt)(IProbe* other, IProbe** retval) PURE;                // 4
    STDMETHOD(Fail)(LONG code) PURE;                                      // 5
    STDMETHOD(Echo)(VARIANT* value, VARIANT* retval) PURE;                // 6 [in] VARIANT*
    STDMETHOD(Bump)(SHORT* counter) PURE;                                 // 7 [in, out] short*
};

std::u16string Text(BSTR b) { return b ? std::u16string(reinterpret_cast<char16_t*>(b), SysStringLen(b)) : u""; }

class Probe final : public IProbe, public ISupportErrorInfo {
public:
    explicit Probe(bool supportsErrors = true) : supports_(supportsErrors) {}
    ~Probe() { SysFreeString(text_); }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, IID_IProbe)) {
            *ppv = static_cast<IProbe*>(this);
        } else if (IsEqualGUID(riid, IID_ISupportErrorInfo)) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    STDMETHOD_(ULONG, Release)() override { return --refs; }
    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
        return supports_ && IsEqualGUID(riid, IID_IProbe) ? S_OK : S_FALSE;
    }

    STDMETHOD(Sum)(LONG a, SHORT b, DOUBLE c, LONG* retval) override {
        seen = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
        *retval = a + b + static_cast<LONG>(c);
        return S_OK;
    }
    STDMETHOD(get_Text)(BSTR* retval) override {
        *retval = SysAllocString(text_ ? text_ : u"");
        return S_OK;
    }
    STDMETHOD(put_Text)(BSTR value) override {
        SysReAllocString(&text_, value);
        return S_FALSE;
    }
    STDMETHOD(Swap)(BSTR* text, VARIANT* value) override {
        seen = "text=" + std::string(text && *text ? "set" : "null") + " value.vt=" + std::to_string(value->vt);
        SysReAllocString(text, u"swapped");
        VariantClear(value);
        value->vt = VT_I4;
        value->lVal = 42;
        return S_OK;
    }
    STDMETHOD(Adopt)(IProbe* other, IProbe** retval) override {
        adopted = other;
        if (other) other->AddRef();
        *retval = other;
        return S_OK;
    }
    STDMETHOD(Fail)(LONG code) override {
        ICreateErrorInfo* create = nullptr;
        CreateErrorInfo(&create);
        create->SetSource(const_cast<LPOLESTR>(u"Probe.1"));
        create->SetDescription(const_cast<LPOLESTR>(u"it failed"));
        create->SetHelpFile(const_cast<LPOLESTR>(u"probe.hlp"));
        create->SetHelpContext(7);
        IErrorInfo* error = nullptr;
        create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&error));
        SetErrorInfo(0, error);
        error->Release();
        create->Release();
        return code;
    }
    STDMETHOD(Echo)(VARIANT* value, VARIANT* retval) override {
        seen = "vt=" + std::to_string(value->vt);
        return VariantCopy(retval, value);
    }
    STDMETHOD(Bump)(SHORT* counter) override {
        ++*counter;
        return S_OK;
    }

    ULONG refs = 1;
    std::string seen;
    IProbe* adopted = nullptr;

private:
    bool supports_;
    BSTR text_ = nullptr;
};

// The type description of IProbe (hreftype 1 names IProbe itself) and, when
// asked, of its dual dispatch side (whose interface side is hreftype 2).
class ProbeTypeInfo final : public ITypeInfo {
public:
    explicit ProbeTypeInfo(TYPEKIND kind, ProbeTypeInfo* interfaceSide = nullptr, bool dual = true)
        : kind_(kind), interface_side_(interfaceSide), dual_(dual) {
        tBstr_.vt = VT_BSTR;
        tVariant_.vt = VT_VARIANT;
        tShort_.vt = VT_I2;
        tProbe_.vt = VT_USERDEFINED;
        tProbe_.hreftype = 1;
        ptrTo(&pBstr_, &tBstr_);
        ptrTo(&pVariant_, &tVariant_);
        ptrTo(&pShort_, &tShort_);
        ptrTo(&pProbe_, &tProbe_);
        ptrTo(&ppProbe_, &pProbe_);
        TYPEDESC i4{}, i2{}, r8{};
        i4.vt = VT_I4;
        i2.vt = VT_I2;
        r8.vt = VT_R8;
        tLong_ = i4;
        ptrTo(&pLong_, &tLong_);
        add(1, INVOKE_FUNC, 7, {{i4, PARAMFLAG_FIN}, {i2, PARAMFLAG_FIN}, {r8, PARAMFLAG_FIN},
                                {pLong_, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}});
        add(2, INVOKE_PROPERTYGET, 8, {{pBstr_, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}});
        add(2, INVOKE_PROPERTYPUT, 9, {{tBstr_, PARAMFLAG_FIN}});
        add(3, INVOKE_FUNC, 10, {{pBstr_, PARAMFLAG_FIN | PARAMFLAG_FOUT}, {pVariant_, PARAMFLAG_FIN | PARAMFLAG_FOUT}});
        add(4, INVOKE_FUNC, 11, {{pProbe_, PARAMFLAG_FIN}, {ppProbe_, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}});
        add(5, INVOKE_FUNC, 12, {{i4, PARAMFLAG_FIN}});
        add(6, INVOKE_FUNC, 13, {{pVariant_, PARAMFLAG_FIN}, {pVariant_, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}});
        add(7, INVOKE_FUNC, 14, {{pShort_, PARAMFLAG_FIN | PARAMFLAG_FOUT}});
    }

    STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(GetTypeAttr)(TYPEATTR** out) override {
        auto* attr = new TYPEATTR{};
        attr->guid = IID_IProbe;
        attr->typekind = kind_;
        attr->wTypeFlags = dual_ ? TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE : TYPEFLAG_FDISPATCHABLE;
        attr->cFuncs = kind_ == TKIND_INTERFACE ? static_cast<WORD>(funcs_.size()) : 0;
        attr->cImplTypes = 0;
        *out = attr;
        return S_OK;
    }
    STDMETHOD(GetTypeComp)(ITypeComp**) override { return E_NOTIMPL; }
    STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** out) override {
        if (index >= funcs_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *out = &funcs_[index].desc;
        return S_OK;
    }
    STDMETHOD(GetVarDesc)(UINT, VARDESC**) override { return E_NOTIMPL; }
    STDMETHOD(GetNames)(MEMBERID, BSTR*, UINT, UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* ref) override {
        if (kind_ != TKIND_DISPATCH || index != static_cast<UINT>(-1)) return TYPE_E_ELEMENTNOTFOUND;
        *ref = 2;
        return S_OK;
    }
    STDMETHOD(GetImplTypeFlags)(UINT, INT*) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(LPOLESTR*, UINT, MEMBERID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr) override {
        return invoker_.invoke(this, instance, memid, flags, params, result, excep, argErr);
    }
    STDMETHOD(GetDocumentation)(MEMBERID, BSTR*, BSTR*, DWORD*, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(GetDllEntry)(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
    STDMETHOD(GetRefTypeInfo)(HREFTYPE ref, ITypeInfo** out) override {
        if (ref == 1) *out = interface_side_ ? interface_side_ : this;
        else if (ref == 2 && interface_side_) *out = interface_side_;
        else return TYPE_E_ELEMENTNOTFOUND;
        return S_OK;
    }
    STDMETHOD(AddressOfMember)(MEMBERID, INVOKEKIND, PVOID*) override { return E_NOTIMPL; }
    STDMETHOD(CreateInstance)(IUnknown*, REFIID, PVOID*) override { return E_NOTIMPL; }
    STDMETHOD(GetMops)(MEMBERID, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(GetContainingTypeLib)(ITypeLib**, UINT*) override { return E_NOTIMPL; }
    STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* attr) override { delete attr; }
    STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC*) override {}
    STDMETHOD_(void, ReleaseVarDesc)(VARDESC*) override {}

private:
    struct Param {
        TYPEDESC type;
        USHORT flags;
    };
    struct Func {
        FUNCDESC desc{};
        std::vector<ELEMDESC> params;
    };
    static void ptrTo(TYPEDESC* d, TYPEDESC* pointee) {
        d->vt = VT_PTR;
        d->lptdesc = pointee;
    }
    void add(MEMBERID memid, INVOKEKIND kind, int slot, std::vector<Param> params) {
        funcs_.emplace_back();
        Func& f = funcs_.back();
        for (const Param& p : params) {
            ELEMDESC e{};
            e.tdesc = p.type;
            e.paramdesc.wParamFlags = p.flags;
            f.params.push_back(e);
        }
        f.desc.memid = memid;
        f.desc.funckind = FUNC_PUREVIRTUAL;
        f.desc.invkind = kind;
        f.desc.callconv = CC_STDCALL;
        f.desc.cParams = static_cast<SHORT>(params.size());
        f.desc.oVft = static_cast<SHORT>(slot * sizeof(void*));
        f.desc.elemdescFunc.tdesc.vt = VT_HRESULT;
    }
    void finish() {
        for (Func& f : funcs_) f.desc.lprgelemdescParam = f.params.data();
    }

public:
    ProbeTypeInfo* ready() {
        finish();
        return this;
    }

private:
    TYPEKIND kind_;
    ProbeTypeInfo* interface_side_;
    bool dual_;
    TYPEDESC tBstr_{}, tVariant_{}, tShort_{}, tLong_{}, tProbe_{};
    TYPEDESC pBstr_{}, pVariant_{}, pShort_{}, pLong_{}, pProbe_{}, ppProbe_{};
    std::vector<Func> funcs_;
    kv::MemberInvoker invoker_;
};

VARIANT I4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
VARIANT Str(const char16_t* s) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(s);
    return x;
}
VARIANT Ref(VARTYPE vt, void* p) {
    VARIANT x;
    VariantInit(&x);
    x.vt = static_cast<VARTYPE>(VT_BYREF | vt);
    x.byref = p;
    return x;
}

// One call: the arguments in the caller's order (reversed into rgvarg).
class Call {
public:
    Call(ITypeInfo* info, IUnknown* object) : info_(info), object_(object) {
        VariantInit(&result);
        std::memset(&excep, 0, sizeof excep);
    }
    ~Call() {
        Clear();
        VariantClear(&result);
    }
    Call& Arg(VARIANT v) {
        args_.insert(args_.begin(), v);
        return *this;
    }
    Call& Named(DISPID id, VARIANT v) {
        named_.push_back(id);
        named_args_.push_back(v);
        return *this;
    }
    HRESULT Invoke(MEMBERID memid, WORD flags = DISPATCH_METHOD) {
        VariantClear(&result);
        Clear();
        std::vector<VARIANT> all = named_args_;
        all.insert(all.end(), args_.begin(), args_.end());
        rgvarg_ = all;
        DISPPARAMS params = {rgvarg_.data(), named_.data(), static_cast<UINT>(rgvarg_.size()),
                             static_cast<UINT>(named_.size())};
        argErr = 99;
        return info_->Invoke(object_, memid, flags, &params, &result, &excep, &argErr);
    }

    VARIANT result;
    EXCEPINFO excep;
    UINT argErr = 99;

private:
    void Clear() {
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        std::memset(&excep, 0, sizeof excep);
    }

public:
    // Frees the caller's arguments, as a caller does after the call.
    void Release() {
        for (VARIANT& v : rgvarg_) VariantClear(&v);
    }

private:
    ITypeInfo* info_;
    IUnknown* object_;
    std::vector<VARIANT> args_, named_args_, rgvarg_;
    std::vector<DISPID> named_;
};

class Invoke : public testing::Test {
protected:
    ProbeTypeInfo info{TKIND_INTERFACE};
    ITypeInfo* description = info.ready();
    Probe probe;
    Call call{description, static_cast<IProbe*>(&probe)};
};

TEST_F(Invoke, CoercesEachArgumentToItsDeclaredType) {
    ASSERT_EQ(S_OK, call.Arg(Str(u"5")).Arg(I4(3)).Arg(Str(u"2.5")).Invoke(1));
    EXPECT_EQ("5 3 2.500000", probe.seen);
    EXPECT_EQ(VT_I4, call.result.vt);
    EXPECT_EQ(10, call.result.lVal);
    call.Release();
}

TEST_F(Invoke, ReportsBindingErrorsWithTheArgumentIndex) {
    struct Case {
        std::vector<VARIANT> args;  // caller's order
        HRESULT expected;
        UINT argErr;  // index in rgvarg, 99 when none is named
    };
    VARIANT missing;
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    const Case cases[] = {
        {{I4(1), I4(2)}, DISP_E_BADPARAMCOUNT, 99},
        {{I4(1), I4(2), I4(3), I4(4)}, DISP_E_BADPARAMCOUNT, 99},
        {{Str(u"one"), I4(2), I4(3)}, DISP_E_TYPEMISMATCH, 2},
        {{I4(1), I4(100000), I4(3)}, DISP_E_OVERFLOW, 1},
        {{I4(1), I4(2), missing}, DISP_E_PARAMNOTOPTIONAL, 0},
    };
    for (const Case& c : cases) {
        Call one(description, static_cast<IProbe*>(&probe));
        for (const VARIANT& v : c.args) one.Arg(v);
        EXPECT_EQ(c.expected, one.Invoke(1));
        EXPECT_EQ(c.argErr, one.argErr);
        EXPECT_EQ(VT_EMPTY, one.result.vt);
        one.Release();
    }
    EXPECT_EQ("", probe.seen);  // the member never ran
}

TEST_F(Invoke, PicksTheMemberByIdentifierAndInvocationKind) {
    // Assignment with the named value, and without it.
    // The member answers S_FALSE: a successful call is S_OK all the same.
    ASSERT_EQ(S_OK, call.Named(DISPID_PROPERTYPUT, Str(u"first")).Invoke(2, DISPATCH_PROPERTYPUT));
    call.Release();
    Call get(description, static_cast<IProbe*>(&probe));
    ASSERT_EQ(S_OK, get.Invoke(2, DISPATCH_METHOD | DISPATCH_PROPERTYGET));
    EXPECT_EQ(VT_BSTR, get.result.vt);
    EXPECT_EQ(u"first", Text(get.result.bstrVal));
    Call put(description, static_cast<IProbe*>(&probe));
    ASSERT_EQ(S_OK, put.Arg(I4(12)).Invoke(2, DISPATCH_PROPERTYPUT));
    ASSERT_EQ(S_OK, get.Invoke(2, DISPATCH_PROPERTYGET));
    EXPECT_EQ(u"12", Text(get.result.bstrVal));

    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, get.Invoke(1, DISPATCH_PROPERTYPUT));
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, get.Invoke(99, DISPATCH_METHOD));
    EXPECT_EQ(DISP_E_BADPARAMCOUNT, get.Invoke(2, DISPATCH_PROPERTYPUT));
}

TEST_F(Invoke, NamedArgumentsNameParametersByPosition) {
    ASSERT_EQ(S_OK, call.Arg(I4(1)).Named(2, I4(300)).Named(1, I4(20)).Invoke(1));
    EXPECT_EQ("1 20 300.000000", probe.seen);
    call.Release();
    Call bad(description, static_cast<IProbe*>(&probe));
    EXPECT_EQ(DISP_E_PARAMNOTFOUND, bad.Arg(I4(1)).Arg(I4(2)).Named(0, I4(3)).Invoke(1));
    EXPECT_EQ(0u, bad.argErr);
    bad.Release();
    Call unknown(description, static_cast<IProbe*>(&probe));
    EXPECT_EQ(DISP_E_PARAMNOTFOUND, unknown.Arg(I4(1)).Arg(I4(2)).Named(9, I4(3)).Invoke(1));
    EXPECT_EQ(0u, unknown.argErr);
    unknown.Release();
}

TEST_F(Invoke, ReferencesOfTheDeclaredTypeAreWrittenInPlace) {
    BSTR text = SysAllocString(u"before");
    VARIANT value = I4(1);
    ASSERT_EQ(S_OK, call.Arg(Ref(VT_BSTR, &text)).Arg(Ref(VT_VARIANT, &value)).Invoke(3));
    EXPECT_EQ("text=set value.vt=3", probe.seen);
    EXPECT_EQ(u"swapped", Text(text));
    EXPECT_EQ(VT_I4, value.vt);
    EXPECT_EQ(42, value.lVal);
    SysFreeString(text);

    SHORT counter = 4;
    Call bump(description, static_cast<IProbe*>(&probe));
    ASSERT_EQ(S_OK, bump.Arg(Ref(VT_I2, &counter)).Invoke(7));
    EXPECT_EQ(5, counter);
}

TEST_F(Invoke, AVariantReferenceTakesTheDeclaredTypeAfterTheCall) {
    VARIANT holdsNumber = I4(77), holdsText = Str(u"x");
    ASSERT_EQ(S_OK, call.Arg(Ref(VT_VARIANT, &holdsNumber)).Arg(Ref(VT_VARIANT, &holdsText)).Invoke(3));
    EXPECT_EQ("text=set value.vt=8", probe.seen);
    EXPECT_EQ(VT_BSTR, holdsNumber.vt);
    EXPECT_EQ(u"swapped", Text(holdsNumber.bstrVal));
    EXPECT_EQ(VT_I4, holdsText.vt);
    VariantClear(&holdsNumber);

    // A reference of another type for a VARIANT*: converted back to its type.
    SHORT small = 0;
    BSTR text = nullptr;
    Call other(description, static_cast<IProbe*>(&probe));
    ASSERT_EQ(S_OK, other.Arg(Ref(VT_BSTR, &text)).Arg(Ref(VT_I2, &small)).Invoke(3));
    EXPECT_EQ("text=null value.vt=2", probe.seen);
    EXPECT_EQ(42, small);
    EXPECT_EQ(u"swapped", Text(text));
    SysFreeString(text);
}

TEST_F(Invoke, ValuesForReferencesLeaveTheCallersArgumentsAlone) {
    ASSERT_EQ(S_OK, call.Arg(Str(u"kept")).Arg(Str(u"also kept")).Invoke(3));
    call.Release();  // frees the caller's strings: they must still be the caller's
    LONG wrong = 0;
    Call mismatch(description, static_cast<IProbe*>(&probe));
    VARIANT value = I4(1);
    EXPECT_EQ(DISP_E_TYPEMISMATCH, mismatch.Arg(Ref(VT_I4, &wrong)).Arg(Ref(VT_VARIANT, &value)).Invoke(3));
    EXPECT_EQ(1u, mismatch.argErr);
}

TEST_F(Invoke, ObjectsAreAskedForTheDeclaredInterface) {
    Probe other;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = static_cast<IProbe*>(&other);
    ASSERT_EQ(S_OK, call.Arg(arg).Invoke(4));
    EXPECT_EQ(static_cast<IProbe*>(&other), probe.adopted);
    EXPECT_EQ(VT_DISPATCH, call.result.vt);
    EXPECT_EQ(static_cast<IDispatch*>(static_cast<IProbe*>(&other)), call.result.pdispVal);
    VariantClear(&call.result);  // the result's reference
    EXPECT_EQ(1u, other.refs);   // and the binding's was given back

    struct Stranger : IUnknown {
        STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHOD_(ULONG, AddRef)() override { return 1; }
        STDMETHOD_(ULONG, Release)() override { return 1; }
    } stranger;
    VARIANT strange;
    VariantInit(&strange);
    strange.vt = VT_UNKNOWN;
    strange.punkVal = &stranger;
    Call refused(description, static_cast<IProbe*>(&probe));
    EXPECT_EQ(DISP_E_TYPEMISMATCH, refused.Arg(strange).Invoke(4));
    EXPECT_EQ(0u, refused.argErr);
}

TEST_F(Invoke, AVariantPointerInReceivesTheCallersVariant) {
    VARIANT inner = Str(u"abc");
    ASSERT_EQ(S_OK, call.Arg(Ref(VT_VARIANT, &inner)).Invoke(6));
    EXPECT_EQ("vt=8", probe.seen);
    EXPECT_EQ(VT_BSTR, call.result.vt);
    EXPECT_EQ(u"abc", Text(call.result.bstrVal));
    VariantClear(&inner);
}

TEST_F(Invoke, AFailingMemberBecomesAnExceptionWithItsErrorObject) {
    ASSERT_EQ(DISP_E_EXCEPTION, call.Arg(I4(static_cast<LONG>(0x80040001))).Invoke(5));
    EXPECT_EQ(static_cast<SCODE>(0x80040001), call.excep.scode);
    EXPECT_EQ(u"Probe.1", Text(call.excep.bstrSource));
    EXPECT_EQ(u"it failed", Text(call.excep.bstrDescription));
    EXPECT_EQ(u"probe.hlp", Text(call.excep.bstrHelpFile));
    EXPECT_EQ(7u, call.excep.dwHelpContext);
    IErrorInfo* left = nullptr;
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &left));  // taken into the exception

    // An object that does not vouch for the error object: the result only.
    Probe silent(false);
    Call quiet(description, static_cast<IProbe*>(&silent));
    ASSERT_EQ(DISP_E_EXCEPTION, quiet.Arg(I4(E_ACCESSDENIED)).Invoke(5));
    EXPECT_EQ(E_ACCESSDENIED, quiet.excep.scode);
    EXPECT_EQ(nullptr, quiet.excep.bstrDescription);
    SetErrorInfo(0, nullptr);

    // Without EXCEPINFO the error object stays the thread's.
    VARIANT code = I4(E_ACCESSDENIED);
    DISPPARAMS params = {&code, nullptr, 1, 0};
    EXPECT_EQ(DISP_E_EXCEPTION, description->Invoke(static_cast<IProbe*>(&probe), 5, DISPATCH_METHOD, &params,
                                                    nullptr, nullptr, nullptr));
    IErrorInfo* kept = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &kept));
    BSTR text = nullptr;
    kept->GetDescription(&text);
    EXPECT_EQ(u"it failed", Text(text));
    SysFreeString(text);
    kept->Release();
    EXPECT_EQ(E_INVALIDARG, description->Invoke(static_cast<IProbe*>(&probe), 5, DISPATCH_METHOD, nullptr, nullptr,
                                                nullptr, nullptr));
}

TEST_F(Invoke, TheDispatchSideOfADualInterfaceCallsThroughItsInterfaceSide) {
    ProbeTypeInfo dispatchSide(TKIND_DISPATCH, &info);
    Call viaDispatch(dispatchSide.ready(), static_cast<IProbe*>(&probe));
    ASSERT_EQ(S_OK, viaDispatch.Arg(I4(1)).Arg(I4(2)).Arg(I4(3)).Invoke(1));
    EXPECT_EQ(6, viaDispatch.result.lVal);
}

}  // namespace

namespace {

TEST(StdDispatch, ServesIDispatchFromTheDescription) {
    ProbeTypeInfo info(TKIND_INTERFACE);
    Probe probe;
    IUnknown* object = nullptr;
    EXPECT_EQ(E_INVALIDARG, CreateStdDispatch(nullptr, nullptr, info.ready(), &object));
    ASSERT_EQ(S_OK, CreateStdDispatch(nullptr, static_cast<IProbe*>(&probe), info.ready(), &object));
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    object->Release();

    ITypeInfo* served = nullptr;
    ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, 0, &served));
    EXPECT_EQ(static_cast<ITypeInfo*>(&info), served);
    VARIANT args[3] = {I4(3), I4(2), I4(1)};
    DISPPARAMS params = {args, nullptr, 3, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    EXPECT_EQ(6, result.lVal);
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              dispatch->Invoke(1, IID_IProbe, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    EXPECT_EQ(0u, dispatch->Release());
}

TEST(StdDispatch, AggregatedItsIDispatchCountsOnTheOuterObject) {
    ProbeTypeInfo info(TKIND_INTERFACE);
    Probe outer, target;
    IUnknown* inner = nullptr;
    ASSERT_EQ(S_OK, CreateStdDispatch(static_cast<IProbe*>(&outer), static_cast<IProbe*>(&target), info.ready(),
                                      &inner));
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    EXPECT_EQ(2u, outer.refs);  // the face's reference is the outer object's
    VARIANT args[3] = {I4(1), I4(1), I4(1)};
    DISPPARAMS params = {args, nullptr, 3, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    EXPECT_EQ("1 1 1.000000", target.seen);  // called on pvThis, not on the outer object
    dispatch->Release();
    EXPECT_EQ(1u, outer.refs);
    EXPECT_EQ(0u, inner->Release());
}

TEST(DispatchInterface, WithoutATableTheCallGoesToTheObjectsOwnIDispatch) {
    ProbeTypeInfo dispatchOnly(TKIND_DISPATCH, nullptr, false);
    Probe probe;  // its own Invoke answers E_NOTIMPL
    VARIANT result;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(E_NOTIMPL, dispatchOnly.ready()->Invoke(static_cast<IProbe*>(&probe), 1, DISPATCH_METHOD, &none,
                                                       &result, nullptr, nullptr));
}

}  // namespace
