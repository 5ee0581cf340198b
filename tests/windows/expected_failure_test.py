#!/usr/bin/python3
"""The Wine stage's judge of listed differences (windows/checks/expected_failure.py):
a listed test counts as differing only when each of its failures shows what
its line expects; any other failure, a crash and a missing test are told apart."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "windows", "checks", "expected_failure.py")

LIST = (
    "# binary<TAB>test<TAB>expected failure<TAB>what differs\n"
    "bin\tSuite.Listed\tcall() Which is: 0 | Value of: child Actual: true\tWine answers S_OK\n"
    "bin\tSuite.Other\tsomething else\tunrelated\n"
    "calls.vbs\tCheckName\terror 445 (0x1BD)\tWine's VBScript\n"
)

RUN = "[ RUN      ] Suite.Listed\n"


def failure(line, *body):
    return "/src/test.cpp:%d: Failure\n%s\n" % (line, "\n".join(body))


class ExpectedFailure(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.list = os.path.join(self.dir.name, "differences.txt")
        with open(self.list, "w") as f:
            f.write(LIST)

    def tearDown(self):
        self.dir.cleanup()

    def judge(self, log_text, test="Suite.Listed"):
        log = os.path.join(self.dir.name, "run.log")
        with open(log, "w") as f:
            f.write(log_text)
        run = subprocess.run([sys.executable, CHECK, "gtest", self.list, "bin", test, log], capture_output=True,
                             text=True)
        return run.returncode, run.stdout

    def test_outcomes_of_a_listed_test(self):
        expected_eq = failure(12, "Expected equality of these values:", "  S_OK", "    Which is: 0",
                              "  call()", "    Which is: 0")
        cases = [
            ("failed as listed, over two assertions",
             RUN + failure(12, "Expected equality of these values:", "  ((HRESULT)0)", "  call()",
                           "    Which is:   0") +
             failure(14, "Value of: child", "  Actual: true", "Expected: false") + "[  FAILED  ] Suite.Listed (1 ms)\n",
             0),
            ("one failure is another", RUN + expected_eq + failure(20, "Value of: other", "  Actual: false") +
             "[  FAILED  ] Suite.Listed (1 ms)\n", 1),
            ("a crash", RUN + expected_eq + "wine: Unhandled page fault\n", 1),
            ("failed without a message", RUN + "[  FAILED  ] Suite.Listed (1 ms)\n", 1),
            ("passes", RUN + "[       OK ] Suite.Listed (0 ms)\n", 2),
            ("no such test", "[==========] 0 tests from 0 test suites ran.\n", 3),
        ]
        for what, log, status in cases:
            with self.subTest(what):
                got, out = self.judge(log)
                self.assertEqual(status, got, out)
        got, out = self.judge(RUN.replace("Listed", "Other") + failure(3, "Value of: x") +
                              "[  FAILED  ] Suite.Other (0 ms)\n", test="Suite.Other")
        self.assertEqual(1, got)
        self.assertIn("Value of: x", out)  # the failure it did not expect is shown

    def test_details_of_script_checks(self):
        def detail(text):
            return subprocess.run([sys.executable, CHECK, "detail", self.list, "calls.vbs", "CheckName", text],
                                  capture_output=True, text=True).returncode
        self.assertEqual(0, detail('error 445   (0x1BD) "Object doesn\'t support this action"'))
        self.assertEqual(1, detail('error 13 (0xD) "Type mismatch"'))

    def test_the_list_as_it_stands_for_each_architecture(self):
        both = "bin\tSuite.Both\tfails\ton both\n"
        listed = (both + "bin\tSuite.Apart\tfails as on 32 bits\tgeneral\n"
                  "win64:bin\tSuite.Apart\tfails as on 64 bits\t64-bit Wine\n"
                  "win32:calls.vbs\tCheckName\terror 445\t32-bit only\n")
        cases = [
            ("win32", both + "bin\tSuite.Apart\tfails as on 32 bits\tgeneral\n"
                      "calls.vbs\tCheckName\terror 445\t32-bit only\n"),
            ("win64", both + "bin\tSuite.Apart\tfails as on 64 bits\t64-bit Wine\n"),
        ]
        for arch, want in cases:
            with self.subTest(arch):
                status, out, got = self.select(arch, listed)
                self.assertEqual(0, status, out)
                self.assertEqual(want, got)
        for what, bad in [("three columns", "bin\tSuite.X\tfails\n"),
                          ("no architecture", "win16:bin\tSuite.X\tfails\twhy\n"),
                          ("twice for one", "win64:bin\tSuite.X\ta\twhy\nwin64:bin\tSuite.X\tb\twhy\n")]:
            with self.subTest(what):
                status, out, _ = self.select("win64", bad)
                self.assertEqual(1, status)
                self.assertIn("line ", out)

    def select(self, arch, text):
        source, out = os.path.join(self.dir.name, "all.txt"), os.path.join(self.dir.name, arch + ".txt")
        with open(source, "w") as f:
            f.write("# a comment\n" + text)
        run = subprocess.run([sys.executable, CHECK, "select", arch, source, out], capture_output=True, text=True)
        got = open(out).read() if os.path.exists(out) and run.returncode == 0 else None
        return run.returncode, run.stdout, got


if __name__ == "__main__":
    unittest.main()
