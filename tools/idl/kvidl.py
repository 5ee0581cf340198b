#!/usr/bin/env python3
"""Reads kvStg's interface definition and writes what the build derives from it.

The reader understands the part of the interface definition language that the
component's definition uses: a library with coclasses, dual interfaces and a
module of constants. Outputs:

  header     C++ interface declarations (abstract structs in slot order) and
             extern declarations of the class, interface and library ids
  ids        C++ definitions of those ids
  constants  the constants module as KVSTG_<name> macros and a table

Usage: kvidl.py {header|ids|constants} INPUT.idl OUTPUT
"""
import re
import sys
from dataclasses import dataclass, field

TOKEN = re.compile(r'''
    (?P<ws>\s+|//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<uuid>[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})
  | (?P<number>-?(?:0[xX][0-9A-Fa-f]+|\d+(?:\.\d+)?))
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>[\[\](){};:,*=])
''', re.VERBOSE | re.DOTALL)


class IdlError(Exception):
    pass


def tokenize(text):
    pos, out = 0, []
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            line = text.count('\n', 0, pos) + 1
            raise IdlError(f'line {line}: unexpected character {text[pos]!r}')
        pos = m.end()
        if m.lastgroup != 'ws':
            out.append((m.lastgroup, m.group()))
    return out


@dataclass
class Param:
    attrs: list
    type: str          # base type name, e.g. "long", "BSTR", "IkStorage"
    pointers: int      # levels of indirection
    name: str | None


@dataclass
class Member:
    name: str
    kind: str          # "method", "propget", "propput"
    dispid: int
    helpstring: str | None
    params: list


@dataclass
class Interface:
    name: str
    uuid: str
    base: str
    helpstring: str | None
    attrs: dict
    members: list = field(default_factory=list)


@dataclass
class CoClass:
    name: str
    uuid: str
    helpstring: str | None
    default_interface: str


@dataclass
class Constant:
    name: str
    type: str
    value: int
    helpstring: str | None


@dataclass
class Module:
    name: str
    helpstring: str | None
    constants: list = field(default_factory=list)


@dataclass
class Library:
    name: str
    uuid: str
    version: str
    lcid: int
    helpstring: str | None
    types: list = field(default_factory=list)   # CoClass, Interface, Module in order

    def interface(self, name):
        return next(t for t in self.types if isinstance(t, Interface) and t.name == name)


