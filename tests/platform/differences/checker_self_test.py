#!/usr/bin/env python3
"""The checker of the deliberate differences finds what it must: a line
without its four fields, a line given twice, a test no binary has, a test that
fails or is skipped; and it passes a list whose tests pass."""
import os
import subprocess
import sys
import tempfile

checker, fixture = sys.argv[1], sys.argv[2]


def check(lines):
    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "list.txt")
        binaries = os.path.join(tmp, "binaries.tsv")
        with open(listing, "w") as f:
            f.write("# a comment\n\n" + "".join(line + "\n" for line in lines))
        with open(binaries, "w") as f:
            f.write(fixture + "\t\n")
        proc = subprocess.run([sys.executable, checker, "--list", listing, "--binaries", binaries],
                              capture_output=True, text=True)
        return proc.returncode, proc.stdout


def line(test, what="ours"):
    return "\t".join(["Function", "the platform's answer", what, test])


cases = [
    ("passing tests", [line("Fixture.Passes"), line("Values/Param.Positive/1", "other")], 0, []),
    ("failing test", [line("Fixture.Fails")], 1, ["Fixture.Fails", "failed"]),
    ("skipped test", [line("Fixture.Skips")], 1, ["was skipped"]),
    ("missing test", [line("Fixture.Absent")], 1, ["no test binary has the test Fixture.Absent"]),
    ("line twice", [line("Fixture.Passes"), line("Fixture.Passes")], 1, ["line 4: the same as line 3"]),
    ("line twice up to spacing and case", [line("Fixture.Passes"), line("Fixture.Passes", "OURS ")], 1,
     ["the same as"]),
    ("three fields", ["Function\tanswer\tFixture.Passes"], 1, ["expected 4 non-empty"]),
    ("empty field", ["Function\t\tours\tFixture.Passes"], 1, ["expected 4 non-empty"]),
]
failed = 0
for name, lines, want_rc, want_texts in cases:
    rc, out = check(lines)
    missing = [t for t in want_texts if t not in out]
    if rc != want_rc or missing:
        failed += 1
        print(f"FAIL {name}: exit {rc} (wanted {want_rc}), missing {missing}\n{out}")
    else:
        print(f"ok   {name}")
sys.exit(1 if failed else 0)
