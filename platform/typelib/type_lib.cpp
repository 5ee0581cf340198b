// ITypeLib over a loaded library, and the references between libraries.
#include "typelib/type_objects.h"

namespace kv::typelib {
namespace {

char16_t fold(char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
    return c;
}

bool put_text(BSTR* out, const std::u16string& text, bool empty_is_null) {
    if (out == nullptr) return true;
    *out = nullptr;
    if (empty_is_null && text.empty()) return true;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out != nullptr;
}

// Overwrites a caller's name with the library's spelling of it.
void respell(LPOLESTR buffer, const std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) buffer[i] = name[i];
}

}  // namespace

bool same_name(const std::u16string& name, const OLECHAR* other) {
    if (other == nullptr) return false;
    size_t i = 0;
    for (; i < name.size(); ++i) {
        if (other[i] == 0 || fold(name[i]) != fold(other[i])) return false;
    }
    return other[i] == 0;
}

TypeLib::TypeLib(const LibraryData& data, std::unique_ptr<LibraryData> keep) : data_(data), keep_(std::move(keep)) {
    infos_.reserve(data_.types.size());
    table_faces_.reserve(data_.types.size());
    for (UINT i = 0; i < data_.types.size(); ++i) {
        const TypeData& type = data_.types[i];
        infos_.push_back(std::make_unique<TypeInfo>(*this, type, i));
        table_faces_.push_back(type.table_face ? std::make_unique<TypeInfo>(*this, *type.table_face, i)
                                               : nullptr);
    }
}

TypeInfo* TypeLib::type_info(UINT index, bool table_face) {
    if (index >= infos_.size()) return nullptr;
    return table_face ? table_faces_[index].get() : infos_[index].get();
}

HRESULT TypeLib::resolve(HREFTYPE ref, ITypeInfo** out) {
    *out = nullptr;
    if (ref & kImportBit) {
        const Import* imp = data_.import(ref);
        if (imp == nullptr) return TYPE_E_ELEMENTNOTFOUND;
        ITypeLib* other = nullptr;
        HRESULT hr = imp->lib_guid == kStdOleLibGuid
                         ? (other = stdole_type_lib(), S_OK)
                         : LoadRegTypeLib(imp->lib_guid, imp->major, imp->minor, imp->lcid, &other);
        if (FAILED(hr)) return hr;
        hr = imp->by_guid ? other->GetTypeInfoOfGuid(imp->type_guid, out) : other->GetTypeInfo(imp->type_index, out);
        other->Release();
        return hr;
    }
    TypeInfo* info = type_info(ref >> 2, (ref & kTableFaceBit) != 0);
    if (info == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    *out = info;
    info->AddRef();
    return S_OK;
}

STDMETHODIMP_(UINT) TypeLib::GetTypeInfoCount() { return static_cast<UINT>(infos_.size()); }

STDMETHODIMP TypeLib::GetTypeInfo(UINT index, ITypeInfo** ppTInfo) {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = infos_[index].get();
    AddRef();
    return S_OK;
}

STDMETHODIMP TypeLib::GetTypeInfoType(UINT index, TYPEKIND* pTKind) {
    if (pTKind == nullptr) return E_INVALIDARG;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = data_.types[index].attr.typekind;
    return S_OK;
}

STDMETHODIMP TypeLib::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) {
    if (ppTinfo == nullptr) return E_INVALIDARG;
    *ppTinfo = nullptr;
    if (guid == GUID_NULL) return TYPE_E_ELEMENTNOTFOUND;
    for (UINT i = 0; i < infos_.size(); ++i) {
        if (data_.types[i].attr.guid == guid) return GetTypeInfo(i, ppTinfo);
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

STDMETHODIMP TypeLib::GetLibAttr(TLIBATTR** ppTLibAttr) {
    if (ppTLibAttr == nullptr) return E_INVALIDARG;
    *ppTLibAttr = const_cast<TLIBATTR*>(&data_.attr);
    return S_OK;
}

STDMETHODIMP TypeLib::GetTypeComp(ITypeComp** ppTComp) {
    if (ppTComp == nullptr) return E_INVALIDARG;
    *ppTComp = &comp_;
    AddRef();
    return S_OK;
}

STDMETHODIMP TypeLib::GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                       BSTR* pBstrHelpFile) {
    const std::u16string* name;
    const std::u16string* doc;
    DWORD context;
    if (index == -1) {
        name = &data_.name;
        doc = &data_.doc;
        context = data_.help_context;
    } else if (index >= 0 && static_cast<size_t>(index) < data_.types.size()) {
        const TypeData& type = data_.types[static_cast<size_t>(index)];
        name = &type.name;
        doc = &type.doc;
        context = type.help_context;
    } else {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    if (!put_text(pBstrName, *name, false) || !put_text(pBstrDocString, *doc, true) ||
        !put_text(pBstrHelpFile, data_.help_file, true)) {
        return E_OUTOFMEMORY;
    }
    if (pdwHelpContext) *pdwHelpContext = context;
    return S_OK;
}

STDMETHODIMP TypeLib::IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) {
    if (szNameBuf == nullptr || pfName == nullptr) return E_INVALIDARG;
    *pfName = FALSE;
    auto match = [&](const std::u16string& name) {
        if (!same_name(name, szNameBuf)) return false;
        respell(szNameBuf, name);
        *pfName = TRUE;
        return true;
    };
    for (const TypeData& type : data_.types) {
        if (match(type.name)) return S_OK;
        const TypeData& members = type.table_face ? *type.table_face : type;
        for (const Function& f : members.functions) {
            if (match(f.name)) return S_OK;
            for (const Param& p : f.params) {
                if (match(p.name)) return S_OK;
            }
        }
        for (const Variable& v : members.variables) {
            if (match(v.name)) return S_OK;
        }
    }
    return S_OK;
}

STDMETHODIMP TypeLib::FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                               USHORT* pcFound) {
    if (szNameBuf == nullptr || ppTInfo == nullptr || rgMemId == nullptr || pcFound == nullptr || *pcFound == 0)
        return E_INVALIDARG;
    USHORT limit = *pcFound, found = 0;
    for (UINT i = 0; i < infos_.size() && found < limit; ++i) {
        const TypeData& type = data_.types[i];
        MEMBERID memid = MEMBERID_NIL;
        bool hit = same_name(type.name, szNameBuf);
        const std::u16string* spelling = &type.name;
        for (const Function& f : type.functions) {
            if (!hit && same_name(f.name, szNameBuf)) {
                hit = true;
                memid = f.desc.memid;
                spelling = &f.name;
            }
        }
        for (const Variable& v : type.variables) {
            if (!hit && same_name(v.name, szNameBuf)) {
                hit = true;
                memid = v.desc.memid;
                spelling = &v.name;
            }
        }
        if (!hit) continue;
        respell(szNameBuf, *spelling);
        ppTInfo[found] = infos_[i].get();
        AddRef();
        rgMemId[found] = memid;
        ++found;
    }
    *pcFound = found;
    return S_OK;
}

STDMETHODIMP_(void) TypeLib::ReleaseTLibAttr(TLIBATTR*) {}

ITypeLib* make_type_lib(std::unique_ptr<LibraryData> data) {
    const LibraryData& view = *data;
    return new TypeLib(view, std::move(data));
}

ITypeLib* stdole_type_lib() {
    // One object for the process, as its data is: never released.
    static ITypeLib* const library = new TypeLib(stdole_data(), nullptr);
    library->AddRef();
    return library;
}

}  // namespace kv::typelib
