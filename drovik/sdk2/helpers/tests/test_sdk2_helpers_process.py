"""Process logs, stages and progress meters of task code."""

import os
import subprocess

import pytest

from drovik.sdk2 import helpers


class _Context(object):
    def save(self):
        pass

    def __getattr__(self, name):
        return None


class _Task(object):
    def __init__(self, logdir):
        self.Context = _Context()
        self._logdir = logdir

    def log_path(self, *parts):
        return os.path.join(self._logdir, *parts)


@pytest.fixture
def task(tmp_path, monkeypatch):
    from drovik.sdk2.internal.task import TaskMeta
    task = _Task(str(tmp_path))
    monkeypatch.setattr(TaskMeta, "_current", [task])
    return task


def test_named_log_files_are_unique_and_keep_the_last_line(task, tmp_path, caplog):
    for text in ("one\ntwo-without-newline", "again\n"):
        with helpers.ProcessLog(logger="step") as log:
            subprocess.check_call(["printf", text.replace("\n", "\\n")], stdout=log.stdout, stderr=log.stderr)
    assert (tmp_path / "step.out.log").read_text() == "one\ntwo-without-newline\n"
    assert (tmp_path / "step.out.1.log").read_text() == "again\n"
    assert not log.stderr


def test_failed_process_error_names_the_files(task):
    with pytest.raises(helpers.ProcessLog.CalledProcessError) as info:
        with helpers.ProcessLog(logger="failing") as log:
            proc = subprocess.Popen(["sh", "-c", "echo bad >&2; exit 4"], stdout=log.stdout, stderr=log.stderr)
            log.raise_for_status(proc)
    assert info.value.returncode == 4 and "failing.err.log" in info.value.files


def test_stage_runs_at_most_max_runs_times(task):
    ran = []
    for _ in range(5):
        with helpers.MemoizeCreator(task).build(max_runs=3):
            ran.append(1)
    assert len(ran) == 3
    assert task.Context.__dict__["__stage_build_skip_count__"] == 2
    assert task.Context.__dict__["__stage_build_exec_count__"] == 3


def test_progress_meter_publishes_through_the_agent(task):
    published, deleted = [], []

    class Progress(object):
        def insert(self, meter_id, data):
            published.append(data)

        def delete(self, meter_id):
            deleted.append(meter_id)
    task.agentr = type("Agent", (), {"progress_meta": Progress()})()
    now = [0.0]
    with helpers.ProgressMeter("Copy <files>", maxval=4, clock=lambda: now[0]) as meter:
        meter.add(1)          # within the update period: not published
        now[0] = 1.0
        meter.add(1)
    assert [p[0] for p in published] == ["Copy &lt;files&gt;"] * 2 and published[-1][-1] == 50.0
    assert deleted == [meter.id]


def test_sdk_subprocess_logs_registers_and_shows_waits(task, caplog):
    import logging
    import re
    from drovik.sdk2.helpers import process
    sp = helpers.subprocess
    assert sp is subprocess           # the platform's module, not a copy
    published, deleted = [], []

    class Progress(object):
        def insert(self, meter_id, data):
            published.append(data[0])

        def delete(self, meter_id):
            deleted.append(meter_id)

    class Agent(object):
        progress_meta = Progress()

        def register_process(self, pid):
            return pid + 1000000

    task.agentr = Agent()
    caplog.set_level(logging.INFO, logger="sdk2.subprocess")
    subprocess.run(["true"], check=True)          # any Popen of the process, started anywhere
    assert re.fullmatch(r"\[[0-9a-f]{8}\] Running: \['true'\]", caplog.messages[-1])
    assert not list(process.ProcessRegistry)

    with process.ProcessRegistry:
        proc = sp.Popen(["true"])
    proc.wait()
    sp.Popen(["true"]).wait()                     # registration is off again
    recorded = process.ProcessRegistry.finish(collect=lambda processes: processes)
    assert [(p.pid, p.rpid, p.cmd) for p in recorded] == [(proc.pid, proc.pid + 1000000, ["true"])]
    assert published == []                        # no process log: no meter

    with helpers.ProcessLog(task, logger="waited") as log:
        proc = sp.Popen(["echo", "hi"], stdout=log.stdout, stderr=log.stderr)
        proc.wait(timeout=30)
    run_id = re.match(r"\[([0-9a-f]{8})\] Running: \['echo'", [m for m in caplog.messages if "echo" in m][0]).group(1)
    assert published == ["[{}] Waiting process [&#x27;echo&#x27;, &#x27;hi&#x27;] (30 seconds timeout)".format(
        run_id)] and len(deleted) == 1
    with helpers.ProcessLog(task, logger="quiet", set_action=False) as log:
        sp.Popen(["true"], stdout=log.stdout).wait()
    assert len(published) == 1


def test_single_file_storage(tmp_path, monkeypatch):
    from drovik.sdk2.helpers import SingleFileStorage
    monkeypatch.setattr(SingleFileStorage, "_instances", {})
    monkeypatch.setattr("drovik.common.system.inside_the_binary", lambda: False)
    path = str(tmp_path / "sub" / "store.json")
    storage = SingleFileStorage(path)
    assert storage is SingleFileStorage(path) and storage["x"] is None and not storage.loaded
    storage["x"] = {"a": 1}
    storage.save()
    monkeypatch.setattr(SingleFileStorage, "_instances", {})
    again = SingleFileStorage(path, autoload=True)
    assert again is not storage and again.loaded and again["x"] == {"a": 1}
    # inside the program binary the file is not read
    monkeypatch.setattr(SingleFileStorage, "_instances", {})
    monkeypatch.setattr("drovik.common.system.inside_the_binary", lambda: True)
    assert SingleFileStorage(path, autoload=True)["x"] is None
