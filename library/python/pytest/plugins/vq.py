"""The runner's test-environment plugin and trace writer.

Declares the options through which the outer test runner passes the trees
and the output directory, builds the test-environment object, logs into
run.log and one log per test with secrets masked, selects the tests to run
(filters, a list file, chunks), lists tests, keeps test functions' return
values as canonical results and writes the trace file of JSON lines from
which the outer runner learns what happened. Runs on the interpreter's main
thread; the signal handlers run there too.
"""

import base64
import faulthandler
import fnmatch
import inspect
import io
import json
import logging
import os
import re
import signal
import sys
import time
import traceback
import warnings

import pytest
import _pytest
import _pytest.mark
from _pytest.warning_types import PytestUnhandledCoroutineWarning

from library.python.pytest import context
from library.python.pytest import vqtest_tools as tools
from vqtest_lib import external as canon
from vqtest_lib import test_splitter
from vqtest_lib.vq import TestMisconfigurationException, Vq

try:
    import resource
except ImportError:
    resource = None

console_logger = logging.getLogger("console")
vq_logger = logging.getLogger("vq.test")

pytest_config = None
session_should_exit = False

_LOG_LEVELS = {
    "critical": logging.CRITICAL,
    "error": logging.ERROR,
    "warning": logging.WARNING,
    "info": logging.INFO,
    "debug": logging.DEBUG,
}
_LOG_FORMAT = "%(asctime)s - %(levelname)s - %(name)s - %(funcName)s: %(message)s"
_GRACEFUL_SHUTDOWN_MESSAGE = "Graceful shutdown requested"


def from_vq_test():
    return "VQ_TEST_RUNNER" in os.environ


class VqTestLoggingFileHandler(logging.FileHandler):
    """The plugin's own log files (found again by class to be replaced)."""


class _TokenFilterFormatter(logging.Formatter):
    """Replaces the value of every environment variable whose name ends in
    "TOKEN" by "[SECRET]" in each formatted line."""

    def __init__(self, fmt):
        super(_TokenFilterFormatter, self).__init__(fmt)
        tokens = sorted(
            {value for key, value in os.environ.items() if key.endswith("TOKEN") and value},
            key=lambda value: (-len(value), value),
        )
        # One pass, longest value first: no part of a longer token survives a
        # shorter one that it contains, and "[SECRET]" itself is not rescanned.
        self._replacer = re.compile("|".join(re.escape(value) for value in tokens)) if tokens else None

    def _filter(self, s):
        if self._replacer is None:
            return s
        return self._replacer.sub("[SECRET]", s)

    def format(self, record):
        return self._filter(super(_TokenFilterFormatter, self).format(record))


def setup_logging(log_path, level=logging.DEBUG, *other_logs):
    """Logs at `level` into `log_path` and `other_logs` (appending), in place
    of the files set up by an earlier call."""
    logs = [log_path] + list(other_logs)
    root_logger = logging.getLogger()
    for i in range(len(root_logger.handlers) - 1, -1, -1):
        if isinstance(root_logger.handlers[i], VqTestLoggingFileHandler):
            root_logger.handlers.pop(i).close()
    root_logger.setLevel(level)
    for log_file in logs:
        file_handler = VqTestLoggingFileHandler(log_file, encoding="utf-8")
        log_format = _LOG_FORMAT
        file_handler.setFormatter(_TokenFilterFormatter(log_format))
        file_handler.setLevel(level)
        root_logger.addHandler(file_handler)


# ---------------------------------------------------------------- options