class Parser:
    def __init__(self, tokens):
        self.tokens, self.pos = tokens, 0

    def peek(self, offset=0):
        i = self.pos + offset
        return self.tokens[i] if i < len(self.tokens) else (None, None)

    def take(self, value=None):
        kind, text = self.peek()
        if kind is None:
            raise IdlError('unexpected end of input')
        if value is not None and text != value:
            raise IdlError(f'expected {value!r}, found {text!r}')
        self.pos += 1
        return text

    def ident(self):
        kind, text = self.peek()
        if kind != 'ident':
            raise IdlError(f'expected a name, found {text!r}')
        self.pos += 1
        return text

    def attributes(self):
        """[a, b(x), c("y")] -> {'a': None, 'b': 'x', 'c': 'y'} keeping order."""
        attrs = {}
        if self.peek()[1] != '[':
            return attrs
        self.take('[')
        while True:
            name = self.ident()
            value = None
            if self.peek()[1] == '(':
                self.take('(')
                parts = []
                while self.peek()[1] != ')':
                    parts.append(self.take())
                self.take(')')
                value = ''.join(parts)
            attrs[name] = value
            if self.peek()[1] == ',':
                self.take(',')
                continue
            self.take(']')
            return attrs

    def parse(self):
        library = None
        while self.peek()[0] is not None:
            if self.peek()[1] == 'import':
                self.take('import')
                self.take()
                self.take(';')
                continue
            attrs = self.attributes()
            keyword = self.ident()
            if keyword != 'library':
                raise IdlError(f'only a library is expected at the top level, found {keyword!r}')
            library = self.library(attrs)
        if library is None:
            raise IdlError('no library in the input')
        return library

    def library(self, attrs):
        name = self.ident()
        lib = Library(name, attrs['uuid'], attrs.get('version', '1.0'),
                      int(attrs.get('lcid', '0'), 0), unquote(attrs.get('helpstring')))
        self.take('{')
        while self.peek()[1] != '}':
            if self.peek()[1] == 'importlib':
                self.take('importlib')
                self.take('(')
                self.take()
                self.take(')')
                self.take(';')
                continue
            tattrs = self.attributes()
            keyword = self.ident()
            if keyword == 'interface' and self.peek(1)[1] == ';':
                self.ident()
                self.take(';')
            elif keyword == 'interface':
                lib.types.append(self.interface(tattrs))
            elif keyword == 'coclass':
                lib.types.append(self.coclass(tattrs))
            elif keyword == 'module':
                lib.types.append(self.module(tattrs))
            else:
                raise IdlError(f'unexpected {keyword!r} in the library')
        self.take('}')
        if self.peek()[1] == ';':
            self.take(';')
        return lib

    def interface(self, attrs):
        name = self.ident()
        self.take(':')
        base = self.ident()
        iface = Interface(name, attrs['uuid'], base, unquote(attrs.get('helpstring')), attrs)
        self.take('{')
        while self.peek()[1] != '}':
            mattrs = self.attributes()
            if self.ident() != 'HRESULT':
                raise IdlError(f'{name}: members return HRESULT')
            mname = self.ident()
            kind = 'propget' if 'propget' in mattrs else 'propput' if 'propput' in mattrs else 'method'
            params = self.params()
            self.take(';')
            iface.members.append(Member(mname, kind, int(mattrs['id'], 0), unquote(mattrs.get('helpstring')),
                                        params))
        self.take('}')
        self.take(';')
        return iface

    def params(self):
        self.take('(')
        params = []
        while self.peek()[1] != ')':
            pattrs = list(self.attributes().keys())
            words = []
            while self.peek()[0] == 'ident':
                words.append(self.ident())
            pointers = 0
            while self.peek()[1] == '*':
                self.take('*')
                pointers += 1
            name = None
            if self.peek()[0] == 'ident':
                name = self.ident()
            elif pointers == 0 and len(words) > 1 and words[-1] not in ('long', 'short', 'int', 'char'):
                name = words.pop()
            params.append(Param(pattrs, ' '.join(words), pointers, name))
            if self.peek()[1] == ',':
                self.take(',')
        self.take(')')
        return params

    def coclass(self, attrs):
        name = self.ident()
        self.take('{')
        default = None
        while self.peek()[1] != '}':
            iattrs = self.attributes()
            self.take('interface')
            iname = self.ident()
            self.take(';')
            if 'default' in iattrs or default is None:
                default = iname
        self.take('}')
        self.take(';')
        return CoClass(name, attrs['uuid'], unquote(attrs.get('helpstring')), default)

    def module(self, attrs):
        mod = Module(self.ident(), unquote(attrs.get('helpstring')))
        self.take('{')
        while self.peek()[1] != '}':
            cattrs = self.attributes()
            self.take('const')
            ctype = self.ident()
            cname = self.ident()
            self.take('=')
            value = int(self.take(), 0)
            self.take(';')
            mod.constants.append(Constant(cname, ctype, value, unquote(cattrs.get('helpstring'))))
        self.take('}')
        self.take(';')
        return mod


def unquote(text):
    if text is None:
        return None
    if not (text.startswith('"') and text.endswith('"')):
        raise IdlError(f'expected a quoted string, found {text}')
    return bytes(text[1:-1], 'utf-8').decode('unicode_escape')


def read(path):
    with open(path, encoding='utf-8') as f:
        return Parser(tokenize(f.read())).parse()


# C++ output ---------------------------------------------------------------

CXX_TYPES = {'long': 'LONG', 'short': 'SHORT', 'unsigned long': 'ULONG', 'unsigned short': 'USHORT',
             'int': 'INT', 'unsigned char': 'BYTE', 'double': 'DOUBLE', 'float': 'FLOAT'}


