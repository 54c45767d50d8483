"""Drives the sample test program (tests/sample) and checks what the runner
leaves behind: exit statuses, run.log, per-test logs, the trace file and its
companions. The sample program's path comes from --test-param runner_sample.
"""

import json
import os
import re
import subprocess

import pytest

import vqtest.common as vc

# Variables of the outer runner that must not leak into the sample runs.
_RUNNER_VARS = (
    "VQ_TEST_RUNNER",
    "VQ_TEST_CONTEXT_FILE",
    "FORCE_EXIT_TESTSFAILED",
    "VQ_PYTEST_DISABLE_DOCTEST",
    "CONFTEST_LOAD_POLICY",
    "SAMPLE_BROKEN_IMPORT",
    "PYTEST_ADDOPTS",
)


def _sample_program():
    program = vc.get_param("runner_sample")
    if not program:
        pytest.fail("--test-param runner_sample=<path of the sample test program> is required")
    return program


class Run(object):
    def __init__(self, out_dir, completed):
        self.out_dir = out_dir
        self.rc = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    @property
    def trace_path(self):
        return os.path.join(self.out_dir, "trace")

    def events(self, path=None):
        with open(path or self.trace_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def finished(self):
        """Last "subtest-finished" value of every test, by short test name."""
        result = {}
        for event in self.events():
            if event["name"] == "subtest-finished":
                value = event["value"]
                result[short_name(value["class"], value["subtest"])] = value
        return result

    def started(self):
        return {
            short_name(e["value"]["class"], e["value"]["subtest"])
            for e in self.events()
            if e["name"] == "subtest-started"
        }

    def chunk_errors(self):
        return [error for e in self.events() if e["name"] == "chunk_event" for error in e["value"]["errors"]]


_SAMPLE_FILE = re.compile(r"^.*?(test_sample_\w+\.py)")


def short_name(class_name, test_name):
    """test_sample_x.py[::Class]::test, whatever package prefix the program gives."""
    return "{}::{}".format(_SAMPLE_FILE.sub(r"\1", class_name), test_name)


def _run(tmp_path, command, env=None):
    run_env = {k: v for k, v in os.environ.items() if k not in _RUNNER_VARS and not k.endswith("TOKEN")}
    run_env.update(env or {})
    return subprocess.run(
        command, env=run_env, cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300
    )


def run_sample(tmp_path, *args, env=None, trace=True, out_name="out"):
    out_dir = os.path.join(str(tmp_path), out_name)
    command = [_sample_program(), "--output-dir", out_dir]
    if trace:
        command += ["--vq-trace", os.path.join(out_dir, "trace")]
    command += list(args)
    return Run(out_dir, _run(tmp_path, command, env))


@pytest.fixture(scope="module")
def listing(tmp_path_factory):
    """The sample suite's test list (class, test, tags), from listing mode."""
    tmp_path = tmp_path_factory.mktemp("listing")
    list_file = os.path.join(str(tmp_path), "tests.json")
    run = run_sample(tmp_path, "--collect-only", "--test-list-file", list_file, trace=False)
    assert run.rc == 0, run.stdout + run.stderr
    with open(list_file) as f:
        tests = json.load(f)
    return tests


@pytest.fixture(scope="module")
def module_names(listing):
    """Short file name (test_sample_x.py) -> the module's name in the program."""
    names = {}
    for test in listing:
        file_name = test["class"].split("::")[0]
        names[_SAMPLE_FILE.sub(r"\1", file_name)] = file_name
    return names


def test_listing_mode(tmp_path, listing):
    list_file = os.path.join(str(tmp_path), "again.json")
    run = run_sample(tmp_path, "--collect-only", "--test-list-file", list_file)
    assert run.rc == 0
    # Listing writes no run.log and no trace file, and prints the list to stderr.
    assert not os.path.exists(os.path.join(run.out_dir, "run.log"))
    assert not os.path.exists(run.trace_path)
    assert json.dumps(listing) in run.stderr

    by_name = {short_name(t["class"], t["test"]): t for t in listing}
    assert "sample_tag" in by_name["test_sample_pass.py::test_tagged"]["tags"]
    assert "test_sample_pass.py::TestGroup::test_one" in by_name
    assert "test_sample_pass.py::test_param[1]" in by_name
    assert any(name.endswith(".doubled") for name in by_name), sorted(by_name)


def test_passing_run_writes_logs_and_trace(tmp_path):
    run = run_sample(tmp_path, "--test-filter", "test_sample_pass.py::test_good")
    assert run.rc == 0, run.stdout + run.stderr
    assert os.path.isfile(os.path.join(run.out_dir, "run.log"))
    logs = [f for f in os.listdir(run.out_dir) if f.endswith(".log") and f != "run.log"]
    assert [_SAMPLE_FILE.sub(r"\1", f) for f in logs] == ["test_sample_pass.py.test_good.log"]
    with open(run.trace_path + ".pid") as f:
        assert int(f.read()) > 0

    with open(run.trace_path, encoding="utf-8") as f:
        lines = f.readlines()
    assert all(list(json.loads(line)) == ["timestamp", "value", "name"] for line in lines)

    events = run.events()
    assert [(e["name"], e["value"].get("status")) for e in events] == [
        # selection: recorded as not launched until it runs
        ("test-started", None),
        ("subtest-finished", "not_launched"),
        ("test-finished", None),
        # setup hook, before pytest's setup report
        ("test-started", None),
        ("subtest-started", None),
        # the first report of the run
        ("suite-event", None),
        # setup report
        ("test-started", None),
        ("subtest-started", None),
        # call report, then the teardown's repeat with the whole time
        ("subtest-finished", "good"),
        ("subtest-finished", "good"),
        ("test-finished", None),
    ]
    assert {short_name(e["value"]["class"], e["value"].get("subtest", "")) for e in events if "class" in e["value"]} <= {
        "test_sample_pass.py::",
        "test_sample_pass.py::test_good",
    }
    finished = [e["value"] for e in events if e["name"] == "subtest-finished"]
    assert finished[0]["comment"] == "" and finished[0]["time"] == 0
    assert finished[1]["comment"] == "[[bad]][[rst]]"
    assert finished[2]["comment"] == finished[1]["comment"]
    assert finished[2]["time"] >= finished[1]["time"] > 0
    assert set(finished[2]["logs"]) == {"log", "logsdir"}
    assert "ru_rss" in finished[2]["metrics"]
    assert all("logs" in e["value"] for e in events if e["name"] == "subtest-started")
    assert events[5]["value"]["metrics"]["pytest_startup_duration"] > 0


def test_returned_value_is_the_result(tmp_path):
    run = run_sample(tmp_path, "--test-filter", "test_sample_pass.py::test_returns_value")
    assert run.rc == 0, run.stdout + run.stderr
    assert run.finished()["test_sample_pass.py::test_returns_value"]["result"] == {"a": ["b'x'", None], "b": 1}
    with open(run.trace_path, encoding="utf-8") as f:
        assert '"result": {"a": ["b\'x\'", null], "b": 1}' in f.read()


def test_failure_records(tmp_path):
    filters = ["test_assert_fails", "test_setup_fails", "test_teardown_fails", "test_bad_result", "test_skipped", "test_xfail"]
    args = []
    for name in filters:
        args += ["--test-filter", "test_sample_fail.py::" + name]
    run = run_sample(tmp_path, *args, env={"VQ_TEST_RUNNER": "1"})
    # Under the outer runner failures travel only in the trace.
    assert run.rc == 0, run.stdout + run.stderr
    finished = run.finished()

    def record(name):
        return finished["test_sample_fail.py::" + name]

    assert record("test_assert_fails")["status"] == "fail"
    assert record("test_assert_fails")["comment"].startswith("[[bad]]")
    assert record("test_assert_fails")["comment"].endswith("[[rst]]")
    assert "assert 1 == 2" in record("test_assert_fails")["comment"]
    assert record("test_setup_fails")["status"] == "fail"
    assert record("test_setup_fails")["comment"].startswith("[[bad]]setup failed:\n")
    assert record("test_teardown_fails")["status"] == "fail"
    assert "[[bad]]teardown failed:\n" in record("test_teardown_fails")["comment"]
    assert record("test_bad_result")["status"] == "fail"
    assert "Invalid test result: Cannot serialize value '" in record("test_bad_result")["comment"]
    assert record("test_bad_result")["result"] is None
    assert record("test_skipped")["status"] == "skipped"
    assert "not today" in record("test_skipped")["comment"]
    assert record("test_xfail")["status"] == "xfail"
    assert record("test_xfail")["comment"] == "[[imp]]known bug[[rst]]"


@pytest.mark.parametrize(
    "args, env, expected",
    [
        (["--test-filter", "test_sample_fail.py::test_assert_fails"], {}, 1),
        (["--test-filter", "test_sample_fail.py::test_assert_fails"], {"VQ_TEST_RUNNER": "1"}, 0),
        # The exit mapping needs exactly "1".
        (["--test-filter", "test_sample_fail.py::test_assert_fails"], {"VQ_TEST_RUNNER": "yes"}, 1),
        # A variable left from outside is removed before the run.
        (
            ["--test-filter", "test_sample_fail.py::test_assert_fails"],
            {"VQ_TEST_RUNNER": "1", "FORCE_EXIT_TESTSFAILED": "1"},
            0,
        ),
        # A test that asks to be restarted keeps the failure status.
        (["--test-filter", "test_sample_fail.py::test_restart"], {"VQ_TEST_RUNNER": "1"}, 1),
        (["--test-filter", "test_sample_pass.py::test_good"], {}, 0),
        # No tests collected counts as success.
        (["--test-filter", "no_such_test_anywhere"], {}, 0),
        # Usage errors keep pytest's code.
        (["--mode", "bogus"], {}, 4),
        (["--test-log-level", "loud"], {}, 4),
        (["--no-such-option"], {}, 4),
        (["--test-param", "novalue"], {}, 4),
        # An unknown partition mode fails the selection: pytest's internal error.
        (["--modulo", "2", "--partition-mode", "RANDOM"], {}, 3),
    ],
)
def test_exit_status(tmp_path, args, env, expected):
    run = run_sample(tmp_path, *args, env=env)
    assert run.rc == expected, run.stdout + run.stderr


_NO_BUILD_CONTEXT = "Run vq make -t before running test binary"


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["test_sample_pass.py"],
        ["--source-root", "/nonexistent"],
        ["--test-filter", "test_sample_pass.py::test_good", "--vq-trace", "trace"],
    ],
    ids=["no arguments", "a file", "a source root that does not exist", "a filter and a trace"],
)
def test_without_output_directory_is_a_usage_error(tmp_path, args):
    # Nothing in the working directory to detect the output directory from.
    completed = _run(tmp_path, [_sample_program()] + args)
    output = completed.stdout + completed.stderr
    assert completed.returncode == 4, output
    # One line: the words, then what to give instead, the output directory first.
    lines = [line for line in output.splitlines() if line.strip()]
    program = os.path.basename(_sample_program())
    assert lines == [
        "ERROR: {}, or give its output directory: {} --output-dir DIR [--source-root .] [pytest options]".format(
            _NO_BUILD_CONTEXT, program
        )
    ], output
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_needs_no_build_context(tmp_path, option):
    completed = _run(tmp_path, [_sample_program(), option])
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert completed.stderr == ""
    assert completed.stdout.startswith("usage: ")
    for runner_option in ("--output-dir=OUTPUT_DIR", "--source-root=SOURCE_ROOT", "--test-filter=TEST_FILTER"):
        assert runner_option in completed.stdout
    assert os.listdir(str(tmp_path)) == []


