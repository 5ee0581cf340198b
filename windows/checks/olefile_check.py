#!/usr/bin/env python3
"""Reads a compound file with olefile (an independent reader) and compares it
with the tree of tests/component/exchange/fixture.txt: the same storages and
streams and nothing else, each stream's bytes, each storage's class id, a
root without one.

Usage: olefile_check.py FILE FIXTURE  (run with Debian's /usr/bin/python3)
"""
import sys

import olefile


def fixture(path):
    tree = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            if not line.strip() or line.startswith('#'):
                continue
            fields = line.split()
            if fields[0] == 'storage':
                clsid = fields[2].strip('{}').upper() if len(fields) > 2 else ''
                tree.append(('storage', fields[1], clsid))
            else:
                size, seed = int(fields[2]), int(fields[3])
                tree.append(('stream', fields[1], bytes((seed + 7 * i + i // 251) % 256 for i in range(size))))
    return tree


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    problems = []
    if not olefile.isOleFile(argv[1]):
        print(f'{argv[1]}: not a compound file for olefile')
        return 1
    with olefile.OleFileIO(argv[1]) as ole:
        found = {}
        for entry in ole.listdir(streams=True, storages=True):
            found['/'.join(entry)] = 'stream' if ole.get_type(entry) == olefile.STGTY_STREAM else 'storage'
        want = {path: kind for kind, path, _ in fixture(argv[2])}
        for path in sorted(set(found) | set(want)):
            if found.get(path) != want.get(path):
                problems.append(f'{path}: expected {want.get(path) or "nothing"}, found {found.get(path) or "nothing"}')
        for kind, path, value in fixture(argv[2]):
            if found.get(path) != kind:
                continue
            if kind == 'stream':
                data = ole.openstream(path).read()
                if len(data) != len(value):
                    problems.append(f'{path}: {len(data)} bytes, expected {len(value)}')
                elif data != value:
                    first = next(i for i in range(len(data)) if data[i] != value[i])
                    problems.append(f'{path}: bytes differ from offset {first}')
            elif ole.getclsid(path) != value:
                problems.append(f'{path}: class id {ole.getclsid(path)!r}, expected {value!r}')
        if ole.root.clsid:
            problems.append(f'root: class id {ole.root.clsid!r}, expected none')
    for p in problems:
        print(f'  DIFFERENT: {p}')
    print(f'{argv[1]}: {len(found)} elements read by olefile {olefile.__version__}' +
          ('' if problems else ', as written'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
