// A type library written by another writer (widl, from reader_test.idl):
// enums, records, aliases, a dual interface with optional and defaulted
// arguments, a dispatch interface with a property, a class with a source
// interface, and IDispatch imported from the standard library.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <string>

#include "support/utf.h"

namespace {

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u""; }

std::u16string NameOf(ITypeInfo* info, MEMBERID memid = MEMBERID_NIL) {
    BSTR name = nullptr;
    EXPECT_EQ(S_OK, info->GetDocumentation(memid, &name, nullptr, nullptr, nullptr));
    std::u16string out = Text(name);
    SysFreeString(name);
    return out;
}

class WidlLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        std::u16string path = kvtest::u16(KVTL_WIDL_LIBRARY);
        ASSERT_EQ(S_OK, LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib_));
    }
    void TearDown() override {
        if (lib_) lib_->Release();
    }
    ITypeInfo* Type(const char16_t* name) {
        for (UINT i = 0; i < lib_->GetTypeInfoCount(); ++i) {
            ITypeInfo* info = nullptr;
            if (FAILED(lib_->GetTypeInfo(i, &info))) continue;
            if (NameOf(info) == name) return info;
            info->Release();
        }
        ADD_FAILURE() << "no type " << kvtest::u8(name);
        return nullptr;
    }
    ITypeLib* lib_ = nullptr;
};

TEST_F(WidlLibrary, LibraryAttributesAndTypesInOrder) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, lib_->GetLibAttr(&attr));
    EXPECT_EQ(2, attr->wMajorVerNum);
    EXPECT_EQ(3, attr->wMinorVerNum);
    EXPECT_EQ(0x409u, attr->lcid);
    EXPECT_EQ(SYS_WIN64, attr->syskind);
    lib_->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(S_OK, lib_->GetDocumentation(-1, &name, &doc, nullptr, nullptr));
    EXPECT_EQ(u"ReaderTest", Text(name));
    EXPECT_EQ(u"Reader test library", Text(doc));
    SysFreeString(name);
    SysFreeString(doc);

    const TYPEKIND kinds[] = {TKIND_ENUM, TKIND_RECORD, TKIND_ALIAS, TKIND_DISPATCH, TKIND_DISPATCH, TKIND_COCLASS};
    ASSERT_EQ(6u, lib_->GetTypeInfoCount());
    for (UINT i = 0; i < 6; ++i) {
        TYPEKIND kind;
        ASSERT_EQ(S_OK, lib_->GetTypeInfoType(i, &kind));
        EXPECT_EQ(kinds[i], kind) << i;
    }
    TYPEKIND kind;
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, lib_->GetTypeInfoType(6, &kind));
}

TEST_F(WidlLibrary, EnumConstantsAndRecordFields) {
    ITypeInfo* colour = Type(u"Colour");
    ASSERT_NE(nullptr, colour);
    const struct {
        const char16_t* name;
        LONG value;
    } values[] = {{u"Red", 0}, {u"Green", 5}, {u"Blue", -7}};
    for (UINT i = 0; i < 3; ++i) {
        VARDESC* var = nullptr;
        ASSERT_EQ(S_OK, colour->GetVarDesc(i, &var));
        EXPECT_EQ(VAR_CONST, var->varkind);
        EXPECT_EQ(values[i].value, var->lpvarValue->lVal);
        EXPECT_EQ(values[i].name, NameOf(colour, var->memid));
        colour->ReleaseVarDesc(var);
    }
    colour->Release();

    ITypeInfo* point = Type(u"Point");
    ASSERT_NE(nullptr, point);
    VARDESC* z = nullptr;
    ASSERT_EQ(S_OK, point->GetVarDesc(2, &z));
    EXPECT_EQ(VAR_PERINSTANCE, z->varkind);
    EXPECT_EQ(8u, z->oInst);  // after a long and a short, aligned for a double
    ASSERT_EQ(VT_CARRAY, z->elemdescVar.tdesc.vt);
    EXPECT_EQ(VT_R8, z->elemdescVar.tdesc.lpadesc->tdescElem.vt);
    EXPECT_EQ(3u, z->elemdescVar.tdesc.lpadesc->rgbounds[0].cElements);
    point->ReleaseVarDesc(z);
    point->Release();
}

