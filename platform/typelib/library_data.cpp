// The library data's own helpers, the built-in standard OLE Automation
// library, and the two faces of a dual interface.
#include "typelib/library_data.h"

#include "typelib/dual_faces.h"
#include "typelib/msft_reader.h"

#include <initializer_list>
#include <memory>

namespace kv::typelib {

const GUID kStdOleLibGuid = {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

LibraryData::~LibraryData() {
    for (BSTR text : owned_texts) SysFreeString(text);
}

const Import* LibraryData::import(HREFTYPE ref) const {
    for (const Import& imp : imports) {
        if (imp.ref == ref) return &imp;
    }
    return nullptr;
}

namespace {

constexpr MEMBERID kIUnknownIds = 0x60000000;
constexpr MEMBERID kIDispatchIds = 0x60010000;

struct ParamSpec {
    const char16_t* name;
    TYPEDESC type;
    USHORT flags;
};

TYPEDESC base(VARTYPE vt) {
    TYPEDESC t{};
    t.vt = vt;
    return t;
}

TYPEDESC pointer_to(TypeData& type, TYPEDESC target) {
    type.typedescs.push_back(target);
    TYPEDESC t{};
    t.vt = VT_PTR;
    t.lptdesc = &type.typedescs.back();
    return t;
}

TYPEDESC user_defined(HREFTYPE ref) {
    TYPEDESC t{};
    t.vt = VT_USERDEFINED;
    t.hreftype = ref;
    return t;
}

void add_function(TypeData& type, const char16_t* name, MEMBERID memid, int slot, VARTYPE result,
                  std::initializer_list<ParamSpec> params) {
    Function f;
    f.name = name;
    f.desc.memid = memid;
    f.desc.funckind = FUNC_PUREVIRTUAL;
    f.desc.invkind = INVOKE_FUNC;
    f.desc.callconv = CC_STDCALL;
    f.desc.oVft = static_cast<SHORT>(slot * sizeof(void*));
    f.desc.wFuncFlags = FUNCFLAG_FRESTRICTED;
    f.desc.elemdescFunc.tdesc = base(result);
    for (const ParamSpec& spec : params) {
        Param p;
        p.name = spec.name;
        p.elem.tdesc = spec.type;
        p.elem.paramdesc.wParamFlags = spec.flags;
        f.params.push_back(std::move(p));
    }
    type.functions.push_back(std::move(f));
}

void add_field(TypeData& type, const char16_t* name, TYPEDESC t, ULONG offset) {
    Variable v;
    v.name = name;
    v.desc.memid = static_cast<MEMBERID>(0x40000000 + type.variables.size());
    v.desc.varkind = VAR_PERINSTANCE;
    v.desc.oInst = offset;
    v.desc.elemdescVar.tdesc = t;
    type.variables.push_back(std::move(v));
}

TypeData& add_type(LibraryData& lib, TYPEKIND kind, const char16_t* name, const GUID& guid, WORD flags) {
    lib.types.emplace_back();
    TypeData& t = lib.types.back();
    t.name = name;
    t.attr.guid = guid;
    t.attr.typekind = kind;
    t.attr.wTypeFlags = flags;
    t.attr.memidConstructor = MEMBERID_NIL;
    t.attr.memidDestructor = MEMBERID_NIL;
    t.attr.cbAlignment = sizeof(void*);
    t.attr.cbSizeInstance = sizeof(void*);
    return t;
}

// IUnknown (index 0), IDispatch (1) and the GUID record (2) their members
// take, described for this process's target.
LibraryData* build_stdole() {
    auto owned = std::make_unique<LibraryData>();  // freed if building runs out of memory
    LibraryData* lib = owned.get();
    lib->attr.guid = kStdOleLibGuid;
    lib->attr.lcid = 0;
    lib->attr.syskind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
    lib->attr.wMajorVerNum = 2;
    lib->attr.wMinorVerNum = 0;
    lib->name = u"stdole";
    lib->doc = u"OLE Automation";
    lib->types.reserve(3);
    const HREFTYPE unknown_ref = 0 << 2, guid_ref = 2 << 2;
    constexpr USHORT in = PARAMFLAG_FIN, out = PARAMFLAG_FOUT;

    TypeData& unknown = add_type(*lib, TKIND_INTERFACE, u"IUnknown", IID_IUnknown, TYPEFLAG_FHIDDEN);
    TYPEDESC riid = pointer_to(unknown, user_defined(guid_ref));
    TYPEDESC out_object = pointer_to(unknown, pointer_to(unknown, base(VT_VOID)));
    add_function(unknown, u"QueryInterface", kIUnknownIds, 0, VT_HRESULT,
                 {{u"riid", riid, in}, {u"ppvObj", out_object, out}});
    add_function(unknown, u"AddRef", kIUnknownIds + 1, 1, VT_UI4, {});
    add_function(unknown, u"Release", kIUnknownIds + 2, 2, VT_UI4, {});
    unknown.attr.cbSizeVft = 3 * sizeof(void*);

    TypeData& dispatch = add_type(*lib, TKIND_INTERFACE, u"IDispatch", IID_IDispatch, TYPEFLAG_FHIDDEN);
    dispatch.impls.push_back({unknown_ref, 0});
    TYPEDESC d_riid = pointer_to(dispatch, user_defined(guid_ref));
    TYPEDESC out_uint = pointer_to(dispatch, base(VT_UINT));
    TYPEDESC out_info = pointer_to(dispatch, pointer_to(dispatch, base(VT_VOID)));
    TYPEDESC names = pointer_to(dispatch, pointer_to(dispatch, base(VT_I1)));
    TYPEDESC out_ids = pointer_to(dispatch, base(VT_I4));
    // The call structures are passed by address and described as such.
    TYPEDESC params = pointer_to(dispatch, base(VT_VOID));
    TYPEDESC result = pointer_to(dispatch, base(VT_VARIANT));
    TYPEDESC excep = pointer_to(dispatch, base(VT_VOID));
    add_function(dispatch, u"GetTypeInfoCount", kIDispatchIds, 3, VT_HRESULT, {{u"pctinfo", out_uint, out}});
    add_function(dispatch, u"GetTypeInfo", kIDispatchIds + 1, 4, VT_HRESULT,
                 {{u"itinfo", base(VT_UINT), in}, {u"lcid", base(VT_UI4), in}, {u"pptinfo", out_info, out}});
    add_function(dispatch, u"GetIDsOfNames", kIDispatchIds + 2, 5, VT_HRESULT,
                 {{u"riid", d_riid, in},
                  {u"rgszNames", names, in},
                  {u"cNames", base(VT_UINT), in},
                  {u"lcid", base(VT_UI4), in},
                  {u"rgdispid", out_ids, out}});
    add_function(dispatch, u"Invoke", kIDispatchIds + 3, 6, VT_HRESULT,
                 {{u"dispidMember", base(VT_I4), in},
                  {u"riid", d_riid, in},
                  {u"lcid", base(VT_UI4), in},
                  {u"wFlags", base(VT_UI2), in},
                  {u"pdispparams", params, in},
                  {u"pvarResult", result, out},
                  {u"pexcepinfo", excep, out},
                  {u"puArgErr", out_uint, out}});
    dispatch.attr.cbSizeVft = 7 * sizeof(void*);

    TypeData& guid = add_type(*lib, TKIND_RECORD, u"GUID", GUID_NULL, 0);
    guid.attr.cbSizeInstance = 16;
    guid.attr.cbAlignment = 4;
    add_field(guid, u"Data1", base(VT_UI4), 0);
    add_field(guid, u"Data2", base(VT_UI2), 4);
    add_field(guid, u"Data3", base(VT_UI2), 6);
    guid.arraydescs.push_back(ARRAYDESC{});
    ARRAYDESC& bytes = guid.arraydescs.back();
    bytes.tdescElem = base(VT_UI1);
    bytes.cDims = 1;
    bytes.rgbounds[0] = {8, 0};
    TYPEDESC data4{};
    data4.vt = VT_CARRAY;
    data4.lpadesc = &bytes;
    add_field(guid, u"Data4", data4, 8);

    for (TypeData& t : lib->types) link_type(t);
    return owned.release();
}

}  // namespace

const LibraryData& stdole_data() {
    static const LibraryData* data = build_stdole();  // lives as long as the process
    return *data;
}

}  // namespace kv::typelib
