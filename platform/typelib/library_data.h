// The contents of one type library, as the reader leaves them.
//
// Everything the description objects hand out lives here, built once when
// the library is loaded and never changed afterwards: FUNCDESC, VARDESC and
// TYPEATTR records with their TYPEDESC chains point into this data, so
// Get*Desc hands out stable pointers and the Release* calls free nothing.
// Every reference the data holds has been checked by the reader: an
// HREFTYPE inside the library names one of its types (or its table face),
// an imported one names an entry of `imports`.
#pragma once

#include <kvplatform/typelib.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kv::typelib {

// A reference into the library itself: (index << 2), the format's own
// references being the type's offset in the type table (a multiple of
// 4). The table face of a dual interface is the same index with bit 1 set;
// imported types have bit 0 set (the import's offset in the format).
constexpr HREFTYPE kTableFaceBit = 0x2;
constexpr HREFTYPE kImportBit = 0x1;

struct Param {
    std::u16string name;  // empty when the argument has no name
    ELEMDESC elem{};      // its tdesc points into TypeData::typedescs
    PARAMDESCEX default_value{};
};

struct Function {
    FUNCDESC desc{};                   // lprgelemdescParam points at `elems`
    std::vector<ELEMDESC> elems;
    std::vector<Param> params;         // the same arguments with their names
    std::vector<PARAMDESCEX> defaults;
    std::u16string name;
    std::u16string doc;
    DWORD help_context = 0;
};

struct Variable {
    VARDESC desc{};
    VARIANT value{};  // VAR_CONST: what desc.lpvarValue points at
    std::u16string name;
    std::u16string doc;
    DWORD help_context = 0;
};

struct ImplType {
    HREFTYPE ref = 0;
    INT flags = 0;
};

struct TypeData {
    TYPEATTR attr{};
    std::u16string name;
    std::u16string doc;
    DWORD help_context = 0;
    std::vector<Function> functions;
    std::vector<Variable> variables;
    std::vector<ImplType> impls;
    // TYPEDESC nodes that the records' chains point into (a deque keeps
    // their addresses while it grows).
    std::deque<TYPEDESC> typedescs;
    std::deque<ARRAYDESC> arraydescs;
    // A dual interface is kept once in the format, as its table of
    // operations; the reader serves it as a dispatch interface (this type)
    // whose table face, reached through GetRefTypeOfImplType(-1), is this.
    std::unique_ptr<TypeData> table_face;
};

// A type that the library takes from another library.
struct Import {
    HREFTYPE ref = 0;  // the format's reference (bit 0 set)
    GUID lib_guid{};
    WORD major = 0;
    WORD minor = 0;
    LCID lcid = 0;
    std::u16string file;
    bool by_guid = true;
    GUID type_guid{};     // when by_guid
    UINT type_index = 0;  // otherwise
};

struct LibraryData {
    TLIBATTR attr{};
    std::u16string name;
    std::u16string doc;
    std::u16string help_file;
    DWORD help_context = 0;
    std::vector<TypeData> types;
    std::vector<Import> imports;
    // The texts of constants and default values: their VARIANTs only point
    // at them (and may be copied freely); the library frees them.
    std::vector<BSTR> owned_texts;

    LibraryData() = default;
    LibraryData(const LibraryData&) = delete;
    LibraryData& operator=(const LibraryData&) = delete;
    ~LibraryData();  // frees owned_texts

    const Import* import(HREFTYPE ref) const;
};

// The built-in standard OLE Automation library (IUnknown, IDispatch) for
// this process's target.
const LibraryData& stdole_data();
extern const GUID kStdOleLibGuid;

}  // namespace kv::typelib