TEST_F(WidlLibrary, DualInterfaceHasADispatchFaceAndATableFace) {
    ITypeInfo* face = Type(u"IShape");
    ASSERT_NE(nullptr, face);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, face->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
    EXPECT_EQ(7 + 4, attr->cFuncs);
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
    face->ReleaseTypeAttr(attr);

    // The dispatch face: IDispatch's members first, then Move returning its
    // retval's type without the retval argument.
    FUNCDESC* move = nullptr;
    ASSERT_EQ(S_OK, face->GetFuncDesc(8, &move));
    EXPECT_EQ(FUNC_DISPATCH, move->funckind);
    EXPECT_EQ(2, move->memid);
    EXPECT_EQ(4, move->cParams);
    EXPECT_EQ(VT_USERDEFINED, move->elemdescFunc.tdesc.vt);
    face->ReleaseFuncDesc(move);

    HREFTYPE ref = 0;
    ASSERT_EQ(S_OK, face->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
    ITypeInfo* table = nullptr;
    ASSERT_EQ(S_OK, face->GetRefTypeInfo(ref, &table));
    ASSERT_EQ(S_OK, table->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
    EXPECT_EQ(4, attr->cFuncs);
    EXPECT_EQ(11 * sizeof(void*), attr->cbSizeVft);
    table->ReleaseTypeAttr(attr);

    ASSERT_EQ(S_OK, table->GetFuncDesc(1, &move));
    EXPECT_EQ(FUNC_PUREVIRTUAL, move->funckind);
    EXPECT_EQ(CC_STDCALL, move->callconv);
    EXPECT_EQ(8 * static_cast<SHORT>(sizeof(void*)), move->oVft);
    EXPECT_EQ(VT_HRESULT, move->elemdescFunc.tdesc.vt);
    ASSERT_EQ(5, move->cParams);
    const ELEMDESC* p = move->lprgelemdescParam;
    EXPECT_EQ(PARAMFLAG_FIN | PARAMFLAG_FOUT, p[1].paramdesc.wParamFlags);
    EXPECT_EQ(VT_PTR, p[1].tdesc.vt);
    EXPECT_EQ(VT_VARIANT, p[1].tdesc.lptdesc->vt);
    // Defaults: 7 for dy, "none" for tag.
    ASSERT_TRUE(p[2].paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT);
    ASSERT_NE(nullptr, p[2].paramdesc.pparamdescex);
    EXPECT_EQ(7, p[2].paramdesc.pparamdescex->varDefaultValue.lVal);
    ASSERT_NE(nullptr, p[3].paramdesc.pparamdescex);
    EXPECT_EQ(VT_BSTR, p[3].paramdesc.pparamdescex->varDefaultValue.vt);
    EXPECT_EQ(u"none", Text(p[3].paramdesc.pparamdescex->varDefaultValue.bstrVal));
    EXPECT_EQ(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, p[4].paramdesc.wParamFlags);
    // The retval's type names the enum of this library.
    ASSERT_EQ(VT_PTR, p[4].tdesc.vt);
    ASSERT_EQ(VT_USERDEFINED, p[4].tdesc.lptdesc->vt);
    ITypeInfo* colour = nullptr;
    ASSERT_EQ(S_OK, table->GetRefTypeInfo(p[4].tdesc.lptdesc->hreftype, &colour));
    EXPECT_EQ(u"Colour", NameOf(colour));
    colour->Release();
    table->ReleaseFuncDesc(move);

    // SAFEARRAY(BSTR) and the alias.
    FUNCDESC* take = nullptr;
    ASSERT_EQ(S_OK, table->GetFuncDesc(2, &take));
    EXPECT_EQ(VT_SAFEARRAY, take->lprgelemdescParam[0].tdesc.vt);
    EXPECT_EQ(VT_BSTR, take->lprgelemdescParam[0].tdesc.lptdesc->vt);
    ITypeInfo* handle = nullptr;
    ASSERT_EQ(S_OK, table->GetRefTypeInfo(take->lprgelemdescParam[2].tdesc.hreftype, &handle));
    ASSERT_EQ(S_OK, handle->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_ALIAS, attr->typekind);
    EXPECT_EQ(VT_I4, attr->tdescAlias.vt);
    handle->ReleaseTypeAttr(attr);
    handle->Release();
    table->ReleaseFuncDesc(take);
    table->Release();
    face->Release();
}

TEST_F(WidlLibrary, NamesOfMembersAndArguments) {
    ITypeInfo* face = Type(u"IShape");
    ASSERT_NE(nullptr, face);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"mOVE"), const_cast<LPOLESTR>(u"TAG"), const_cast<LPOLESTR>(u"dx")};
    MEMBERID ids[3];
    ASSERT_EQ(S_OK, face->GetIDsOfNames(names, 3, ids));
    EXPECT_EQ(2, ids[0]);
    EXPECT_EQ(3, ids[1]);
    EXPECT_EQ(0, ids[2]);
    LPOLESTR missing[] = {const_cast<LPOLESTR>(u"Move"), const_cast<LPOLESTR>(u"nothing")};
    EXPECT_EQ(DISP_E_UNKNOWNNAME, face->GetIDsOfNames(missing, 2, ids));
    EXPECT_EQ(2, ids[0]);
    EXPECT_EQ(MEMBERID_NIL, ids[1]);
    // A base member answers too.
    LPOLESTR inherited[] = {const_cast<LPOLESTR>(u"invoke")};
    ASSERT_EQ(S_OK, face->GetIDsOfNames(inherited, 1, ids));
    EXPECT_EQ(0x60010003, ids[0]);

    BSTR all[8] = {};
    UINT count = 0;
    ASSERT_EQ(S_OK, face->GetNames(2, all, 8, &count));
    ASSERT_EQ(5u, count);
    EXPECT_EQ(u"Move", Text(all[0]));
    EXPECT_EQ(u"tag", Text(all[4]));
    for (UINT i = 0; i < count; ++i) SysFreeString(all[i]);
    // A property put's value has no name.
    ASSERT_EQ(S_OK, face->GetNames(4, all, 8, &count));
    EXPECT_EQ(1u, count);
    SysFreeString(all[0]);
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, face->GetNames(99, all, 8, &count));
    face->Release();
}

