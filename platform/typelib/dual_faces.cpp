// The dispatch face of a dual interface, built from its table face.
#include "typelib/dual_faces.h"

namespace kv::typelib {
namespace {

// A member of the table face as the dispatch face presents it.
Function dispatch_member(const Function& member) {
    Function f;
    f.name = member.name;
    f.doc = member.doc;
    f.help_context = member.help_context;
    f.desc = member.desc;
    f.desc.funckind = FUNC_DISPATCH;
    f.desc.callconv = CC_STDCALL;
    f.params = member.params;
    f.defaults = member.defaults;
    if (!f.params.empty() && (f.params.back().elem.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) &&
        f.params.back().elem.tdesc.vt == VT_PTR) {
        f.desc.elemdescFunc.tdesc = *f.params.back().elem.tdesc.lptdesc;
        f.params.pop_back();
    } else if (member.desc.elemdescFunc.tdesc.vt == VT_HRESULT) {
        f.desc.elemdescFunc.tdesc = TYPEDESC{};
        f.desc.elemdescFunc.tdesc.vt = VT_VOID;
    }
    if (f.desc.cParamsOpt > static_cast<SHORT>(f.params.size()))
        f.desc.cParamsOpt = static_cast<SHORT>(f.params.size());
    return f;
}

// The reference of this library to type `index` of the standard library.
HREFTYPE stdole_import(LibraryData& lib, UINT index) {
    HREFTYPE ref = kStdOleImportBase | index << 4;
    if (lib.import(ref) == nullptr) {
        Import imp;
        imp.ref = ref;
        imp.lib_guid = kStdOleLibGuid;
        imp.major = 2;
        imp.by_guid = false;
        imp.type_index = index;
        lib.imports.push_back(imp);
    }
    return ref;
}

// A copy of an inherited member's type whose references (into the standard
// library) become references of this library to that library's types.
TYPEDESC copy_inherited(const TYPEDESC& t, TypeData& into, LibraryData& lib) {
    TYPEDESC out = t;
    if (t.vt == VT_PTR || t.vt == VT_SAFEARRAY) {
        into.typedescs.push_back(copy_inherited(*t.lptdesc, into, lib));
        out.lptdesc = &into.typedescs.back();
    } else if (t.vt == VT_USERDEFINED) {
        out.hreftype = stdole_import(lib, t.hreftype >> 2);
    }
    return out;
}

}  // namespace

bool is_stored_dual(const TypeData& type) {
    if (!(type.attr.wTypeFlags & TYPEFLAG_FDUAL)) return false;
    if (type.attr.typekind != TKIND_DISPATCH && type.attr.typekind != TKIND_INTERFACE) return false;
    for (const Function& f : type.functions) {
        if (f.desc.funckind == FUNC_DISPATCH) return false;
    }
    return true;
}

void split_dual_faces(TypeData& type, LibraryData& lib) {
    auto table = std::make_unique<TypeData>(std::move(type));
    table->attr.typekind = TKIND_INTERFACE;

    TypeData& face = type;
    face = TypeData{};
    face.attr = table->attr;
    face.attr.typekind = TKIND_DISPATCH;
    face.attr.cbSizeVft = 7 * sizeof(void*);
    // Automation compatibility is a property of the table.
    face.attr.wTypeFlags = static_cast<WORD>(face.attr.wTypeFlags & ~TYPEFLAG_FOLEAUTOMATION);
    face.name = table->name;
    face.doc = table->doc;
    face.help_context = table->help_context;
    face.impls = table->impls;

    // IDispatch's seven members first, as dispatch members.
    const TypeData& unknown = stdole_data().types[0];
    const TypeData& dispatch = stdole_data().types[1];
    for (const TypeData* base : {&unknown, &dispatch}) {
        for (const Function& f : base->functions) {
            Function inherited = f;
            inherited.desc.funckind = FUNC_DISPATCH;
            for (Param& p : inherited.params) p.elem.tdesc = copy_inherited(p.elem.tdesc, face, lib);
            face.functions.push_back(std::move(inherited));
        }
    }
    for (const Function& f : table->functions) face.functions.push_back(dispatch_member(f));
    face.table_face = std::move(table);
}

}  // namespace kv::typelib