def pytest_addoption(parser):
    parser.addoption("--build-root", action="store", dest="build_root", default="", help="path to the build root")
    parser.addoption(
        "--dep-root",
        action="append",
        dest="dep_roots",
        default=[],
        help="path to the dependency's build root",
    )
    parser.addoption("--source-root", action="store", dest="source_root", default="", help="path to the source root")
    parser.addoption("--data-root", action="store", dest="data_root", default="", help="path to the test data root")
    parser.addoption("--output-dir", action="store", dest="output_dir", default="", help="path to the test output dir")
    parser.addoption("--python-path", action="store", dest="python_path", default="", help="interpreter for scripts")
    parser.addoption("--valgrind-path", action="store", dest="valgrind_path", default="", help="valgrind binary")
    parser.addoption("--test-filter", action="append", dest="test_filter", default=None, help="test name filter")
    parser.addoption(
        "--test-file-filter",
        action="append",
        dest="test_file_filter",
        default=None,
        help="test file (repeat the option for several)",
    )
    parser.addoption("--test-param", action="append", dest="test_params", default=None, help="key=value parameter")
    parser.addoption(
        "--test-log-level",
        action="store",
        dest="test_log_level",
        choices=["critical", "error", "warning", "info", "debug"],
        default="debug",
        help="test log level",
    )
    parser.addoption(
        "--mode",
        action="store",
        choices=["run", "list"],
        dest="mode",
        default="run",
        help="testing mode",
    )
    parser.addoption("--test-list-file", action="store", dest="test_list_file", help="where to write the test list")
    parser.addoption("--modulo", default=1, type=int, help="number of chunks of the suite")
    parser.addoption("--modulo-index", default=0, type=int, help="index of this chunk")
    parser.addoption(
        "--partition-mode", default="SEQUENTIAL", help="how tests are split into chunks: SEQUENTIAL or MODULO"
    )
    parser.addoption("--split-by-tests", action="store_true", default=False, help="split by tests, not by classes")
    parser.addoption("--project-path", action="store", default="", help="repository path of the test project")
    parser.addoption("--build-type", action="store", default="", help="build type")
    parser.addoption("--flags", action="append", dest="flags", default=[], help="build flags NAME=value")
    parser.addoption("--sanitize", action="store", default="", help="sanitizer name")
    parser.addoption("--test-stderr", action="store_true", default=False, help="tests print to stderr")
    parser.addoption("--test-debug", action="store_true", default=False, help="debug mode")
    parser.addoption("--root-dir", action="store", default=None)
    parser.addoption("--vq-trace", action="store", dest="vq_trace_path", default=None, help="trace file path")
    parser.addoption("--vq-version", action="store", dest="vq_version", type=int, default=0, help="outer runner version")
    parser.addoption("--test-suffix", action="store", dest="test_suffix", default=None, help="suffix of test names")
    parser.addoption("--gdb-path", action="store", dest="gdb_path", default="", help="gdb binary")
    parser.addoption("--collect-cores", action="store_true", dest="collect_cores", default=False, help="keep cores")
    parser.addoption(
        "--sanitizer-extra-checks",
        action="store_true",
        dest="sanitizer_extra_checks",
        default=False,
        help="check children's output for sanitizer reports",
    )
    parser.addoption(
        "--report-deselected",
        action="store_true",
        dest="report_deselected",
        default=False,
        help="write deselected tests to the trace",
    )
    parser.addoption("--pdb-on-sigusr1", action="store_true", default=False, help="open a debugger on SIGUSR1")
    parser.addoption("--test-tool-bin", help="the outer runner's tool binary")
    parser.addoption("--test-list-path", dest="test_list_path", action="store", default="", help="test chunks file")


# ---------------------------------------------------------------- configuration


def _parse_test_params(values):
    for value in values or []:
        if "=" not in value:
            raise pytest.UsageError("--test-param expects key=value, got {!r}".format(value))
    return values


def _restore_original_env(name):
    os.environ.pop(name, None)
    original = os.environ.get(name + "_ORIGINAL")
    if original is not None:
        os.environ[name] = original


