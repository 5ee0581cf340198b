#!/usr/bin/env python3
"""Reads the compound files that the client scripts wrote under Wine with the
Linux build (kvstg ls -R --json, kvstg cat, kvstg props --json) and with
olefile (an independent reader), and checks that both read the same tree, the
same bytes and the same properties, and that these are what the scripts wrote
(tests/windows/expected/FILE.txt, one line per element or property):

  storage PATH [CLSID]              a storage, with its class id if it has one
  stream PATH SIZE BYTES            a stream: its size ("*" where the platform
                                    chooses it) and its bytes, given as hex, as
                                    "=PATH" (the same bytes as another stream)
                                    or as "prefix:HEX" (how it starts)
  property SET PROPID JSON          a property of SET (si: Summary Information;
                                    dsi: Document Summary Information; user:
                                    the user-defined section, which olefile
                                    does not read) and its value
  no-property SET                   the file has no properties in SET

Paths are element names joined by "/" (\\005 for the character 5). Each check
prints one line; a check named in KVSTG_APART (space-separated; the Wine
stage's differences list) is reported as "differs" when it fails and as
"note" when it passes. Exit status 1 when a check failed.

Usage: script_files_check.py EXPECTED_DIR WORK_DIR KVSTG
(run with Debian's /usr/bin/python3; KVSTG_REGISTRY names the registry in
which the Linux build's module is registered)
"""
import json
import os
import subprocess
import sys

import olefile

SUMMARY = '{F29F85E0-4FF9-1068-AB91-08002B27B3D9}'
DOC_SUMMARY = '{D5CDD502-2E9C-101B-9397-08002B2CF9AE}'
USER = '{D5CDD505-2E9C-101B-9397-08002B2CF9AE}'
SETS = {'si': ('\x05SummaryInformation', SUMMARY), 'dsi': ('\x05DocumentSummaryInformation', DOC_SUMMARY),
        'user': ('\x05DocumentSummaryInformation', USER)}


class Checks:
    def __init__(self):
        self.apart = set(os.environ.get('KVSTG_APART', '').split())
        self.failed = 0
        self.count = 0

    def report(self, name, passed, detail=''):
        self.count += 1
        if name in self.apart:
            if passed:
                print(f'note    {name} passes now: drop it from windows/wine-differences.txt')
            else:
                print(f'differs {name}: {detail}')
        elif passed:
            print(f'ok      {name}')
        else:
            self.failed += 1
            print(f'FAILED  {name}: {detail}')


def path_text(parts):
    return '/'.join(p.replace('\x05', '\\005') for p in parts)


def text_path(text):
    return text.replace('\\005', '\x05')


def manifest(path):
    elements, props, empty_sets = {}, {}, set()
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith('#'):
                continue
            kind, rest = line.split(None, 1)
            rest = rest.rstrip('\n')
            if kind == 'storage':
                fields = rest.split()
                elements[text_path(fields[0])] = ('storage', None, fields[1] if len(fields) > 1 else None)
            elif kind == 'stream':
                name, size, data = rest.split(None, 2)
                elements[text_path(name)] = ('stream', None if size == '*' else int(size), data.strip())
            elif kind == 'property':
                which, propid, value = rest.split(None, 2)
                props.setdefault(which, {})[int(propid)] = json.loads(value)
            elif kind == 'no-property':
                empty_sets.add(rest.strip())
            else:
                raise SystemExit(f'{path}:{number}: unknown line kind {kind!r}')
    return elements, props, empty_sets


def kvstg(binary, *args, text=True):
    run = subprocess.run([binary, *args], capture_output=True, text=text, timeout=120)
    if run.returncode != 0:
        raise RuntimeError(f'kvstg {" ".join(args)}: status {run.returncode}: '
                           f'{run.stderr if text else run.stderr.decode(errors="replace")}'.strip())
    return run.stdout


def olefile_tree(ole):
    tree = {}
    for entry in ole.listdir(streams=True, storages=True):
        name = '/'.join(entry)
        if ole.get_type(entry) == olefile.STGTY_STREAM:
            tree[name] = ('stream', ole.get_size(entry), ole.openstream(entry).read())
        else:
            tree[name] = ('storage', None, (ole.getclsid(entry) or '').upper() or None)
    return tree


def kvstg_tree(binary, file):
    tree = {}
    for e in json.loads(kvstg(binary, 'ls', '-R', '--json', file)):
        name = '/'.join(e['path'])
        if e['type'] == 'stream':
            data = kvstg(binary, 'cat', file, name, text=False)
            tree[name] = ('stream', e['size'], data)
        else:
            tree[name] = ('storage', None, e['clsid'].strip('{}').upper() if e['clsid'] else None)
    return tree


def describe(tree):
    return ', '.join(f'{path_text(p.split("/"))} ({v[0]})' for p, v in sorted(tree.items()))


