// The standard binary type-library format ("MSFT"), as the reader and the
// writer (tools/idl/kvtlb.py) both know it. All numbers little-endian.
//
//   header        84 bytes (kHeader*), then a 4-byte help-string-library
//                 offset when varflags has 0x100
//   type offsets  one 32-bit offset per type into the type table
//   segments      15 entries of {offset, length, -1, 0x0F}; offset -1 = empty
//   segment data  the type table (100-byte type records), imports, imported
//                 files, the implemented-interface list, the GUID table and
//                 its hash, the name table and its hash, the string table,
//                 type descriptions, array descriptions, custom data
//   member blocks per type: a 32-bit size, the function records then the
//                 variable records, then three arrays of 32-bit values, one
//                 entry per member: member ids, name offsets, record offsets
//
// A "data type" value names a type: with bit 31 set it is a base type
// inline (the VARTYPE in the low 16 bits); otherwise it is an offset into
// the type-description segment, whose 8-byte entries hold a VARTYPE in the
// low 16 bits of the first word and, in the second, the pointed-to data
// type (VT_PTR, VT_SAFEARRAY), the HREFTYPE (VT_USERDEFINED) or an
// array-description offset (VT_CARRAY).
//
// A name-table entry is {hreftype, next in hash chain, length in byte 0,
// flags in byte 1, hash in the high 16 bits} followed by the name's bytes
// padded to 4 with 'W'; a string-table entry is a 16-bit length and the
// bytes, padded the same way. Texts are in the library's ANSI code page.
#pragma once

#include <cstdint>

namespace kv::typelib::msft {

constexpr uint32_t kMagic = 0x5446534D;  // "MSFT"
constexpr uint32_t kVersion = 0x00010002;
constexpr uint32_t kHeaderSize = 0x54;
constexpr uint32_t kHelpDllFlag = 0x100;
constexpr uint32_t kHelpFileFlag = 0x10;
constexpr uint32_t kTypeRecordSize = 0x64;
constexpr uint32_t kSegmentCount = 15;
constexpr uint32_t kSegmentEntrySize = 16;
constexpr uint32_t kFuncHeaderSize = 24;
constexpr uint32_t kVarHeaderSize = 20;
constexpr uint32_t kParamSize = 12;
constexpr uint32_t kRefRecordSize = 16;
constexpr uint32_t kImportSize = 12;
constexpr uint32_t kGuidEntrySize = 24;

// Header fields (byte offsets).
enum Header : uint32_t {
    kHeaderMagic = 0x00,
    kHeaderVersion = 0x04,
    kHeaderGuid = 0x08,
    kHeaderLcid = 0x0C,
    kHeaderLcid2 = 0x10,
    kHeaderVarFlags = 0x14,  // syskind in the low nibble
    kHeaderLibVersion = 0x18,
    kHeaderFlags = 0x1C,
    kHeaderTypeCount = 0x20,
    kHeaderHelpString = 0x24,
    kHeaderHelpStringContext = 0x28,
    kHeaderHelpContext = 0x2C,
    kHeaderNameCount = 0x30,
    kHeaderNameChars = 0x34,
    kHeaderName = 0x38,
    kHeaderHelpFile = 0x3C,
    kHeaderCustomData = 0x40,
    kHeaderRes44 = 0x44,
    kHeaderRes48 = 0x48,
    kHeaderDispatchRef = 0x4C,
    kHeaderImportCount = 0x50,
};

enum Segment : uint32_t {
    kSegTypeInfo = 0,
    kSegImportInfo = 1,
    kSegImportFiles = 2,
    kSegRefTable = 3,
    kSegGuidHash = 4,
    kSegGuid = 5,
    kSegNameHash = 6,
    kSegName = 7,
    kSegString = 8,
    kSegTypeDesc = 9,
    kSegArrayDesc = 10,
    kSegCustData = 11,
    kSegCustDataGuid = 12,
};

// Type record fields (byte offsets).
enum TypeRecord : uint32_t {
    kTypeKind = 0x00,  // TYPEKIND low nibble, alignment in bits 11-15, index in the high half
    kTypeMembers = 0x04,
    kTypeElements = 0x18,  // functions low half, variables high half
    kTypeGuid = 0x2C,
    kTypeFlags = 0x30,
    kTypeName = 0x34,
    kTypeVersion = 0x38,
    kTypeDoc = 0x3C,
    kTypeHelpStringContext = 0x40,
    kTypeHelpContext = 0x44,
    kTypeCustData = 0x48,
    kTypeImplTypes = 0x4C,  // implemented types low half, table size high half
    kTypeSize = 0x50,
    kTypeDataType1 = 0x54,  // base, alias type or implemented-interface list
    kTypeDataType2 = 0x58,
};

// Function record FKCCIC bits.
constexpr uint32_t kFuncKindMask = 0x7;
constexpr uint32_t kInvokeKindShift = 3;
constexpr uint32_t kInvokeKindMask = 0xF;
constexpr uint32_t kFuncCustData = 0x80;
constexpr uint32_t kCallConvShift = 8;
constexpr uint32_t kCallConvMask = 0xF;
constexpr uint32_t kFuncHasDefaults = 0x1000;
constexpr uint32_t kFuncEntryNumeric = 0x2000;
constexpr uint32_t kFuncHasRetval = 0x4000;

// An import entry's flags: the type's kind in the high byte, and this bit
// when the type is named by its GUID (else by its index).
constexpr uint32_t kImportByGuid = 0x10000;

}  // namespace kv::typelib::msft