def _extend_module_search_path(config):
    paths = []
    if config.option.source_root:
        paths.append(os.path.join(config.option.source_root, config.option.project_path))
    if config.option.build_root:
        paths.append(config.option.build_root)
    for root in config.option.dep_roots or []:
        if os.path.isabs(root):
            paths.append(root)
        else:
            paths.append(os.path.join(config.option.source_root, root))
    for path in paths:
        if path not in sys.path:
            sys.path.append(path)
    os.environ["PYTHONPATH"] = os.pathsep.join(sys.path)


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    global pytest_config
    pytest_config = config

    config.option.continue_on_collection_errors = True
    config.addinivalue_line("markers", "vq:external")
    if config.option.help:
        # The help lists the options; it needs none of the trees.
        return

    config.from_vq_test = from_vq_test()
    config.test_logs = {}
    config.test_metrics = {}
    config.suite_metrics = {}
    config.configure_timestamp = time.time()
    config.current_item_nodeid = None
    config.current_test_name = None
    config.current_test_log_path = None
    config.test_cores_count = 0
    config.collect_cores = config.option.collect_cores
    config.sanitizer_extra_checks = config.option.sanitizer_extra_checks
    config.test_tool_bin = config.option.test_tool_bin
    config.vq_version = config.option.vq_version

    vq_context = {
        "project_path": config.option.project_path,
        "test_stderr": config.option.test_stderr,
        "test_debug": config.option.test_debug,
        "build_type": config.option.build_type,
        "test_traceback": config.option.tbstyle,
        "flags": config.option.flags,
        "sanitize": config.option.sanitize,
    }

    if config.option.collectonly:
        config.option.mode = "list"

    try:
        config.vq = Vq(
            config.option.mode,
            config.option.source_root,
            config.option.build_root,
            config.option.dep_roots,
            config.option.output_dir,
            _parse_test_params(config.option.test_params),
            vq_context,
            config.option.python_path,
            config.option.valgrind_path,
            config.option.gdb_path,
            config.option.data_root,
        )
    except TestMisconfigurationException as e:
        # No output directory given, none detected: a usage error, in one line
        # that says what to give.
        raise pytest.UsageError(
            "{}, or give its output directory: {} --output-dir DIR [--source-root .] [pytest options]".format(
                e, os.path.basename(sys.argv[0]) or "the program"
            )
        )

    config.option.test_log_level = _LOG_LEVELS[config.option.test_log_level]

    if not config.option.collectonly:
        os.makedirs(config.vq.output_dir, exist_ok=True)
        setup_logging(os.path.join(config.vq.output_dir, "run.log"), config.option.test_log_level)

    if config.option.sanitizer_extra_checks:
        for envvar in ["LSAN_OPTIONS", "ASAN_OPTIONS"]:
            _restore_original_env(envvar)

    _extend_module_search_path(config)

    if not config.option.collectonly:
        if config.option.vq_trace_path:
            config.vq_trace_reporter = TraceReportGenerator(config.option.vq_trace_path)
        else:
            config.vq_trace_reporter = DryTraceReportGenerator(None)

    if config.option.pdb_on_sigusr1:
        configure_pdb_on_demand()

    import vqtest.common.runtime

    vqtest.common.runtime._set_vq_config(config=config)

    # Dump the tracebacks of all threads when the outer runner ends an overrun
    # test with SIGQUIT, then let the signal do its work.
    faulthandler.enable()
    if hasattr(signal, "SIGQUIT"):
        faulthandler.register(signal.SIGQUIT, chain=True)

    if hasattr(signal, "SIGUSR2"):
        signal.signal(signal.SIGUSR2, _graceful_shutdown)


def configure_pdb_on_demand():
    if not hasattr(signal, "SIGUSR1"):
        return

    def on_signal(*args):
        try:
            import ipdb as debugger
        except ImportError:
            import pdb as debugger
        debugger.set_trace(sys._getframe(1))

    signal.signal(signal.SIGUSR1, on_signal)


def _graceful_shutdown(*args):
    global session_should_exit
    session_should_exit = True
    if pytest_config is None:
        return
    try:
        import coverage

        current = coverage.Coverage.current()
        if current is not None:
            current.stop()
    except Exception:
        pass
    traceback.print_stack(file=sys.stderr)
    capman = pytest_config.pluginmanager.getplugin("capturemanager")
    if capman is not None:
        capman.suspend_global_capture(in_=True)
    if pytest_config.option.capture == "no":
        pytest.exit(_GRACEFUL_SHUTDOWN_MESSAGE)


def _graceful_shutdown_on_log(should_exit):
    if should_exit:
        pytest.exit(_GRACEFUL_SHUTDOWN_MESSAGE)


def pytest_runtest_logstart(nodeid, location):
    _graceful_shutdown_on_log(session_should_exit)


def pytest_runtest_logfinish(nodeid, location):
    _graceful_shutdown_on_log(session_should_exit)


def pytest_runtest_logreport(report):
    _graceful_shutdown_on_log(session_should_exit)


# ---------------------------------------------------------------- per test


def _get_rusage():
    return resource and resource.getrusage(resource.RUSAGE_SELF)


def _collect_test_rusage(item):
    if not resource or not hasattr(item, "rusage"):
        return
    finish_rusage = _get_rusage()

    def add_metric(attr_name, metric_name=None, modifier=None):
        if not metric_name:
            metric_name = attr_name
        if not modifier:

            def modifier(x):
                return x

        if hasattr(item.rusage, attr_name):
            pytest_config.vq.set_metric_value(
                metric_name, modifier(getattr(finish_rusage, attr_name) - getattr(item.rusage, attr_name))
            )

    for args in [
        ("ru_maxrss", "ru_rss", lambda x: x * 1024),
        ("ru_utime",),
        ("ru_stime",),
        ("ru_ixrss", None, lambda x: x * 1024),
        ("ru_idrss", None, lambda x: x * 1024),
        ("ru_isrss", None, lambda x: x * 1024),
        ("ru_majflt", "ru_major_pagefaults"),
        ("ru_minflt", "ru_minor_pagefaults"),
        ("ru_nswap",),
        ("ru_inblock",),
        ("ru_oublock",),
        ("ru_msgsnd",),
        ("ru_msgrcv",),
        ("ru_nsignals",),
        ("ru_nvcsw",),
        ("ru_nivcsw",),
    ]:
        add_metric(*args)


