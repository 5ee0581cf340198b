#!/usr/bin/env python3
"""Whether a test listed in windows/wine-differences.txt failed as listed.

Each line of the list names the failure it expects (its third column): text
that the failure must show, the assertion or the value that differs. Several
texts may be given, separated by " | "; every failure the test reports must
show one of them (whitespace is compared loosely: any run of it counts as
one space). Any other failure, a test that stops without its result (a crash,
a hang cut short) or a check of a script whose detail lacks the text, is a
failure of the run, not a difference.

  expected_failure.py gtest DIFFERENCES BINARY TEST LOG
      exit 0: it failed as listed; 1: otherwise (why on standard output);
      2: it passes; 3: there is no such test
  expected_failure.py detail DIFFERENCES NAME CHECK DETAIL
      exit 0: the detail shows the listed failure; 1: it does not
  expected_failure.py select ARCH DIFFERENCES OUT
      writes the list as it stands for one architecture (win32, win64):
      a line whose first column is "ARCH:NAME" holds on that architecture
      only and, there, takes the place of a line for the same test that
      names no architecture; exit 1 for a malformed line (why on standard
      output)

The list is one for both architectures: a line that names none holds on
both.
"""
import re
import sys

FAILURE_START = re.compile(r"^(?:.*:\d+: Failure|unknown file: Failure|.*: Failure)\s*$")


def loose(text):
    return " ".join(text.split())


def expectations(differences, binary, test):
    with open(differences, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) >= 3 and fields[0] == binary and fields[1] == test:
                return [loose(t) for t in fields[2].split(" | ") if t.strip()]
    return []


def failures_of(log, test):
    """The test's outcome (passed, failed, none, stopped) and its failure blocks."""
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    start = None
    for i, line in enumerate(lines):
        if line.startswith("[ RUN      ] ") and line[13:].strip() == test:
            start = i
            break
    if start is None:
        return "none", []
    blocks, current, outcome = [], None, "stopped"
    for line in lines[start + 1:]:
        if line.startswith("[       OK ] "):
            outcome = "passed"
            break
        if line.startswith("[  FAILED  ] "):
            outcome = "failed"
            break
        if FAILURE_START.match(line):
            current = [line]
            blocks.append(current)
        elif current is not None:
            current.append(line)
    return outcome, ["\n".join(b) for b in blocks]


def check_gtest(differences, binary, test, log):
    expected = expectations(differences, binary, test)
    outcome, blocks = failures_of(log, test)
    if outcome == "none":
        return 3
    if outcome == "passed":
        return 2
    if not expected:
        print("the list names no expected failure for it")
        return 1
    if outcome == "stopped":
        print("it stopped without a result (a crash or a hang)")
        return 1
    if not blocks:
        print("it failed without a failure message")
        return 1
    unexpected = [b for b in blocks if not any(e in loose(b) for e in expected)]
    for block in unexpected:
        print("a failure the list does not expect:")
        print("\n".join("    " + l for l in block.splitlines()[:12]))
    return 1 if unexpected else 0


def check_detail(differences, name, check, detail):
    expected = expectations(differences, name, check)
    if any(e in loose(detail) for e in expected):
        return 0
    print("expected: " + (" | ".join(expected) if expected else "(nothing listed)"))
    return 1


ARCHES = ("win32", "win64")


def select(arch, differences, out):
    """The lines of `differences` that hold on `arch`, architecture names taken off."""
    general, specific, problems = [], {}, []
    with open(differences, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 4 or not all(field.strip() for field in fields):
                problems.append(f"line {number}: not four tab-separated columns")
                continue
            named, _, name = fields[0].rpartition(":")
            if not named:
                general.append(fields)
            elif named not in ARCHES:
                problems.append(f"line {number}: {named!r} is no architecture ({', '.join(ARCHES)})")
            elif named == arch:
                key = (name, fields[1])
                if key in specific:
                    problems.append(f"line {number}: {arch} lists {name} {fields[1]} twice")
                specific[key] = [name] + fields[1:]
    for p in problems:
        print(p)
    if problems:
        return 1
    kept = [f for f in general if (f[0], f[1]) not in specific] + list(specific.values())
    with open(out, "w", encoding="utf-8") as f:
        f.writelines("\t".join(fields) + "\n" for fields in kept)
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "select" and argv[2] in ARCHES:
        return select(*argv[2:])
    if len(argv) == 6 and argv[1] == "gtest":
        return check_gtest(*argv[2:])
    if len(argv) == 6 and argv[1] == "detail":
        return check_detail(*argv[2:])
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
