#!/usr/bin/env python3
"""Checks the registry entries of kvStg.dll under Wine, read with the
platform's own `reg query` (run through `wine`, in the caller's WINEPREFIX).

  registry_check.py [--view 32|64] MODE ...   reads the registry as a 32-bit
                                              or a 64-bit program of a 64-bit
                                              prefix sees it (through the reg
                                              of the system folder of that
                                              architecture; 64 needs `wine`
                                              to start the 64-bit loader) and
                                              expects the type library's
                                              win32 or win64 entry; by default
                                              `wine reg` and win32

  registry_check.py registered MODULE IDL     the classes' entries are exactly
                                              those registration writes, with
                                              MODULE as the server's path; the
                                              type library's entries, if any
  registry_check.py unregistered IDL DUMP     the classes' entries are gone,
                                              the key CLSID stays, and so do
                                              the type library's entries as
                                              DUMP (taken while registered)
                                              lists them
  registry_check.py unregistered-beside IDL DUMP
                                              as unregistered, while the other
                                              view still registers the
                                              classes: the ProgIDs, which the
                                              views share, stay as DUMP lists
                                              them too
  registry_check.py dump IDL                  every entry of the component, as
                                              JSON (to compare two states)

Class ids, interface ids and the library id come from the interface
definition; ProgIDs and descriptions are those of the class table.
Exits 1 when an entry differs.
"""
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'idl'))
import kvidl  # noqa: E402

ROOT = 'HKEY_CLASSES_ROOT'
# name in the definition -> (description, ProgID, version-independent ProgID)
CLASSES = {
    'kStorage': ('kStorage Class', 'kStorage.kStorage.1', 'kStorage.kStorage'),
    'kStream': ('kStream Class', 'kStream.kStream.1', 'kStream.kStream'),
    'kvStorage': ('kvStorage Class', 'kvStorage.kvStorage.1', 'kvStorage.kvStorage'),
}
DEFAULT = '(Default)'
REG = 'reg'         # the reg program of the view asked for
PLATFORM = 'win32'  # the type library's platform entry of that view


def query(key, recursive=True):
    """{subkey path relative to key: {value name: (type, data)}} or None."""
    command = ['wine', REG, 'query', f'{ROOT}\\{key}'] + (['/s'] if recursive else [])
    run = subprocess.run(command, capture_output=True, text=True, errors='replace')
    if run.returncode != 0:
        return None
    tree, current = {}, None
    prefix = f'{ROOT}\\{key}'.lower()
    for raw in run.stdout.splitlines():
        line = raw.rstrip('\r')
        if not line.strip():
            continue
        if not line.startswith(' '):
            if not line.lower().startswith(prefix):
                continue
            current = line[len(prefix):].lstrip('\\')
            tree.setdefault(current, {})
            continue
        parts = line.strip().split('    ')
        name = parts[0]
        vtype = parts[1] if len(parts) > 1 else ''
        data = '    '.join(parts[2:]) if len(parts) > 2 else ''
        tree[current][name] = (vtype, data)
    return tree


def sz(text):
    return ('REG_SZ', text)


def braced(uuid):
    return '{' + uuid.upper() + '}'


def class_entries(lib, module):
    """{top-level key: expected tree} for the three classes."""
    expected = {}
    for cls in (t for t in lib.types if isinstance(t, kvidl.CoClass)):
        description, progid, independent = CLASSES[cls.name]
        clsid = braced(cls.uuid)
        expected[progid] = {'': {DEFAULT: sz(description)}, 'CLSID': {DEFAULT: sz(clsid)}}
        expected[independent] = {'': {DEFAULT: sz(description)}, 'CurVer': {DEFAULT: sz(progid)}}
        expected[f'CLSID\\{clsid}'] = {
            '': {DEFAULT: sz(description)},
            'ProgID': {DEFAULT: sz(progid)},
            'VersionIndependentProgID': {DEFAULT: sz(independent)},
            'Programmable': {},
            'InprocServer32': {DEFAULT: sz(module), 'ThreadingModel': sz('Apartment')},
        }
    return expected


