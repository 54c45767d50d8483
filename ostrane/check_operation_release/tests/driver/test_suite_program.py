"""Runs the release check's test program (--test-param check_program) from
outside and checks its trace and exit status: the whole suite passes against
the source tree, and a missing data file fails the run."""

import json
import os
import shutil
import subprocess

import pytest

import vqtest.common as vc

TESTS_DIR = "ostrane/check_operation_release/tests"
SUITE_SIZE = 15

# Variables of an outer runner that must not reach the runs: under it failures
# would not show in the exit status.
_RUNNER_VARS = ("VQ_TEST_RUNNER", "VQ_TEST_CONTEXT_FILE", "FORCE_EXIT_TESTSFAILED", "PYTEST_ADDOPTS")


def _program():
    program = vc.get_param("check_program")
    if not program:
        pytest.fail("--test-param check_program=<path of check_operation_release_test> is required")
    return program


def _run(source_root, out_dir):
    trace = os.path.join(out_dir, "ktest.report.trace")
    env = {k: v for k, v in os.environ.items() if k not in _RUNNER_VARS}
    completed = subprocess.run(
        [_program(), "--source-root", source_root, "--output-dir", out_dir, "--vq-trace", trace],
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


def test_trace(tmp_path):
    completed, events = _run(vc.source_path(), str(tmp_path / "out"))
    assert completed.returncode == 0, completed.stdout + completed.stderr
    statuses = _final_statuses(events)
    assert len(statuses) == SUITE_SIZE, sorted(statuses)
    assert set(statuses.values()) == {"good"}, statuses
    assert all(name.startswith("test_check_operation_release.py::") for name in statuses), sorted(statuses)
    assert not [e for e in events if e["name"] == "chunk_event"]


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