def pytest_runtest_setup(item):
    item.rusage = _get_rusage()
    pytest_config.test_cores_count = 0
    pytest_config.current_item_nodeid = item.nodeid
    class_name, test_name = tools.split_node_id(item.nodeid)
    test_log_path = tools.get_test_log_file_path(pytest_config.vq.output_dir, class_name, test_name)
    setup_logging(
        os.path.join(pytest_config.vq.output_dir, "run.log"),
        pytest_config.option.test_log_level,
        test_log_path,
    )
    test_logs = pytest_config.test_logs.setdefault(item.nodeid, {})
    test_logs["log"] = test_log_path
    test_logs["logsdir"] = pytest_config.vq.output_dir
    pytest_config.current_test_log_path = test_log_path
    pytest_config.current_test_name = "{}::{}".format(class_name, test_name)
    separator = "#" * 100
    vq_logger.info(separator)
    vq_logger.info(test_name)
    vq_logger.info(separator)
    vq_logger.info("Test setup")

    # A test that ends the process stays recorded as started, never finished.
    test_item = CrashedTestItem(item.nodeid, pytest_config.option.test_suffix)
    pytest_config.vq_trace_reporter.on_start_test_class(test_item)
    pytest_config.vq_trace_reporter.on_start_test_case(test_item)


def pytest_runtest_call(item):
    class_name, test_name = tools.split_node_id(item.nodeid)
    vq_logger.info("Test call (class_name: %s, test_name: %s)", class_name, test_name)


def pytest_runtest_teardown(item, nextitem):
    vq_logger.info("Test teardown")


# ---------------------------------------------------------------- selection


_MARK_TYPES = (_pytest.mark.Mark, _pytest.mark.MarkDecorator)


def _item_tags(keywords):
    """Names of the marks among keywords (pytest 7 keeps marks as Mark objects)."""
    tags = []
    for name, value in (keywords or {}).items():
        if name == "pytestmark" and isinstance(value, (list, tuple)):
            names = [mark.name for mark in value if isinstance(mark, _MARK_TYPES)]
        elif isinstance(value, _MARK_TYPES):
            names = [name]
        else:
            continue
        for tag in names:
            if tag not in tags:
                tags.append(tag)
    return tags


def _filter_items_by_name(items, filters, test_suffix):
    selected = []
    deselected = []
    fixed_filters = []
    for flt in filters:
        pattern = flt
        if "::" not in flt and "*" not in flt:
            pattern = flt + "*"
        fixed_filters.append((tools.escape_for_fnmatch(flt), tools.escape_for_fnmatch(pattern)))

    for item in items:
        canonical_name = "{}::{}".format(*tools.split_node_id(item.nodeid, test_suffix))
        name = tools.escape_for_fnmatch(canonical_name)
        for flt, pattern in fixed_filters:
            if name.endswith(flt) or fnmatch.fnmatch(name, pattern):
                selected.append(item)
                break
        else:
            deselected.append(item)
    return selected, deselected


