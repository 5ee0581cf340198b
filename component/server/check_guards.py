#!/usr/bin/env python3
"""Fails the build when a method of the component has no entry guard.

Every STDMETHODIMP and STDAPI definition in the component's sources, and
every STDMETHOD defined in a class body there, must be a function-try-block
ending in KVSTG_METHOD_GUARD (foundation/method_guard.h), so that no C++
exception can leave it. AddRef and Release, which only count, are exempt.

  check_guards.py COMPONENT_DIR
"""
import os
import re
import sys

DEFINITION = re.compile(r"^\s*(STDMETHODIMP\b|STDAPI\b|STDMETHOD\((\w+)\)|STDMETHOD_\(\w+,\s*(\w+)\))", re.M)
EXEMPT = {"AddRef", "Release"}


def body_start(text, at):
    """The index of the '{' that opens the body after `at`, or -1 for a declaration."""
    depth = 0
    for i in range(at, len(text)):
        c = text[i]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif depth == 0 and c == ";":
            return -1
        elif depth == 0 and c == "{":
            return i
    return -1


def body_end(text, start):
    depth = 0
    i = start
    while i < len(text):
        if text.startswith("//", i):
            i = text.index("\n", i)
            continue
        c = text[i]
        if c in "\"'":
            i += 1
            while text[i] != c:
                i += 2 if text[i] == "\\" else 1
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def main():
    root = sys.argv[1]
    missing = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in DEFINITION.finditer(text):
                if (m.group(2) or m.group(3)) in EXEMPT:
                    continue
                start = body_start(text, m.end())
                if start < 0:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                end = body_end(text, start)
                guarded = re.search(r"\btry\s*$", text[m.end():start]) and end >= 0 and \
                    re.match(r"\s*KVSTG_METHOD_GUARD\b", text[end + 1:])
                if not guarded:
                    missing.append("%s:%d" % (os.path.relpath(path, root), line))
    if missing:
        sys.stderr.write("methods without KVSTG_METHOD_GUARD (foundation/method_guard.h):\n  " +
                         "\n  ".join(missing) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
