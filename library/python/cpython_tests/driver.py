"""One ctest entry of CPython's own test modules, run inside the main executable
as a plain interpreter, or inside another interpreter to compare.

Usage:
  driver.py --list
      the entry names, one a line: a module, or a module's part ("test_io.2")
  driver.py ENTRY --exe EXE --stamp STAMP --stdlib DIR --work DIR
      runs the entry's tests inside EXE (K_PYTHON_ENTRY_POINT=:main) and compares
      the failures with the expected ones (expected.py)
  driver.py ENTRY --interpreter PYTHON --stdlib DIR --work DIR
      runs them inside PYTHON (stock /usr/bin/python3.11): only the failures
      listed as the environment's may fail there, the executable's must pass

The test modules come from Debian's libpython3.11-testsuite, installed into
the standard library directory DIR. They must be of the version the executable
embeds: STAMP is the build's list of the interpreter's package versions
(k_python_interpreter.versions, rewritten whenever one of them changes, and
what the executable was last linked and packed from), and dpkg-query tells the
test suite's. When they differ, or the test suite is missing, the entry is
skipped (status 77) and says why.

Exit status: 0 when every failure is listed and no listed failure of the
executable passed; 1 otherwise; 77 when skipped.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import expected  # noqa: E402

SKIPPED = 77
TESTSUITE_PACKAGE = "libpython3.11-testsuite"
STDLIB_PACKAGE = "libpython3.11-stdlib"

MODULES = [
    "test_atexit", "test_binascii", "test_c_locale_coercion", "test_cmd_line", "test_faulthandler",
    "test_gc", "test_hashlib", "test_io", "test_json", "test_minidom", "test_os", "test_pickle",
    "test_pyexpat", "test_sax", "test_shutil", "test_signal", "test_subprocess", "test_sys",
    "test_tarfile", "test_tempfile", "test_threading", "test_utf8_mode", "test_warnings",
    "test_weakref", "test_xml_etree", "test_zipfile", "test_zlib",
]

# Long modules run in parts, each a list of test classes; one more part runs
# every class none of them names, so a class added later still runs.
PARTS = {
    "test_io": [["CSignalsTest", "PySignalsTest"]],
    "test_signal": [["SiginterruptTest"]],
    "test_subprocess": [["ProcessTestCase"], ["ProcessTestCaseNoPoll"]],
}

# A test module that takes longer than this is stuck: regrtest ends the process
# with every thread's traceback. The driver's own wait is a minute longer.
MODULE_TIMEOUT = 300


def entries():
    names = []
    for module in MODULES:
        parts = PARTS.get(module)
        if parts is None:
            names.append(module)
        else:
            names.extend("%s.%d" % (module, index + 1) for index in range(len(parts) + 1))
    return names


def selection(entry):
    """The module of an entry and the regrtest options that select its part."""
    module, _, part = entry.partition(".")
    if module not in MODULES or (part and module not in PARTS):
        raise SystemExit("driver.py: no entry %s (driver.py --list names them)" % entry)
    if not part:
        return module, []
    parts = PARTS[module]
    index = int(part) - 1
    if not 0 <= index <= len(parts):
        raise SystemExit("driver.py: %s has parts 1 to %d" % (module, len(parts) + 1))
    if index < len(parts):
        return module, [option for name in parts[index] for option in ("--match", name)]
    return module, [option for names in parts for name in names for option in ("--ignore", name)]


def read_stamp(path):
    versions = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 2:
                versions[fields[0]] = fields[1]
    return versions


def version_mismatch(stamp):
    """Why the test suite cannot be run against the executable, or None."""
    query = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}", TESTSUITE_PACKAGE],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    fields = query.stdout.split()
    if query.returncode != 0 or len(fields) != 2 or fields[0] != "ii":
        return "%s is not installed (dpkg-query: %s); tools/install-deps.sh installs it" % (
            TESTSUITE_PACKAGE, (query.stderr.strip() or query.stdout.strip() or "no answer"))
    suite_version = fields[1]
    embedded = read_stamp(stamp).get(STDLIB_PACKAGE)
    if embedded != suite_version:
        return ("the executable embeds %s %s (the build's stamp %s) and the test modules are %s %s "
                "(dpkg-query): the standard library they test is not the one they come with; "
                "rebuild after installing both at one version" % (
                    STDLIB_PACKAGE, embedded or "of no known version", stamp, TESTSUITE_PACKAGE, suite_version))
    return None


def run_environment(work):
    """The caller's environment without what changes how an interpreter starts
    or how the tests see the locale, so that the executable and stock run alike."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("PYTHON", "K_PYTHON", "LC_")) and name not in ("LANG", "LANGUAGE")}
    env["LANG"] = "C.UTF-8"
    env["TMPDIR"] = os.path.join(work, "tmp")
    return env


