"""A parent zivozer whose scheduler gives back one child result."""

from zivozer.api import sched_pb2, zivozer_pb2
from zivozer.basic.proto.remote_exec_zivozer import RemoteExecBase


class FakeScheduler(object):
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


class FakeMemory(object):
    def __init__(self):
        self.saved = {}

    def save(self, name, value):
        self.saved[name] = value


class Ctx(object):
    def __init__(self, sched):
        self.sched = sched
        self.mem = FakeMemory()


def parent_of(result):
    """A parent zivozer whose child ends with `result`."""
    parent = RemoteExecBase(zivozer_pb2.JobInstance(id="parent"))
    parent.ctx = Ctx(FakeScheduler(result))
    return parent
