#include "fuzz/typelib_walk.h"

#include <cstdio>
#include <string>

namespace tlbtest {
namespace {

void violation(TlbOutcome& out, const std::string& what) {
    if (out.violations.size() < 20) out.violations.push_back(what);
}

// A reference held by a description must resolve (to a description that
// answers for itself), unless it leads to another library that this process
// does not have. The library's own types are all walked from the top.
void follow(ITypeInfo* info, HREFTYPE ref, TlbOutcome& out, int) {
    ITypeInfo* target = nullptr;
    HRESULT hr = info->GetRefTypeInfo(ref, &target);
    if (FAILED(hr)) {
        if (!(ref & 1)) violation(out, "a reference inside the library does not resolve");
        return;
    }
    TYPEATTR* attr = nullptr;
    if (FAILED(target->GetTypeAttr(&attr))) violation(out, "a referenced type has no attributes");
    else target->ReleaseTypeAttr(attr);
    target->Release();
}

void walk_info(ITypeInfo* info, TlbOutcome& out, int depth);

void walk_type(ITypeInfo* info, const TYPEDESC& t, TlbOutcome& out, int depth) {
    const TYPEDESC* at = &t;
    for (int level = 0; level < 64; ++level) {
        if (at->vt == VT_PTR || at->vt == VT_SAFEARRAY) {
            if (at->lptdesc == nullptr) return violation(out, "a pointer type without its target");
            at = at->lptdesc;
            continue;
        }
        if (at->vt == VT_CARRAY) {
            if (at->lpadesc == nullptr) return violation(out, "an array type without its description");
            at = &at->lpadesc->tdescElem;
            continue;
        }
        if (at->vt == VT_USERDEFINED) follow(info, at->hreftype, out, depth);
        return;
    }
    violation(out, "a type chain deeper than 64");
}

void walk_info(ITypeInfo* info, TlbOutcome& out, int depth) {
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr)) || attr == nullptr) return violation(out, "GetTypeAttr failed");
    TYPEATTR a = *attr;
    info->ReleaseTypeAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    if (FAILED(info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr)))
        violation(out, "the type has no documentation entry");
    SysFreeString(name);
    SysFreeString(doc);
    if (a.typekind == TKIND_ALIAS) walk_type(info, a.tdescAlias, out, depth);
    for (UINT i = 0; i < a.cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        if (FAILED(info->GetFuncDesc(i, &f)) || f == nullptr) {
            violation(out, "GetFuncDesc failed below cFuncs");
            continue;
        }
        ++out.members;
        walk_type(info, f->elemdescFunc.tdesc, out, depth);
        if (f->cParams > 0 && f->lprgelemdescParam == nullptr) violation(out, "arguments without their list");
        for (SHORT p = 0; p < f->cParams && f->lprgelemdescParam; ++p) {
            const ELEMDESC& e = f->lprgelemdescParam[p];
            walk_type(info, e.tdesc, out, depth);
            if ((e.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) && e.paramdesc.pparamdescex == nullptr)
                violation(out, "a default value flagged but absent");
        }
        BSTR names[32] = {};
        UINT count = 0;
        if (FAILED(info->GetNames(f->memid, names, 32, &count))) violation(out, "GetNames failed for a member");
        for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
        if (count > 0) {
            // The member's own name finds a member again.
            BSTR again = nullptr;
            info->GetDocumentation(f->memid, &again, nullptr, nullptr, nullptr);
            if (again != nullptr && SysStringLen(again) > 0) {
                MEMBERID id = 0;
                if (FAILED(info->GetIDsOfNames(&again, 1, &id))) violation(out, "a member's name is not found");
            }
            SysFreeString(again);
        }
        info->ReleaseFuncDesc(f);
    }
    for (UINT i = 0; i < a.cVars; ++i) {
        VARDESC* v = nullptr;
        if (FAILED(info->GetVarDesc(i, &v)) || v == nullptr) {
            violation(out, "GetVarDesc failed below cVars");
            continue;
        }
        ++out.members;
        walk_type(info, v->elemdescVar.tdesc, out, depth);
        if (v->varkind == VAR_CONST) {
            if (v->lpvarValue == nullptr) {
                violation(out, "a constant without its value");
            } else {
                VARIANT copy;
                VariantInit(&copy);
                if (SUCCEEDED(VariantCopy(&copy, v->lpvarValue))) VariantClear(&copy);
            }
        }
        info->ReleaseVarDesc(v);
    }
    for (UINT i = 0; i < a.cImplTypes; ++i) {
        HREFTYPE ref = 0;
        INT flags = 0;
        if (FAILED(info->GetRefTypeOfImplType(i, &ref)) || FAILED(info->GetImplTypeFlags(i, &flags))) {
            violation(out, "an implemented type below cImplTypes is missing");
            continue;
        }
        follow(info, ref, out, depth);
    }
    // A dual interface's table face, walked like a type of its own.
    HREFTYPE table = 0;
    ITypeInfo* face = nullptr;
    if (depth == 0 && SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &table))) {
        if (FAILED(info->GetRefTypeInfo(table, &face))) return violation(out, "a table face does not resolve");
        walk_info(face, out, depth + 1);
        face->Release();
    }
}

}  // namespace

void walk_type_library(ITypeLib* lib, TlbOutcome& out) {
    TLIBATTR* attr = nullptr;
    if (FAILED(lib->GetLibAttr(&attr))) return violation(out, "GetLibAttr failed");
    lib->ReleaseTLibAttr(attr);
    UINT count = lib->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(lib->GetTypeInfo(i, &info))) {
            violation(out, "GetTypeInfo failed below the count");
            continue;
        }
        walk_info(info, out, 0);
        info->Release();
    }
}

TlbOutcome walk_type_library_bytes(const uint8_t* data, size_t size, const std::string& scratch) {
    TlbOutcome out;
    std::FILE* f = std::fopen(scratch.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size)) {
        if (f) std::fclose(f);
        violation(out, "cannot write the scratch file " + scratch);
        return out;
    }
    std::fclose(f);
    std::u16string path(scratch.begin(), scratch.end());
    ITypeLib* lib = nullptr;
    out.result = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
    if (FAILED(out.result)) {
        if (out.result != TYPE_E_INVALIDSTATE && out.result != TYPE_E_CANTLOADLIBRARY && out.result != E_OUTOFMEMORY) {
            char text[64];
            std::snprintf(text, sizeof text, "loading failed with 0x%08X", static_cast<unsigned>(out.result));
            violation(out, text);
        }
        return out;
    }
    walk_type_library(lib, out);
    lib->Release();
    return out;
}

}  // namespace tlbtest