def test_listing_mode_keeps_failure_status(tmp_path):
    env = {"VQ_TEST_RUNNER": "1", "SAMPLE_BROKEN_IMPORT": "value"}
    assert run_sample(tmp_path, "--collect-only", env=env, out_name="list").rc == 1
    # The same collection error in a normal run under the outer runner: only in the trace.
    run = run_sample(tmp_path, "--test-filter", "test_sample_pass.py::test_good", env=env, out_name="run")
    assert run.rc == 0
    assert len(run.chunk_errors()) == 2  # the module and its doctests


def test_canonical_note_only_when_standalone(tmp_path):
    args = ("--test-filter", "test_sample_pass.py::test_returns_value")
    note = "Validating canonical data is not supported when running standalone binary"
    assert note in run_sample(tmp_path, *args, out_name="alone").stdout
    # Started by the outer runner whatever the variable's value.
    assert note not in run_sample(tmp_path, *args, env={"VQ_TEST_RUNNER": "yes"}, out_name="runner").stdout


@pytest.mark.parametrize(
    "broken, exception_text",
    [
        ("value", "ValueError: broken on purpose"),
        # UnicodeDecodeError cannot be built from one message: a RuntimeError
        # chained to the original stands in.
        ("unicode", "RuntimeError"),
    ],
)
def test_import_error_is_a_collection_error(tmp_path, broken, exception_text):
    run = run_sample(tmp_path, "--test-filter", "test_sample_pass.py::test_good", env={"SAMPLE_BROKEN_IMPORT": broken})
    assert run.rc == 1
    errors = run.chunk_errors()
    assert errors
    status, comment = errors[0]
    assert status == "fail"
    assert comment.startswith("[[bad]]") and comment.endswith("[[rst]]")
    assert re.search(
        r'Failed to load module "__tests__\.[\w.]*test_sample_broken" and obtain list of tests due to an error', comment
    )
    assert exception_text in comment
    if broken == "unicode":
        assert "UnicodeDecodeError" in comment
    # The other modules still ran.
    assert run.finished()["test_sample_pass.py::test_good"]["status"] == "good"


