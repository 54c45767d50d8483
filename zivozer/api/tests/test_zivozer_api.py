"""The zivozer API's Python modules: options, stubs and the streaming kinds, over loopback gRPC."""

from concurrent import futures

import grpc
import pytest

from google.protobuf import any_pb2
from google.protobuf import empty_pb2
from zivozer.api import executor_pb2
from zivozer.api import executor_pb2_grpc
from zivozer.api import mem_pb2
from zivozer.api import mem_pb2_grpc
from zivozer.api import sched_pb2
from zivozer.api import sched_pb2_grpc
from zivozer.api import spy_pb2
from zivozer.api import spy_pb2_grpc
from zivozer.api import zivozer_pb2
from zivozer.api import zivozer_pb2_grpc

SERVICES = [
    # (module, service, context message, adapter, methods with kinds)
    (mem_pb2, mem_pb2_grpc, "Memory", "zivozer.domain.adapter:Memory",
     [("GetContext", "unary_unary"), ("Inject", "unary_unary"), ("Save", "unary_unary"), ("Load", "unary_unary")]),
    (executor_pb2, executor_pb2_grpc, "Executor", "zivozer.domain.adapter:Executor",
     [("GetContext", "unary_unary"), ("Inject", "unary_unary"), ("Execute", "unary_unary")]),
    (sched_pb2, sched_pb2_grpc, "Scheduler", "zivozer.domain.adapter:Scheduler",
     [("GetContext", "unary_unary"), ("Inject", "unary_unary"), ("Instance", "unary_unary"),
      ("Schedule", "unary_unary"), ("GetStatus", "stream_stream"), ("WaitFor", "stream_unary")]),
    (spy_pb2, spy_pb2_grpc, "Spy", "zivozer.domain.adapter:Spy",
     [("GetContext", "unary_unary"), ("Inject", "unary_unary"), ("Whisper", "unary_unary"), ("Query", "unary_unary")]),
]


class _RecordingChannel:
    def __init__(self):
        self.calls = []

    def __getattr__(self, kind):
        def factory(path, request_serializer=None, response_deserializer=None):
            self.calls.append((kind, path))
            return kind

        return factory


def test_options():
    extensions = {
        "name": 50000, "zivozer_interface": 420210000, "context": 420210001, "service": 420210002,
        "py_adapter": 420210003, "inject": 420210000, "input": 420210001, "output": 420210002,
        "show_as_json": 420210003, "domain": 420210004,
    }
    for name, number in extensions.items():
        assert getattr(zivozer_pb2, name).number == number
    for messages, _, service, adapter, _ in SERVICES:
        service_message = getattr(messages, service + "Service").DESCRIPTOR
        options = service_message.GetOptions()
        assert options.Extensions[zivozer_pb2.service] == "zivozer." + service
        assert options.Extensions[zivozer_pb2.py_adapter] == adapter
        assert service_message.fields_by_name["ref"].GetOptions().Extensions[zivozer_pb2.inject]
        context = getattr(messages, service + "Context").DESCRIPTOR.GetOptions()
        assert context.Extensions[zivozer_pb2.context]
        assert context.Extensions[zivozer_pb2.py_adapter] == ""
    spy_field = sched_pb2.SchedulerContext.DESCRIPTOR.fields_by_name["spy"]
    assert not spy_field.GetOptions().Extensions[zivozer_pb2.inject]
    assert spy_field.GetOptions().Extensions[zivozer_pb2.domain] == zivozer_pb2.NOT_SPECIFIED


def test_stubs_and_servicers():
    for _, grpc_module, service, _, methods in SERVICES:
        channel = _RecordingChannel()
        getattr(grpc_module, service + "Stub")(channel)
        assert channel.calls == [(kind, "/zivozer.%s/%s" % (service, m)) for m, kind in methods]
        assert callable(getattr(grpc_module, "add_%sServicer_to_server" % service))
        assert hasattr(grpc_module, service + "Servicer")
        assert hasattr(grpc_module, service)
    assert [n for n in vars(zivozer_pb2_grpc) if not n.startswith("__")] == ["grpc"]


class _Scheduler(sched_pb2_grpc.SchedulerServicer):
    def __init__(self):
        self.jobs = {}

    def Instance(self, request, context):
        job_id = "job-%d" % len(self.jobs)
        self.jobs[job_id] = request
        return sched_pb2.ZivozerId(id=job_id)

    def GetStatus(self, request_iterator, context):
        for zivozer_id in request_iterator:
            known = zivozer_id.id in self.jobs
            yield sched_pb2.JobStatus(ready=known, result=zivozer_pb2.JobResult(success=known) if known else None)

    def WaitFor(self, request_iterator, context):
        assert all(i.id in self.jobs for i in request_iterator)
        return empty_pb2.Empty()


class _Memory(mem_pb2_grpc.MemoryServicer):
    def __init__(self):
        self.values = {}

    def Save(self, request, context):
        self.values[request.Key] = request.Value
        return empty_pb2.Empty()

    def Load(self, request, context):
        return self.values.get(request.Key, any_pb2.Any())


@pytest.fixture
def channel():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    sched_pb2_grpc.add_SchedulerServicer_to_server(_Scheduler(), server)
    mem_pb2_grpc.add_MemoryServicer_to_server(_Memory(), server)
    spy_pb2_grpc.add_SpyServicer_to_server(spy_pb2_grpc.SpyServicer(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    with grpc.insecure_channel("127.0.0.1:%d" % port) as result:
        yield result
    server.stop(None)


def test_streaming_kinds_over_loopback(channel):
    scheduler = sched_pb2_grpc.SchedulerStub(channel)
    statement = zivozer_pb2.JobStatement(name="RemoteExec")
    first = scheduler.Instance(zivozer_pb2.JobInstance(statement=statement), timeout=60)
    assert isinstance(first, sched_pb2.ZivozerId) and first.id == "job-0"
    ids = [first, sched_pb2.ZivozerId(id="never"), first]
    statuses = list(scheduler.GetStatus(iter(ids), timeout=60))
    assert [(s.ready, s.HasField("result")) for s in statuses] == [(True, True), (False, False), (True, True)]
    assert isinstance(scheduler.WaitFor(iter([first]), timeout=60), empty_pb2.Empty)
    assert isinstance(scheduler.WaitFor(iter([]), timeout=60), empty_pb2.Empty)


def test_memory_round_trip_and_unimplemented(channel):
    memory = mem_pb2_grpc.MemoryStub(channel)
    value = any_pb2.Any()
    value.Pack(sched_pb2.ZivozerId(id="x"))
    memory.Save(mem_pb2.SaveMessage(Key="k", Value=value), timeout=60)
    loaded = memory.Load(mem_pb2.LoadMessage(Key="k"), timeout=60)
    unpacked = sched_pb2.ZivozerId()
    assert loaded.Unpack(unpacked) and unpacked.id == "x"
    assert memory.Load(mem_pb2.LoadMessage(Key="missing"), timeout=60) == any_pb2.Any()

    spy = spy_pb2_grpc.SpyStub(channel)
    with pytest.raises(grpc.RpcError) as error:
        spy.Query(empty_pb2.Empty(), timeout=60)
    assert error.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert error.value.details() == "Method not implemented!"