def _split_by_modulo(items, config):
    items = sorted(items, key=lambda item: item.nodeid)
    units = []
    unit_by_key = {}
    for item in items:
        nodeid = item.nodeid
        if nodeid.count("::") == 2 and not config.option.split_by_tests:
            key = nodeid.rsplit("::", 1)[0]
        else:
            key = nodeid
        if key not in unit_by_key:
            unit_by_key[key] = []
            units.append(unit_by_key[key])
        unit_by_key[key].append(item)
    chunk = test_splitter.get_splitted_tests(
        units,
        config.option.modulo,
        config.option.modulo_index,
        config.option.partition_mode,
        is_sorted=True,
    )
    return [item for unit in chunk for item in unit]


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items, config):
    for item in items:
        if not item.nodeid:
            item._nodeid = os.path.basename(item.location[0])

    test_list_path = config.option.test_list_path
    if test_list_path and os.path.exists(test_list_path):
        with open(test_list_path, "r") as afile:
            chunks = json.load(afile)
            filters = chunks[config.option.modulo_index]
        selected = [item for item in items if item.nodeid in filters]
        deselected = [item for item in items if item.nodeid not in filters]
        if deselected:
            config.hook.pytest_deselected(items=deselected)
        items[:] = selected
    else:
        if config.option.test_filter:
            selected, deselected = _filter_items_by_name(items, config.option.test_filter, config.option.test_suffix)
            if deselected:
                config.hook.pytest_deselected(items=deselected)
            items[:] = selected

        if config.option.modulo > 1:
            items[:] = _split_by_modulo(items, config)
            vq_logger.info("Modulo %s tests are: %s", config.option.modulo_index, [item.nodeid for item in items])

    if config.option.mode == "run":
        for item in items:
            test_item = NotLaunchedTestItem(item.nodeid, config.option.test_suffix)
            config.vq_trace_reporter.on_start_test_class(test_item)
            config.vq_trace_reporter.on_finish_test_case(test_item)
            config.vq_trace_reporter.on_finish_test_class(test_item)
    elif config.option.mode == "list":
        tests = []
        for item in items:
            item = CustomTestItem(item.nodeid, config.option.test_suffix, item.keywords)
            record = {
                "class": item.class_name,
                "test": item.test_name,
                "tags": _item_tags(item.keywords),
            }
            tests.append(record)
        if config.option.test_list_file:
            with open(config.option.test_list_file, "w") as afile:
                json.dump(tests, afile)
        sys.stderr.write(json.dumps(tests))


def pytest_deselected(items):
    config = pytest_config
    if config.option.report_deselected and hasattr(config, "vq_trace_reporter"):
        for item in items:
            deselected_item = DeselectedTestItem(item.nodeid, config.option.test_suffix)
            config.vq_trace_reporter.on_start_test_class(deselected_item)
            config.vq_trace_reporter.on_finish_test_case(deselected_item)
            config.vq_trace_reporter.on_finish_test_class(deselected_item)


# ---------------------------------------------------------------- test call


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    testfunction = pyfuncitem.obj
    if inspect.iscoroutinefunction(testfunction) or inspect.isasyncgenfunction(testfunction):
        msg = "Coroutine functions are not natively supported and have been skipped.\n"
        msg += "You need to install a suitable plugin for your async framework, for example:\n"
        msg += "  - pytest-asyncio\n"
        msg += "  - pytest-trio\n"
        msg += "  - pytest-tornasync"
        warnings.warn(PytestUnhandledCoroutineWarning(msg))
        pytest.skip("coroutine function and no async plugin installed (see warnings)")
    funcargs = pyfuncitem.funcargs
    testargs = {arg: funcargs[arg] for arg in pyfuncitem._fixtureinfo.argnames}
    pyfuncitem.retval = testfunction(**testargs)
    return True


def pytest_make_parametrize_id(config, val, argname):
    if inspect.isfunction(val) and val.__name__ == "<lambda>":
        return str(argname)
    return None


# ---------------------------------------------------------------- reports


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    def logreport(report, result, call):
        test_item = TestItem(report, result, pytest_config.option.test_suffix)
        if not pytest_config.suite_metrics and context.Ctx.get("VQ_PYTEST_START_TIMESTAMP"):
            pytest_config.suite_metrics["pytest_startup_duration"] = call.start - context.Ctx["VQ_PYTEST_START_TIMESTAMP"]
            pytest_config.vq_trace_reporter.dump_suite_metrics()

        pytest_config.vq_trace_reporter.on_log_report(test_item)

        if report.outcome == "failed":
            vq_logger.error(report.longrepr)

        if report.when == "call":
            _collect_test_rusage(item)
            pytest_config.vq_trace_reporter.on_finish_test_case(test_item)
        elif report.when == "setup":
            pytest_config.vq_trace_reporter.on_start_test_class(test_item)
            pytest_config.vq_trace_reporter.on_start_test_case(test_item)
            if report.outcome != "passed":
                pytest_config.vq_trace_reporter.on_finish_test_case(test_item)
        elif report.when == "teardown":
            if report.outcome == "failed":
                pytest_config.vq_trace_reporter.on_start_test_case(test_item)
                pytest_config.vq_trace_reporter.on_finish_test_case(test_item)
            else:
                pytest_config.vq_trace_reporter.on_finish_test_case(test_item, duration_only=True)
            pytest_config.vq_trace_reporter.on_finish_test_class(test_item)

    outcome = yield
    rep = outcome.get_result()
    result = None
    if hasattr(item, "retval") and item.retval is not None:
        result = item.retval
        if not pytest_config.from_vq_test and rep.when == "call":
            ti = TestItem(rep, result, pytest_config.option.test_suffix)
            tr = pytest_config.pluginmanager.getplugin("terminalreporter")
            if tr is not None:
                tr.write_line(
                    "{} - Validating canonical data is not supported when running standalone binary".format(ti),
                    yellow=True,
                    bold=True,
                )
    logreport(rep, result, call)


