"""driver.py's verdict on what the runner reports, with a stand-in interpreter.

Each row of ROWS is a run: the stand-in writes the row's result records and ends with
the row's status, as the runner inside a real interpreter would; the driver must come
to the row's status and name each of its problems. The lists of known failures are
the test's own (LISTED), not expected.py's. Run by ctest (cpython_driver) with
Debian's python3.11.
"""

import io
import json
import os
import shutil
import sys
import tempfile
import types
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

MODULE = "test_atexit"
LISTED = types.SimpleNamespace(
    EXECUTABLE={"test.test_atexit.A.test_exe_only": "a designed difference"},
    ENVIRONMENT={"test.test_atexit.A.test_root": "fails as root"},
    NOT_RUN={"test.test_atexit.A.test_hangs": "hangs"},
)

# The stand-in: writes the records given in its environment to the results file (the
# runner's first argument), what it was given to seen.json in its working directory,
# and ends with the status given.
STAND_IN = """#!{python}
import json, os, sys
with open(sys.argv[2], "w") as f:
    for record in json.loads(os.environ["STAND_IN_RECORDS"]):
        f.write(json.dumps(record) + "\\n")
    f.write(os.environ.get("STAND_IN_TAIL", ""))
with open("seen.json", "w") as f:
    json.dump({{"argv": sys.argv[1:], "entry_point": os.environ.get("K_PYTHON_ENTRY_POINT")}}, f)
status = int(os.environ["STAND_IN_STATUS"])
if status < 0:
    os.kill(os.getpid(), -status)
sys.exit(status)
"""


def start(test_id):
    return {"event": "start", "id": test_id}


def outcome(test_id, what, detail=""):
    return {"event": "outcome", "id": test_id, "outcome": what, "detail": detail, "seconds": 0}


def ran(test_id, what, detail=""):
    return [start(test_id), outcome(test_id, what, detail)]


PASS = ran("test.test_atexit.A.test_pass", "passed")
EXE_ONLY_FAILS = ran("test.test_atexit.A.test_exe_only", "failed", "Traceback: exe only")
ROOT_FAILS = ran("test.test_atexit.A.test_root", "failed", "Traceback: root")

# (name, in the executable, records, status, what follows the records, expected status,
#  texts that the output must hold)
ROWS = [
    ("all passed", True, PASS, 0, "", 0, ["1 passed", "0 problems"]),
    ("a listed failure of each kind", True, PASS + EXE_ONLY_FAILS + ROOT_FAILS, 2, "", 0,
     ["2 failures listed, 0 problems"]),
    ("an unlisted failure", True, PASS + ran("test.test_atexit.A.test_new", "failed", "Traceback: new"), 2, "", 1,
     ["unexpected failure: test.test_atexit.A.test_new", "Traceback: new"]),
    ("a failed subtest after a passing start", True,
     [start("test.test_atexit.A.test_sub"), outcome("test.test_atexit.A.test_sub", "failed", "subtest 1"),
      outcome("test.test_atexit.A.test_sub", "failed", "subtest 2")], 2, "", 1,
     ["unexpected failure: test.test_atexit.A.test_sub", "subtest 1", "subtest 2"]),
    ("a failure of the executable's list that passed", True, PASS + ran("test.test_atexit.A.test_exe_only", "passed"),
     0, "", 1, ["listed as failing in the executable, but passed: test.test_atexit.A.test_exe_only"]),
    ("an environment failure that passed is only noted", True, PASS + ran("test.test_atexit.A.test_root", "passed"),
     0, "", 0, ["listed as failing here, but passed: test.test_atexit.A.test_root"]),
    ("the executable's failures must pass in stock", False, PASS + EXE_ONLY_FAILS, 2, "", 1,
     ["unexpected failure: test.test_atexit.A.test_exe_only (listed as failing in the executable only"]),
    ("an environment failure in stock", False, PASS + ROOT_FAILS, 2, "", 0, ["1 failures listed, 0 problems"]),
    ("a crash in a test", True, PASS + [start("test.test_atexit.A.test_crash")], -11, '{"event": "outc', 1,
     ["the tests ended with status -11, in test.test_atexit.A.test_crash"]),
    ("a failure outside the tests", True, PASS, 2, "", 1, ["regrtest reports a failure outside the tests"]),
    ("no test ran", True, [], 0, "", 1, ["no test ran"]),
    ("a skip is no failure", True, PASS + ran("test.test_atexit.A.test_skip", "skipped", "needs x"), 0, "", 0,
     ["1 skipped"]),
]


