#!/usr/bin/env python3
"""Keeps platform/deliberate-differences.txt true: every line has its four
fields, no line appears twice, and the test each line names exists in one of
the project's test binaries and passes there (run on its own)."""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile


def read_list(path):
    """(line number, fields) per entry, and the problems of the file itself."""
    entries, problems, seen = [], [], {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 4 or any(not x.strip() for x in fields):
                problems.append(f"line {number}: expected 4 non-empty tab-separated fields, found {len(fields)}")
                continue
            key = tuple(" ".join(x.split()).casefold() for x in fields)
            if key in seen:
                problems.append(f"line {number}: the same as line {seen[key]}")
                continue
            seen[key] = number
            entries.append((number, fields))
    return entries, problems


def read_binaries(path):
    """(binary, environment) per test binary of the build."""
    binaries = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            exe, _, env = line.partition("\t")
            extra = dict(kv.split("=", 1) for kv in env.split(";") if "=" in kv)
            binaries.append((exe, extra))
    return binaries


def environment(extra):
    env = dict(os.environ)
    env.update(extra)
    return env


def list_tests(binary):
    exe, extra = binary
    out = subprocess.run([exe, "--gtest_list_tests"], capture_output=True, text=True, env=environment(extra),
                         timeout=120)
    names, suite = set(), None
    for line in out.stdout.splitlines():
        text = line.split("#", 1)[0].rstrip()
        if not text:
            continue
        if not line.startswith(" "):
            suite = text.strip()
        elif suite:
            names.add(suite + text.strip())
    return names


def run_tests(binary, names):
    """{name: 'passed' | what went wrong} for the named tests of one binary."""
    exe, extra = binary
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        proc = subprocess.run([exe, "--gtest_filter=" + ":".join(sorted(names)), "--gtest_output=json:" + report],
                              capture_output=True, text=True, env=environment(extra), timeout=900)
        results = {name: f"did not run (exit status {proc.returncode})" for name in names}
        if os.path.exists(report):
            with open(report, encoding="utf-8") as f:
                data = json.load(f)
            for suite in data.get("testsuites", []):
                for case in suite.get("testsuite", []):
                    name = suite["name"] + "." + case["name"]
                    if name not in results:
                        continue
                    if case.get("failures"):
                        results[name] = "failed: " + case["failures"][0].get("failure", "").strip().splitlines()[0]
                    elif case.get("result") == "SKIPPED" or case.get("status") != "RUN":
                        results[name] = "was skipped"
                    else:
                        results[name] = "passed"
        return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", required=True)
    parser.add_argument("--binaries", required=True, help="tab-separated file: binary, environment")
    args = parser.parse_args()

    entries, problems = read_list(args.list)
    binaries = read_binaries(args.binaries)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        listed = dict(zip(range(len(binaries)), pool.map(list_tests, binaries)))

    wanted = {}  # binary index -> names
    for number, fields in entries:
        test = fields[3].strip()
        holders = [i for i, names in listed.items() if test in names]
        if not holders:
            problems.append(f"line {number}: no test binary has the test {test}")
        for i in holders:
            wanted.setdefault(i, set()).add(test)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = dict(zip(wanted, pool.map(lambda i: run_tests(binaries[i], wanted[i]), wanted)))
    for number, fields in entries:
        test = fields[3].strip()
        for i, results in outcomes.items():
            if test in results and results[test] != "passed":
                problems.append(f"line {number}: {test} ({os.path.basename(binaries[i][0])}) {results[test]}")

    for p in problems:
        print(p)
    print(f"{len(entries)} deliberate differences, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
