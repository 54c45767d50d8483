"""The ZR domain against the fake ZR proxy, which runs vanilla operations as
local jobs: a zivozer run through the command line's run in the ZR domain, the
job entry and its records, the operation description, and the lazy client."""

import argparse
import json
import logging
import os
import subprocess
import sys
import uuid

import pytest
from google.protobuf import json_format

if not getattr(sys, "is_standalone_binary", False):
    pytest.skip("the native dispatcher lives in the executable", allow_module_level=True)

from __tests__.zivozer.domain.tests import leaf  # noqa: E402
from zivozer.api import spy_pb2, zivozer_pb2  # noqa: E402
from zivozer.domain import oauth  # noqa: E402
from zivozer.domain import zr as zr_domain  # noqa: E402
from zivozer.domain.zr import main as job_main  # noqa: E402

from __tests__.zr.tests.fake_proxy import fast_config

TOKEN = "zr-token-" + uuid.uuid4().hex


@pytest.fixture
def zr_client(proxy, monkeypatch):
    from zr.wrapper import ZrClient

    client = ZrClient(proxy=proxy.address, config=fast_config(
        operation_tracker={"poll_period": 50}, allow_http_requests_to_zr_from_job=True))
    monkeypatch.setattr(zr_domain, "_client", [client])
    monkeypatch.setattr(zr_domain, "TRACKER_POLL_PERIOD", 50)
    monkeypatch.setattr(oauth, "token", TOKEN)
    return client


@pytest.fixture
def program(zr_client, tmp_path, monkeypatch):
    """ZIVOZER_BINARY: a small launcher in the fake cluster that starts this
    executable with the tests' job entry (the stand-in zivozer, then the real entry)."""
    script = "#!/bin/sh\nK_PYTHON_ENTRY_POINT=__tests__.zivozer.domain.tests.leaf:main exec {} \"$@\"\n".format(
        sys.executable)
    path = "//tmp/zivozer_launcher_" + uuid.uuid4().hex
    zr_client.write_file(path, script.encode("utf-8"))
    monkeypatch.setenv("ZIVOZER_BINARY", path)
    leaf.install(monkeypatch)
    return path


def _run_args(quota, domain="ZR"):
    return argparse.Namespace(zivozer="OstraneCheckOperationRelease", domain=domain,
                              input=json.dumps({"ostrane_quota": {"quota_name": quota}}), server=False)


def _events(quota):
    from zivozer.domain import adapter
    from zivozer.runtime import LocalGrpcServerPool, cons_service_ref
    from zivozer.runtime import context as zcontext

    ctx = zcontext.setup(zivozer_pb2.ZR, zivozer_pb2.Context.DESCRIPTOR)
    for entry in LocalGrpcServerPool().setup_services(ctx).entries:
        if entry.name == "spy":
            ref = zivozer_pb2.ServiceRef()
            entry.any.Unpack(ref)
            return list(adapter.Spy(cons_service_ref(ref)).query().events)


def test_a_zivozer_runs_as_a_zr_operation(program, proxy, capsys, caplog):
    from zivozer.cli import main as cli

    quota = "ok-" + uuid.uuid4().hex[:8]
    caplog.set_level(logging.DEBUG)
    child = cli.run(_run_args(quota), logging.getLogger("zivozer"))
    assert child.success and child.output.type_url.endswith("/ostrane.check_operation_release.Output")
    printed = json.loads(capsys.readouterr().out)
    assert printed["success"] is True

    operations = list(proxy.operations.operations.values())
    spec = [op for op in operations if op.type == "vanilla"][-1].raw_spec
    task = spec["tasks"]["task"]
    assert task["command"] == "./zivozer spec.json" and task["job_count"] == 1
    assert task["environment"]["K_PYTHON_ENTRY_POINT"] == "zivozer.domain.zr.main:main"
    assert task["environment"]["ZIVOZER_BINARY"] == program
    assert spec["secure_vault"] == {"pelkin_oauth_token": TOKEN} and spec["fail_on_job_restart"] is True
    # The token travels in the secure vault only: no log line carries it.
    assert TOKEN not in caplog.text


def test_a_failing_zivozer_comes_back_as_a_plain_error(program):
    from zivozer.cli import main as cli

    quota = "fail-" + uuid.uuid4().hex[:8]
    with pytest.raises(RuntimeError, match="^Zivozer failed with error: $"):
        cli.run(_run_args(quota), logging.getLogger("zivozer"))
    events = _events(quota)
    scheduled = [e for e in events if e.state == spy_pb2.Event.SCHEDULED]
    states = [e.state for e in events if e.zivozer_id == scheduled[-1].zivozer_id]
    # Every look at the finished operation tells the spy its outcome.
    assert states[:3] == [spy_pb2.Event.SCHEDULED, spy_pb2.Event.LAUNCHED, spy_pb2.Event.FAILURE]
    assert set(states[2:]) == {spy_pb2.Event.FAILURE}


