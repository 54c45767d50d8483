"""bench/compare.sh's command line, and its reading of the Python scripts' lines.

Each row of ARGUMENT_ROWS is a command line that must end in a usage message (status 2,
the reason on the first line of stderr, the usage on the second, nothing else) before
any benchmark runs. The last check runs compare.sh over a build directory whose test
program only prints one line of bench/side_by_side.py: the table must show that row with
the ratio in the same direction, ours over the peer's.

Run by ctest (bench_compare.arguments) with Debian's python3.11.
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
COMPARE = os.path.join(HERE, "compare.sh")
USAGE = "usage: bench/compare.sh [--build DIR] [--exe EXE] [--instructions] [--repetitions N] [--filter REGEX]"

ARGUMENT_ROWS = [
    ("--filter without a value", ["--filter"], "compare.sh: --filter needs a value"),
    ("--repetitions without a value", ["--repetitions"], "compare.sh: --repetitions needs a value"),
    ("--build without a value", ["--build"], "compare.sh: --build needs a value"),
    ("--exe without a value", ["--exe"], "compare.sh: --exe needs a value"),
    ("--filter with an empty value", ["--filter", ""], "compare.sh: --filter needs a value"),
    ("--build followed by the next option", ["--build", "--filter", "x"], "compare.sh: --build needs a value"),
    ("--build of no directory", ["--build", "/nonexistent"], "compare.sh: --build /nonexistent: no such directory"),
    ("--exe of no file", ["--exe", "/nonexistent"], "compare.sh: --exe /nonexistent: no such file"),
    ("an unknown argument", ["--bogus"], "compare.sh: unknown argument --bogus"),
]

FAKE_PROGRAM = """#!/bin/sh
# Stands in for the test program: whatever script it is given, one line of side_by_side.
exec {python} -c 'import sys; sys.path.insert(0, "{bench}"); from side_by_side import print_line; \
print_line("fake comparison", "ours", 0.010, "the peer", 0.040)'
"""


def run(args, **kwargs):
    return subprocess.run(["bash", COMPARE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300, **kwargs)


def check_arguments():
    failures = []
    for name, args, reason in ARGUMENT_ROWS:
        done = run(args)
        lines = done.stderr.splitlines()
        if done.returncode != 2 or done.stdout or len(lines) != 2 or lines[0] != reason or \
                not lines[1].startswith(USAGE):
            failures.append("%s (%s): status %d, stdout %r, stderr %r" % (
                name, args, done.returncode, done.stdout, done.stderr))
    return failures


def check_script_rows():
    with tempfile.TemporaryDirectory() as build:
        program_dir = os.path.join(build, "library", "python", "pytest")
        os.makedirs(program_dir)
        program = os.path.join(program_dir, "python_tests")
        with open(program, "w") as f:
            f.write(FAKE_PROGRAM.format(python=sys.executable, bench=HERE))
        os.chmod(program, 0o755)
        done = run(["--build", build, "--filter", "fake comparison"])
    rows = [line for line in done.stdout.splitlines() if "fake comparison" in line]
    if done.returncode != 0 or not rows:
        return ["no row of the fake comparison: status %d, stdout %r, stderr %r" % (
            done.returncode, done.stdout, done.stderr[-2000:])]
    header = done.stdout.splitlines()[0]
    failures = []
    if not header.rstrip().endswith("ours/peer"):
        failures.append("the table's last column is not ours/peer: %r" % header)
    for row in rows:
        # 10 ms of ours over 40 ms of the peer's.
        if not re.search(r"10\.0 ms\s+the peer\s+40\.0 ms\s+0\.25$", row):
            failures.append("row %r: expected 10.0 ms against 40.0 ms, ours/peer 0.25" % row)
    return failures


def main():
    failures = check_arguments() + check_script_rows()
    for failure in failures:
        print("FAIL: " + failure)
    print("%d failed, %d rows" % (len(failures), len(ARGUMENT_ROWS) + 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
