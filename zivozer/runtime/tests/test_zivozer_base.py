"""Holders and base classes of Python zivozers."""

import pytest

from __tests__.zivozer.runtime.tests.runtime_fakes import parent_of
from zivozer.api import zivozer_pb2
from zivozer.basic.proto.remote_exec_zivozer import RemoteExec, RemoteExecBase
from zivozer.runtime.python import base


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


def test_wait_returns_the_child_output():
    child_output = zivozer_pb2.JobResult(error="inner")
    result = zivozer_pb2.JobResult(success=True)
    result.output.Pack(child_output)
    parent = parent_of(result)
    holder = RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement(name="leaf"))
    assert parent.wait("the child", holder) == child_output
    kind, job = parent.ctx.sched.calls[0]
    assert kind == "instance" and job.parent_id == "parent" and job.description == "the child"
    assert job.statement == holder.statement
    assert [c[0] for c in parent.ctx.sched.calls] == ["instance", "schedule", "wait_for"]
    assert parent.ctx.mem.saved["the child"].id == "child"


def test_a_failure_that_is_no_python_error_is_raised_with_its_text():
    parent = parent_of(zivozer_pb2.JobResult(error="boom"))
    with pytest.raises(Exception) as raised:
        parent.wait("c", RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement()))
    assert type(raised.value) is Exception and str(raised.value) == "Zivozer failed with error: boom"


def test_the_restoring_names_are_those_of_the_base_module():
    # Results name the fallback class by this module, as they always have.
    assert base.NonImportableException.__module__ == base.__name__
    assert all(callable(getattr(base, name)) for name in ("exception_tuple", "reraise", "StandIn"))