def test_name_filters(tmp_path, module_names):
    pass_module = module_names["test_sample_pass.py"]
    cases = [
        # a whole module by its name (no "::", no "*")
        ([pass_module], None),
        # a class and a test
        (["test_sample_pass.py::TestGroup::test_one"], {"test_sample_pass.py::TestGroup::test_one"}),
        # brackets of parameter ids match literally
        (["*test_sample_pass.py::test_param[1]"], {"test_sample_pass.py::test_param[1]"}),
        (["*test_sample_pass.py::TestGroup::*"], {"test_sample_pass.py::TestGroup::" + t for t in ("test_one", "test_two", "test_three")}),
    ]
    for i, (filters, expected) in enumerate(cases):
        args = []
        for flt in filters:
            args += ["--test-filter", flt]
        run = run_sample(tmp_path, *args, out_name="out{}".format(i))
        assert run.rc == 0, (filters, run.stdout + run.stderr)
        started = run.started()
        if expected is None:
            assert started and all(name.startswith("test_sample_pass.py::") for name in started), started
            assert "test_sample_pass.py::TestGroup::test_two" in started
        else:
            assert started == expected, filters


def test_file_filter(tmp_path, module_names):
    fork_module = module_names["test_sample_fork.py"]
    path = fork_module[: -len(".py")].replace(".", "/") + ".py"
    run = run_sample(tmp_path, "--test-file-filter", path)
    assert run.rc == 0
    assert run.started() == {"test_sample_fork.py::test_leaked_fork"}

    # Repeated, the option keeps each of the files it names, and only those.
    pass_module = module_names["test_sample_pass.py"]
    run = run_sample(tmp_path, "--test-file-filter", path, "--test-file-filter", pass_module, out_name="out2")
    assert run.rc == 0
    started = run.started()
    assert "test_sample_fork.py::test_leaked_fork" in started
    assert "test_sample_pass.py::TestGroup::test_two" in started
    assert {name.split("::")[0] for name in started} == {"test_sample_fork.py", "test_sample_pass.py"}