def run_driver(args):
    out = io.StringIO()
    saved_argv = sys.argv
    sys.argv = ["driver.py"] + args
    try:
        with redirect_stdout(out):
            status = driver.main()
    finally:
        sys.argv = saved_argv
    return status, out.getvalue()


def check_rows(work, stand_in, stdlib):
    failures = []
    for name, in_executable, records, status, tail, expected_status, texts in ROWS:
        os.environ["STAND_IN_RECORDS"] = json.dumps(records)
        os.environ["STAND_IN_TAIL"] = tail
        os.environ["STAND_IN_STATUS"] = str(status)
        if in_executable:
            # The executable's mode, past the version check: the stand-in is the executable.
            mode = ["--exe", stand_in, "--stamp", "unused"]
        else:
            mode = ["--interpreter", stand_in]
        saved_check = driver.version_mismatch
        driver.version_mismatch = lambda stamp: None
        try:
            got, output = run_driver([MODULE, "--stdlib", stdlib, "--work", os.path.join(work, "run")] + mode)
        finally:
            driver.version_mismatch = saved_check
        with open(os.path.join(work, "run", "seen.json")) as f:
            seen = json.load(f)
        missing = [text for text in texts if text not in output]
        if got != expected_status or missing:
            failures.append("%s: status %s (expected %s), missing %r in:\n%s" % (
                name, got, expected_status, missing, output))
        elif seen["entry_point"] != (":main" if in_executable else None):
            failures.append("%s: K_PYTHON_ENTRY_POINT is %r" % (name, seen["entry_point"]))
        elif seen["argv"][-3:] != ["--ignore", "test.test_atexit.A.test_hangs", MODULE]:
            failures.append("%s: the module and the test left out are not what regrtest got: %r" % (
                name, seen["argv"]))
    return failures


def check_version_mismatch(work, stand_in, stdlib):
    """A stamp of another standard library: skipped, saying both versions and where they came from."""
    shutil.rmtree(os.path.join(work, "run"), ignore_errors=True)
    stamp = os.path.join(work, "stamp")
    with open(stamp, "w") as f:
        f.write("libpython3.11-stdlib 0.0-not-installed\n")
    got, output = run_driver([MODULE, "--stdlib", stdlib, "--work", os.path.join(work, "run"),
                              "--exe", stand_in, "--stamp", stamp])
    wanted = ["skipped: ", "libpython3.11-testsuite"]
    if got != driver.SKIPPED or not all(text in output for text in wanted) or \
            os.path.exists(os.path.join(work, "run", "seen.json")):
        return ["another standard library in the stamp: status %s, output:\n%s" % (got, output)]
    if "0.0-not-installed" not in output and "is not installed" not in output:
        return ["the skip names neither version nor a missing package:\n%s" % output]
    return []


def main():
    driver.expected = LISTED
    failures = []
    with tempfile.TemporaryDirectory() as work:
        stdlib = os.path.join(work, "stdlib")
        os.makedirs(os.path.join(stdlib, "test"))
        open(os.path.join(stdlib, "test", MODULE + ".py"), "w").close()
        stand_in = os.path.join(work, "interpreter")
        with open(stand_in, "w") as f:
            f.write(STAND_IN.format(python=sys.executable))
        os.chmod(stand_in, 0o755)
        failures += check_rows(work, stand_in, stdlib)
        failures += check_version_mismatch(work, stand_in, stdlib)
    for failure in failures:
        print("FAIL: " + failure)
    print("%d failed, %d rows" % (len(failures), len(ROWS) + 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
