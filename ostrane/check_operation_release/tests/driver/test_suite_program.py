"""Runs the release check's test program (--test-param check_program) from
outside and checks its trace and exit status: the whole suite passes against
the source tree, also with every Python tree of the machine hidden, and a
missing data file fails the run. The program is the main executable: it holds
every module and zivozer registration of the project's test program
(--test-param all_packages_program), besides that program's tests."""

import json
import os
import shutil
import subprocess

import pytest

import vqtest.common as vc
from vqtest.common import privileges

TESTS_DIR = "ostrane/check_operation_release/tests"
SUITE_SIZE = 15

# Variables of an outer runner that must not reach the runs: under it failures
# would not show in the exit status.
_RUNNER_VARS = ("VQ_TEST_RUNNER", "VQ_TEST_CONTEXT_FILE", "FORCE_EXIT_TESTSFAILED", "PYTEST_ADDOPTS")


def _program(param="check_program", name="check_operation_release_test"):
    program = vc.get_param(param)
    if not program:
        pytest.fail("--test-param %s=<path of %s> is required" % (param, name))
    return program


def _run(source_root, out_dir, command=list):
    trace = os.path.join(out_dir, "ktest.report.trace")
    env = {k: v for k, v in os.environ.items() if k not in _RUNNER_VARS}
    completed = subprocess.run(
        command([_program(), "--source-root", source_root, "--output-dir", out_dir, "--vq-trace", trace]),
        env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=240,
    )
    with open(trace, encoding="utf-8") as f:
        events = [json.loads(line) for line in f]
    return completed, events


def _final_statuses(events):
    """The last "subtest-finished" status of every test."""
    statuses = {}
    for event in events:
        if event["name"] == "subtest-finished":
            value = event["value"]
            statuses["{}::{}".format(value["class"], value["subtest"])] = value["status"]
    return statuses


def _check_whole_suite_passed(completed, events):
    assert completed.returncode == 0, completed.stdout[-5000:] + completed.stderr[-5000:]
    statuses = _final_statuses(events)
    assert len(statuses) == SUITE_SIZE, sorted(statuses)
    assert set(statuses.values()) == {"good"}, statuses
    assert all(name.startswith("test_check_operation_release.py::") for name in statuses), sorted(statuses)
    assert not [e for e in events if e["name"] == "chunk_event"]


def test_trace(tmp_path):
    _check_whole_suite_passed(*_run(vc.source_path(), str(tmp_path / "out")))


def test_without_python_on_disk(tmp_path):
    privileges.require_private_mounts(str(tmp_path))
    _check_whole_suite_passed(*_run(vc.source_path(), str(tmp_path / "out"), privileges.without_python_trees))


# What a program holds: its modules (tests left out), its built-in modules and
# its zivozer registry, indexed the way the dispatcher's callers index it.
_HOLDINGS = """
import json, sys
from zivozer.runtime import dispatch
dispatch.initialize_zivozer_registry()
print(json.dumps({
    "modules": sorted(m for m in sys.extra_modules if not m.startswith("__tests__.")),
    "builtin": sorted(sys.builtin_module_names),
    "zivozers": {name: dispatch.name_to_impl(name) for name in dispatch.list_zivozer_names()},
}))
"""


def _holdings(program):
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    completed = subprocess.run([program, "-c", _HOLDINGS], env=env, capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.splitlines()[-1])


def test_registry():
    assert _holdings(_program())["zivozers"] == {
        "RemoteExec": ["RemoteExec"],
        "Zivozer": ["OstraneCheckOperationRelease"],
    }


# Held whether the suite imports them or not: the native modules and packages
# that the executable once lacked, one or two of each subsystem.
HELD = [
    "library.python.fs", "library.python.fs.clonefile", "library.python.oauth", "library.python.strings.strings",
    "openssl", "library.python.testing.import_test.import_test",
    "kernel", "api", "infra.vantboned.api",
    "drovik.common", "zr.wrapper", "corvith.type_info", "corvith.type_info.bindings",
    "zivozer.basic.remote_exec", "zivozer.runtime.dispatch",
]


def test_holds_the_tree():
    held = _holdings(_program())
    names = set(held["modules"]) | set(held["builtin"])
    assert [m for m in HELD if m not in names and m + ".__init__" not in names] == []
    # Every module, native module and registration of the tree's packages, and
    # nothing else: what the project's test program, which takes them all,
    # holds besides its tests.
    every = _holdings(_program("all_packages_program", "python_tests"))
    for kind in ("modules", "builtin"):
        lacking = sorted(set(every[kind]) - set(held[kind]))
        extra = sorted(set(held[kind]) - set(every[kind]))
        assert (lacking, extra) == ([], []), kind
    assert held["zivozers"] == every["zivozers"]


def test_missing_data(tmp_path):
    # A source tree holding just the suite's data, less one file.
    source_root = tmp_path / "source"
    shutil.copytree(vc.source_path(os.path.join(TESTS_DIR, "data")), str(source_root / TESTS_DIR / "data"))
    os.remove(str(source_root / TESTS_DIR / "data" / "vq_make2.txt"))

    completed, events = _run(str(source_root), str(tmp_path / "out"))
    assert completed.returncode == 1, completed.stdout + completed.stderr
    statuses = _final_statuses(events)
    failed = sorted(name for name, status in statuses.items() if status != "good")
    assert len(statuses) == SUITE_SIZE
    assert failed == [
        "test_check_operation_release.py::test_artifact_path_from_build_file[b/folder-vq_make2.txt-b/folder/ololo]"]
    assert statuses[failed[0]] == "fail"