def test_modulo_chunks(tmp_path):
    def chunks(*extra):
        result = []
        for index in range(3):
            run = run_sample(
                tmp_path,
                "--test-filter",
                "*test_sample_pass.py::*",
                "--modulo",
                "3",
                "--modulo-index",
                str(index),
                *extra,
                out_name="chunk{}{}".format(index, len(extra))
            )
            assert run.rc == 0, run.stdout + run.stderr
            result.append(run.started())
        return result

    everything = run_sample(tmp_path, "--test-filter", "*test_sample_pass.py::*", out_name="all").started()
    for extra in [(), ("--split-by-tests",), ("--partition-mode", "MODULO")]:
        parts = chunks(*extra)
        assert set().union(*parts) == everything, extra
        assert sum(len(p) for p in parts) == len(everything), extra
        group = {name for name in everything if "::TestGroup::" in name}
        if not extra or extra[0] == "--partition-mode":
            # A class stays in one chunk.
            assert any(group <= part for part in parts), (extra, parts)


def test_test_list_path(tmp_path):
    chunk_file = os.path.join(str(tmp_path), "chunks.json")
    listing = run_sample(tmp_path, "--collect-only", "--test-list-file", chunk_file, trace=False, out_name="list")
    assert listing.rc == 0
    with open(chunk_file) as f:
        tests = json.load(f)
    wanted = [t for t in tests if t["test"] in ("test_good", "test_one")]
    node_ids = [t["class"] + "::" + t["test"] for t in wanted]
    with open(chunk_file, "w") as f:
        json.dump([[], node_ids], f)

    run = run_sample(tmp_path, "--test-list-path", chunk_file, "--modulo-index", "1", "--report-deselected")
    assert run.rc == 0, run.stdout + run.stderr
    assert run.started() == {"test_sample_pass.py::test_good", "test_sample_pass.py::TestGroup::test_one"}
    statuses = {value["status"] for value in run.finished().values()}
    assert "deselected" in statuses


