#!/usr/bin/env python3
"""Share modes between the two builds: one file opened at the same time by
the Linux build (kvcfb-holder) and by the Windows build under Wine
(lock_holder.exe), each in its own process. The second opening is refused
exactly where the two modes conflict, whichever side opened first, because
both take the platform's range locks on the same bytes; a priority opening
on one side holds back the other side's commits.

Usage: share_check.py FILE LINUX_HOLDER WINE_HOLDER  (FILE as a Linux path)
Prints one line per check ("ok ..." or "FAILED ...") and a "done:" line;
exits non-zero when a check fails.
"""
import subprocess
import sys

T, PRIORITY = 0x10000, 0x40000
R, RW = 0x0, 0x2
EXCL, DENY_WRITE, DENY_READ, DENY_NONE = 0x10, 0x20, 0x30, 0x40
REFUSED = ("STG_E_SHAREVIOLATION", "STG_E_LOCKVIOLATION")

# first mode, second mode, whether they conflict
PAIRS = [
    (RW | EXCL, R | DENY_WRITE, True),
    (T | R | DENY_NONE, RW | EXCL, True),
    (R | DENY_WRITE, T | RW | DENY_NONE, True),
    (T | R | DENY_READ, T | R | DENY_NONE, True),
    (T | RW | DENY_WRITE, T | RW | DENY_WRITE, True),
    (T | RW | DENY_WRITE, T | R | DENY_NONE, False),
    (T | RW | DENY_NONE, T | RW | DENY_NONE, False),
    (T | R | DENY_NONE, T | R | DENY_NONE, False),
    (R | DENY_WRITE, R | DENY_WRITE, False),
]


class Holder:
    def __init__(self, name, command):
        self.name = name
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError(f"{self.name} stopped answering after '{line}'")
        return answer.strip()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main(argv):
    path, linux_holder, wine_holder = argv[1:4]
    linux = Holder("Linux", [linux_holder, path])
    wine = Holder("Wine", ["wine", wine_holder, path])
    failed = checks = 0

    def check(what, ok, detail):
        nonlocal failed, checks
        checks += 1
        failed += 0 if ok else 1
        print(f"{'ok' if ok else 'FAILED':<7} {what}" + ("" if ok else f": {detail}"), flush=True)

    try:
        check("the Windows build creates the file", wine.ask("create") == "S_OK", "create failed")
        linux_commit = ["put written 100 1", "commit 0"]
        for first, second in ((linux, wine), (wine, linux)):
            for mode1, mode2, conflict in PAIRS:
                what = f"{first.name} {mode1:#x} then {second.name} {mode2:#x}"
                a = first.ask(f"open {mode1:x}")
                b = second.ask(f"open {mode2:x}")
                if a != "S_OK":
                    check(what, False, f"the first opening answered {a}")
                elif conflict:
                    check(what + " is refused", b in REFUSED, f"the second opening answered {b}")
                else:
                    check(what + " opens", b == "S_OK", f"the second opening answered {b}")
                second.ask("close")
                if conflict and a == "S_OK":
                    first.ask("close")
                    b = second.ask(f"open {mode2:x}")
                    check(what + ": once the first is closed, the second opens", b == "S_OK", f"it answered {b}")
                    second.ask("close")
                first.ask("close")
            # A priority opening holds the other side's commits back.
            writer, priority = second, first
            commit = linux_commit if writer is linux else ["commit"]
            what = f"{priority.name} priority opening, {writer.name} commit"
            a = writer.ask(f"open {T | RW | DENY_NONE:x}")
            b = priority.ask(f"open {PRIORITY | R:x}")
            answers = [writer.ask(c) for c in commit]
            check(what + " is refused", a == "S_OK" and b == "S_OK" and answers[-1] in REFUSED,
                  f"open {a}, priority {b}, commit {answers}")
            priority.ask("close")
            answers = [writer.ask(c) for c in commit]
            check(what + ": once the priority opening is closed, the commit succeeds", answers[-1] == "S_OK",
                  f"commit {answers}")
            writer.ask("close")
    finally:
        linux.stop()
        wine.stop()
    print(f"done: {checks} checks, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