def pytest_collectreport(report):
    if report.passed:
        return
    if hasattr(pytest_config, "vq_trace_reporter"):
        test_item = TestItem(report, None, pytest_config.option.test_suffix)
        pytest_config.vq_trace_reporter.on_error(test_item)
    else:
        sys.stderr.write(_longrepr_text(report.longrepr))


def _longrepr_text(longrepr):
    if longrepr is None:
        return ""
    if isinstance(longrepr, tuple):
        return "".join(str(part) for part in longrepr)
    return str(longrepr)


_SHORT_TB_LINE = re.compile(r"^(?P<path>[^\n]+?):(?P<line>\d+): in (?P<func>\S+)", re.MULTILINE)


def colorize_short_traceback(text):
    """Puts the outer runner's colour markup into a "short" style traceback."""
    pos = text.find("E   ")
    if pos == -1:
        return text
    head, tail = text[:pos], text[pos:]
    head = _SHORT_TB_LINE.sub(
        lambda m: "[[unimp]]{}[[rst]]:[[alt2]]{}[[rst]]: in [[alt1]]{}[[rst]]".format(
            m.group("path"), m.group("line"), m.group("func")
        ),
        head,
    )
    return head + "[[bad]]" + tail


def _render_longrepr(longrepr):
    if pytest_config is not None and pytest_config.option.tbstyle == "short":
        return colorize_short_traceback(_longrepr_text(longrepr))
    if not hasattr(longrepr, "toterminal"):
        return _longrepr_text(longrepr)
    from _pytest._io import TerminalWriter

    out = io.StringIO()
    writer = TerminalWriter(file=out)
    writer.hasmarkup = True
    writer.code_highlight = False
    longrepr.toterminal(writer)
    return out.getvalue().strip()


def get_formatted_error(report):
    longrepr = report.longrepr
    if isinstance(longrepr, tuple):
        return "".join(_render_longrepr(entry) for entry in longrepr)
    return _render_longrepr(longrepr)


class CustomTestItem(object):
    """A trace record built without a pytest report."""

    status = None

    def __init__(self, nodeid, test_suffix, keywords=None):
        self._result = None
        self.nodeid = nodeid
        self._class_name, self._test_name = tools.split_node_id(nodeid, test_suffix)
        self._duration = 0
        self._error = ""
        self._keywords = keywords if keywords is not None else {}

    @property
    def class_name(self):
        return tools.normalize_name(self._class_name)

    @property
    def test_name(self):
        return tools.normalize_name(self._test_name)

    @property
    def duration(self):
        return self._duration

    @property
    def result(self):
        return self._result

    @property
    def error(self):
        return self._error

    @property
    def keywords(self):
        return self._keywords

    def set_error(self, entry, marker="bad"):
        assert entry != ""
        self._error = "[[{}]]{}".format(marker, entry)

    def __str__(self):
        return "{}::{}".format(self.class_name, self.test_name)


class NotLaunchedTestItem(CustomTestItem):
    status = "not_launched"


class CrashedTestItem(CustomTestItem):
    status = "crashed"


class DeselectedTestItem(CustomTestItem):
    status = "deselected"


