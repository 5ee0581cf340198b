#!/usr/bin/env python3
"""Compares a type library, as typelib_dump lists it, with the interface
definition it was compiled from (read by tools/idl/kvidl.py) and with the
shape the type library must have on 32-bit Windows (or a 64-bit target): the library's id,
version, locale and help string; the seven types in the definition's order;
classes that are creatable and nothing else; dual, automation-compatible,
dispatchable interfaces whose members sit in the definition's slot order
with its dispatch ids, kinds, argument flags and types and help strings;
the constants module with every constant, its value and help string.

Usage: typelib_check.py [--win64] DUMP.txt INTERFACE.idl [KNOWN_GAPS]
--win64 checks the shape on a 64-bit target instead: the target, 8-byte
table slots and LONG_PTR members as VT_I8.
KNOWN_GAPS names checks that are reported but do not fail (a file of
"name<TAB>reason" lines). Prints each difference; exits 1 if any counts.
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'idl'))
import kvidl  # noqa: E402

SYS_WIN32 = 1
SYS_WIN64 = 3
SYS_TARGET = SYS_WIN32
TYPEFLAG_FCANCREATE = 0x2
TYPEFLAG_FDUAL = 0x40
TYPEFLAG_FOLEAUTOMATION = 0x100
TYPEFLAG_FDISPATCHABLE = 0x1000
IMPLTYPEFLAG_FDEFAULT = 0x1
PARAMFLAGS = {'in': 0x1, 'out': 0x2, 'lcid': 0x4, 'retval': 0x8, 'optional': 0x10}
INVOKEKIND = {'method': 1, 'propget': 2, 'propput': 4}
DISPATCH_SLOTS = 7
POINTER_SIZE = 4
CONSTANT_IDS = 0x40000000

# Automation type codes of the definition's base types on 32-bit Windows.
VT = {'short': 2, 'long': 3, 'LONG_PTR': 3, 'unsigned long': 19, 'DATE': 7, 'BSTR': 8, 'VARIANT': 12,
      'IUnknown': 13, 'IDispatch': 9, 'unsigned char': 17, 'double': 5, 'float': 4, 'int': 22}


def type_text(param):
    if param.type in VT:
        text = str(VT[param.type])
        # An interface pointer is the interface type itself, one pointer less.
        levels = param.pointers - 1 if param.type in ('IUnknown', 'IDispatch') else param.pointers
    else:
        text = f'USERDEFINED({param.type})'
        levels = param.pointers
    for _ in range(levels):
        text = f'PTR({text})'
    return text


class Dump:
    def __init__(self, path):
        self.library = None
        self.types = {}      # label -> fields
        self.order = []      # labels in order
        self.funcs = {}      # (label, index) -> fields
        self.params = {}     # (type name, func index) -> [fields]
        self.vars = {}       # type name -> [fields]
        self.errors = []
        current = None
        with open(path, encoding='utf-8') as f:
            for line in f:
                fields = line.rstrip('\n').split('\t')
                kind, rest = fields[0], fields[1:]
                if kind == 'library':
                    self.library = rest
                elif kind == 'type':
                    current = rest[0]
                    self.types[current] = rest
                    self.order.append(current)
                elif kind == 'func':
                    self.funcs[(current, int(rest[1]))] = rest
                elif kind == 'param':
                    self.params.setdefault((current, int(rest[1])), []).append(rest)
                elif kind == 'var':
                    self.vars.setdefault(current, []).append(rest)
                elif kind == 'error':
                    self.errors.append(' '.join(rest))


def help_text(text):
    return '-' if text is None else text


def check(dump, lib):
    problems = []  # (check name, message)

    def expect(name, what, want, got):
        if str(want) != str(got):
            problems.append((name, f'{what}: expected {want!r}, found {got!r}'))

    for error in dump.errors:
        problems.append(('dump', error))
    name, guid, version, lcid, syskind, _flags, doc, count = dump.library
    expect('library', 'library name', lib.name, name)
    expect('library', 'library id', '{' + lib.uuid.upper() + '}', guid)
    expect('library', 'library version', lib.version, version)
    expect('library', 'library locale', hex(lib.lcid), lcid)
    expect('library', 'library target', SYS_TARGET, syskind)
    expect('library', 'library help string', help_text(lib.helpstring), doc)
    expect('library', 'number of types', len(lib.types), count)

    top = [label for label in dump.order if '.' not in label]
    for index, t in enumerate(lib.types):
        label = str(index)
        if label not in top:
            problems.append(('types', f'type {index} ({t.name}) is missing'))
            continue
        fields = dump.types[label]
        kind, tname, tguid, tflags, funcs, tvars, impls, tdoc = fields[1:9]
        expect('types', f'type {index} name', t.name, tname)
        expect('types', f'{t.name} help string', help_text(t.helpstring), tdoc)
        flags = int(tflags, 16)
        if isinstance(t, kvidl.CoClass):
            expect('types', f'{t.name} kind', 'coclass', kind)
            expect('types', f'{t.name} id', '{' + t.uuid.upper() + '}', tguid)
            expect('types', f'{t.name} flags', hex(TYPEFLAG_FCANCREATE), hex(flags))
            expect('types', f'{t.name} interfaces', 1, impls)
        elif isinstance(t, kvidl.Interface):
            expect('types', f'{t.name} kind', 'dispatch', kind)
            expect('types', f'{t.name} id', '{' + t.uuid.upper() + '}', tguid)
            want = TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE
            expect('types', f'{t.name} dispatch face flags', hex(want), hex(flags & want))
            expect('types', f'{t.name} dispatch members', DISPATCH_SLOTS + len(t.members), funcs)
            check_table_face(dump, t, label + '.vtable', expect)
        elif isinstance(t, kvidl.Module):
            expect('types', f'{t.name} kind', 'module', kind)
            check_module(dump, t, label, expect)
    for label in top[len(lib.types):]:
        problems.append(('types', f'unexpected type {label}: {dump.types[label][2]}'))
    return problems


def check_table_face(dump, iface, label, expect):
    if label not in dump.types:
        expect('members', f'{iface.name} table face', 'present', 'missing')
        return
    fields = dump.types[label]
    kind, flags, funcs = fields[1], int(fields[4], 16), fields[5]
    expect('types', f'{iface.name} table face kind', 'interface', kind)
    want = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE
    expect('types', f'{iface.name} table face flags', hex(want), hex(flags & want))
    expect('members', f'{iface.name} members', len(iface.members), funcs)
    for i, m in enumerate(iface.members):
        func = dump.funcs.get((label, i))
        if func is None:
            expect('members', f'{iface.name} member {i}', m.name, 'missing')
            continue
        where = f'{iface.name}.{m.name} ({m.kind}, slot {DISPATCH_SLOTS + i})'
        _, _, fname, memid, invkind, ovft, _flags, _result, fdoc, nparams = func
        expect('members', f'{where} name', m.name, fname)
        expect('members', f'{where} dispatch id', hex(m.dispid), memid)
        expect('members', f'{where} kind', INVOKEKIND[m.kind], invkind)
        expect('members', f'{where} table offset', (DISPATCH_SLOTS + i) * POINTER_SIZE, ovft)
        expect('members', f'{where} help string', help_text(m.helpstring), fdoc)
        expect('members', f'{where} arguments', len(m.params), nparams)
        params = dump.params.get((label, i), [])
        if len(params) != len(m.params):
            expect('members', f'{where} listed arguments', len(m.params), len(params))
        for p, (want, got) in enumerate(zip(m.params, params)):
            pname, pflags, ptype = got[3], int(got[4], 16), got[5]
            wflags = sum(PARAMFLAGS[a] for a in want.attrs if a in PARAMFLAGS)
            expect('members', f'{where} argument {p} flags', hex(wflags), hex(pflags))
            expect('members', f'{where} argument {p} type', type_text(want), ptype)
            # The platform names a property put's value argument after the
            # get's; only method and get arguments carry their own names.
            if m.kind != 'propput':
                expect('members', f'{where} argument {p} name', want.name or '-', pname)


def check_module(dump, module, name, expect):
    found = dump.vars.get(name, [])
    expect('constants', f'{module.name} constants', len(module.constants), len(found))
    for i, (want, got) in enumerate(zip(module.constants, found)):
        _, _, vname, memid, vtype, value, vdoc = got
        where = f'{module.name}.{want.name}'
        expect('constants', f'constant {i} name', want.name, vname)
        expect('constants', f'{where} member id', hex(CONSTANT_IDS + i), memid)
        expect('constants', f'{where} type', VT[want.type], vtype)
        expect('constants', f'{where} value', f'{VT[want.type]}:{want.value}', value)
        expect('constants', f'{where} help string', help_text(want.helpstring), vdoc)


def use_win64():
    global SYS_TARGET, POINTER_SIZE
    SYS_TARGET, POINTER_SIZE = SYS_WIN64, 8
    VT['LONG_PTR'] = 20


def main(argv):
    if len(argv) > 1 and argv[1] == '--win64':
        use_win64()
        argv = argv[:1] + argv[2:]
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    dump = Dump(argv[1])
    lib = kvidl.read(argv[2])
    gaps = {}
    if len(argv) == 4 and os.path.exists(argv[3]):
        with open(argv[3], encoding='utf-8') as f:
            for line in f:
                if line.strip() and not line.startswith('#'):
                    key, _, reason = line.rstrip('\n').partition('\t')
                    gaps[key] = reason
    failed = 0
    for name, message in check(dump, lib):
        if name in gaps:
            print(f'  known gap ({gaps[name]}): {message}')
        else:
            print(f'  DIFFERENT: {message}')
            failed += 1
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
