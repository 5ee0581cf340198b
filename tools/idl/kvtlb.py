#!/usr/bin/env python3
"""Writes kvStg's type library, from its interface definition, in the
standard binary type-library format (the layout is described in
platform/typelib/msft_format.h; the platform's loaders and the IDL compilers'
output share it).

Contents: the library's attributes; its types in the definition's order;
coclasses with their default interface; dual interfaces derived from
IDispatch with every member's dispatch id, kind, arguments (names,
directions, types) and help string, stored as their tables of operations;
the constants module with every constant (member ids from 0x40000000), its
value and help string; IDispatch imported from the standard OLE Automation
library (stdole2.tlb).

The target decides the pointer size (table offsets, instance sizes) and the
type of LONG_PTR members: VT_I4 on win32, VT_I8 on win64.

Usage: kvtlb.py {win32|win64} INPUT.idl OUTPUT.tlb
"""
import os
import struct
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvidl  # noqa: E402

TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS = 2, 3, 4, 5
SYS_WIN32, SYS_WIN64 = 1, 3
VT_I2, VT_I4, VT_R4, VT_R8, VT_DATE, VT_BSTR, VT_DISPATCH = 2, 3, 4, 5, 7, 8, 9
VT_VARIANT, VT_UNKNOWN, VT_UI1, VT_UI4, VT_I8, VT_INT, VT_HRESULT = 12, 13, 17, 19, 20, 22, 25
VT_PTR, VT_USERDEFINED = 26, 29
FUNC_PUREVIRTUAL, CC_STDCALL, VAR_CONST = 1, 4, 2
TYPEFLAG_FCANCREATE, TYPEFLAG_FDUAL, TYPEFLAG_FOLEAUTOMATION, TYPEFLAG_FDISPATCHABLE = 0x2, 0x40, 0x100, 0x1000
IMPLTYPEFLAG_FDEFAULT = 0x1
PARAMFLAGS = {'in': 0x1, 'out': 0x2, 'lcid': 0x4, 'retval': 0x8, 'optional': 0x10}
INVOKEKIND = {'method': 1, 'propget': 2, 'propput': 4}
DISPATCH_SLOTS = 7
CONSTANT_IDS = 0x40000000
TYPE_RECORD_SIZE = 0x64
SEGMENTS = 15
NAME_TYPE_FLAGS = 0x38  # a name-table entry that names a type

STDOLE_LIBID = '00020430-0000-0000-C000-000000000046'
IDISPATCH_IID = '00020400-0000-0000-C000-000000000046'

BASE_VT = {'short': VT_I2, 'long': VT_I4, 'unsigned long': VT_UI4, 'DATE': VT_DATE, 'BSTR': VT_BSTR,
           'VARIANT': VT_VARIANT, 'IUnknown': VT_UNKNOWN, 'IDispatch': VT_DISPATCH, 'unsigned char': VT_UI1,
           'double': VT_R8, 'float': VT_R4, 'int': VT_INT}

# Sizes of the reconstituted descriptions that function and variable records
# announce, as the platform's 32-bit loaders count them.
FUNCDESC_SIZE, ELEMDESC_SIZE, TYPEDESC_SIZE, VARDESC_SIZE, VARIANT_SIZE = 52, 16, 8, 36, 16


def name_hash(name):
    """The 16-bit hash the name table keeps (Western code page)."""
    accumulator = 0x0DEADBEE
    for ch in name.encode('cp1252'):
        if 0x61 <= ch <= 0x7A or (0xE0 <= ch <= 0xFE and ch != 0xF7):
            ch -= 0x20
        accumulator = (accumulator * 37 + ch) & 0xFFFFFFFF
    return accumulator % 65599 & 0xFFFF


def guid_bytes(text):
    parts = text.split('-')
    data4 = bytes.fromhex(parts[3] + parts[4])
    return struct.pack('<IHH', int(parts[0], 16), int(parts[1], 16), int(parts[2], 16)) + data4


def guid_hash(raw):
    value = 0
    for (word,) in struct.iter_unpack('<H', raw):
        value ^= word
    return value & 0x1F


