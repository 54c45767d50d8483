"""In-process service servers: private sockets, service reuse, wiring of
service contexts and the split of entries between servers."""

import os
import stat
import tempfile

import pytest

from zivozer.api import sched_pb2, zivozer_pb2
from zivozer.basic.proto import remote_exec_pb2
from zivozer.domain import adapter
from zivozer.domain.local import LocalMemory, LocalScheduler
from zivozer.runtime import context as zcontext
from zivozer.runtime import cons_service_ref, server, utils


class RecordingScheduler(LocalScheduler):
    instances = []

    def __init__(self):
        super(RecordingScheduler, self).__init__()
        RecordingScheduler.instances.append(self)


class FirstMemory(LocalMemory):
    instances = []

    def __init__(self):
        super(FirstMemory, self).__init__()
        self.saved = []
        type(self).instances.append(self)

    def Save(self, request, context):
        self.saved.append(request.Key)
        return super(FirstMemory, self).Save(request, context)


class SecondMemory(FirstMemory):
    instances = []


def _local_context():
    return zcontext.setup(zivozer_pb2.LOCAL, remote_exec_pb2.RemoteExecContext.DESCRIPTOR)


def _with_impl(ctx, name, impl):
    ctx = zivozer_pb2.Context(entries=ctx.entries)
    for entry in ctx.entries:
        if entry.name == name:
            service = zivozer_pb2.LocalService()
            entry.any.Unpack(service)
            service.impl = impl
            entry.any.Pack(service)
    return ctx


def _refs(ctx):
    refs = {}
    for entry in ctx.entries:
        ref = zivozer_pb2.ServiceRef()
        assert entry.any.Unpack(ref), entry
        refs[entry.name] = ref
    return refs


def test_server_socket_lives_in_a_private_directory():
    srv = server.LocalGrpcServer()
    try:
        assert srv.address.startswith("unix://")
        path = srv.address[len("unix://"):]
        directory = os.path.dirname(path)
        assert os.path.basename(path).startswith("zivozer_server_")
        assert os.path.realpath(directory) != os.path.realpath(tempfile.gettempdir())
        info = os.stat(directory)
        assert stat.S_IMODE(info.st_mode) == 0o700 and info.st_uid == os.getuid()
        with srv:
            assert srv.started
            assert stat.S_ISSOCK(os.stat(path).st_mode)
        # Leaving the context keeps the server running.
        assert os.path.exists(path)
    finally:
        srv.stop()
    assert not os.path.exists(directory)
    assert hash(srv) == hash(srv.address)


def test_services_start_once_and_keep_their_state():
    first = _refs(server.LocalGrpcServerPool().setup_services(_local_context()))
    assert list(first) == ["executor", "sched", "mem", "spy"]
    assert len({ref.address for ref in first.values()}) == 1
    assert first["mem"].client == "zivozer.api.mem_pb2_grpc:MemoryStub"

    memory = adapter.Memory(cons_service_ref(first["mem"]))
    memory.save("key", sched_pb2.ZivozerId(id="value"))
    second = _refs(server.LocalGrpcServerPool().setup_services(_local_context()))
    assert second == first
    loaded = adapter.Memory(cons_service_ref(second["mem"])).load("key", sched_pb2.ZivozerId())
    assert loaded.id == "value"
    assert server.LocalGrpcServerPool() is server.LocalGrpcServerPool()


def test_services_get_the_references_their_context_asks_for():
    ctx = _with_impl(_local_context(), "sched", utils.symbol_path(RecordingScheduler))
    refs = _refs(server.LocalGrpcServerPool().setup_services(ctx))
    scheduler = RecordingScheduler.instances[-1]
    assert isinstance(scheduler.executor, adapter.Executor) and isinstance(scheduler.spy, adapter.Spy)
    # Another description of a service type already served elsewhere gets a server of its own.
    plain = _refs(server.LocalGrpcServerPool().setup_services(_local_context()))
    assert refs["sched"].address != plain["sched"].address
    assert len(RecordingScheduler.instances) == 1


def test_each_description_of_a_service_type_answers_its_own_calls():
    # A server hands each call to the first servicer registered for its service name: two
    # memory implementations placed on one server would both be reached as the first.
    pool = server.LocalGrpcServerPool()
    first = _refs(pool.setup_services(_with_impl(_local_context(), "mem", utils.symbol_path(FirstMemory))))
    second = _refs(pool.setup_services(_with_impl(_local_context(), "mem", utils.symbol_path(SecondMemory))))
    adapter.Memory(cons_service_ref(first["mem"])).save("first key", sched_pb2.ZivozerId(id="1"))
    adapter.Memory(cons_service_ref(second["mem"])).save("second key", sched_pb2.ZivozerId(id="2"))
    assert len(FirstMemory.instances) == 1 and len(SecondMemory.instances) == 1
    assert FirstMemory.instances[0].saved == ["first key"]
    assert SecondMemory.instances[0].saved == ["second key"]
    assert first["mem"].address != second["mem"].address
    # The servers keep serving both descriptions to later set-ups.
    assert _refs(pool.setup_services(_with_impl(_local_context(), "mem", utils.symbol_path(FirstMemory)))) == first


def test_set_up_failures():
    ctx = _local_context()
    ctx.entries[0].any.Pack(zivozer_pb2.ServiceRef(address="unix:///x"))
    with pytest.raises(ValueError, match="Context entry executor is not a local service"):
        server.LocalGrpcServerPool().setup_services(ctx)

    only_sched = zivozer_pb2.Context(entries=[e for e in _local_context().entries if e.name in ("sched", "spy")])
    with pytest.raises(RuntimeError, match="Requested context field executor has not been provided"):
        server.LocalGrpcServerPool().setup_services(only_sched)


def _entry(name, kind, impl="a:B"):
    entry = zivozer_pb2.ContextEntry(name=name, service_name_ctx=kind)
    entry.any.Pack(zivozer_pb2.LocalService(impl=impl))
    return entry


def test_split_between_servers():
    a, b = _entry("a", "AService"), _entry("b", "BService")
    a2 = _entry("a2", "AService", impl="c:D")
    cases = [
        ([], []),
        ([a, b], [["a", "b"]]),
        ([a, b, a], [["a", "b"]]),
        ([a, a2, b], [["a", "b"], ["a2", "b"]]),
    ]
    for entries, expected in cases:
        groups = server._split_ident_entries(entries)
        assert [[e.name for e in group] for group in groups] == expected