def test_records_and_status_of_finished_operations(zr_client, proxy, monkeypatch):
    scheduler = zr_domain.ZrScheduler()
    whispers = []
    scheduler.spy = type("Spy", (), {"whisper": lambda self, *args, **kwargs: whispers.append(args)})()
    result = zivozer_pb2.JobResult(success=False, is_python_error=True)
    result.python_error.et = "os:system"
    # A pickled value in a result is never loaded: the result is data.
    result.python_error.ev = b"cos\nsystem\n(S'touch /tmp/never'\ntR."
    stderr = "\n".join([
        json.dumps({"type": "log", "value": "{}"}),
        json.dumps({"type": "result", "value": '{"success": true}'}),
        "not a record",
        json.dumps({"type": "result", "value": json_format.MessageToJson(result)}),
    ])
    assert zr_domain.parse_records(stderr.encode()) == result

    class Operation(object):
        def __init__(self, state, stderr=None):
            self.id, self._state, self._stderr = "op", state, stderr

        def get_state(self):
            from zr.wrapper.operation_commands import OperationState

            return OperationState(self._state)

        def get_jobs_with_error_or_stderr(self):
            return [{"stderr": self._stderr}]

    operations = {"running": Operation("running"), "failed": Operation("failed"),
                  "done": Operation("completed", stderr)}
    monkeypatch.setattr(scheduler, "_operation", lambda zivozer_id: operations[zivozer_id])
    ids = [type("Ref", (), {"id": name})() for name in ("running", "failed", "done")]
    statuses = list(scheduler.GetStatus(iter(ids), None))
    assert [s.ready for s in statuses] == [False, True, True]
    assert statuses[1].result.error == "ZR task failed" and not statuses[1].result.success
    assert statuses[2].result == result
    assert whispers == [("failed", spy_pb2.Event.FAILURE), ("done", spy_pb2.Event.FAILURE)]


def test_operation_description_follows_the_requirements(zr_client):
    requirements = zivozer_pb2.Requirements(disk=10, cpu=2, ram=3, tmpfs=4)
    spec = zr_domain.build_operation_spec("//tmp/spec", "//tmp/bin", requirements, TOKEN).build(client=zr_client)
    task = spec["tasks"]["task"]
    assert spec["scheduling_tag_filter"] == "caddock" and task["disk_space_limit"] == 10485760
    assert task["cpu_limit"] == 2 and task["memory_limit"] == 3 << 20
    assert task["tmpfs_path"] == "tmpfs" and task["tmpfs_size"] == 4 << 20
    assert task["environment"]["TMPFS_PATH"] == "tmpfs"
    plain = zr_domain.build_operation_spec("//tmp/spec", "//tmp/bin", zivozer_pb2.Requirements(), TOKEN).build(
        client=zr_client)
    assert "scheduling_tag_filter" not in plain and "memory_limit" not in plain["tasks"]["task"]
    assert "TMPFS_PATH" not in plain["tasks"]["task"]["environment"]


def test_the_client_is_made_on_first_use(monkeypatch):
    made = []
    monkeypatch.setattr(zr_domain, "_client", [])
    monkeypatch.setattr(zr_domain, "_make_client", lambda: made.append(1) or "client")
    assert made == []
    assert zr_domain.ZR_CLIENT == "client" and zr_domain.ZR_CLIENT == "client"
    assert made == [1]
    with pytest.raises(AttributeError):
        zr_domain.NO_SUCH_NAME


def test_job_entry_without_a_description_prints_its_usage(tmp_path):
    env = dict(os.environ, K_PYTHON_ENTRY_POINT="zivozer.domain.zr.main:main")
    proc = subprocess.run([sys.executable], env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert proc.stdout == "Usage: {} block_spec\n".format(sys.executable)
    assert (tmp_path / "stderr").exists()


def test_log_records_are_json_lines(tmp_path):
    stream = open(tmp_path / "records", "w")
    handler = job_main.JsonStreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(message)s"))
    record = logging.LogRecord("x", logging.INFO, "f.py", 3, "value %s", ("seven",), None)
    handler.emit(record)
    stream.close()
    line = json.loads((tmp_path / "records").read_text())
    assert line["type"] == "log"
    value = json.loads(line["value"])
    assert value["msg"] == "value seven" and value["args"] is None and value["levelname"] == "INFO"


def test_wait_for_tracks_the_operations(zr_client):
    from zr.wrapper.spec_builders import VanillaSpecBuilder

    scheduler = zr_domain.ZrScheduler()
    whispers = []
    scheduler.spy = type("Spy", (), {"whisper": lambda self, *args, **kwargs: whispers.append(args)})()
    operation = zr_client.run_operation(VanillaSpecBuilder().task("t", {"command": "exit 3", "job_count": 1}),
                                        sync=False)
    scheduler._operations["z-wait"] = operation.id
    scheduler.WaitFor(iter([type("Ref", (), {"id": "z-wait"})()]), None)
    assert operation.get_state().is_finished()
    assert whispers == [("z-wait", spy_pb2.Event.FINISHED)]
    status = next(scheduler.GetStatus(iter([type("Ref", (), {"id": "z-wait"})()]), None))
    assert status.ready and status.result.error == "ZR task failed"