TEST_F(WidlLibrary, DispatchInterfaceAndClass) {
    ITypeInfo* events = Type(u"DShapeEvents");
    ASSERT_NE(nullptr, events);
    VARDESC* count = nullptr;
    ASSERT_EQ(S_OK, events->GetVarDesc(0, &count));
    EXPECT_EQ(VAR_DISPATCH, count->varkind);
    EXPECT_EQ(10, count->memid);
    events->ReleaseVarDesc(count);
    HREFTYPE ref;
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, events->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
    events->Release();

    GUID clsid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0, 0, 0, 0, 0, 3}};
    ITypeInfo* shape = nullptr;
    ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(clsid, &shape));
    INT flags = 0;
    ASSERT_EQ(S_OK, shape->GetImplTypeFlags(1, &flags));
    EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE, flags);
    ASSERT_EQ(S_OK, shape->GetRefTypeOfImplType(0, &ref));
    ITypeInfo* target = nullptr;
    ASSERT_EQ(S_OK, shape->GetRefTypeInfo(ref, &target));
    EXPECT_EQ(u"IShape", NameOf(target));
    target->Release();
    ITypeLib* containing = nullptr;
    UINT index = 0;
    ASSERT_EQ(S_OK, shape->GetContainingTypeLib(&containing, &index));
    EXPECT_EQ(lib_, containing);
    EXPECT_EQ(5u, index);
    containing->Release();
    shape->Release();
}