def test_test_param(tmp_path):
    run = run_sample(
        tmp_path, "--test-filter", "test_sample_pass.py::test_test_param", "--test-param", "sample=b=c"
    )
    assert run.rc == 0
    assert run.finished()["test_sample_pass.py::test_test_param"]["result"] == "b=c"


def test_tokens_masked_in_logs(tmp_path):
    secret = "s3cr3t-value-for-the-runner"
    run = run_sample(
        tmp_path,
        "--test-filter",
        "test_sample_pass.py::test_logs_token",
        env={"SAMPLE_TOKEN": secret, "SHORT_TOKEN": "Q"},
    )
    assert run.rc == 0
    test_logs = [f for f in os.listdir(run.out_dir) if f.endswith("test_logs_token.log")]
    assert len(test_logs) == 1
    for name in ("run.log", test_logs[0]):
        with open(os.path.join(run.out_dir, name), encoding="utf-8") as f:
            text = f.read()
        assert "token is <[SECRET]> short is <[SECRET]>" in text, name
        assert secret not in text


def test_fixtures_metrics_and_links(tmp_path):
    run = run_sample(tmp_path, "--test-filter", "test_sample_pass.py::test_fixtures")
    assert run.rc == 0, run.stdout + run.stderr
    record = run.finished()["test_sample_pass.py::test_fixtures"]
    assert record["metrics"]["answer"] == 42
    assert record["logs"]["attached"] == os.path.join(run.out_dir, "attached.txt")


def test_doctests(tmp_path):
    run = run_sample(tmp_path, "--test-filter", "*doubled")
    assert run.rc == 0
    assert [name for name in run.started() if name.endswith(".doubled")]
    for value in ("yes", "0"):
        run = run_sample(tmp_path, "--test-filter", "*doubled", env={"VQ_PYTEST_DISABLE_DOCTEST": value}, out_name=value)
        assert run.rc == 0
        assert not run.started()


def test_conftests_and_coroutines(tmp_path):
    run = run_sample(
        tmp_path,
        "--test-filter",
        "test_sample_pass.py::test_conftest_order",
        "--test-filter",
        "test_sample_pass.py::test_conftest_fixture",
        "--test-filter",
        "test_sample_pass.py::test_coroutine",
    )
    assert run.rc == 0, run.stdout + run.stderr
    finished = run.finished()
    assert finished["test_sample_pass.py::test_conftest_order"]["status"] == "good"
    assert finished["test_sample_pass.py::test_conftest_fixture"]["status"] == "good"
    coroutine = finished["test_sample_pass.py::test_coroutine"]
    assert coroutine["status"] == "skipped"
    assert "coroutine function and no async plugin installed (see warnings)" in coroutine["comment"]


