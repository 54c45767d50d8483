"""Naming helpers and status codes shared by the runner and the outer test runner.

Node ids become (class name, test name) pairs, test log files get unique,
file-system-safe names, and statuses map to the codes the outer runner ranks.
"""

import os
import re
import sys

TRACE_FILE_NAME = "ktest.report.trace"

# Bytes kept free for a uniqueness suffix: a dot and four digits.
_UNIQUE_SUFFIX_RESERVE = 5
_MAX_UNIQUE_VARIANTS = 10000


class Status(object):
    GOOD, XFAIL, FAIL, XPASS, MISSING, CRASHED, TIMEOUT = range(7)
    SKIPPED = -100
    NOT_LAUNCHED = -200
    CANON_DIFF = -300
    FLAKY = -1
    BY_NAME = {
        "good": GOOD,
        "fail": FAIL,
        "xfail": XFAIL,
        "xpass": XPASS,
        "missing": MISSING,
        "crashed": CRASHED,
        "skipped": SKIPPED,
        "flaky": FLAKY,
        "not_launched": NOT_LAUNCHED,
        "timeout": TIMEOUT,
        "diff": CANON_DIFF,
    }
    TO_STR = {code: name for name, code in BY_NAME.items()}


class Test(object):
    """A test of the outer runner: a name, a path and its subtests."""

    def __init__(self, name, path, status=None, comment=None, subtests=None):
        self.name = name
        self.path = path
        self.status = status
        self.comment = comment
        self.subtests = subtests or []

    def __eq__(self, other):
        if not isinstance(other, Test):
            return False
        return self.name == other.name and self.path == other.path

    def __hash__(self):
        return hash((self.name, self.path))

    def __str__(self):
        return "Test [{} {}] - {} - {}".format(self.name, self.path, self.status, self.comment)

    __repr__ = __str__

    def add_subtest(self, subtest):
        self.subtests.append(subtest)

    def setup_status(self, status, comment):
        self.status = Status.BY_NAME[status or "good"]
        if self.subtests:
            self.status = max(self.status, max(s.status for s in self.subtests))
        self.comment = comment

    def subtests_by_status(self, status):
        return [s.status for s in self.subtests].count(status)


class Subtest(object):
    """One test case of a `Test`."""

    def __init__(
        self,
        name,
        test_name,
        status,
        comment,
        elapsed,
        result=None,
        test_type=None,
        logs=None,
        cwd=None,
        metrics=None,
    ):
        self.name = name
        self.test_name = test_name
        self.status = status
        self.elapsed = elapsed
        self.comment = comment
        self.result = result
        self.test_type = test_type
        self.logs = logs or {}
        self.cwd = cwd
        self.metrics = metrics

    def __eq__(self, other):
        if not isinstance(other, Subtest):
            return False
        return self.name == other.name and self.test_name == other.test_name

    def __hash__(self):
        return hash((self.name, self.test_name))

    def __str__(self):
        return "{}::{}".format(self.test_name, self.name)

    __repr__ = __str__


class SubtestInfo(object):
    """A (test, subtest) reference in the text form "[SKIPPED] test::subtest"."""

    skipped_prefix = "[SKIPPED] "

    @classmethod
    def from_str(cls, s):
        if s.startswith(SubtestInfo.skipped_prefix):
            s = s[len(SubtestInfo.skipped_prefix):]
            skipped = True
        else:
            skipped = False
        test, subtest = s.rsplit("::", 1)
        return SubtestInfo(test, subtest, skipped=skipped)

    def __init__(self, test, subtest="", skipped=False, **kwargs):
        self.test = test
        self.subtest = subtest
        self.skipped = skipped
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __str__(self):
        s = ""
        if self.skipped:
            s += SubtestInfo.skipped_prefix
        return s + "::".join([self.test, self.subtest])

    def __repr__(self):
        return str(self)


def split_node_id(nodeid, test_suffix=None):
    """Splits a pytest node id into (class name, test name).

    test_x.py::test_a -> (test_x.py, test_a); test_x.py::Cls::t[1-2] ->
    (test_x.py::Cls, t[1-2]); parameter ids keep any "::" they contain.
    """
    path, possible_open_bracket, params = nodeid.partition("[")
    separator = "::"
    if separator in path:
        path, test_name = path.split(separator, 1)
    else:
        test_name = os.path.basename(path)
    if test_suffix:
        test_name += separator + test_suffix
    class_name = os.path.basename(path.strip())
    if separator in test_name:
        klass_name, test_name = test_name.split(separator, 1)
        if not test_suffix:
            # A suffixed name (a linter check of the file) has no class part.
            class_name += separator + klass_name
    if separator in test_name:
        test_name = test_name.split(separator)[-1]
    test_name += possible_open_bracket + params
    return class_name, test_name