def run_tests(command, env, work):
    """Runs the runner; its status, or None when it had to be killed."""
    process = subprocess.Popen(command, cwd=work, env=env, start_new_session=True)
    try:
        return process.wait(timeout=MODULE_TIMEOUT + 60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        return None


def read_results(path):
    """{test id: (outcome, detail)} with a failure winning over other outcomes, and
    the id of the last test that started."""
    outcomes = {}
    last_started = None
    if not os.path.exists(path):
        return outcomes, last_started
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                record = json.loads(line)
            except ValueError:
                # A line cut short by a crash.
                continue
            if record["event"] == "start":
                last_started = record["id"]
                continue
            previous = outcomes.get(record["id"])
            if previous is None or previous[0] != "failed":
                outcomes[record["id"]] = (record["outcome"], record["detail"])
            elif record["outcome"] == "failed":
                outcomes[record["id"]] = ("failed", previous[1] + "\n" + record["detail"])
    return outcomes, last_started


def allowed_failures(in_executable):
    """The tests that may fail: the executable's own failures fail only inside it."""
    allowed = dict(expected.ENVIRONMENT)
    if in_executable:
        allowed.update(expected.EXECUTABLE)
    return allowed


def verdict(outcomes, in_executable):
    """(problems, notes): what fails the entry, and what is only worth saying."""
    may_fail = allowed_failures(in_executable)
    must_pass = {} if in_executable else expected.EXECUTABLE
    problems, notes = [], []
    for test_id, (outcome, detail) in sorted(outcomes.items()):
        if outcome == "failed" and test_id not in may_fail:
            why = " (listed as failing in the executable only: %s)" % must_pass[test_id] if test_id in must_pass else ""
            problems.append("unexpected failure: %s%s\n%s" % (test_id, why, detail))
        elif outcome == "passed" and in_executable and test_id in expected.EXECUTABLE:
            problems.append("listed as failing in the executable, but passed: %s (%s); take it off the list" % (
                test_id, expected.EXECUTABLE[test_id]))
        elif outcome == "passed" and test_id in expected.ENVIRONMENT:
            notes.append("listed as failing here, but passed: %s (%s)" % (test_id, expected.ENVIRONMENT[test_id]))
    return problems, notes


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("entry", nargs="?")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--exe")
    ap.add_argument("--stamp")
    ap.add_argument("--interpreter")
    ap.add_argument("--stdlib", default="/usr/lib/python3.11")
    ap.add_argument("--work")
    args = ap.parse_args()
    if args.list:
        print("\n".join(entries()))
        return 0
    if not args.entry or not args.work or bool(args.exe) == bool(args.interpreter) or (args.exe and not args.stamp):
        ap.error("give an entry, --work and either --exe with --stamp or --interpreter")
    module, options = selection(args.entry)

    in_executable = args.exe is not None
    if in_executable:
        mismatch = version_mismatch(args.stamp)
        if mismatch:
            print("skipped: " + mismatch)
            return SKIPPED
    if not os.path.exists(os.path.join(args.stdlib, "test", module + ".py")) and \
            not os.path.isdir(os.path.join(args.stdlib, "test", module)):
        print("skipped: %s is not in %s/test (%s)" % (module, args.stdlib, TESTSUITE_PACKAGE))
        return SKIPPED

    work = os.path.abspath(args.work)
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(os.path.join(work, "tmp"))
    results = os.path.join(work, "results.jsonl")
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "regrtest_runner.py")
    env = run_environment(work)
    # A directory of the test package alone, for the tests' children: an
    # interpreter that reads PYTHONPATH finds that package there, and nothing else.
    package_path = os.path.join(work, "path")
    os.makedirs(package_path)
    os.symlink(os.path.join(args.stdlib, "test"), os.path.join(package_path, "test"))
    env["PYTHONPATH"] = package_path
    if in_executable:
        env["K_PYTHON_ENTRY_POINT"] = ":main"
    interpreter = args.exe or args.interpreter
    ignored = [option for test_id in sorted(expected.NOT_RUN) for option in ("--ignore", test_id)]
    command = [interpreter, runner, results, args.stdlib, "--tempdir", os.path.join(work, "regrtest"),
               "--timeout", str(MODULE_TIMEOUT)] + options + ignored + [module]
    print("running: " + " ".join(command), flush=True)
    status = run_tests(command, env, work)

    outcomes, last_started = read_results(results)
    problems, notes = verdict(outcomes, in_executable)
    if status is None:
        problems.append("killed after %d s, in %s" % (MODULE_TIMEOUT + 60, last_started))
    elif status not in (0, 2):
        problems.append("the tests ended with status %d, in %s" % (status, last_started))
    elif status == 2 and not any(outcome == "failed" for outcome, _ in outcomes.values()):
        problems.append("regrtest reports a failure outside the tests (status 2; its output is above)")
    if not outcomes:
        problems.append("no test ran")

    counts = {}
    for outcome, _ in outcomes.values():
        counts[outcome] = counts.get(outcome, 0) + 1
    may_fail = allowed_failures(in_executable)
    listed = sum(1 for test_id, (outcome, _) in outcomes.items() if outcome == "failed" and test_id in may_fail)
    for note in notes:
        print(note)
    for problem in problems:
        print(problem)
    print("%s in %s: %d tests, %s; %d failures listed, %d problems" % (
        args.entry, "the executable" if in_executable else interpreter, len(outcomes),
        ", ".join("%d %s" % (counts[k], k) for k in sorted(counts)), listed, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
