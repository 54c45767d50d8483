"""Thin adapters over the gRPC stubs of the four core zivozer services. The
service messages name them in their py_adapter option, so the runtime wraps every
injected stub with them."""

import functools
import logging
import time

from google.protobuf import empty_pb2

from zivozer.api import mem_pb2, sched_pb2, spy_pb2

logger = logging.getLogger(__name__)

WAIT_POLL_INTERVAL = 0.1


def call(method):
    """Logs a call and its duration at debug level."""

    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        logger.debug("Call %s", method.__name__)
        started = time.time()
        try:
            return method(self, *args, **kwargs)
        finally:
            logger.debug("Finished call %s [%ss]", method.__name__, time.time() - started)

    return wrapper


class BaseAdapter(object):
    def __init__(self, service):
        self.service = service


def _zivozer_id(ref):
    if isinstance(ref, sched_pb2.ZivozerId):
        return ref
    return sched_pb2.ZivozerId(id=ref)


class Scheduler(BaseAdapter):
    def instance(self, job):
        return self.service.Instance(job)

    def schedule(self, zivozer_id):
        return self.service.Schedule(_zivozer_id(zivozer_id))

    def status(self, *refs):
        return self.service.GetStatus(iter([_zivozer_id(ref) for ref in refs]))

    def wait_for(self, *refs):
        """Polls until every job is ready; no time limit."""
        while True:
            statuses = list(self.status(*refs))
            if all(status.ready for status in statuses):
                return statuses
            time.sleep(WAIT_POLL_INTERVAL)


class Memory(BaseAdapter):
    def save(self, name, value):
        message = mem_pb2.SaveMessage(Key=name)
        message.Value.Pack(value)
        self.service.Save(message)

    def load(self, name, instance):
        self.service.Load(mem_pb2.LoadMessage(Key=name)).Unpack(instance)
        return instance


class Executor(BaseAdapter):
    @call
    def execute(self, job_in_context):
        return self.service.Execute(job_in_context)


class Spy(BaseAdapter):
    def whisper(self, id, state, run_id=None, name=None, parent=None, metadata=None):
        event = spy_pb2.Event(zivozer_id=id, state=state)
        if run_id is not None:
            event.run_id = run_id
        if name is not None:
            event.zivozer_name = name
        if parent is not None:
            event.parent_id = parent
        if metadata is not None:
            event.metadata = metadata
        self.service.Whisper(event)

    def query(self):
        return self.service.Query(empty_pb2.Empty())


class Context(object):
    """Holds any object."""

    def __init__(self, obj):
        self._obj = obj