def padded(data):
    return data + b'W' * (-len(data) % 4)


def i32(value):
    return struct.pack('<i', value)


class Writer:
    def __init__(self, lib, target):
        self.lib = lib
        self.syskind = SYS_WIN64 if target == 'win64' else SYS_WIN32
        self.pointer = 8 if target == 'win64' else 4
        self.long_ptr = VT_I8 if target == 'win64' else VT_I4
        self.guid = bytearray()
        self.guid_hash = [-1] * 32
        self.guid_offsets = {}
        self.names = bytearray()
        self.name_hash = [-1] * 128
        self.name_offsets = {}
        self.name_chars = 0
        self.strings = bytearray()
        self.string_offsets = {}
        self.typedesc = bytearray()
        self.typedesc_offsets = {}
        self.custdata = bytearray()
        self.reftable = bytearray()
        self.impinfo = bytearray()
        self.impfiles = bytearray()
        self.dispatch_ref = -1
        self.index = {t.name: i for i, t in enumerate(lib.types)}

    # Tables -------------------------------------------------------------
    def add_guid(self, text, hreftype):
        raw = guid_bytes(text)
        if raw in self.guid_offsets:
            return self.guid_offsets[raw]
        offset = len(self.guid)
        bucket = guid_hash(raw)
        self.guid += raw + i32(hreftype) + i32(self.guid_hash[bucket])
        self.guid_hash[bucket] = offset
        self.guid_offsets[raw] = offset
        return offset

    def add_name(self, name, hreftype=-1, flags=0):
        if name in self.name_offsets:
            return self.name_offsets[name]
        raw = name.encode('cp1252')
        if len(raw) > 255:
            raise SystemExit(f'name too long for a type library: {name}')
        offset = len(self.names)
        h = name_hash(name)
        bucket = h & 0x7F
        self.names += i32(hreftype) + i32(self.name_hash[bucket])
        self.names += struct.pack('<BBH', len(raw), flags, h) + padded(raw)
        self.name_hash[bucket] = offset
        self.name_offsets[name] = offset
        self.name_chars += len(raw)
        return offset

    def add_string(self, text):
        if text is None:
            return -1
        if text in self.string_offsets:
            return self.string_offsets[text]
        offset = len(self.strings)
        raw = text.encode('cp1252')
        self.strings += padded(struct.pack('<H', len(raw)) + raw)
        self.string_offsets[text] = offset
        return offset

    def add_typedesc(self, first, second):
        key = (first, second)
        if key not in self.typedesc_offsets:
            self.typedesc_offsets[key] = len(self.typedesc)
            self.typedesc += struct.pack('<Ii', first, second)
        return self.typedesc_offsets[key]

    def import_dispatch(self):
        """The reference to IDispatch in the standard library."""
        if self.dispatch_ref == -1:
            lib_guid = self.add_guid(STDOLE_LIBID, 2)
            name = b'stdole2.tlb'
            self.impfiles += padded(struct.pack('<iIIH', lib_guid, 0, 2, len(name) << 2 | 1) + name)
            type_guid = self.add_guid(IDISPATCH_IID, 1)
            self.impinfo += struct.pack('<Iii', TKIND_INTERFACE << 24 | 0x10000, 0, type_guid)
            self.dispatch_ref = 1
        return self.dispatch_ref

    # Types ----------------------------------------------------------------
    def data_type(self, param):
        """The data-type value of an argument, and its number of pointer levels."""
        levels = param.pointers
        if param.type == 'LONG_PTR':
            code = 0x80000000 | self.long_ptr << 16 | self.long_ptr
        elif param.type in BASE_VT:
            vt = BASE_VT[param.type]
            if param.type in ('IUnknown', 'IDispatch'):
                levels -= 1  # the interface pointer is the type itself
            code = 0x80000000 | vt << 16 | vt
        else:
            code = self.add_typedesc(0x7FFF << 16 | VT_USERDEFINED, self.index[param.type] * TYPE_RECORD_SIZE)
        depth = max(levels, 0)
        for _ in range(depth):
            if code & 0x80000000:
                code = self.add_typedesc((0x4000 | (code & 0xFFFF)) << 16 | VT_PTR, code - (1 << 32))
            else:
                code = self.add_typedesc(0x7FFF << 16 | VT_PTR, code)
        return (code - (1 << 32) if code & 0x80000000 else code), depth

    def constant_value(self, const):
        vt = VT_I4
        if 0 <= const.value < 0x04000000:
            return -0x80000000 | vt << 26 | const.value
        offset = len(self.custdata)
        self.custdata += struct.pack('<Hi', vt, const.value) + b'\0\0'
        return offset

    def members_block(self, records, ids, names):
        block = bytearray(i32(sum(len(r) for r in records)))
        offsets, at = [], 0
        for r in records:
            block += r
            offsets.append(at)
            at += len(r)
        for values in (ids, names, offsets):
            for v in values:
                block += i32(v)
        return block

    def interface_block(self, iface, type_offset):
        records, ids, names = [], [], []
        by_id = {}
        for i, m in enumerate(iface.members):
            by_id.setdefault(m.dispid, []).append(i)
        for i, m in enumerate(iface.members):
            same = by_id[m.dispid]
            following = same[(same.index(i) + 1) % len(same)]
            params, size = bytearray(), FUNCDESC_SIZE
            retval = False
            for p in m.params:
                code, nodes = self.data_type(p)
                flags = sum(PARAMFLAGS[a] for a in p.attrs if a in PARAMFLAGS)
                retval = retval or bool(flags & PARAMFLAGS['retval'])
                name = self.add_name(p.name) if p.name else -1
                params += struct.pack('<iiI', code, name, flags)
                size += ELEMDESC_SIZE + TYPEDESC_SIZE * nodes
            attrs = b''
            if m.helpstring is not None:
                attrs = i32(0) + i32(self.add_string(m.helpstring))
            fkccic = FUNC_PUREVIRTUAL | INVOKEKIND[m.kind] << 3 | CC_STDCALL << 8 | (0x4000 if retval else 0)
            fkccic |= following << 16
            length = 24 + len(attrs) + len(params)
            header = struct.pack('<IIIhHIhh', length | i << 16, 0x80000000 | VT_HRESULT << 16 | VT_HRESULT, 0,
                                 (DISPATCH_SLOTS + i) * self.pointer, size, fkccic, len(m.params), 0)
            records.append(header + attrs + params)
            ids.append(m.dispid)
            names.append(self.add_name(m.name, type_offset))
        return self.members_block(records, ids, names), sum(struct.unpack_from('<H', r, 14)[0] for r in records)

    def module_block(self, module, type_offset):
        records, ids, names = [], [], []
        for i, c in enumerate(module.constants):
            attrs = b''
            if c.helpstring is not None:
                attrs = i32(0) + i32(self.add_string(c.helpstring))
            value = self.constant_value(c)
            length = 20 + len(attrs)
            records.append(struct.pack('<IIIHHi', length | i << 16, 0x80000000 | VT_I4 << 16 | VT_I4, 0, VAR_CONST,
                                       VARDESC_SIZE + VARIANT_SIZE, value) + attrs)
            ids.append(CONSTANT_IDS + i)
            names.append(self.add_name(c.name, type_offset))
        return self.members_block(records, ids, names)

    def write(self):
        lib = self.lib
        major, minor = (int(x) for x in lib.version.split('.'))
        lib_guid = self.add_guid(lib.uuid, -2)
        lib_name = self.add_name(lib.name)
        lib_doc = self.add_string(lib.helpstring)
        types, blocks = [], []
        for index, t in enumerate(lib.types):
            offset = index * TYPE_RECORD_SIZE
            name = self.add_name(t.name, offset, NAME_TYPE_FLAGS)
            doc = self.add_string(t.helpstring)
            block, funcs, vars_, sizes = b'', 0, 0, -1
            datatype1, datatype2, impls, vft, size = -1, 0, 0, 0, self.pointer
            if isinstance(t, kvidl.CoClass):
                kind, align, flags = TKIND_COCLASS, 4, TYPEFLAG_FCANCREATE
                guid = self.add_guid(t.uuid, offset)
                datatype1 = len(self.reftable)
                self.reftable += struct.pack('<iiii', self.index[t.default_interface] * TYPE_RECORD_SIZE,
                                             IMPLTYPEFLAG_FDEFAULT, -1, -1)
                impls = 1
            elif isinstance(t, kvidl.Interface):
                if t.base != 'IDispatch' or 'dual' not in t.attrs:
                    raise SystemExit(f'{t.name}: only dual interfaces derived from IDispatch are written')
                kind, align = TKIND_DISPATCH, self.pointer
                flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE
                guid = self.add_guid(t.uuid, offset)
                datatype1 = self.import_dispatch()
                datatype2 = DISPATCH_SLOTS << 16 | 2
                impls, vft = 1, (DISPATCH_SLOTS + len(t.members)) * self.pointer
                block, sizes = self.interface_block(t, offset)
                funcs = len(t.members)
            elif isinstance(t, kvidl.Module):
                kind, align, flags, guid, size = TKIND_MODULE, 1, 0, -1, 0
                block = self.module_block(t, offset)
                vars_ = len(t.constants)
            else:
                raise SystemExit(f'cannot write {t!r}')
            extra = 0x230 if kind == TKIND_DISPATCH else 0x220
            types.append([kind | extra | align << 11 | index << 16, 0, 0, sizes, 3, 0, vars_ << 16 | funcs,
                          0, 0, 0, 0, guid, flags, name, 0, doc, 0, 0, -1, vft << 16 | impls, size, datatype1,
                          datatype2, 0, -1])
            blocks.append(block)

        segments = [
            (0, b''.join(struct.pack('<25i', *[v - (1 << 32) if v >= 1 << 31 else v for v in t]) for t in types)),
            (4, struct.pack('<32i', *self.guid_hash)),
            (5, bytes(self.guid)),
            (3, bytes(self.reftable)),
            (1, bytes(self.impinfo)),
            (2, bytes(self.impfiles)),
            (6, struct.pack('<128i', *self.name_hash)),
            (7, bytes(self.names)),
            (8, bytes(self.strings)),
            (9, bytes(self.typedesc)),
            (11, bytes(self.custdata)),
        ]
        header_size = 0x54 + 4 * len(types) + 16 * SEGMENTS
        directory = [(-1, 0)] * SEGMENTS
        body, at = bytearray(), header_size
        for number, data in segments:
            directory[number] = (at, len(data)) if data else (-1, 0)
            body += data
            at += len(data)
        # The member blocks follow the segments; a type without members
        # points at where the next block begins.
        member_data = bytearray()
        for t, block in zip(types, blocks):
            t[1] = at + len(member_data)
            member_data += block
        body[0:len(segments[0][1])] = b''.join(
            struct.pack('<25i', *[v - (1 << 32) if v >= 1 << 31 else v for v in t]) for t in types)

        header = struct.pack('<IIiIIIIIiiiiiiiiiiiii', 0x5446534D, 0x00010002, lib_guid, lib.lcid, lib.lcid,
                             self.syskind | 0x40, major | minor << 16, 0, len(types), lib_doc, 0, 0,
                             len(self.name_offsets), self.name_chars, lib_name, -1, -1, 0x20, 0x80,
                             self.dispatch_ref, len(self.impinfo) // 12)
        offsets = b''.join(i32(i * TYPE_RECORD_SIZE) for i in range(len(types)))
        directory_bytes = b''.join(struct.pack('<iiii', o, n, -1, 0x0F) for o, n in directory)
        return header + offsets + directory_bytes + bytes(body) + bytes(member_data)


def main(argv):
    if len(argv) != 4 or argv[1] not in ('win32', 'win64'):
        sys.stderr.write(__doc__)
        return 2
    try:
        lib = kvidl.read(argv[2])
    except kvidl.IdlError as e:
        sys.stderr.write(f'{argv[2]}: {e}\n')
        return 1
    data = Writer(lib, argv[1]).write()
    with open(argv[3], 'wb') as f:
        f.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
