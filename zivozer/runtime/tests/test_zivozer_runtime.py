"""zivozer.runtime: the helpers the native wrapper calls, error carrying,
context objects and context set-up."""

import pickle

import grpc
import pytest

import zivozer.runtime as runtime
from zivozer.api import mem_pb2, sched_pb2, spy_pb2, zivozer_pb2
from zivozer.basic.proto import remote_exec_pb2
from zivozer.basic.proto.remote_exec_zivozer import RemoteExecBase
from zivozer.domain import adapter
from zivozer.runtime import context as zcontext
from zivozer.runtime import utils


class Echo(RemoteExecBase):
    def run(self):
        self.output.error = "echo:" + self.input.name
        self.output.success = self.zivozer_id == "job-1"


class Failing(RemoteExecBase):
    def run(self):
        raise ValueError("x")


class ReduceFails(Exception):
    def __reduce__(self):
        raise TypeError("no pickling")


class Unpicklable(RemoteExecBase):
    def run(self):
        raise ReduceFails("cannot travel")


class BadOutput(RemoteExecBase):
    def run(self):
        self.output = "not a message"


class FailingWithBadOutput(RemoteExecBase):
    def run(self):
        self.output = "not a message"
        raise KeyError("first")


class WithDefaults(RemoteExecBase):
    @classmethod
    def setup_default_input(cls, input):
        input.name = "default-name"
        input.requirements.cpu = 4

    @classmethod
    def setup_requirements(cls, requirements, input):
        if input.name == "needs-ram":
            requirements.ram = 1024


def _job(impl_cls, name="", job_id="job-1"):
    job = zivozer_pb2.JobInstance(id=job_id)
    job.statement.name = "whatever"
    job.statement.input.Pack(zivozer_pb2.JobStatement(name=name))
    return job


def _execute(impl_cls, **kwargs):
    data = runtime.execute_helper(utils.symbol_path(impl_cls).encode(), _job(impl_cls, **kwargs).SerializeToString())
    assert isinstance(data, bytes)
    return zivozer_pb2.JobResult.FromString(data)


def test_successful_run_packs_the_output():
    result = _execute(Echo, name="in")
    assert result.success and not result.is_python_error and not result.error
    output = zivozer_pb2.JobResult()
    assert result.output.Unpack(output)
    assert output.error == "echo:in" and output.success


def test_a_raising_implementation_carries_its_python_error():
    result = _execute(Failing)
    assert not result.success
    assert result.is_python_error
    assert result.error == ""
    assert result.python_error.et == "builtins:ValueError"
    assert result.python_error.ev == pickle.dumps(ValueError("x"))
    assert result.python_error.tb.startswith("Traceback (most recent call last):")
    assert result.python_error.tb.rstrip().endswith("ValueError: x")
    assert result.HasField("output")


def test_an_error_that_cannot_be_pickled_travels_as_its_repr():
    result = _execute(Unpicklable)
    assert not result.success and not result.is_python_error
    assert not result.HasField("python_error")
    assert result.error == "ReduceFails('cannot travel')"


def test_output_packing_failures():
    bad = _execute(BadOutput)
    assert not bad.success and bad.is_python_error
    assert bad.python_error.et in ("builtins:TypeError", "builtins:AttributeError")
    # When the run itself failed, its error stays.
    both = _execute(FailingWithBadOutput)
    assert both.python_error.et == "builtins:KeyError"


@pytest.mark.parametrize("impl_path", [
    "no.such.module:Impl",
    "zivozer.runtime:NoSuchClass",
])
def test_a_job_that_cannot_start_is_an_internal_error(impl_path, monkeypatch):
    monkeypatch.setattr(runtime, "SUPPORT_CONTACT", "the on-call team")
    result = zivozer_pb2.JobResult.FromString(runtime.execute_helper(impl_path, _job(Echo).SerializeToString()))
    assert not result.success
    assert result.error.startswith("Something went really wrong, please contact the on-call team. ")