class TestItem(CustomTestItem):
    """A trace record built from a pytest report."""

    __test__ = False

    def __init__(self, report, result, test_suffix):
        super(TestItem, self).__init__(report.nodeid, test_suffix, getattr(report, "keywords", None))
        self._duration = getattr(report, "duration", 0) or 0
        self._keywords = getattr(report, "keywords", {}) or {}
        if "not_canonize" not in self._keywords:
            self._result = result
        self._process_report(report)

    def _process_report(self, report):
        when = getattr(report, "when", None)
        if not report.longrepr:
            self._error = "[[bad]]"
        elif when in ("setup", "teardown"):
            self._error = "[[bad]]{} failed:\n{}".format(when, self._error_text(report))
        else:
            self.set_error(report)

        if hasattr(report, "wasxfail"):
            if report.skipped:
                self.status = "xfail"
                self._error = "[[imp]]{}".format(report.wasxfail)
                return
            if report.passed:
                self.status = "xpass"
                self._error = "[[bad]]Test unexpectedly passed"
                return
        if report.skipped:
            self.status = "skipped"
            self._error = "[[bad]]{}".format(_skip_reason(report))
        elif report.passed:
            self.status = "good"
            self._error = "[[bad]]"
        else:
            self.status = "fail"

    @staticmethod
    def _error_text(report):
        return get_formatted_error(report)

    def set_error(self, entry, marker="bad"):
        if isinstance(entry, str):
            return super(TestItem, self).set_error(entry, marker)
        text = self._error_text(entry)
        # The text begins with a tag: short tracebacks bring their own markup.
        self._error = text if text.startswith("[[") else "[[{}]]{}".format(marker, text)

    def set_status(self, status):
        self.status = status


def _skip_reason(report):
    longrepr = report.longrepr
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        return longrepr[2]
    return _longrepr_text(longrepr)


# ---------------------------------------------------------------- trace file