def test_leaked_process_goes_to_wreckage(tmp_path):
    run = run_sample(tmp_path, "--test-filter", "test_sample_fork.py::test_leaked_fork")
    assert run.rc == 0, run.stdout + run.stderr
    # The copy was stopped with status 38 (the test checks it) before tracing.
    assert run.finished()["test_sample_fork.py::test_leaked_fork"]["status"] == "good"
    wreckage = run.events(run.trace_path + ".wreckage")
    assert len(wreckage) == 1
    assert wreckage[0]["name"] == "subtest-finished"
    assert wreckage[0]["value"]["status"] == "fail"
    assert "It looks like you have leaked process" in wreckage[0]["value"]["comment"]


def test_respawn_is_refused_under_the_outer_runner(tmp_path):
    args = ("--test-filter", "test_sample_pass.py::test_good")
    first = run_sample(tmp_path, *args, env={"VQ_TEST_RUNNER": "1"})
    assert first.rc == 0
    with open(first.trace_path, encoding="utf-8") as f:
        first_trace = f.read()

    second = run_sample(tmp_path, *args, env={"VQ_TEST_RUNNER": "1"})
    assert second.rc == 3
    wreckage = second.events(second.trace_path + ".wreckage")
    assert wreckage[0]["name"] == "chunk_event"
    assert "Aborting test run: test machinery found that the test binary" in wreckage[0]["value"]["errors"][0][1]
    # The first run's trace is left as it was.
    with open(first.trace_path, encoding="utf-8") as f:
        assert f.read() == first_trace

    # Started by hand: a pid file left by an earlier run is ignored.
    assert run_sample(tmp_path, *args).rc == 0


def test_graceful_shutdown_interrupts_the_run(tmp_path):
    run = run_sample(
        tmp_path,
        "--test-filter",
        "test_sample_fail.py::test_graceful_shutdown",
        "--test-filter",
        "test_sample_pass.py::test_good",
        env={"SAMPLE_SHUTDOWN": "1", "VQ_TEST_RUNNER": "1"},
    )
    assert run.rc == 2, run.stdout + run.stderr
    assert "Graceful shutdown requested" in run.stdout
    # The run stopped before the next test.
    assert "test_sample_pass.py::test_good" not in run.started()


def test_local_conftest_policy_names_tests_by_file(tmp_path):
    run = run_sample(tmp_path, "--test-filter", "test_sample_pass.py::test_good", env={"CONFTEST_LOAD_POLICY": "LOCAL"})
    assert run.rc == 0, run.stdout + run.stderr
    classes = {e["value"]["class"] for e in run.events() if "class" in e["value"]}
    # The node id is the module's file name: the class is its base name.
    assert classes == {"test_sample_pass.py"}


def test_profile(tmp_path):
    run = run_sample(tmp_path, "--profile-pytest", "--test-filter", "test_sample_pass.py::test_good")
    assert run.rc == 0
    assert os.path.isfile(os.path.join(run.out_dir, "pytest.profile"))
    assert "cumulative" in run.stderr


def test_tests_over_their_time_limit_fail_and_the_run_goes_on(tmp_path, module_names):
    run = run_sample(tmp_path, "--test-file-filter", module_names["test_sample_timeout.py"])
    assert run.rc == 1, run.stdout + run.stderr
    finished = run.finished()
    over = [
        "test_sleeps_past_its_limit",
        "test_waits_for_an_event_nobody_sets",
        "test_waits_in_the_event_loop",
        "test_teardown_runs_past_the_limit",
    ]
    for name in over:
        record = finished["test_sample_timeout.py::" + name]
        assert record["status"] == "fail", (name, record)
        assert "ran longer than its limit of 1 s" in record["comment"], (name, record["comment"])
        # Every thread's stack went into the test's own log.
        with open(record["logs"]["log"], encoding="utf-8") as f:
            log = f.read()
        assert "is over its limit of 1 s; stacks of all threads:" in log, name
        assert "most recent call first" in log, name
    assert finished["test_sample_timeout.py::test_runs_after_them"]["status"] == "good"


def test_time_limit_option(tmp_path, module_names):
    module = module_names["test_sample_pass.py"]
    # A limit of 0 turns limits off; the mark's absence means the option's value holds.
    run = run_sample(tmp_path, "--test-file-filter", module, "--timeout", "0")
    assert run.rc == 0, run.stdout + run.stderr
    assert run_sample(tmp_path, "--timeout", "soon", out_name="bad").rc == 4
