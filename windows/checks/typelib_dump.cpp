// Writes a type library's contents as text, one item a line, for
// typelib_check.py to compare with the interface definition.
//
//   typelib_dump FILE          the type library that FILE carries (a module's
//                              TYPELIB resource 1, or a .tlb)
//   typelib_dump {LIBID} MAJOR MINOR LCID
//                              the registered type library (LoadRegTypeLib)
//
// Lines (fields separated by tabs; texts are UTF-8, "-" stands for none):
//   library  name guid major.minor lcid syskind flags doc count
//   type     index kind name guid flags funcs vars impls doc
//   impl     type index flags referenced-name
//   func     type index name memid invkind vtable-offset flags vt-of-result doc params
//   param    type func index name flags type
//   var      type index name memid type value doc
// For a dual interface the dispatch face is listed, then its table face as
// "type <index>.vtable".
//
// The same source builds on Linux against this platform's type-library
// services, where it reads the module's own resource directory.
#if defined(_WIN32)
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#else
#include <kvplatform/platform.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const OLECHAR* text) {
    if (text == nullptr) return "-";
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// A BSTR for one use: the text (or "-"), then freed.
std::string Take(BSTR text) {
    std::string out = Utf8(text);
    SysFreeString(text);
    return out;
}

std::string Guid(REFGUID guid) {
    OLECHAR text[40];
    StringFromGUID2(guid, text, 40);
    return Utf8(text);
}

std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

std::string NameOfRef(ITypeInfo* info, HREFTYPE ref) {
    ITypeInfo* target = nullptr;
    if (FAILED(info->GetRefTypeInfo(ref, &target))) return "?";
    BSTR name = nullptr;
    target->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    target->Release();
    return Take(name);
}

// VT names as the type library stores them: PTR(...), SAFEARRAY(...) and
// USERDEFINED(name) wrap the element they refer to.
std::string TypeText(ITypeInfo* info, const TYPEDESC& desc) {
    switch (desc.vt) {
        case VT_PTR: return "PTR(" + TypeText(info, *desc.lptdesc) + ")";
        case VT_SAFEARRAY: return "SAFEARRAY(" + TypeText(info, *desc.lptdesc) + ")";
        case VT_USERDEFINED: return "USERDEFINED(" + NameOfRef(info, desc.hreftype) + ")";
        default: return std::to_string(desc.vt);
    }
}

std::string VariantText(const VARIANT* value) {
    if (value == nullptr) return "-";
    VARIANT text;
    VariantInit(&text);
    if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(value), 0, VT_BSTR))) return "?";
    std::string out = std::to_string(V_VT(value)) + ":" + Utf8(V_BSTR(&text));
    VariantClear(&text);
    return out;
}

const char* KindName(TYPEKIND kind) {
    switch (kind) {
        case TKIND_ENUM: return "enum";
        case TKIND_RECORD: return "record";
        case TKIND_MODULE: return "module";
        case TKIND_INTERFACE: return "interface";
        case TKIND_DISPATCH: return "dispatch";
        case TKIND_COCLASS: return "coclass";
        case TKIND_ALIAS: return "alias";
        case TKIND_UNION: return "union";
        default: return "?";
    }
}

