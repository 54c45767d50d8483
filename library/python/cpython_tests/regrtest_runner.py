"""Runs CPython's own test modules with its regression-test driver, inside the
interpreter that runs this script, and writes what each test did to a file.

Usage: INTERPRETER regrtest_runner.py RESULTS STDLIB [regrtest options] MODULE...

STDLIB is the directory that holds the interpreter's test package ("test"). The
executable imports what it stores, and its module path holds nothing on disk: a
finder for that one package makes it importable here, and nothing else is read
from the directory. RESULTS gets one JSON object a line, written as the tests run:
{"event": "start", "id": ...} when a test starts, and
{"event": "outcome", "id": ..., "outcome": ..., "detail": ..., "seconds": ...} for
every outcome ("passed", "failed", "skipped", "expected failure"; the seconds
since the test started); a failed subtest counts as
a failure of its test, and a failed class or module set-up has the id unittest
gives it ("setUpClass (test.test_x.Cls)").
"""

import importlib.machinery
import json
import os
import sys
import time
import traceback


class TestPackageFinder:
    """Finds the test package, and only that package, in the given directory."""

    def __init__(self, directory):
        self.directory = directory

    def find_spec(self, name, path=None, target=None):
        if name != "test":
            return None
        return importlib.machinery.PathFinder.find_spec(name, [self.directory])


class Recorder:
    def __init__(self, path):
        self._file = open(path, "w", encoding="utf-8")
        self._started = None

    def start(self, test_id):
        self._started = time.monotonic()
        self._write(event="start", id=test_id)

    def outcome(self, test_id, outcome, detail=""):
        seconds = round(time.monotonic() - self._started, 3) if self._started is not None else 0
        self._write(event="outcome", id=test_id, outcome=outcome, detail=detail, seconds=seconds)

    def _write(self, **record):
        self._file.write(json.dumps(record) + "\n")
        self._file.flush()


def recording_result_class(base, recorder):
    """A subclass of regrtest's result class that records every outcome too."""

    def failure_text(err):
        return "".join(traceback.format_exception(*err))

    class RecordingResult(base):
        def startTest(self, test):
            recorder.start(test.id())
            super().startTest(test)

        def addSuccess(self, test):
            recorder.outcome(test.id(), "passed", "")
            super().addSuccess(test)

        def addFailure(self, test, err):
            recorder.outcome(test.id(), "failed", failure_text(err))
            super().addFailure(test, err)

        def addError(self, test, err):
            recorder.outcome(test.id(), "failed", failure_text(err))
            super().addError(test, err)

        def addSubTest(self, test, subtest, err):
            if err is not None:
                detail = "%s\n%s" % (subtest.id(), failure_text(err))
                recorder.outcome(test.id(), "failed", detail)
            super().addSubTest(test, subtest, err)

        def addSkip(self, test, reason):
            recorder.outcome(test.id(), "skipped", reason)
            super().addSkip(test, reason)

        def addExpectedFailure(self, test, err):
            recorder.outcome(test.id(), "expected failure", "")
            super().addExpectedFailure(test, err)

        def addUnexpectedSuccess(self, test):
            recorder.outcome(test.id(), "failed", "unexpected success")
            super().addUnexpectedSuccess(test)

    return RecordingResult


def main():
    results, stdlib = sys.argv[1:3]
    del sys.argv[1:3]
    sys.meta_path.append(TestPackageFinder(stdlib))
    # The executable as a plain interpreter drops this from its own environment;
    # the tests' children, started as sys.executable, must be interpreters too.
    os.environ["K_PYTHON_ENTRY_POINT"] = ":main"

    from test.support import testresult
    from test.libregrtest import main as regrtest_main

    testresult.RegressionTestResult = recording_result_class(testresult.RegressionTestResult, Recorder(results))
    regrtest_main()


if __name__ == "__main__":
    main()
