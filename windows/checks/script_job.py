#!/usr/bin/env python3
"""Turns one job of a Windows Script Host job file (.wsf) into one plain script
that a host without job support runs (Wine's cscript runs .vbs and .js files
only: "Could not find engine for .wsf").

The job's <reference> to the component's type library becomes the module's
constants by value, read from the interface definition; then come the job's
<script> elements in order (their src files, or their inline text). A job is
in one language. In VBScript, "Option Explicit" must open the file, so it is
taken out of each part and written once at the top. In JScript, each part
outside support/ runs inside a function whose exceptions go to the helpers'
uncaught(e), so that an error no check caught is reported with its number
and message (Wine's host prints nothing for it).

Usage:
  script_job.py list JOBFILE                 one line per job: id<TAB>language
  script_job.py make JOBFILE JOB IDL OUTPUT  write the job as one script
(run with Debian's /usr/bin/python3)
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'idl'))
import kvidl  # noqa: E402

LANGUAGES = {'vbscript': 'VBScript', 'jscript': 'JScript'}
EXTENSIONS = {'VBScript': '.vbs', 'JScript': '.js'}


class JobError(Exception):
    pass


def jobs(path):
    root = ET.parse(path).getroot()
    found = root.findall('job') if root.tag == 'package' else [root]
    out = []
    for job in found:
        languages = {LANGUAGES.get(s.get('language', '').lower()) for s in job.findall('script')}
        if len(languages) != 1 or None in languages:
            raise JobError(f'{path}: job {job.get("id")!r} must have scripts in one of {sorted(LANGUAGES.values())}')
        out.append((job.get('id'), languages.pop(), job))
    return out


def constants(idl, reference):
    lib = kvidl.read(idl)
    guid = reference.get('guid', '').strip('{}').upper()
    if guid != lib.uuid.upper():
        raise JobError(f'the job refers to type library {{{guid}}}; {idl} defines {lib.name} {{{lib.uuid}}}')
    return [c for t in lib.types if isinstance(t, kvidl.Module) for c in t.constants]


def make(path, job_id, idl, output):
    for ident, language, job in jobs(path):
        if ident == job_id:
            break
    else:
        raise JobError(f'{path}: no job {job_id!r}')
    base = os.path.dirname(os.path.abspath(path))
    parts = []
    for ref in job.findall('reference'):
        values = constants(idl, ref)
        if language == 'VBScript':
            text = ''.join(f'Const {c.name} = {c.value}\n' for c in values)
        else:
            text = ''.join(f'var {c.name} = {c.value};\n' for c in values)
        parts.append((f'constants of {os.path.basename(idl)} by value', text))
    for script in job.findall('script'):
        src = script.get('src')
        if src:
            with open(os.path.join(base, src.replace('\\', '/')), encoding='utf-8') as f:
                text = f.read()
            if language == 'JScript' and not src.replace('\\', '/').startswith('support/'):
                text = f'function job_part() {{\n{text}\n}}\ntry {{\n    job_part();\n}} catch (e) {{\n    uncaught(e);\n}}\n'
            parts.append((src, text))
        else:
            parts.append(('inline script', script.text or ''))
    strict = False
    lines = []
    comment = "'" if language == 'VBScript' else '//'
    for what, text in parts:
        if language == 'VBScript':
            text, n = re.subn(r'(?im)^[ \t]*Option[ \t]+Explicit[ \t]*\r?$', '', text)
            strict = strict or n > 0
        lines.append(f'{comment} ---- {what}\n{text.rstrip()}\n')
    head = 'Option Explicit\n' if strict else ''
    # Wine's host reads a script in the ANSI code page only (a byte order
    # mark is taken for text), so the scripts keep to ASCII and write other
    # characters with Chr or String.fromCharCode.
    text = head + ''.join(lines)
    bad = next((i for i, ch in enumerate(text) if ord(ch) > 127), None)
    if bad is not None:
        raise JobError(f'job {job_id!r}: a character outside ASCII ({text[bad]!r}); write it with Chr or String.fromCharCode')
    with open(output, 'w', encoding='ascii', newline='\r\n') as f:
        f.write(text)


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == 'list':
            for ident, language, _ in jobs(argv[2]):
                print(f'{ident}\t{language}\t{EXTENSIONS[language]}')
            return 0
        if len(argv) == 6 and argv[1] == 'make':
            make(*argv[2:])
            return 0
    except (JobError, ET.ParseError, OSError, kvidl.IdlError) as e:
        print(f'script_job: {e}', file=sys.stderr)
        return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
