"""Waits: a running task suspends itself until a time passes, other tasks
reach statuses or publish output values."""

import abc
import logging

from drovik.common import errors
from drovik.common.types.task import Status

logger = logging.getLogger(__name__)


def _clear_caches():
    from drovik.sdk2.internal import resource, task
    task.TaskMeta.__cache__.clear()
    resource.ResourceMeta.__cache__.clear()


def _post(path, data):
    from drovik.common.rest import Client
    from drovik.sdk2.internal.common import rest_client
    try:
        return rest_client().task.current.trigger[path].create(data)
    except Client.HTTPError as ex:
        if ex.status == 406:
            _clear_caches()
            raise errors.NothingToWait("Nothing to wait: {}".format(ex))
        if ex.status == 409:
            raise errors.TriggerAlreadyExists(str(ex))
        raise


def _ids(values):
    if isinstance(values, (list, tuple, set, frozenset)):
        return [int(v) for v in values]
    return [int(values)]


class Wait(BaseException, metaclass=abc.ABCMeta):
    """Raised from task code to suspend the task (not caught by ordinary handlers)."""

    TYPES = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Wait.TYPES[cls.__name__] = cls

    @abc.abstractmethod
    def __init__(self, *args, **kwargs):
        super(Wait, self).__init__(*args)

    @abc.abstractmethod
    def __call__(self, task):
        pass

    @abc.abstractmethod
    def encode_args(self):
        """The keyword arguments that build this wait again (see `decode`), as JSON values."""
        pass

    @property
    def timeout(self):
        """Seconds after which the wait ends anyway, or None."""
        return self._timeout

    def encode(self):
        """The wait as stored with the task: {"type": class name, "args": `encode_args()`}."""
        return {"type": type(self).__name__, "args": self.encode_args()}

    @staticmethod
    def decode(data):
        """The wait that `encode` turned into `data`; an unknown type raises ValueError."""
        cls = Wait.TYPES.get(data.get("type"))
        if cls is None:
            raise ValueError("Unknown Wait type: {}".format(data.get("type")))
        return cls(**data["args"])

    def __eq__(self, other):
        return type(self) is type(other) and self.encode() == other.encode()

    def __hash__(self):
        return hash(type(self).__name__)


class WaitTime(Wait):
    def __init__(self, time_to_wait):
        super(WaitTime, self).__init__(time_to_wait)
        self.time_to_wait = int(time_to_wait)
        self._timeout = None

    def encode_args(self):
        return {"time_to_wait": self.time_to_wait}

    def __call__(self, task):
        logger.info("Wait %s seconds", self.time_to_wait)
        if self.time_to_wait < 1:
            _clear_caches()
            raise errors.NothingToWait("Time to wait is less than a second")
        return _post("time", {"period": self.time_to_wait})


class WaitTask(Wait):
    def __init__(self, tasks, statuses, wait_all=True, timeout=None):
        super(WaitTask, self).__init__(tasks, statuses)
        self._tasks = _ids(tasks)
        expanded = set(Status.Group.expand(statuses)) - set(Status.Group.expand(Status.Group.NONWAITABLE))
        if not expanded:
            raise ValueError("Empty statuses list to wait for")
        self._statuses = sorted(expanded)
        self._wait_all = bool(wait_all)
        self._timeout = None if timeout is None else int(timeout)

    tasks = property(lambda self: self._tasks)
    statuses = property(lambda self: self._statuses)
    wait_all = property(lambda self: self._wait_all)

    def encode_args(self):
        return {"tasks": self._tasks, "statuses": self._statuses, "wait_all": self._wait_all,
                "timeout": self._timeout}

    def __call__(self, task):
        logger.info("Wait %s tasks %r for %r %s.", "all" if self._wait_all else "any", self._tasks, self._statuses,
                    "without timeout" if self._timeout is None else "with timeout {}s.".format(self._timeout))
        return _post("task", {"targets": self._tasks, "statuses": self._statuses, "wait_all": self._wait_all,
                              "timeout": self._timeout})


class WaitOutput(Wait):
    def __init__(self, targets, wait_all, timeout=None):
        super(WaitOutput, self).__init__(targets)
        if not targets:
            raise ValueError("No targets specified")
        self._targets = {int(k): [v] if isinstance(v, str) else list(v) for k, v in dict(targets).items()}
        self._wait_all = bool(wait_all)
        self._timeout = None if timeout is None else int(timeout)

    targets = property(lambda self: self._targets)
    wait_all = property(lambda self: self._wait_all)

    def encode_args(self):
        return {"targets": {str(k): v for k, v in self._targets.items()}, "wait_all": self._wait_all,
                "timeout": self._timeout}

    def __call__(self, task):
        logger.info("Wait %s tasks for output fields %r with timeout %r", "all" if self._wait_all else "any",
                    self._targets, self._timeout)
        return _post("output", {"targets": {str(k): v for k, v in self._targets.items()},
                                "wait_all": self._wait_all, "timeout": self._timeout})