def element_matches(want, got, trees):
    kind, size, data = want
    if got[0] != kind:
        return f'a {got[0]}, expected a {kind}'
    if kind == 'storage':
        clsid = data.strip('{}').upper() if data else None
        return None if got[2] == clsid else f'class id {got[2]}, expected {clsid}'
    if got[1] != len(got[2]) or (size is not None and got[1] != size):
        return f'{len(got[2])} bytes (size {got[1]}), expected {size}'
    if data.startswith('='):
        other = trees.get(text_path(data[1:]))
        expected = other[2] if other else None
        return None if got[2] == expected else f'bytes differ from {data[1:]}'
    if data.startswith('prefix:'):
        prefix = bytes.fromhex(data[7:])
        return None if got[2].startswith(prefix) else f'starts {got[2][:len(prefix)].hex()}, expected {prefix.hex()}'
    expected = bytes.fromhex(data)
    if got[2] == expected:
        return None
    first = next((i for i in range(min(len(expected), len(got[2]))) if expected[i] != got[2][i]), 0)
    return f'bytes differ from offset {first}: {got[2][first:first + 16].hex()}, expected {expected[first:first + 16].hex()}'


def olefile_value(value):
    if isinstance(value, bytes):
        return value.decode('cp1252').rstrip('\x00')
    return value


def check_file(checks, binary, expected_path, file):
    base = os.path.basename(file)
    want, want_props, empty_sets = manifest(expected_path)
    if not os.path.exists(file):
        checks.report(f'{base}/Written', False, 'the scripts did not write it')
        return
    try:
        ole = olefile.OleFileIO(file)
    except OSError as e:
        checks.report(f'{base}/OlefileReads', False, str(e))
        return
    by_olefile = olefile_tree(ole)
    try:
        by_kvstg = kvstg_tree(binary, file)
    except RuntimeError as e:
        checks.report(f'{base}/LinuxBuildReads', False, str(e))
        by_kvstg = {}
    for reader, tree in (('Olefile', by_olefile), ('LinuxBuild', by_kvstg)):
        names = set(tree)
        checks.report(f'{base}/{reader}Tree', names == set(want),
                      f'found {describe(tree)}; expected {describe(want)}')
        problems = []
        for name in sorted(names & set(want)):
            why = element_matches(want[name], tree[name], tree)
            if why:
                problems.append(f'{path_text(name.split("/"))}: {why}')
        checks.report(f'{base}/{reader}Contents', not problems, '; '.join(problems))
    same = set(by_olefile) == set(by_kvstg) and all(by_olefile[n][0] == by_kvstg[n][0] and by_olefile[n][2] == by_kvstg[n][2]
                                                   for n in by_olefile)
    checks.report(f'{base}/BothReadersAgree', same, 'olefile and the Linux build read different trees or bytes')

    if not want_props and not empty_sets:
        return
    # kvstg props shows every set it can read and fails after them for one it
    # cannot: the sets it shows are checked either way.
    run = subprocess.run([binary, 'props', '--json', file], capture_output=True, text=True, timeout=120)
    try:
        listed = json.loads(run.stdout) if run.stdout.strip() else []
    except ValueError:
        listed = []
    if run.returncode != 0 and not listed:
        checks.report(f'{base}/LinuxBuildProperties', False, f'kvstg props: status {run.returncode}: {run.stderr.strip()}')
    kv_props = {}
    for p in listed:
        for which, (stream, section) in SETS.items():
            if p['set'].replace('%05', '\x05') == stream and p['section'].upper() == section:
                value = p['value']
                if which == 'si' and p['propid'] == 10 and isinstance(value, (int, float)):
                    value = round(value * 60)  # kvstg shows the edit time in minutes; the list has seconds
                kv_props.setdefault(which, {})[p['propid']] = value
    for which in sorted(set(want_props) | empty_sets):
        stream, section = SETS[which]
        expected = want_props.get(which, {})
        got = kv_props.get(which, {})
        wrong = [f'{pid}: {got.get(pid)!r}, expected {value!r}' for pid, value in sorted(expected.items())
                 if got.get(pid) != value]
        checks.report(f'{base}/LinuxBuildProperties/{which}', not wrong and (expected or not got),
                      '; '.join(wrong) or f'{len(got)} properties, expected none')
        if which == 'user':
            continue  # olefile reads the first section of a stream only
        olefile_props = {}
        if ole.exists(stream):
            try:
                olefile_props = {k: olefile_value(v) for k, v in ole.getproperties(stream).items()}
            except Exception as e:  # olefile raises what its parser meets
                olefile_props = {'error': str(e)}
        wrong = [f'{pid}: {olefile_props.get(pid)!r}, expected {value!r}' for pid, value in sorted(expected.items())
                 if olefile_props.get(pid) != value]
        checks.report(f'{base}/OlefileProperties/{which}', not wrong and (expected or not olefile_props),
                      '; '.join(wrong) or f'{len(olefile_props)} properties, expected none')
    ole.close()


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    expected_dir, work, binary = argv[1:]
    checks = Checks()
    for name in sorted(os.listdir(expected_dir)):
        if name.endswith('.txt'):
            check_file(checks, binary, os.path.join(expected_dir, name), os.path.join(work, name[:-4]))
    print(f'done: {checks.count} checks, {checks.failed} failed')
    return 1 if checks.failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
