// The module's own type library, as clients find it: through the module's
// resource, with the constants module and the component's dispatch ids.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <string>

#include "support/utf.h"

namespace {

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u""; }

const GUID kIkStream = {0xFA7C7477, 0xCC6C, 0x4F72, {0xB0, 0x9C, 0xBF, 0x36, 0xC4, 0x84, 0xAF, 0x65}};

class ModuleLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        std::u16string path = kvtest::u16(KVTL_MODULE);
        ASSERT_EQ(S_OK, LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib_));
    }
    void TearDown() override {
        if (lib_) lib_->Release();
    }
    ITypeLib* lib_ = nullptr;
};

TEST_F(ModuleLibrary, StreamMembersHaveTheirDispatchIds) {
    ITypeInfo* stream = nullptr;
    ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(kIkStream, &stream));
    const struct {
        const char16_t* name;
        MEMBERID id;
    } cases[] = {{u"Name", 1}, {u"EOF", 2}, {u"SetSize", 3}, {u"IsValid", 22}, {u"GetObject", 23},
                 {u"PutObject", 24}, {u"name", 1}, {u"eof", 2}};
    for (const auto& c : cases) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        MEMBERID id = 0;
        ASSERT_EQ(S_OK, stream->GetIDsOfNames(names, 1, &id)) << kvtest::u8(c.name);
        EXPECT_EQ(c.id, id) << kvtest::u8(c.name);
    }
    stream->Release();
}

TEST_F(ModuleLibrary, AddressMembersArePointerSized) {
    ITypeInfo* stream = nullptr;
    ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(kIkStream, &stream));
    HREFTYPE ref;
    ASSERT_EQ(S_OK, stream->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
    ITypeInfo* table = nullptr;
    ASSERT_EQ(S_OK, stream->GetRefTypeInfo(ref, &table));
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"PutBlock")};
    MEMBERID id = 0;
    ASSERT_EQ(S_OK, table->GetIDsOfNames(names, 1, &id));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, table->GetTypeAttr(&attr));
    bool seen = false;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        ASSERT_EQ(S_OK, table->GetFuncDesc(i, &f));
        if (f->memid == id) {
            seen = true;
            ASSERT_EQ(3, f->cParams);
            EXPECT_EQ(sizeof(void*) == 8 ? VT_I8 : VT_I4, f->lprgelemdescParam[2].tdesc.vt);
            EXPECT_EQ(VT_I4, f->lprgelemdescParam[1].tdesc.vt);
        }
        table->ReleaseFuncDesc(f);
    }
    EXPECT_TRUE(seen);
    table->ReleaseTypeAttr(attr);
    table->Release();
    stream->Release();
}

TEST_F(ModuleLibrary, ConstantsByNameAndValue) {
    UINT count = lib_->GetTypeInfoCount();
    ASSERT_EQ(7u, count);
    TYPEKIND kind;
    ASSERT_EQ(S_OK, lib_->GetTypeInfoType(6, &kind));
    ASSERT_EQ(TKIND_MODULE, kind);
    ITypeInfo* module = nullptr;
    ASSERT_EQ(S_OK, lib_->GetTypeInfo(6, &module));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, module->GetTypeAttr(&attr));
    EXPECT_EQ(73, attr->cVars);
    module->ReleaseTypeAttr(attr);
    // Small values are packed into the record, negative ones stored apart.
    const struct {
        const char16_t* name;
        LONG value;
    } cases[] = {{u"STG_SEEK_DONTMOVE", -1}, {u"STG_SHARE_DENY_READ", 48}, {u"STG_TYPE_STREAM", 2}};
    for (const auto& c : cases) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        MEMBERID id = 0;
        ASSERT_EQ(S_OK, module->GetIDsOfNames(names, 1, &id)) << kvtest::u8(c.name);
        EXPECT_GE(id, 0x40000000);
        VARDESC* var = nullptr;
        ASSERT_EQ(S_OK, module->GetVarDesc(static_cast<UINT>(id - 0x40000000), &var));
        EXPECT_EQ(VAR_CONST, var->varkind);
        EXPECT_EQ(VT_I4, var->lpvarValue->vt);
        EXPECT_EQ(c.value, var->lpvarValue->lVal) << kvtest::u8(c.name);
        module->ReleaseVarDesc(var);
    }
    BSTR doc = nullptr;
    ASSERT_EQ(S_OK, module->GetDocumentation(0x40000000, nullptr, &doc, nullptr, nullptr));
    EXPECT_EQ(u"Storage Element", Text(doc));
    SysFreeString(doc);
    module->Release();
}

// The module and the type library file it carries hold the same bytes.
TEST_F(ModuleLibrary, TheFileAndTheModuleResourceLoadAlike) {
    std::u16string path = kvtest::u16(KVTL_MODULE_TLB);
    ITypeLib* file = nullptr;
    ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &file));
    EXPECT_EQ(lib_->GetTypeInfoCount(), file->GetTypeInfoCount());
    file->Release();
    // "module\1" names the module's resource 1; there is no resource 2.
    std::u16string module = kvtest::u16(KVTL_MODULE);
    ITypeLib* numbered = nullptr;
    ASSERT_EQ(S_OK, LoadTypeLib((module + u"\\1").c_str(), &numbered));
    numbered->Release();
    EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, LoadTypeLib((module + u"\\2").c_str(), &numbered));
}

// The constants module binds its constants by name from the library's binder.
TEST_F(ModuleLibrary, TheLibrarysBinderFindsTheConstants) {
    ITypeComp* comp = nullptr;
    ASSERT_EQ(S_OK, lib_->GetTypeComp(&comp));
    ITypeInfo* holder = nullptr;
    DESCKIND kind = DESCKIND_NONE;
    BINDPTR bound;
    ASSERT_EQ(S_OK, comp->Bind(const_cast<LPOLESTR>(u"stg_e_filenotfound"), 0, 0, &holder, &kind, &bound));
    ASSERT_EQ(DESCKIND_VARDESC, kind);
    ASSERT_NE(nullptr, holder);
    EXPECT_EQ(VAR_CONST, bound.lpvardesc->varkind);
    EXPECT_EQ(STG_E_FILENOTFOUND, bound.lpvardesc->lpvarValue->lVal);
    holder->ReleaseVarDesc(bound.lpvardesc);
    holder->Release();
    ASSERT_EQ(S_OK, comp->Bind(const_cast<LPOLESTR>(u"kvstg"), 0, 0, &holder, &kind, &bound));
    EXPECT_EQ(DESCKIND_TYPECOMP, kind);
    bound.lptcomp->Release();
    comp->Release();
}

}  // namespace