def normalize_name(name):
    """Escapes a test or class name so that it stays on one line."""
    replacements = [
        ("\\", "\\\\"),
        ("\n", "\\n"),
        ("\t", "\\t"),
        ("\r", "\\r"),
    ]
    for old, new in replacements:
        name = name.replace(old, new)
    return name


_FILENAME_BAD_CHARS = re.compile(r"[\[\]/:*?\"'<>|+\0\\\s\x0b\x0c]")
_DOTS = re.compile(r"\.+")


def normalize_filename(filename):
    """Replaces characters that are unsafe in file names by "." and collapses
    runs of dots into one."""
    filename = _FILENAME_BAD_CHARS.sub(".", filename)
    return _DOTS.sub(".", filename)


def escape_for_fnmatch(s):
    return s.replace("[", "&#91;").replace("]", "&#93;")


def _is_ecryptfs_dir(dirname):
    try:
        with open("/etc/mtab") as mtab:
            lines = mtab.readlines()
    except EnvironmentError:
        return False
    dirname = os.path.abspath(dirname)
    for line in lines:
        fields = line.split()
        if len(fields) < 3 or fields[2] != "ecryptfs":
            continue
        mount_point = fields[1].rstrip("/") or "/"
        if dirname == mount_point or dirname.startswith(mount_point.rstrip("/") + "/"):
            return True
    return False


def get_max_filename_length(dirname):
    """Longest file name (bytes) that a directory accepts."""
    if sys.platform.startswith("linux") and _is_ecryptfs_dir(dirname):
        return 140
    return 255


def _cut_utf8(text, max_bytes):
    """Longest prefix of `text` whose UTF-8 form has at most `max_bytes` bytes."""
    if max_bytes <= 0:
        return ""
    encoded = text.encode("utf-8")
    if len(encoded) <= max_bytes:
        return text
    return encoded[:max_bytes].decode("utf-8", errors="ignore")


# (directory, file name) -> highest uniqueness counter handed out so far.
_unique_file_counters = {}


def get_unique_file_path(dir_path, filename, cache=_unique_file_counters):
    """Returns a path in `dir_path` for `filename` that does not exist yet:
    the name itself, else name.1, name.2, ... The file is not created."""
    name, ext = os.path.splitext(filename)
    max_length = get_max_filename_length(dir_path)
    if sys.platform == "win32":
        # Keep the full path under MAX_PATH as well.
        max_length = min(max_length, 260 - len(os.path.abspath(dir_path)) - 1)
    ext_bytes = len(ext.encode("utf-8"))
    name = _cut_utf8(name, max_length - _UNIQUE_SUFFIX_RESERVE - ext_bytes)
    filename = name + ext

    key = (dir_path, filename)
    counter = cache.get(key, 0)
    candidate = os.path.join(dir_path, filename)
    if counter:
        candidate = os.path.join(dir_path, "{}.{}".format(filename, counter))
    while os.path.exists(candidate):
        counter += 1
        assert counter < _MAX_UNIQUE_VARIANTS, "Too many files with the name {} in {}".format(filename, dir_path)
        candidate = os.path.join(dir_path, "{}.{}".format(filename, counter))
    cache[key] = counter
    return candidate


def get_test_log_file_path(output_dir, class_name, test_name, extension="log"):
    """Unique path in `output_dir` for the log of one test."""
    if sys.platform == "win32":
        filename = test_name
    else:
        filename = "{}.{}".format(class_name, test_name)
    if not filename:
        filename = "test"
    filename += "." + extension
    filename = normalize_filename(filename)
    return get_unique_file_path(output_dir, filename)


def get_python_cmd(opts=None, use_huge=True, suite=None):
    """Command prefix through which the outer runner starts Python scripts."""
    flags = getattr(opts, "flags", None) or {}
    if isinstance(flags, (list, tuple)):
        flags = dict(flag.split("=", 1) if "=" in flag else (flag, "") for flag in flags)
    if flags.get("USE_TORVANE_PYTHON") == "no":
        return ["python"]
    if suite is not None and not getattr(suite, "use_torvane_python", True):
        return ["python"]
    if use_huge:
        return ["$(PYTHON)/python"]
    kmake_bin = getattr(opts, "kmake_bin", None)
    return [kmake_bin or "$(KMAKE)/kmake", "--python"]