void DumpType(ITypeInfo* info, const std::string& label) {
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) {
        std::printf("error\tGetTypeAttr %s\n", label.c_str());
        return;
    }
    BSTR name = nullptr, doc = nullptr;
    info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr);
    std::string typeName = Take(name);
    std::printf("type\t%s\t%s\t%s\t%s\t%s\t%u\t%u\t%u\t%s\n", label.c_str(), KindName(attr->typekind),
                typeName.c_str(), Guid(attr->guid).c_str(), Hex(attr->wTypeFlags).c_str(), attr->cFuncs,
                attr->cVars, attr->cImplTypes, Take(doc).c_str());

    for (UINT i = 0; i < attr->cImplTypes; ++i) {
        HREFTYPE ref = 0;
        INT flags = 0;
        info->GetRefTypeOfImplType(i, &ref);
        info->GetImplTypeFlags(i, &flags);
        std::printf("impl\t%s\t%u\t%s\t%s\n", typeName.c_str(), i, Hex(flags).c_str(), NameOfRef(info, ref).c_str());
    }
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        if (FAILED(info->GetFuncDesc(i, &func))) continue;
        BSTR names[64] = {};
        UINT count = 0;
        info->GetNames(func->memid, names, 64, &count);
        BSTR funcDoc = nullptr;
        info->GetDocumentation(func->memid, nullptr, &funcDoc, nullptr, nullptr);
        std::printf("func\t%s\t%u\t%s\t%s\t%d\t%d\t%s\t%s\t%s\t%d\n", typeName.c_str(), i, Utf8(names[0]).c_str(),
                    Hex(static_cast<unsigned long>(func->memid)).c_str(), func->invkind, func->oVft,
                    Hex(func->wFuncFlags).c_str(), TypeText(info, func->elemdescFunc.tdesc).c_str(),
                    Take(funcDoc).c_str(), func->cParams);
        for (SHORT p = 0; p < func->cParams; ++p) {
            const ELEMDESC& param = func->lprgelemdescParam[p];
            // GetNames gives no name to a property put's value argument.
            const OLECHAR* paramName = static_cast<UINT>(p + 1) < count ? names[p + 1] : nullptr;
            std::printf("param\t%s\t%u\t%d\t%s\t%s\t%s\n", typeName.c_str(), i, p, Utf8(paramName).c_str(),
                        Hex(param.paramdesc.wParamFlags).c_str(), TypeText(info, param.tdesc).c_str());
        }
        for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
        info->ReleaseFuncDesc(func);
    }
    for (UINT i = 0; i < attr->cVars; ++i) {
        VARDESC* var = nullptr;
        if (FAILED(info->GetVarDesc(i, &var))) continue;
        BSTR varName = nullptr, varDoc = nullptr;
        info->GetDocumentation(var->memid, &varName, &varDoc, nullptr, nullptr);
        std::printf("var\t%s\t%u\t%s\t%s\t%s\t%s\t%s\n", typeName.c_str(), i, Take(varName).c_str(),
                    Hex(static_cast<unsigned long>(var->memid)).c_str(),
                    TypeText(info, var->elemdescVar.tdesc).c_str(),
                    var->varkind == VAR_CONST ? VariantText(var->lpvarValue).c_str() : "-", Take(varDoc).c_str());
        info->ReleaseVarDesc(var);
    }

    bool dual = attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(attr);
    if (dual) {
        HREFTYPE ref = 0;
        ITypeInfo* table = nullptr;
        if (SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
            SUCCEEDED(info->GetRefTypeInfo(ref, &table))) {
            DumpType(table, label + ".vtable");
            table->Release();
        } else {
            std::printf("error\tno table face for %s\n", typeName.c_str());
        }
    }
}

int Dump(ITypeLib* lib) {
    TLIBATTR* attr = nullptr;
    if (FAILED(lib->GetLibAttr(&attr))) return 1;
    BSTR name = nullptr, doc = nullptr;
    lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
    UINT count = lib->GetTypeInfoCount();
    std::printf("library\t%s\t%s\t%u.%u\t%s\t%d\t%s\t%s\t%u\n", Take(name).c_str(), Guid(attr->guid).c_str(),
                attr->wMajorVerNum, attr->wMinorVerNum, Hex(attr->lcid).c_str(), attr->syskind,
                Hex(attr->wLibFlags).c_str(), Take(doc).c_str(), count);
    lib->ReleaseTLibAttr(attr);
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(lib->GetTypeInfo(i, &info))) {
            std::printf("error\tGetTypeInfo %u\n", i);
            continue;
        }
        DumpType(info, std::to_string(i));
        info->Release();
    }
    return 0;
}

}  // namespace

int DumpMain(int argc, OLECHAR** argv) {
    if (argc != 2 && argc != 5) {
        std::fprintf(stderr, "usage: typelib_dump FILE | typelib_dump {LIBID} MAJOR MINOR LCID\n");
        return 2;
    }
    if (FAILED(CoInitialize(nullptr))) return 2;
    ITypeLib* lib = nullptr;
    HRESULT hr;
    if (argc == 2) {
        hr = LoadTypeLibEx(argv[1], REGKIND_NONE, &lib);
    } else {
        GUID libid;
        hr = CLSIDFromString(argv[1], &libid);
        if (SUCCEEDED(hr)) {
            hr = LoadRegTypeLib(libid, static_cast<WORD>(std::strtoul(Utf8(argv[2]).c_str(), nullptr, 10)),
                                static_cast<WORD>(std::strtoul(Utf8(argv[3]).c_str(), nullptr, 10)),
                                static_cast<LCID>(std::strtoul(Utf8(argv[4]).c_str(), nullptr, 0)), &lib);
        }
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "typelib_dump: cannot load the type library: 0x%08lx\n", static_cast<unsigned long>(hr));
        CoUninitialize();
        return 1;
    }
    int rc = Dump(lib);
    lib->Release();
    CoUninitialize();
    return rc;
}

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) { return DumpMain(argc, argv); }
#else
int main(int argc, char** argv) {
    // Arguments are UTF-8 here; the dump works on the platform's wide text.
    std::vector<std::u16string> wide;
    for (int i = 0; i < argc; ++i) {
        int size = MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
        std::u16string text(size > 0 ? size : 1, u'\0');
        if (size > 0) MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, text.data(), size);
        wide.push_back(text);
    }
    std::vector<OLECHAR*> pointers;
    for (auto& text : wide) pointers.push_back(text.data());
    return DumpMain(argc, pointers.data());
}
#endif
