"""The local domain's services and the service adapters."""

import logging

import pytest

from zivozer.api import sched_pb2, spy_pb2, zivozer_pb2
from zivozer.basic.proto import remote_exec_pb2
from zivozer.basic.proto.remote_exec_zivozer import RemoteExec
from zivozer.domain import adapter, local
from zivozer.runtime import cons_service_ref
from zivozer.runtime import context as zcontext
from zivozer.runtime.server import LocalGrpcServerPool

Event = spy_pb2.Event


class _FakeDispatch(object):
    """Stands for the native dispatcher: completes statements and names holders."""

    def get_init_description(self, data):
        statement = zivozer_pb2.JobStatement.FromString(data)
        statement.requirements.cpu = 2
        return statement.SerializeToString()

    def get_holder(self, name):
        return RemoteExec


class _Recorder(object):
    def __init__(self):
        self.events = []

    def whisper(self, id, state, **kwargs):
        self.events.append((id, state, kwargs))


class _Executor(object):
    def __init__(self, answer):
        self.answer = answer

    def execute(self, job):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.fixture
def scheduler(monkeypatch):
    monkeypatch.setattr(local, "_dispatch", lambda: _FakeDispatch())
    sched = local.LocalScheduler()
    sched.spy = _Recorder()
    return sched


def _job(name="leaf", parent="parent-1"):
    job = zivozer_pb2.JobInstance(parent_id=parent)
    job.statement.name = name
    job.statement.input.Pack(zivozer_pb2.JobStatement(name="in"))
    return job


def _run(sched, answer):
    sched.executor = _Executor(answer)
    zivozer_id = sched.Instance(_job(), None)
    assert sched.Schedule(zivozer_id, None) == zivozer_id
    sched.WaitFor(iter([zivozer_id]), None)
    (status,) = list(sched.GetStatus(iter([zivozer_id]), None))
    return zivozer_id.id, status


def test_instances_share_the_run_id_of_their_scheduler(scheduler):
    first = scheduler.Instance(_job(), None)
    second = scheduler.Instance(_job(), None)
    assert first.id and second.id and first.id != second.id
    run_ids = {scheduler._jobs[i.id].run_id for i in (first, second)}
    assert len(run_ids) == 1
    assert scheduler._jobs[first.id].statement.requirements.cpu == 2
    other = local.LocalScheduler()
    other.spy = _Recorder()
    third = other.Instance(_job(), None)
    assert other._jobs[third.id].run_id not in run_ids
    (job_id, state, kwargs), = scheduler.spy.events[:1]
    assert (job_id, state) == (first.id, Event.SCHEDULED)
    assert kwargs["name"] == "leaf" and kwargs["parent"] == "parent-1" and kwargs["run_id"] in run_ids
    assert kwargs["metadata"] == '{\n  "name": "in"\n}'


def test_unknown_ids(scheduler, caplog):
    with caplog.at_level(logging.ERROR):
        assert scheduler.Schedule(sched_pb2.ZivozerId(id="nope"), None) == sched_pb2.ZivozerId()
        (status,) = list(scheduler.GetStatus(iter([sched_pb2.ZivozerId(id="nope")]), None))
        scheduler.WaitFor(iter([sched_pb2.ZivozerId(id="nope")]), None)
    assert not status.ready
    messages = [r.getMessage() for r in caplog.records]
    assert 'No job description with ID "nope" has been found' in messages
    assert messages.count('No running job with the ID "nope" has been found') == 2


def test_a_successful_job(scheduler):
    result = zivozer_pb2.JobResult(success=True)
    result.output.Pack(zivozer_pb2.JobResult(error="x" * 300))
    job_id, status = _run(scheduler, result)
    assert status.ready and status.result == result
    states = [(i, s) for i, s, _ in scheduler.spy.events]
    assert states == [(job_id, Event.SCHEDULED), (job_id, Event.LAUNCHED), (job_id, Event.SUCCESS)]
    assert scheduler.spy.events[2][2]["metadata"].startswith("Long message (")


def test_a_job_whose_thread_fails_is_ready_and_failed(scheduler):
    job_id, status = _run(scheduler, RuntimeError("executor down"))
    assert status.ready
    assert not status.result.success
    assert status.result.error == "RuntimeError: executor down"
    assert [s for _, s, _ in scheduler.spy.events] == [Event.SCHEDULED, Event.LAUNCHED, Event.FAILURE]


def test_memory_through_the_in_process_server():
    ctx = zcontext.setup(zivozer_pb2.LOCAL, remote_exec_pb2.RemoteExecContext.DESCRIPTOR)
    refs = {}
    for entry in LocalGrpcServerPool().setup_services(ctx).entries:
        refs[entry.name] = zivozer_pb2.ServiceRef()
        entry.any.Unpack(refs[entry.name])
    memory = adapter.Memory(cons_service_ref(refs["mem"]))
    kept = sched_pb2.ZivozerId(id="keep")
    assert memory.load("never saved", kept) is kept and kept.id == "keep"
    memory.save("saved", sched_pb2.ZivozerId(id="v1"))
    memory.save("saved", sched_pb2.ZivozerId(id="v2"))
    assert memory.load("saved", sched_pb2.ZivozerId()).id == "v2"

    spy = adapter.Spy(cons_service_ref(refs["spy"]))
    spy.whisper("id-1", Event.LAUNCHED, run_id="r", metadata="m")
    last = spy.query().events[-1]
    assert (last.zivozer_id, last.state, last.run_id, last.metadata, last.zivozer_name) == ("id-1", Event.LAUNCHED, "r", "m", "")


def test_scheduler_adapter_polls_until_every_job_is_ready(monkeypatch):
    answers = [[False, True], [True, False], [True, True]]
    sleeps = []

    class Service(object):
        def GetStatus(self, ids):
            ids = list(ids)
            assert [i.id for i in ids] == ["a", "b"]
            return iter([sched_pb2.JobStatus(ready=r) for r in answers.pop(0)])

    monkeypatch.setattr(adapter.time, "sleep", sleeps.append)
    statuses = adapter.Scheduler(Service()).wait_for(sched_pb2.ZivozerId(id="a"), "b")
    assert [s.ready for s in statuses] == [True, True]
    assert sleeps == [0.1, 0.1]
