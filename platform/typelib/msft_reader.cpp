// The reader of the standard binary type-library format (msft_format.h).
//
// One pass over the header and segments, then one per type. Every read goes
// through Bytes, which answers false for anything outside the data; a false
// anywhere makes the whole load TYPE_E_INVALIDSTATE.
#include "typelib/msft_reader.h"

#include "typelib/dual_faces.h"
#include "typelib/msft_format.h"

#include <kvplatform/codepage.h>

#include <cstring>
#include <map>

namespace kv::typelib {
namespace {

using namespace msft;

constexpr int kMaxTypeDepth = 32;
constexpr UINT kMaxArrayDims = 64;

// A bounded view of bytes; a segment is a view of part of the file.
struct Bytes {
    const BYTE* data = nullptr;
    size_t size = 0;

    bool has(size_t offset, size_t length) const { return offset <= size && length <= size - offset; }
    bool u8(size_t offset, uint8_t& v) const {
        if (!has(offset, 1)) return false;
        v = data[offset];
        return true;
    }
    bool u16(size_t offset, uint16_t& v) const {
        if (!has(offset, 2)) return false;
        v = static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
        return true;
    }
    bool u32(size_t offset, uint32_t& v) const {
        if (!has(offset, 4)) return false;
        v = static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
            static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
        return true;
    }
    bool i32(size_t offset, int32_t& v) const {
        uint32_t u = 0;
        if (!u32(offset, u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    Bytes sub(size_t offset, size_t length) const { return has(offset, length) ? Bytes{data + offset, length} : Bytes{}; }
};

struct Failure {};  // thrown inside the reader only, turned into the result at its edge

void need(bool ok) {
    if (!ok) throw Failure{};
}

class Reader {
public:
    Reader(const BYTE* data, size_t size, LibraryData& out) : file_{data, size}, out_(out) {}

    void read() {
        read_header();
        read_segments();
        read_imports();
        out_.types.resize(type_count_);
        for (UINT i = 0; i < type_count_; ++i) read_type(i);
        for (auto& type : out_.types) {
            if (is_stored_dual(type)) split_dual_faces(type, out_);
            link_type(type);
            if (type.table_face) link_type(*type.table_face);
        }
    }

private:
    uint32_t header(uint32_t field) const {
        uint32_t v = 0;
        need(file_.u32(field, v));
        return v;
    }

    void read_header() {
        uint32_t magic = 0, version = 0;
        if (!file_.u32(kHeaderMagic, magic) || magic != kMagic || !file_.u32(kHeaderVersion, version) ||
            version != kVersion)
            throw NotALibrary{};
        need(file_.has(0, kHeaderSize));
        var_flags_ = header(kHeaderVarFlags);
        uint32_t syskind = var_flags_ & 0xF;
        need(syskind <= SYS_WIN64);  // checked before it becomes a SYSKIND
        pointer_size_ = syskind == SYS_WIN64 ? 8 : 4;
        type_count_ = header(kHeaderTypeCount);
        need(type_count_ <= 0xFFFF);
        uint32_t lib_version = header(kHeaderLibVersion);
        out_.attr.lcid = header(kHeaderLcid);
        out_.attr.syskind = static_cast<SYSKIND>(syskind);
        out_.attr.wMajorVerNum = static_cast<WORD>(lib_version & 0xFFFF);
        out_.attr.wMinorVerNum = static_cast<WORD>(lib_version >> 16);
        out_.attr.wLibFlags = static_cast<WORD>(header(kHeaderFlags));
        out_.help_context = header(kHeaderHelpContext);
        size_t offset = kHeaderSize + ((var_flags_ & kHelpDllFlag) ? 4 : 0);
        type_offsets_.resize(type_count_);
        for (UINT i = 0; i < type_count_; ++i) need(file_.u32(offset + 4 * size_t{i}, type_offsets_[i]));
        segments_offset_ = offset + 4 * size_t{type_count_};
    }

    void read_segments() {
        for (uint32_t i = 0; i < kSegmentCount; ++i) {
            int32_t offset = 0, length = 0;
            size_t at = segments_offset_ + i * kSegmentEntrySize;
            need(file_.i32(at, offset) && file_.i32(at + 4, length));
            if (offset == -1) continue;
            need(offset >= 0 && length >= 0 && file_.has(static_cast<size_t>(offset), static_cast<size_t>(length)));
            segments_[i] = file_.sub(static_cast<size_t>(offset), static_cast<size_t>(length));
        }
        for (UINT i = 0; i < type_count_; ++i) {
            need(segments_[kSegTypeInfo].has(type_offsets_[i], kTypeRecordSize));
            need(local_index_.emplace(type_offsets_[i], i).second);
        }
        // The library's own attributes.
        int32_t guid_offset = static_cast<int32_t>(header(kHeaderGuid));
        out_.attr.guid = guid(guid_offset);
        out_.name = name(static_cast<int32_t>(header(kHeaderName)));
        out_.doc = string(static_cast<int32_t>(header(kHeaderHelpString)));
        if (var_flags_ & kHelpFileFlag) out_.help_file = string(static_cast<int32_t>(header(kHeaderHelpFile)));
    }

    void read_imports() {
        const Bytes& seg = segments_[kSegImportInfo];
        for (size_t at = 0; at + kImportSize <= seg.size; at += kImportSize) {
            uint32_t flags = 0;
            int32_t file_offset = 0, type_offset = 0;
            need(seg.u32(at, flags) && seg.i32(at + 4, file_offset) && seg.i32(at + 8, type_offset));
            Import imp;
            imp.ref = static_cast<HREFTYPE>(at) | kImportBit;
            imp.by_guid = (flags & kImportByGuid) != 0;
            if (imp.by_guid) {
                imp.type_guid = guid(type_offset);
            } else {
                need(type_offset >= 0);
                imp.type_index = static_cast<UINT>(type_offset);
            }
            const Bytes& files = segments_[kSegImportFiles];
            need(file_offset >= 0);
            size_t f = static_cast<size_t>(file_offset);
            int32_t lib_guid = 0;
            uint32_t lcid = 0, version = 0;
            uint16_t size_field = 0;
            need(files.i32(f, lib_guid) && files.u32(f + 4, lcid) && files.u32(f + 8, version) &&
                 files.u16(f + 12, size_field));
            imp.lib_guid = guid(lib_guid);
            imp.lcid = lcid;
            imp.major = static_cast<WORD>(version & 0xFFFF);
            imp.minor = static_cast<WORD>(version >> 16);
            size_t length = size_field >> 2;
            need(files.has(f + 14, length));
            imp.file = text(files.data + f + 14, length);
            out_.imports.push_back(std::move(imp));
        }
    }

    void read_type(UINT index) {
        Bytes rec = segments_[kSegTypeInfo].sub(type_offsets_[index], kTypeRecordSize);
        auto field = [&](uint32_t at) {
            uint32_t v = 0;
            need(rec.u32(at, v));
            return v;
        };
        TypeData& type = out_.types[index];
        uint32_t kind_field = field(kTypeKind);
        need((kind_field & 0xF) < TKIND_MAX);
        TYPEKIND kind = static_cast<TYPEKIND>(kind_field & 0xF);
        TYPEATTR& attr = type.attr;
        attr.typekind = kind;
        attr.cbAlignment = static_cast<WORD>((kind_field >> 11) & 0x1F);
        attr.guid = guid(static_cast<int32_t>(field(kTypeGuid)));
        attr.lcid = out_.attr.lcid;
        attr.memidConstructor = MEMBERID_NIL;
        attr.memidDestructor = MEMBERID_NIL;
        attr.wTypeFlags = static_cast<WORD>(field(kTypeFlags));
        uint32_t version = field(kTypeVersion);
        attr.wMajorVerNum = static_cast<WORD>(version & 0xFFFF);
        attr.wMinorVerNum = static_cast<WORD>(version >> 16);
        attr.cbSizeInstance = field(kTypeSize);
        uint32_t impl_field = field(kTypeImplTypes);
        UINT impl_count = impl_field & 0xFFFF;
        attr.cbSizeVft = static_cast<WORD>(scale_vft(impl_field >> 16));
        type.name = name(static_cast<int32_t>(field(kTypeName)));
        type.doc = string(static_cast<int32_t>(field(kTypeDoc)));
        type.help_context = field(kTypeHelpContext);

        int32_t datatype1 = static_cast<int32_t>(field(kTypeDataType1));
        if (kind == TKIND_COCLASS) {
            read_impl_list(datatype1, impl_count, type);
        } else if ((kind == TKIND_INTERFACE || kind == TKIND_DISPATCH) && impl_count > 0 && datatype1 != -1) {
            type.impls.push_back({checked_ref(static_cast<HREFTYPE>(datatype1)), 0});
        } else if (kind == TKIND_ALIAS) {
            attr.tdescAlias = type_desc(datatype1, type, 0);
        }
        attr.cImplTypes = static_cast<WORD>(type.impls.size());

        uint32_t elements = field(kTypeElements);
        read_members(static_cast<int32_t>(field(kTypeMembers)), elements & 0xFFFF, elements >> 16, type);
        attr.cFuncs = static_cast<WORD>(type.functions.size());
        attr.cVars = static_cast<WORD>(type.variables.size());
    }

    void read_impl_list(int32_t first, UINT count, TypeData& type) {
        const Bytes& seg = segments_[kSegRefTable];
        int32_t at = first;
        for (UINT i = 0; i < count; ++i) {
            need(at >= 0);
            int32_t ref = 0, flags = 0, custom = 0, next = 0;
            size_t o = static_cast<size_t>(at);
            need(seg.i32(o, ref) && seg.i32(o + 4, flags) && seg.i32(o + 8, custom) && seg.i32(o + 12, next));
            type.impls.push_back({checked_ref(static_cast<HREFTYPE>(ref)), flags});
            at = next;
        }
    }

    void read_members(int32_t block, UINT funcs, UINT vars, TypeData& type) {
        UINT count = funcs + vars;
        if (count == 0) return;
        need(block >= 0);
        int32_t total = 0;
        need(file_.i32(static_cast<size_t>(block), total) && total >= 0);
        Bytes records = file_.sub(static_cast<size_t>(block) + 4, static_cast<size_t>(total));
        need(records.data != nullptr || total == 0);
        size_t tail = static_cast<size_t>(block) + 4 + static_cast<size_t>(total);
        need(file_.has(tail, 12 * size_t{count}));
        type.functions.reserve(funcs);
        type.variables.reserve(vars);
        for (UINT i = 0; i < count; ++i) {
            int32_t memid = 0, name_offset = 0, record_offset = 0;
            need(file_.i32(tail + 4 * size_t{i}, memid) && file_.i32(tail + 4 * size_t{count + i}, name_offset) &&
                 file_.i32(tail + 4 * size_t{2 * count + i}, record_offset));
            need(record_offset >= 0 && memid != MEMBERID_NIL);  // -1 names the type itself
            uint32_t info = 0;
            need(records.u32(static_cast<size_t>(record_offset), info));
            Bytes rec = records.sub(static_cast<size_t>(record_offset), info & 0xFFFF);
            need(rec.data != nullptr);
            if (i < funcs) {
                type.functions.push_back(read_function(rec, type));
                Function& f = type.functions.back();
                f.desc.memid = memid;
                f.name = name(name_offset);
            } else {
                type.variables.push_back(read_variable(rec, type));
                Variable& v = type.variables.back();
                v.desc.memid = memid;
                v.name = name(name_offset);
            }
        }
    }

    Function read_function(const Bytes& rec, TypeData& type) {
        need(rec.size >= kFuncHeaderSize);
        int32_t datatype = 0;
        uint32_t flags = 0, fkccic = 0;
        uint16_t vtable = 0, nargs_field = 0, nopt_field = 0;
        need(rec.i32(4, datatype) && rec.u32(8, flags) && rec.u16(12, vtable) && rec.u32(16, fkccic) &&
             rec.u16(20, nargs_field) && rec.u16(22, nopt_field));
        auto nargs = static_cast<int16_t>(nargs_field);
        auto nopt = static_cast<int16_t>(nopt_field);
        need(nargs >= 0 && nopt >= -1 && nopt <= nargs);
        bool defaults = (fkccic & kFuncHasDefaults) != 0;
        size_t params_size = size_t(nargs) * kParamSize;
        size_t defaults_size = defaults ? size_t(nargs) * 4 : 0;
        need(rec.size >= kFuncHeaderSize + params_size + defaults_size);
        size_t attrs = (rec.size - kFuncHeaderSize - params_size - defaults_size) / 4;
        auto attr = [&](size_t i) -> int32_t {
            int32_t v = -1;
            if (i < attrs) need(rec.i32(kFuncHeaderSize + 4 * i, v));
            return v;
        };

        Function f;
        FUNCDESC& d = f.desc;
        uint32_t funckind = fkccic & kFuncKindMask;
        uint32_t invkind = (fkccic >> kInvokeKindShift) & kInvokeKindMask;
        uint32_t callconv = (fkccic >> kCallConvShift) & kCallConvMask;
        need(funckind <= FUNC_DISPATCH);
        need(invkind == INVOKE_FUNC || invkind == INVOKE_PROPERTYGET || invkind == INVOKE_PROPERTYPUT ||
             invkind == INVOKE_PROPERTYPUTREF);
        need(callconv < CC_MAX);
        d.funckind = static_cast<FUNCKIND>(funckind);
        d.invkind = static_cast<INVOKEKIND>(invkind);
        d.callconv = static_cast<CALLCONV>(callconv);
        d.cParams = nargs;
        d.cParamsOpt = nopt;
        d.oVft = static_cast<SHORT>(scale_vft(vtable));
        d.wFuncFlags = static_cast<WORD>(flags & 0xFFFF);
        d.elemdescFunc.tdesc = type_desc(datatype, type, 0);
        f.help_context = attrs > 0 ? static_cast<DWORD>(attr(0)) : 0;
        f.doc = string(attr(1));

        size_t params_at = rec.size - params_size;
        size_t defaults_at = params_at - defaults_size;
        for (int16_t p = 0; p < nargs; ++p) {
            int32_t pdata = 0, pname = 0;
            uint32_t pflags = 0;
            size_t at = params_at + size_t(p) * kParamSize;
            need(rec.i32(at, pdata) && rec.i32(at + 4, pname) && rec.u32(at + 8, pflags));
            Param param;
            param.name = name(pname);
            param.elem.tdesc = type_desc(pdata, type, 0);
            param.elem.paramdesc.wParamFlags = static_cast<USHORT>(pflags & 0xFFFF);
            if (defaults && (pflags & PARAMFLAG_FHASDEFAULT)) {
                int32_t value = 0;
                need(rec.i32(defaults_at + 4 * size_t(p), value));
                param.default_value.cBytes = sizeof(PARAMDESCEX);
                read_value(value, param.default_value.varDefaultValue);
            } else {
                param.elem.paramdesc.wParamFlags &= static_cast<USHORT>(~PARAMFLAG_FHASDEFAULT);
            }
            f.params.push_back(std::move(param));
        }
        return f;
    }

    Variable read_variable(const Bytes& rec, TypeData& type) {
        need(rec.size >= kVarHeaderSize);
        int32_t datatype = 0, value = 0;
        uint32_t flags = 0;
        uint16_t varkind = 0;
        need(rec.i32(4, datatype) && rec.u32(8, flags) && rec.u16(12, varkind) && rec.i32(16, value));
        size_t attrs = (rec.size - kVarHeaderSize) / 4;
        auto attr = [&](size_t i) -> int32_t {
            int32_t v = -1;
            if (i < attrs) need(rec.i32(kVarHeaderSize + 4 * i, v));
            return v;
        };
        Variable v;
        need(varkind <= VAR_DISPATCH);
        v.desc.varkind = static_cast<VARKIND>(varkind);
        v.desc.wVarFlags = static_cast<WORD>(flags & 0xFFFF);
        v.desc.elemdescVar.tdesc = type_desc(datatype, type, 0);
        if (v.desc.varkind == VAR_CONST) {
            read_value(value, v.value);
        } else {
            v.desc.oInst = static_cast<ULONG>(value);
        }
        v.help_context = attrs > 0 ? static_cast<DWORD>(attr(0)) : 0;
        v.doc = string(attr(1));
        return v;
    }

    // A constant: packed into the 32 bits (type in bits 26-30, a 26-bit
    // value) when bit 31 is set, else a typed value in the custom-data
    // segment.
    void read_value(int32_t value, VARIANT& out) {
        VariantInit(&out);
        if (value < 0) {
            // Only small integers are packed; any other type would make the
            // 26 bits a pointer.
            VARTYPE vt = static_cast<VARTYPE>((static_cast<uint32_t>(value) & 0x7C000000) >> 26);
            need(vt == VT_EMPTY || vt == VT_NULL || vt == VT_I2 || vt == VT_I4 || vt == VT_BOOL || vt == VT_ERROR ||
                 vt == VT_I1 || vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_INT || vt == VT_UINT);
            out.vt = vt;
            out.lVal = value & 0x03FFFFFF;
            return;
        }
        const Bytes& seg = segments_[kSegCustData];
        size_t at = static_cast<size_t>(value);
        uint16_t vt = 0;
        need(seg.u16(at, vt));
        out.vt = vt;
        switch (vt) {
            case VT_I1:
            case VT_UI1: {
                uint8_t b = 0;
                need(seg.u8(at + 2, b));
                out.bVal = b;
                break;
            }
            case VT_I2:
            case VT_UI2:
            case VT_BOOL: {
                uint16_t w = 0;
                need(seg.u16(at + 2, w));
                out.uiVal = w;
                break;
            }
            case VT_I4:
            case VT_UI4:
            case VT_INT:
            case VT_UINT:
            case VT_R4:
            case VT_ERROR:
            case VT_HRESULT: {
                uint32_t d = 0;
                need(seg.u32(at + 2, d));
                out.ulVal = d;
                break;
            }
            case VT_I8:
            case VT_UI8:
            case VT_R8:
            case VT_CY:
            case VT_DATE: {
                uint32_t lo = 0, hi = 0;
                need(seg.u32(at + 2, lo) && seg.u32(at + 6, hi));
                out.ullVal = static_cast<ULONGLONG>(hi) << 32 | lo;
                break;
            }
            case VT_BSTR: {
                int32_t length = 0;
                need(seg.i32(at + 2, length));
                if (length < 0) {
                    out.bstrVal = nullptr;
                    break;
                }
                need(seg.has(at + 6, static_cast<size_t>(length)));
                std::u16string t = text(seg.data + at + 6, static_cast<size_t>(length));
                out_.owned_texts.reserve(out_.owned_texts.size() + 1);
                out.bstrVal = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
                if (out.bstrVal == nullptr) throw std::bad_alloc();
                out_.owned_texts.push_back(out.bstrVal);
                break;
            }
            default:
                out.vt = VT_EMPTY;
                need(false);
        }
    }

    TYPEDESC type_desc(int32_t datatype, TypeData& type, int depth) {
        need(depth < kMaxTypeDepth);
        TYPEDESC out{};
        if (datatype < 0) {
            out.vt = static_cast<VARTYPE>(datatype & 0x0FFF);
            need(out.vt != VT_PTR && out.vt != VT_SAFEARRAY && out.vt != VT_CARRAY && out.vt != VT_USERDEFINED);
            return out;
        }
        const Bytes& seg = segments_[kSegTypeDesc];
        uint32_t first = 0;
        int32_t second = 0;
        size_t at = static_cast<size_t>(datatype);
        need(seg.u32(at, first) && seg.i32(at + 4, second));
        out.vt = static_cast<VARTYPE>(first & 0x0FFF);
        switch (out.vt) {
            case VT_PTR:
            case VT_SAFEARRAY:
                type.typedescs.push_back(type_desc(second, type, depth + 1));
                out.lptdesc = &type.typedescs.back();
                break;
            case VT_USERDEFINED:
                out.hreftype = checked_ref(static_cast<HREFTYPE>(second));
                break;
            case VT_CARRAY:
                out.lpadesc = array_desc(second, type, depth);
                break;
            default:
                break;
        }
        return out;
    }

    ARRAYDESC* array_desc(int32_t offset, TypeData& type, int depth) {
        const Bytes& seg = segments_[kSegArrayDesc];
        need(offset >= 0);
        size_t at = static_cast<size_t>(offset);
        int32_t elem = 0;
        uint16_t dims = 0;
        need(seg.i32(at, elem) && seg.u16(at + 4, dims) && dims >= 1 && dims <= kMaxArrayDims);
        // ARRAYDESC ends in a one-bound array; further bounds are not kept
        // beyond the first (this platform's descriptions use none).
        type.arraydescs.push_back(ARRAYDESC{});
        ARRAYDESC& a = type.arraydescs.back();
        a.tdescElem = type_desc(elem, type, depth + 1);
        a.cDims = 1;
        uint32_t count = 0;
        int32_t lower = 0;
        need(seg.u32(at + 8, count) && seg.i32(at + 12, lower));
        a.rgbounds[0].cElements = count;
        a.rgbounds[0].lLbound = lower;
        return &a;
    }

    // A reference must name a type of this library or an import.
    HREFTYPE checked_ref(HREFTYPE ref) {
        if (ref & kImportBit) {
            need(out_.import(ref) != nullptr);
            return ref;
        }
        auto it = local_index_.find(ref);
        need(it != local_index_.end());
        return static_cast<HREFTYPE>(it->second) << 2;
    }

    // Table offsets of the library's target, in this process's pointer size.
    uint32_t scale_vft(uint32_t stored) const { return stored / pointer_size_ * sizeof(void*); }

    GUID guid(int32_t offset) {
        GUID g{};
        if (offset == -1) return g;
        need(offset >= 0);
        const Bytes& seg = segments_[kSegGuid];
        size_t at = static_cast<size_t>(offset);
        need(seg.has(at, 16));
        std::memcpy(&g, seg.data + at, 16);  // GUID's layout is the format's, little-endian
        return g;
    }

    std::u16string name(int32_t offset) {
        if (offset == -1) return {};
        need(offset >= 0);
        const Bytes& seg = segments_[kSegName];
        size_t at = static_cast<size_t>(offset);
        uint8_t length = 0;
        need(seg.u8(at + 8, length) && seg.has(at + 12, length));
        // A name is an identifier: a NUL inside it is damage.
        need(std::memchr(seg.data + at + 12, 0, length) == nullptr);
        return text(seg.data + at + 12, length);
    }

    std::u16string string(int32_t offset) {
        if (offset == -1) return {};
        need(offset >= 0);
        const Bytes& seg = segments_[kSegString];
        size_t at = static_cast<size_t>(offset);
        uint16_t length = 0;
        need(seg.u16(at, length) && seg.has(at + 2, length));
        return text(seg.data + at + 2, length);
    }

    // Texts are in the ANSI code page of the library's locale; this
    // platform's libraries are Western (1252).
    static std::u16string text(const BYTE* bytes, size_t length) {
        if (length == 0) return {};
        std::u16string out(length, u'\0');
        int n = MultiByteToWideChar(1252, 0, reinterpret_cast<LPCSTR>(bytes), static_cast<int>(length), out.data(),
                                    static_cast<int>(length));
        need(n > 0);
        out.resize(static_cast<size_t>(n));
        return out;
    }

public:
    struct NotALibrary {};

private:
    Bytes file_;
    LibraryData& out_;
    uint32_t var_flags_ = 0;
    uint32_t pointer_size_ = 4;
    UINT type_count_ = 0;
    std::vector<uint32_t> type_offsets_;
    size_t segments_offset_ = 0;
    Bytes segments_[kSegmentCount];
    std::map<uint32_t, UINT> local_index_;  // type-table offset -> index
};

}  // namespace

void link_type(TypeData& type) {
    for (Function& f : type.functions) {
        f.elems.clear();
        for (Param& p : f.params) {
            p.elem.paramdesc.pparamdescex =
                (p.elem.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) ? &p.default_value : nullptr;
            f.elems.push_back(p.elem);
        }
        f.desc.lprgelemdescParam = f.elems.empty() ? nullptr : f.elems.data();
        f.desc.cParams = static_cast<SHORT>(f.params.size());
    }
    for (Variable& v : type.variables) {
        if (v.desc.varkind == VAR_CONST) v.desc.lpvarValue = &v.value;
    }
    type.attr.cFuncs = static_cast<WORD>(type.functions.size());
    type.attr.cVars = static_cast<WORD>(type.variables.size());
    type.attr.cImplTypes = static_cast<WORD>(type.impls.size());
}

HRESULT read_msft(const BYTE* data, size_t size, LibraryData& out) {
    if (data == nullptr) return TYPE_E_CANTLOADLIBRARY;
    try {
        Reader reader(data, size, out);
        reader.read();
    } catch (const Reader::NotALibrary&) {
        return TYPE_E_CANTLOADLIBRARY;
    } catch (const Failure&) {
        return TYPE_E_INVALIDSTATE;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace kv::typelib