def test_garbage_request_is_an_internal_error():
    result = zivozer_pb2.JobResult.FromString(runtime.execute_helper(utils.symbol_path(Echo), b"\xff\xff\xff"))
    assert result.error.startswith("Something went really wrong, please contact ")


def test_get_zivozer_name():
    assert runtime.get_zivozer_name(utils.symbol_path(Echo).encode(), b"") == b"RemoteExec"
    assert runtime.get_zivozer_name("zivozer.basic.remote_exec:RemoteExecImpl", b"") == b"RemoteExec"
    with pytest.raises(ImportError):
        runtime.get_zivozer_name("no.such.module:Impl", b"")


@pytest.mark.parametrize("given, name, cpu, ram", [
    (zivozer_pb2.JobStatement(), "default-name", 4, None),
    (zivozer_pb2.JobStatement(name=""), "default-name", 4, None),
    (zivozer_pb2.JobStatement(name="given"), "given", 4, None),
    (zivozer_pb2.JobStatement(name="needs-ram"), "needs-ram", 4, 1024),
])
def test_init_description_merges_the_input_over_the_defaults(given, name, cpu, ram):
    statement = zivozer_pb2.JobStatement(name="Impl")
    statement.input.Pack(given)
    statement.ctx.entries.add(name="mem")
    completed = zivozer_pb2.JobStatement.FromString(
        runtime.get_init_description(utils.symbol_path(WithDefaults), statement.SerializeToString()))
    value = zivozer_pb2.JobStatement()
    assert completed.input.Unpack(value)
    assert value.name == name and value.requirements.cpu == cpu
    assert completed.HasField("requirements") == (ram is not None)
    if ram is not None:
        assert completed.requirements.ram == ram
    assert completed.name == "Impl" and [e.name for e in completed.ctx.entries] == ["mem"]


class _RpcError(grpc.RpcError):
    def details(self):
        return "service unavailable"


@pytest.mark.parametrize("exc, error, is_python", [
    (_RpcError(), "service unavailable", False),
    (RuntimeError("boom"), "", True),
])
def test_setup_python_error(exc, error, is_python):
    result = zivozer_pb2.JobResult(success=True)
    try:
        raise exc
    except Exception:
        runtime.setup_python_error(result)
    assert not result.success
    assert result.error == error
    assert result.is_python_error == is_python


def _ref_entry(name, client):
    entry = zivozer_pb2.ContextEntry(name=name)
    entry.any.Pack(zivozer_pb2.ServiceRef(address="unix:///nonexistent/zivozer_server_x", client=client))
    return entry


def test_cons_wraps_references_by_their_adapters():
    context = zivozer_pb2.Context()
    context.entries.add().CopyFrom(_ref_entry("executor", "zivozer.api.executor_pb2_grpc:ExecutorStub"))
    spy_entry = context.entries.add(name="spy")
    spy_entry.any.Pack(zivozer_pb2.LocalService(impl="x:Y"))
    context.entries.add().CopyFrom(_ref_entry("other", "zivozer.api.mem_pb2_grpc:MemoryStub"))
    orig = zivozer_pb2.Context()

    obj = runtime.cons(sched_pb2.SchedulerContext(), context, orig)
    assert obj.ctx_msg is orig
    assert isinstance(obj.executor, adapter.Executor)
    assert type(obj.executor.service).__name__ == "ExecutorStub"
    # An entry that is no reference is handed over itself (through the adapter).
    assert isinstance(obj.spy, adapter.Spy) and obj.spy.service == spy_entry
    assert not hasattr(obj, "other")

    # A field type without an adapter gets the bare client.
    bare = runtime.cons(remote_exec_pb2.RemoteExec(), zivozer_pb2.Context(entries=[
        _ref_entry("ctx", "zivozer.api.mem_pb2_grpc:MemoryStub")]), orig)
    assert type(bare.ctx).__name__ == "MemoryStub"