class TraceReportGenerator(object):
    """Writes the trace file: one JSON object a line, flushed line by line.

    Only the process that created the writer writes the trace; copies made
    by forking are diverted to the ".wreckage" file and then end.
    """

    def __init__(self, out_file_path):
        self._filename = out_file_path
        self._wreckage_filename = out_file_path + ".wreckage"
        self._test_messages = {}
        self._test_duration = {}
        # (class, subtest) of the test case that runs now.
        self._current_test = (None, None)
        self._pid = os.getpid()
        # Before truncating anything: a respawned copy must not empty the
        # first process's trace.
        self._check_intricate_respawn()
        self._file = open(out_file_path, "w", encoding="utf-8", errors="backslashreplace")

    def _check_intricate_respawn(self):
        pid_file = self._filename + ".pid"
        try:
            with open(pid_file, "x") as afile:
                afile.write(str(self._pid))
            return
        except FileExistsError:
            pass

        # Another copy of the program traces into the same file.
        if from_vq_test():
            try:
                with open(pid_file) as afile:
                    prev_pid = afile.read()
            except Exception as e:
                prev_pid = "(failed to obtain previous pid: {})".format(e)

            parts = [
                "Aborting test run: test machinery found that the test binary {} has already been run before.".format(
                    sys.executable
                ),
                "Looks like test has incorrect respawn/relaunch logic within test binary.",
                "Test should not try to restart itself - this is a poorly designed test case that leads to errors "
                "and could corrupt internal test machinery files.",
                "Debug info: previous pid:{} current:{}".format(prev_pid, self._pid),
            ]
            msg = "\n".join(parts)
            vq_logger.error(msg)

            with self._wreckage_lock():
                self._dump_wreckage("chunk_event", {"errors": [("fail", "[[bad]]" + msg)]})

            raise Exception(msg)
        # Started by hand, not by the outer runner: a file left by an earlier run.

    def _wreckage_lock(self):
        from library.python.filelock import FileLock

        return _AcquiredLock(FileLock(self._wreckage_filename + ".lock"))

    def _dump_wreckage(self, name, value):
        with open(self._wreckage_filename, "a", encoding="utf-8", errors="backslashreplace") as afile:
            afile.write(_trace_line(name, value))

    def on_start_test_class(self, test_item):
        pytest_config.vq.set_test_item_node_id(test_item.nodeid)
        class_name = test_item.class_name
        self.trace("test-started", {"class": class_name})

    def on_finish_test_class(self, test_item):
        pytest_config.vq.set_test_item_node_id(test_item.nodeid)
        self.trace("test-finished", {"class": test_item.class_name})

    def on_start_test_case(self, test_item):
        class_name = test_item.class_name
        subtest_name = test_item.test_name
        message = {
            "class": class_name,
            "subtest": subtest_name,
        }
        if test_item.nodeid in pytest_config.test_logs:
            message["logs"] = pytest_config.test_logs[test_item.nodeid]
        pytest_config.vq.set_test_item_node_id(test_item.nodeid)
        self._current_test = (class_name, subtest_name)
        self.trace("subtest-started", message)

    def on_finish_test_case(self, test_item, duration_only=False):
        if test_item.result is not None:
            try:
                result = canon.serialize(test_item.result)
            except Exception as e:
                vq_logger.exception("Error while serializing test results")
                test_item.set_error("Invalid test result: {}".format(e))
                test_item.status = "fail"
                result = None
        else:
            result = None

        if duration_only and test_item.nodeid in self._test_messages:
            message = self._test_messages[test_item.nodeid]
        else:
            comment = self._test_messages[test_item.nodeid]["comment"] if test_item.nodeid in self._test_messages else ""
            comment += self._get_comment(test_item)
            message = {
                "class": test_item.class_name,
                "subtest": test_item.test_name,
                "status": test_item.status,
                "comment": comment,
                "result": result,
                "metrics": pytest_config.test_metrics.get(test_item.nodeid),
                "is_diff_test": "diff_test" in test_item.keywords,
                "tags": _item_tags(test_item.keywords),
            }
            if test_item.nodeid in pytest_config.test_logs:
                message["logs"] = pytest_config.test_logs[test_item.nodeid]

        message["time"] = self._test_duration.get(test_item.nodeid, test_item.duration)

        self.trace("subtest-finished", message)
        self._test_messages[test_item.nodeid] = message

    def dump_suite_metrics(self):
        message = {"metrics": pytest_config.suite_metrics}
        self.trace("suite-event", message)

    def on_error(self, test_item):
        self.trace("chunk_event", {"errors": [(test_item.status, self._get_comment(test_item))]})

    def on_log_report(self, test_item):
        if test_item.nodeid in self._test_duration:
            self._test_duration[test_item.nodeid] += test_item.duration
        else:
            self._test_duration[test_item.nodeid] = test_item.duration

    @staticmethod
    def _get_comment(test_item):
        msg = test_item.error
        if msg:
            msg += "[[rst]]"
        return msg

    def _check_sloppy_fork(self, name, value):
        if self._pid == os.getpid():
            return

        vq_logger.error("Skip tracing to avoid data corruption, name = %s, value = %s", name, value)

        try:
            with self._wreckage_lock():
                parts = [
                    "It looks like you have leaked process - it could corrupt internal test machinery files.",
                    "Usually it happens when you casually use fork() without os._exit(),",
                    "which results in two pytest processes running at the same time.",
                    "Pid of the original pytest's process is {}, however current process has {} pid.".format(
                        self._pid, os.getpid()
                    ),
                ]
                if self._current_test[1]:
                    parts.append("Most likely the problem is in '{}' test.".format(tools.SubtestInfo(*self._current_test)))
                else:
                    parts.append(
                        "Most likely new process was created before any test was launched (during the import stage?)."
                    )

                if value.get("comment"):
                    comment = value.get("comment", "").strip()
                    newline_required = "\n" if "\n" in comment else ""
                    parts.append("Debug info: name = '{}' comment:{}{}".format(name, newline_required, comment))
                else:
                    val_str = json.dumps(value, ensure_ascii=False).encode("utf-8")
                    parts.append("Debug info: name = '{}' value = '{}'".format(name, base64.b64encode(val_str)))

                msg = "[[bad]]{}".format("\n".join(parts))
                class_name, subtest_name = self._current_test
                if subtest_name:
                    data = {
                        "class": class_name,
                        "subtest": subtest_name,
                        "status": "fail",
                        "comment": msg,
                    }
                    self._dump_wreckage("subtest-finished", data)
                else:
                    self._dump_wreckage("chunk_event", {"errors": [("fail", msg)]})
        except Exception as e:
            vq_logger.exception(e)
        finally:
            # The copy must not go on running tests, nor clean up its parent's state.
            os._exit(38)

    def trace(self, name, value):
        self._check_sloppy_fork(name, value)
        self._file.write(_trace_line(name, value))
        self._file.flush()


class DryTraceReportGenerator(TraceReportGenerator):
    """The trace writer of runs without a trace file: writes nothing."""

    def __init__(self, *args, **kwargs):
        self._test_messages = {}
        self._test_duration = {}
        self._current_test = (None, None)
        self._pid = os.getpid()

    def trace(self, name, value):
        pass


def _trace_line(name, value):
    event = {
        "timestamp": time.time(),
        "value": value,
        "name": name,
    }
    return json.dumps(event, ensure_ascii=False) + "\n"


class _AcquiredLock(object):
    def __init__(self, lock):
        self._lock = lock

    def __enter__(self):
        self._lock.acquire()
        return self._lock

    def __exit__(self, *exc):
        self._lock.release()