def cxx_param(p, index):
    name = p.name or f'arg{index}'
    return f'{CXX_TYPES.get(p.type, p.type)}{"*" * p.pointers} {name}'


def cxx_member_name(m):
    return {'propget': 'get_', 'propput': 'put_'}.get(m.kind, '') + m.name


def guid_initializer(text):
    h = text.replace('-', '')
    data4 = ', '.join(f'0x{h[16 + 2 * i:18 + 2 * i]}' for i in range(8))
    return f'{{0x{h[0:8]}, 0x{h[8:12]}, 0x{h[12:16]}, {{{data4}}}}}'


def c_string(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


GENERATED = '// Generated from {src} by tools/idl/kvidl.py; do not edit.\n'


def emit_header(lib, src):
    out = [GENERATED.format(src=src), '#pragma once\n',
           '#include <kvplatform/platform.h>\n']
    out.append(f'extern "C" const GUID LIBID_{lib.name};')
    for t in lib.types:
        if isinstance(t, Interface):
            out.append(f'extern "C" const IID IID_{t.name};')
        elif isinstance(t, CoClass):
            out.append(f'extern "C" const CLSID CLSID_{t.name};')
    out.append('')
    for t in lib.types:
        if isinstance(t, Interface):
            out.append(f'struct {t.name};')
    for t in lib.types:
        if not isinstance(t, Interface):
            continue
        out.append('')
        if t.helpstring:
            out.append(f'// {t.helpstring}')
        out.append(f'struct {t.name} : {t.base} {{')
        for m in t.members:
            params = ', '.join(cxx_param(p, i) for i, p in enumerate(m.params))
            out.append(f'    STDMETHOD({cxx_member_name(m)})({params}) PURE;  // dispid {m.dispid}')
        out.append('};')
    return '\n'.join(out) + '\n'


def emit_ids(lib, src):
    out = [GENERATED.format(src=src), '#include "kvStg.h"\n', 'extern "C" {']
    out.append(f'const GUID LIBID_{lib.name} = {guid_initializer(lib.uuid)};')
    for t in lib.types:
        if isinstance(t, Interface):
            out.append(f'const IID IID_{t.name} = {guid_initializer(t.uuid)};')
        elif isinstance(t, CoClass):
            out.append(f'const CLSID CLSID_{t.name} = {guid_initializer(t.uuid)};')
    out.append('}')
    return '\n'.join(out) + '\n'


def emit_constants(lib, src):
    modules = [t for t in lib.types if isinstance(t, Module)]
    out = [GENERATED.format(src=src), '#pragma once\n',
           '// Each constant as KVSTG_<name>: the platform defines many of the same',
           '// names with its own (equal) values.\n']
    for mod in modules:
        for c in mod.constants:
            out.append(f'#define KVSTG_{c.name} ({c.value})')
    out.append('')
    out.append('struct KvConstant {\n    const char* name;\n    long long value;\n    const char* helpstring;\n};\n')
    for mod in modules:
        out.append(f'inline constexpr KvConstant {mod.name}_constants[] = {{')
        for c in mod.constants:
            help_text = c_string(c.helpstring) if c.helpstring is not None else 'nullptr'
            out.append(f'    {{{c_string(c.name)}, {c.value}, {help_text}}},')
        out.append('};')
    return '\n'.join(out) + '\n'


EMITTERS = {'header': emit_header, 'ids': emit_ids, 'constants': emit_constants}


def main(argv):
    if len(argv) != 4 or argv[1] not in EMITTERS:
        sys.stderr.write(__doc__)
        return 2
    try:
        lib = read(argv[2])
        text = EMITTERS[argv[1]](lib, argv[2].rsplit('/', 1)[-1])
    except (IdlError, KeyError, ValueError) as e:
        sys.stderr.write(f'{argv[2]}: {e}\n')
        return 1
    with open(argv[3], 'w', encoding='utf-8') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