def test_inject_builds_clients_from_references():
    request = sched_pb2.SchedulerContext()
    request.executor.ref.address = "unix:///nonexistent/zivozer_server_x"
    request.executor.ref.client = "zivozer.api.executor_pb2_grpc:ExecutorStub"

    class Target(object):
        pass

    target = Target()
    runtime.inject(request, target)
    assert isinstance(target.executor, adapter.Executor)
    assert type(target.executor.service).__name__ == "ExecutorStub"
    assert isinstance(target.spy, adapter.Spy) and target.spy.service == spy_pb2.SpyService()


def _local(entry):
    service = zivozer_pb2.LocalService()
    assert entry.any.Unpack(service)
    return service


def test_local_context_has_the_four_core_services():
    ctx = zcontext.setup(zivozer_pb2.LOCAL, mem_pb2.MemoryContext.DESCRIPTOR)
    assert [e.name for e in ctx.entries] == ["executor", "sched", "mem", "spy"]
    assert [e.service_name_ctx for e in ctx.entries] == [
        "ExecutorService", "SchedulerService", "MemoryService", "SpyService"]
    sched = _local(ctx.entries[1])
    assert sched.register == "zivozer.api.sched_pb2_grpc:add_SchedulerServicer_to_server"
    assert sched.impl == "zivozer.domain.local:LocalScheduler"
    assert sched.client == "zivozer.api.sched_pb2_grpc:SchedulerStub"
    # The scheduler field of RemoteExec's context replaces the default entry.
    again = zcontext.setup("LOCAL", remote_exec_pb2.RemoteExecContext.DESCRIPTOR)
    assert [e.name for e in again.entries] == ["executor", "sched", "mem", "spy"]


def test_domains_pick_their_implementations():
    drovik = zcontext.setup(zivozer_pb2.DROVIK, sched_pb2.SchedulerContext.DESCRIPTOR)
    # SchedulerContext's own fields name the executor and spy services.
    assert [e.name for e in drovik.entries] == ["executor", "sched", "mem", "spy"]
    assert _local(drovik.entries[1]).impl == "zivozer.domain.drovik:DrovikZivozerScheduler"
    pelkin = zcontext.setup("DROVIK_PELKIN", mem_pb2.MemoryContext.DESCRIPTOR)
    assert _local(pelkin.entries[2]).impl == "zivozer.domain.drovik:DrovikInsideMemory"
    for domain in (zivozer_pb2.NOT_SPECIFIED, 3, "NOWHERE"):
        with pytest.raises(ValueError, match="Domain '.*' is not supported"):
            zcontext.setup(domain, mem_pb2.MemoryContext.DESCRIPTOR)


class _Options(object):
    def __init__(self, domain):
        self.Extensions = {zivozer_pb2.domain: domain}


class _Field(object):
    def __init__(self, name, type_name, domain=zivozer_pb2.NOT_SPECIFIED):
        self.name = name
        self.message_type = type("T", (), {"name": type_name})()
        self._domain = domain

    def GetOptions(self):
        return _Options(self._domain)


class _Descriptor(object):
    def __init__(self, *fields):
        self.fields = fields


def test_a_field_domain_applies_to_that_field_only():
    descriptor = _Descriptor(_Field("kestrov", "KestrovService", zivozer_pb2.TEST), _Field("notes", "Notes"))
    ctx = zcontext.setup(zivozer_pb2.LOCAL, descriptor)
    assert [e.name for e in ctx.entries] == ["executor", "sched", "mem", "spy", "kestrov"]
    assert _local(ctx.entries[4]).impl == "zivozer.services.kestrov:TestKestrovService"
    assert ctx.entries[4].service_name_ctx == "KestrovService"
    assert _local(ctx.entries[1]).impl == "zivozer.domain.local:LocalScheduler"
    with pytest.raises(KeyError):
        zcontext.setup(zivozer_pb2.LOCAL, _Descriptor(_Field("odd", "OddService")))
