"""Holders, base classes and the failures of child zivozers."""

import pickle
import sys
import traceback

import pytest

from zivozer.api import sched_pb2, zivozer_pb2
from zivozer.basic.proto.remote_exec_zivozer import RemoteExec, RemoteExecBase
from zivozer.runtime.python import base

EXECUTED = []


def _record(*args):
    EXECUTED.append(args)
    return ValueError("unpickled")


class _Payload(Exception):
    """Unpickling this runs _record: it must never happen to a child's result."""

    def __reduce__(self):
        return _record, ("payload",)


def _python_error_result(et, exc):
    try:
        raise exc
    except Exception:
        tb = traceback.format_exc()
    result = zivozer_pb2.JobResult(success=False, is_python_error=True)
    result.python_error.et = et
    result.python_error.ev = pickle.dumps(exc)
    result.python_error.tb = tb
    return result


def test_holder_statement():
    ctx = zivozer_pb2.Context()
    ctx.entries.add(name="sched", service_name_ctx="SchedulerService")
    inp = zivozer_pb2.JobStatement(name="inner")
    statement = RemoteExec(ctx, inp).statement
    assert statement.name == "RemoteExec" and statement.ctx == ctx
    unpacked = zivozer_pb2.JobStatement()
    assert statement.input.Unpack(unpacked) and unpacked == inp
    assert RemoteExec.Input is zivozer_pb2.JobStatement and RemoteExec.Output is zivozer_pb2.JobResult
    assert base.ZivozerHolder.Context.DESCRIPTOR.full_name == "google.protobuf.Empty"


def test_base_is_built_from_an_instance_or_a_statement():
    job = zivozer_pb2.JobInstance(id="x")
    assert RemoteExecBase(job).zivozer_id == "x"
    assert RemoteExecBase(zivozer_pb2.JobStatement()).zivozer_id == ""
    with pytest.raises(AssertionError, match="<class 'int'>"):
        RemoteExecBase(5)
    with pytest.raises(NotImplementedError):
        RemoteExecBase(job).run()
    impl = RemoteExecBase(job)
    assert isinstance(impl.input, zivozer_pb2.JobStatement) and isinstance(impl.requirements, zivozer_pb2.Requirements)


def test_child_failure_is_rebuilt_without_importing_or_unpickling():
    et = "zivozer_no_such_package.errors:Boom"
    result = _python_error_result(et, _Payload("payload"))
    result.python_error.tb = (
        'Traceback (most recent call last):\n  File "impl.py", line 3, in run\n    raise Boom("it broke")\n'
        "zivozer_no_such_package.errors.Boom: it broke\nsecond line\n")
    cls, exc, tb = base.exception_tuple(result)
    assert cls is base.NonImportableException and isinstance(exc, cls) and tb is None
    assert EXECUTED == []
    assert "zivozer_no_such_package" not in sys.modules
    assert exc.remote_type == et
    assert exc.remote_message == "it broke\nsecond line"
    assert exc.remote_traceback == result.python_error.tb
    assert str(exc) == et + ": it broke\nsecond line"
    with pytest.raises(base.NonImportableException) as raised:
        base.reraise(result)
    assert raised.value.remote_traceback == result.python_error.tb
    assert any(result.python_error.tb.rstrip("\n") in note for note in getattr(raised.value, "__notes__", [""]))


@pytest.mark.parametrize("et, exc, message", [
    ("builtins:ValueError", ValueError("x"), "x"),
    ("builtins:KeyError", KeyError("k"), "'k'"),
    ("builtins:RuntimeError", RuntimeError(), ""),
])
def test_builtin_failures_keep_class_name_and_text(et, exc, message):
    _, rebuilt, _ = base.exception_tuple(_python_error_result(et, exc))
    assert (rebuilt.remote_type, rebuilt.remote_message) == (et, message)
    assert pickle.loads(pickle.dumps(rebuilt)).remote_message == message


class _FakeScheduler(object):
    def __init__(self, result):
        self.result = result
        self.calls = []

    def instance(self, job):
        self.calls.append(("instance", job))
        return sched_pb2.ZivozerId(id="child")

    def schedule(self, zivozer_id):
        self.calls.append(("schedule", zivozer_id.id))
        return zivozer_id

    def wait_for(self, *refs):
        self.calls.append(("wait_for",) + tuple(r.id for r in refs))

    def status(self, *refs):
        return iter([sched_pb2.JobStatus(ready=True, result=self.result)])


class _FakeMemory(object):
    def __init__(self):
        self.saved = {}

    def save(self, name, value):
        self.saved[name] = value


class _Ctx(object):
    def __init__(self, sched):
        self.sched = sched
        self.mem = _FakeMemory()


def _parent(result):
    parent = RemoteExecBase(zivozer_pb2.JobInstance(id="parent"))
    parent.ctx = _Ctx(_FakeScheduler(result))
    return parent


def test_wait_returns_the_child_output():
    child_output = zivozer_pb2.JobResult(error="inner")
    result = zivozer_pb2.JobResult(success=True)
    result.output.Pack(child_output)
    parent = _parent(result)
    holder = RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement(name="leaf"))
    assert parent.wait("the child", holder) == child_output
    kind, job = parent.ctx.sched.calls[0]
    assert kind == "instance" and job.parent_id == "parent" and job.description == "the child"
    assert job.statement == holder.statement
    assert [c[0] for c in parent.ctx.sched.calls] == ["instance", "schedule", "wait_for"]
    assert parent.ctx.mem.saved["the child"].id == "child"


def test_wait_raises_the_child_failure():
    with pytest.raises(Exception, match="^Zivozer failed with error: boom$"):
        _parent(zivozer_pb2.JobResult(error="boom")).wait("c", RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement()))
    failed = _python_error_result("builtins:ValueError", ValueError("bad input"))
    with pytest.raises(base.NonImportableException, match="builtins:ValueError: bad input"):
        _parent(failed).wait("c", RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement()))