def compare(key, want, got, problems):
    if got is None:
        problems.append(f'{key}: missing')
        return
    lowered = {k.lower(): v for k, v in got.items()}
    for sub, values in want.items():
        have = lowered.get(sub.lower())
        where = f'{key}\\{sub}' if sub else key
        if have is None:
            problems.append(f'{where}: missing')
        elif have != values:
            problems.append(f'{where}: expected {values}, found {have}')
    for sub in got:
        if sub.lower() not in {w.lower() for w in want}:
            problems.append(f'{key}\\{sub}: not written by registration, found {got[sub]}')


def type_library_keys(lib):
    keys = [f'TypeLib\\{braced(lib.uuid)}']
    keys += [f'Interface\\{braced(t.uuid)}' for t in lib.types if isinstance(t, kvidl.Interface)]
    return keys


def check_type_library(lib, module, problems):
    """Returns False when the type library is not registered at all."""
    tree = query(f'TypeLib\\{braced(lib.uuid)}')
    if tree is None:
        return False
    lowered = {k.lower(): v for k, v in tree.items()}
    version = lowered.get('1.0')
    if version is None:
        problems.append('type library: no version 1.0')
    entry = lowered.get(f'1.0\\409\\{PLATFORM}') or lowered.get(f'1.0\\0\\{PLATFORM}')
    path = entry.get(DEFAULT, ('', ''))[1] if entry else ''
    if path.startswith('\\\\?\\'):  # the long-path form names the same file
        path = path[4:]
    if path.lower() != module.lower():
        problems.append(f'type library: {PLATFORM} path {entry} is not {module}')
    for iface in (t for t in lib.types if isinstance(t, kvidl.Interface)):
        itree = query(f'Interface\\{braced(iface.uuid)}')
        if itree is None:
            problems.append(f'Interface\\{braced(iface.uuid)} ({iface.name}): missing')
            continue
        ilower = {k.lower(): v for k, v in itree.items()}
        typelib = ilower.get('typelib', {}).get(DEFAULT, ('', ''))[1]
        if typelib.upper() != braced(lib.uuid):
            problems.append(f'{iface.name}: interface entry names type library {typelib!r}')
    return True


def snapshot(lib):
    """Every entry of the component: {key: tree or None}."""
    keys = list(class_entries(lib, '').keys()) + type_library_keys(lib)
    return {key: query(key) for key in keys}


def main(argv):
    global REG, PLATFORM
    # A 32-bit program sees the keys that both views share (the ProgIDs, the
    # type libraries) and its own class keys; so does the 32-bit reg (Wine's
    # 64-bit reg with /reg:32 misses the shared ones).
    if len(argv) > 2 and argv[1] == '--view' and argv[2] in ('32', '64'):
        REG = 'C:\\windows\\syswow64\\reg.exe' if argv[2] == '32' else 'C:\\windows\\system32\\reg.exe'
        PLATFORM = 'win32' if argv[2] == '32' else 'win64'
        argv = argv[:1] + argv[3:]
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    mode = argv[1]
    problems = []
    if mode == 'registered' and len(argv) == 4:
        module, lib = argv[2], kvidl.read(argv[3])
        for key, want in class_entries(lib, module).items():
            compare(key, want, query(key), problems)
        if not check_type_library(lib, module, problems):
            print('  pending: the type library is not registered (DllRegisterServer registers the classes only)')
    elif mode in ('unregistered', 'unregistered-beside') and len(argv) == 4:
        lib = kvidl.read(argv[2])
        with open(argv[3], encoding='utf-8') as f:
            before = json.load(f)
        for key in class_entries(lib, ''):
            if mode == 'unregistered-beside' and not key.startswith('CLSID\\'):
                if json.loads(json.dumps(query(key))) != before.get(key):
                    problems.append(f'{key}: the other view still registers it, yet unregistration changed it')
            elif query(key) is not None:
                problems.append(f'{key}: still present after unregistration')
        if query('CLSID', recursive=False) is None:
            problems.append('CLSID: the key itself was removed')
        for key in type_library_keys(lib):
            # Compared in the snapshot's own (JSON) form.
            if json.loads(json.dumps(query(key))) != before.get(key):
                problems.append(f'{key}: changed by unregistration')
    elif mode == 'dump' and len(argv) == 3:
        print(json.dumps(snapshot(kvidl.read(argv[2])), indent=1, sort_keys=True))
        return 0
    else:
        sys.stderr.write(__doc__)
        return 2
    for p in problems:
        print(f'  DIFFERENT: {p}')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