TEST_F(WidlLibrary, ImportedIDispatchComesFromTheStandardLibrary) {
    ITypeInfo* face = Type(u"IShape");
    ASSERT_NE(nullptr, face);
    HREFTYPE ref;
    ASSERT_EQ(S_OK, face->GetRefTypeOfImplType(0, &ref));
    ITypeInfo* dispatch = nullptr;
    ASSERT_EQ(S_OK, face->GetRefTypeInfo(ref, &dispatch));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, dispatch->GetTypeAttr(&attr));
    EXPECT_EQ(IID_IDispatch, attr->guid);
    EXPECT_EQ(7 * sizeof(void*), attr->cbSizeVft);
    EXPECT_EQ(4, attr->cFuncs);
    dispatch->ReleaseTypeAttr(attr);
    // And its base, IUnknown.
    ASSERT_EQ(S_OK, dispatch->GetRefTypeOfImplType(0, &ref));
    ITypeInfo* unknown = nullptr;
    ASSERT_EQ(S_OK, dispatch->GetRefTypeInfo(ref, &unknown));
    EXPECT_EQ(u"IUnknown", NameOf(unknown));
    unknown->Release();
    ITypeLib* stdole = nullptr;
    ASSERT_EQ(S_OK, dispatch->GetContainingTypeLib(&stdole, nullptr));
    TLIBATTR* lib = nullptr;
    ASSERT_EQ(S_OK, stdole->GetLibAttr(&lib));
    EXPECT_EQ(2, lib->wMajorVerNum);
    stdole->ReleaseTLibAttr(lib);
    stdole->Release();
    dispatch->Release();
    face->Release();
}

