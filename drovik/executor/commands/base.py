"""Base of the executor's commands."""

import abc
import threading


class _RestClientProperty(object):
    _lock = threading.Lock()

    def __get__(self, instance, owner):
        with self._lock:
            client = ExecutableBase.__dict__.get("_rest_client")
            if client is None:
                from drovik.common.rest import Client
                client = Client(component="executor")
                ExecutableBase._rest_client = client
            return client


class ExecutableBase(metaclass=abc.ABCMeta):
    """A command of the executor on one task."""

    _rest_client = None
    rest_client = _RestClientProperty()

    def __init__(self, task_id=None, logdir=None, agentr=None, task=None):
        self.task_id = task_id
        self.logdir = logdir
        self.agentr = agentr
        self.task = task
        self.subsequent = task is not None
        self.prev_status = None
        self.target_status = None

    @abc.abstractmethod
    def execute(self):
        pass
