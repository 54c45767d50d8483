"""RemoteExec end to end: a job goes through the native dispatcher, RemoteExec
schedules its input on the local scheduler, the child runs on a job thread
through the in-process executor, and the child's result comes back."""

import sys
import uuid

import pytest

if not getattr(sys, "is_standalone_binary", False):
    pytest.skip("the native dispatcher lives in the executable", allow_module_level=True)

import zivozer.runtime as runtime  # noqa: E402
from ostrane.check_operation_release.proto import zivozer_pb2 as check_pb2  # noqa: E402
from ostrane.check_operation_release.proto.zivozer_zivozer import ZivozerBase as CheckBase  # noqa: E402
from zivozer.api import spy_pb2, zivozer_pb2  # noqa: E402
from zivozer.basic.proto import remote_exec_pb2  # noqa: E402
from zivozer.basic.proto.remote_exec_zivozer import RemoteExec  # noqa: E402
from zivozer.domain import adapter  # noqa: E402
from zivozer.runtime import LocalGrpcServerPool, cons_service_ref, utils  # noqa: E402
from zivozer.runtime import context as zcontext  # noqa: E402

CHECK_PATH = "ostrane.check_operation_release.impl:CheckOperationRelease"


class QuietCheck(CheckBase):
    """Stands for the release check's implementation."""

    def run(self):
        if self.input.ostrane_quota.quota_name.startswith("fail"):
            raise ValueError("quota " + self.input.ostrane_quota.quota_name)


@pytest.fixture
def leaf(monkeypatch):
    real = utils.import_symbol
    monkeypatch.setattr(utils, "import_symbol", lambda path: QuietCheck if path == CHECK_PATH else real(path))


def _context():
    return zcontext.setup(zivozer_pb2.LOCAL, remote_exec_pb2.RemoteExecContext.DESCRIPTOR)


def _remote_exec(child):
    job = zivozer_pb2.JobInstance(id="remote-" + uuid.uuid4().hex)
    job.statement.CopyFrom(RemoteExec(_context(), child).statement)
    return job


def _check_statement(quota):
    inp = check_pb2.Input()
    inp.ostrane_quota.quota_name = quota
    statement = zivozer_pb2.JobStatement(name="OstraneCheckOperationRelease")
    statement.input.Pack(inp)
    statement.ctx.CopyFrom(_context())
    return statement


def _spy():
    for entry in LocalGrpcServerPool().setup_services(_context()).entries:
        if entry.name == "spy":
            ref = zivozer_pb2.ServiceRef()
            entry.any.Unpack(ref)
            return adapter.Spy(cons_service_ref(ref))


def _child_events(quota):
    events = list(_spy().query().events)
    scheduled = [e for e in events if e.state == spy_pb2.Event.SCHEDULED and quota in e.metadata]
    assert len(scheduled) == 1, events
    return [e for e in events if e.zivozer_id == scheduled[0].zivozer_id]


def test_remote_exec_runs_its_input_through_the_local_scheduler(leaf):
    quota = "ok-" + uuid.uuid4().hex[:8]
    result = runtime.launch(_remote_exec(_check_statement(quota)))
    assert result.success, result
    child = zivozer_pb2.JobResult()
    assert result.output.Unpack(child)
    assert child.success and child.output.type_url.endswith("/ostrane.check_operation_release.Output")

    events = _child_events(quota)
    assert [e.state for e in events] == [spy_pb2.Event.SCHEDULED, spy_pb2.Event.LAUNCHED, spy_pb2.Event.SUCCESS]
    assert events[0].zivozer_name == "OstraneCheckOperationRelease" and events[0].parent_id == ""
    assert len({e.run_id for e in events}) == 1 and events[0].run_id
    assert events[2].metadata == "{}"


def test_a_failing_child_travels_in_the_output(leaf):
    quota = "fail-" + uuid.uuid4().hex[:8]
    result = runtime.launch(_remote_exec(_check_statement(quota)))
    assert result.success
    child = zivozer_pb2.JobResult()
    assert result.output.Unpack(child)
    assert not child.success and child.is_python_error and child.error == ""
    assert child.python_error.et == "builtins:ValueError"
    assert child.python_error.tb.rstrip().endswith("ValueError: quota " + quota)
    assert [e.state for e in _child_events(quota)][-1] == spy_pb2.Event.FAILURE


def test_a_child_that_cannot_be_instanced_fails_remote_exec():
    result = runtime.launch(_remote_exec(zivozer_pb2.JobStatement(name="NoSuchImpl")))
    assert not result.success and not result.is_python_error
    assert "Cannot find zivozer 'NoSuchImpl'" in result.error