TEST_F(WidlLibrary, IsNameAndFindNameGiveTheLibrarysSpelling) {
    OLECHAR name[] = u"GREEN";
    BOOL found = FALSE;
    ASSERT_EQ(S_OK, lib_->IsName(name, 0, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(std::u16string(u"Green"), name);
    OLECHAR other[] = u"Purple";
    ASSERT_EQ(S_OK, lib_->IsName(other, 0, &found));
    EXPECT_FALSE(found);

    OLECHAR area[] = u"area";
    ITypeInfo* infos[2] = {};
    MEMBERID ids[2] = {};
    USHORT count = 2;
    ASSERT_EQ(S_OK, lib_->FindName(area, 0, infos, ids, &count));
    ASSERT_EQ(1, count);
    EXPECT_EQ(1, ids[0]);
    EXPECT_EQ(u"IShape", NameOf(infos[0]));
    EXPECT_EQ(std::u16string(u"Area"), area);
    infos[0]->Release();
}

// What a binder answers: the kind, the member's id and the name of the type
// that holds it (empty when nothing bound).
struct Bound {
    HRESULT hr;
    DESCKIND kind;
    MEMBERID memid;
    std::u16string holder;
};

Bound BindIn(ITypeComp* comp, const char16_t* name, WORD flags) {
    ITypeInfo* holder = reinterpret_cast<ITypeInfo*>(1);
    DESCKIND kind = DESCKIND_MAX;
    BINDPTR bound;
    bound.lpfuncdesc = reinterpret_cast<FUNCDESC*>(1);
    HRESULT hr = comp->Bind(const_cast<LPOLESTR>(name), 0, flags, &holder, &kind, &bound);
    Bound out{hr, kind, MEMBERID_NIL, u""};
    if (kind == DESCKIND_FUNCDESC) out.memid = bound.lpfuncdesc->memid;
    if (kind == DESCKIND_VARDESC) out.memid = bound.lpvardesc->memid;
    if (kind == DESCKIND_TYPECOMP) bound.lptcomp->Release();
    if (kind == DESCKIND_NONE) {
        EXPECT_EQ(nullptr, bound.lpfuncdesc);
    }
    if (kind == DESCKIND_FUNCDESC || kind == DESCKIND_VARDESC) {
        out.holder = NameOf(holder);
        if (kind == DESCKIND_FUNCDESC) holder->ReleaseFuncDesc(bound.lpfuncdesc);
        else holder->ReleaseVarDesc(bound.lpvardesc);
        holder->Release();
    } else {
        EXPECT_EQ(nullptr, holder);
    }
    return out;
}

ITypeComp* CompOf(ITypeInfo* info) {
    ITypeComp* comp = nullptr;
    EXPECT_EQ(S_OK, info->GetTypeComp(&comp));
    info->Release();
    return comp;
}

// A type binds its members by name and kind of call, then its base's, and a
// class binds its default interface's.
TEST_F(WidlLibrary, ATypesBinderFindsItsMembersByNameAndKind) {
    const struct {
        const char16_t* type;
        const char16_t* name;
        WORD flags;
        HRESULT hr;
        DESCKIND kind;
        MEMBERID memid;
        const char16_t* holder;
    } cases[] = {
        {u"IShape", u"area", INVOKE_PROPERTYGET, S_OK, DESCKIND_FUNCDESC, 1, u"IShape"},
        {u"IShape", u"Area", 0, S_OK, DESCKIND_FUNCDESC, 1, u"IShape"},
        {u"IShape", u"Area", INVOKE_FUNC, TYPE_E_TYPEMISMATCH, DESCKIND_NONE, MEMBERID_NIL, u""},
        {u"IShape", u"Label", INVOKE_PROPERTYPUT, S_OK, DESCKIND_FUNCDESC, 4, u"IShape"},
        {u"IShape", u"Label", INVOKE_PROPERTYGET, TYPE_E_TYPEMISMATCH, DESCKIND_NONE, MEMBERID_NIL, u""},
        {u"IShape", u"MOVE", INVOKE_FUNC, S_OK, DESCKIND_FUNCDESC, 2, u"IShape"},
        {u"IShape", u"Nothing", 0, S_OK, DESCKIND_NONE, MEMBERID_NIL, u""},
        {u"Colour", u"green", INVOKE_FUNC, S_OK, DESCKIND_VARDESC, MEMBERID_NIL, u"Colour"},  // constants bind whatever the kind
        {u"Point", u"z", 0, S_OK, DESCKIND_VARDESC, MEMBERID_NIL, u"Point"},
        {u"DShapeEvents", u"Count", INVOKE_PROPERTYPUT, S_OK, DESCKIND_VARDESC, 10, u"DShapeEvents"},
        {u"DShapeEvents", u"Changed", 0, S_OK, DESCKIND_FUNCDESC, 11, u"DShapeEvents"},
        // The class is spelt as the argument of Changed: the format keeps one
        // spelling of a name whatever its case.
        {u"shape", u"Move", 0, S_OK, DESCKIND_FUNCDESC, 2, u"IShape"},
        {u"shape", u"Changed", 0, S_OK, DESCKIND_NONE, MEMBERID_NIL, u""},  // a source is not the class's
    };
    for (const auto& c : cases) {
        ITypeInfo* info = Type(c.type);
        ASSERT_NE(nullptr, info);
        ITypeComp* comp = CompOf(info);
        ASSERT_NE(nullptr, comp);
        Bound b = BindIn(comp, c.name, c.flags);
        EXPECT_EQ(c.hr, b.hr) << kvtest::u8(c.type) << "." << kvtest::u8(c.name) << " " << c.flags;
        EXPECT_EQ(c.kind, b.kind) << kvtest::u8(c.type) << "." << kvtest::u8(c.name);
        if (c.memid != MEMBERID_NIL) {
            EXPECT_EQ(c.memid, b.memid) << kvtest::u8(c.name);
        }
        EXPECT_EQ(std::u16string(c.holder), b.holder) << kvtest::u8(c.name);
        comp->Release();
    }

    // The table face binds its base interface's members in the base's own description.
    ITypeInfo* face = Type(u"IShape");
    ASSERT_NE(nullptr, face);
    HREFTYPE ref = 0;
    ASSERT_EQ(S_OK, face->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
    ITypeInfo* table = nullptr;
    ASSERT_EQ(S_OK, face->GetRefTypeInfo(ref, &table));
    face->Release();
    ITypeComp* comp = CompOf(table);
    EXPECT_EQ(u"IDispatch", BindIn(comp, u"GetIDsOfNames", INVOKE_FUNC).holder);
    EXPECT_EQ(u"IUnknown", BindIn(comp, u"release", 0).holder);

    ITypeInfo* info = nullptr;
    ITypeComp* nested = nullptr;
    EXPECT_EQ(S_OK, comp->BindType(const_cast<LPOLESTR>(u"Point"), 0, &info, &nested));  // types hold no types
    EXPECT_EQ(nullptr, info);
    EXPECT_EQ(nullptr, nested);
    DESCKIND kind;
    BINDPTR bound;
    EXPECT_EQ(E_INVALIDARG, comp->Bind(nullptr, 0, 0, &info, &kind, &bound));
    EXPECT_EQ(E_INVALIDARG, comp->Bind(const_cast<LPOLESTR>(u"Move"), 0, 0, nullptr, &kind, &bound));
    EXPECT_EQ(E_INVALIDARG, comp->Bind(const_cast<LPOLESTR>(u"Move"), 0, 0, &info, &kind, nullptr));
    comp->Release();
}

// A library binds the constants of its enums (and modules) and their names,
// and finds any of its types by name; the binder keeps the library alive.
TEST_F(WidlLibrary, TheLibrarysBinderFindsGlobalNamesAndTypes) {
    ITypeComp* comp = nullptr;
    ASSERT_EQ(S_OK, lib_->GetTypeComp(&comp));
    lib_->Release();
    lib_ = nullptr;

    Bound blue = BindIn(comp, u"BLUE", 0);
    EXPECT_EQ(S_OK, blue.hr);
    EXPECT_EQ(DESCKIND_VARDESC, blue.kind);
    EXPECT_EQ(u"Colour", blue.holder);
    for (const char16_t* none : {u"IShape", u"Move", u"Shape", u"x", u"Nothing"}) {
        Bound b = BindIn(comp, none, 0);
        EXPECT_EQ(S_OK, b.hr) << kvtest::u8(none);
        EXPECT_EQ(DESCKIND_NONE, b.kind) << kvtest::u8(none);
    }

    ITypeInfo* holder = nullptr;
    DESCKIND kind = DESCKIND_NONE;
    BINDPTR bound;
    ASSERT_EQ(S_OK, comp->Bind(const_cast<LPOLESTR>(u"colour"), 0, 0, &holder, &kind, &bound));
    ASSERT_EQ(DESCKIND_TYPECOMP, kind);
    EXPECT_EQ(nullptr, holder);
    EXPECT_EQ(u"Colour", BindIn(bound.lptcomp, u"Red", 0).holder);
    bound.lptcomp->Release();

    ITypeInfo* type = nullptr;
    ITypeComp* type_comp = nullptr;
    ASSERT_EQ(S_OK, comp->BindType(const_cast<LPOLESTR>(u"ishape"), 0, &type, &type_comp));
    ASSERT_NE(nullptr, type);
    ASSERT_NE(nullptr, type_comp);
    EXPECT_EQ(u"IShape", NameOf(type));
    EXPECT_EQ(1, BindIn(type_comp, u"Area", 0).memid);
    type->Release();
    type_comp->Release();
    ASSERT_EQ(S_OK, comp->BindType(const_cast<LPOLESTR>(u"Blue"), 0, &type, &type_comp));  // a constant is no type
    EXPECT_EQ(nullptr, type);
    EXPECT_EQ(nullptr, type_comp);
    EXPECT_EQ(E_INVALIDARG, comp->BindType(const_cast<LPOLESTR>(u"IShape"), 0, &type, nullptr));
    comp->Release();
}

// A description keeps its library alive after the client lets go of it.
TEST_F(WidlLibrary, ADescriptionOutlivesTheLibrarysOwnReference) {
    ITypeInfo* face = Type(u"IShape");
    ASSERT_NE(nullptr, face);
    lib_->Release();
    lib_ = nullptr;
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, face->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
    face->ReleaseTypeAttr(attr);
    face->Release();
}

}  // namespace
