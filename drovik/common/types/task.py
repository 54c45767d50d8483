"""Task vocabulary: statuses with their groups and allowed changes, legacy
statuses, priorities, semaphore requirements, task tags and small enumerations."""

import collections
import re

from drovik.common.enum import Enum, GroupEnum
from drovik.common.patterns import classproperty

TASK_LOG_FORMAT = "%(asctime)s (%(delta)10.3fs) %(levelname)-6s (%(name)s) %(message)s"


class LogName(Enum):
    COMMON = "common.log"
    DEBUG = "debug.log"


class SDKType(Enum):
    Enum.lower_case()
    SDK1 = None
    SDK2 = None
    BINARY = None
    TASKBOX = None


class RequestSource(Enum):
    """Source of a change of task history."""
    WEB = "web"
    API = "api"
    RPC = "rpc"
    SYS = "sys"
    TASK = "task"


class ReleaseStatus(Enum):
    Enum.preserve_order()
    Enum.lower_case()
    STABLE = None
    PRESTABLE = None
    TESTING = None
    UNSTABLE = None
    CANCELLED = None


class FieldValidationStatus(Enum):
    SUCCESS = None
    WARNING = None
    ERROR = None


class ImageType(Enum):
    """Type of the executor image of task code. A regular image is prepared by the
    service and may not fail on load; any error of a custom image is a task error."""
    Enum.lower_case()

    class Group(GroupEnum):
        REGULAR = None
        CUSTOM = None
        EXTRACTABLE = None      # bundles extracted before use
        IMAGE = None            # images mounted before use

    with Group.REGULAR:
        REGULAR_ARCHIVE = None
        REGULAR_IMAGE = None
    with Group.CUSTOM:
        CUSTOM_ARCHIVE = None
        CUSTOM_IMAGE = None
        BINARY = None
        INVALID = None


ImageType.Group.EXTRACTABLE = (ImageType.REGULAR_ARCHIVE, ImageType.CUSTOM_ARCHIVE)
ImageType.Group.IMAGE = (ImageType.REGULAR_IMAGE, ImageType.CUSTOM_IMAGE)


class SessionState(Enum):
    class Group(GroupEnum):
        ACTIVE = None
        NON_ACTIVE = None

    with Group.ACTIVE:
        ACTIVE = None
        SUSPENDED = None
        UPDATED = None
    with Group.NON_ACTIVE:
        ABORTED = None
        EXPIRED = None


class IntervalType(Enum):
    Enum.preserve_order()
    Enum.lower_case()
    EXECUTE = None
    QUEUE = None
    WAIT = None

    @classmethod
    def close_order(cls, interval_type):
        """The interval types after the given one, wrapping around; the plain
        order for the last one."""
        order = list(cls)
        index = order.index(interval_type)
        if index == len(order) - 1:
            return order
        return order[index + 1:] + order[:index + 1]


class ParameterType(Enum):
    Enum.lower_case()
    BLOCK = None
    BOOLEAN = None
    CONTAINER = None
    FLOAT = None
    INTEGER = None
    MULTISELECT = None
    SELECT = None
    STRING = None
    RADIO = None
    RESOURCE = None
    TASK = None


class AuthMethod(Enum):
    class Group(GroupEnum):
        UMBREX = None
        TASK = None
        EXTERNAL_SESSION = None

    NONE = None
    with Group.UMBREX:
        OAUTH = None
        COOKIE = None
        BRENN = None
    with Group.TASK:
        TASK = None
    with Group.EXTERNAL_SESSION:
        EXTERNAL_SESSION = None


class TaskStatus(Enum):
    """Legacy task statuses."""
    NOT_READY = None
    ENQUEUED = None
    ENQUEUING = None
    EXECUTING = None
    FINISHED = None
    STOPPING = None
    STOPPED = None
    FAILURE = None
    WAIT_CHILD = None
    WAIT_DEPS = None
    UNKNOWN = None
    DELETED = None


class Status(Enum):
    """Task statuses. WAIT_MUTEX is a display status: such a task is in fact
    ENQUEUED and waits for semaphores; it has no transitions of its own."""

    class Group(GroupEnum):
        # primary
        DRAFT = None
        QUEUE = None
        EXECUTE = None
        WAIT = None
        FINISH = None
        BREAK = None
        # secondary
        ALL = None                  # every status, DELETED included
        NONWAITABLE = None          # statuses that cannot be waited for
        STOP = None
        SUSPEND = None
        RELEASE = None
        REALEXECUTE = None          # really executing
        SUCCEED = None              # successfully executed
        SCHEDULER_FAILURE = None    # make a scheduler switch to its FAILURE status
        FAIL_ON_ANY_ERROR = None    # switched to FAILURE with the task's fail_on_any_error
        SEMAPHORES_RELEASE = None   # release semaphores by default
        ASSIGNABLE = None           # a task can be given to a client
        RESTARTABLE = None          # a task can be (re)started
        SUSPEND_ON_STATUS = None    # allowed in a task's suspend_on_status parameter
        TRANSIENT = None            # a task stays on a host between terminal statuses

    with Group.DRAFT:
        DRAFT = None
    with Group.QUEUE:
        ENQUEUING = None
        ENQUEUED = None
    with Group.EXECUTE:
        ASSIGNED = None
        PREPARING = None
        EXECUTING = None
        SUSPENDING = None
        SUSPENDED = None
        RESUMING = None
        TEMPORARY = None
        FINISHING = None
        STOPPING = None
    with Group.WAIT:
        WAIT_RES = None
        WAIT_TASK = None
        WAIT_TIME = None
        WAIT_OUT = None
        WAIT_MUTEX = None
    with Group.FINISH:
        SUCCESS = None
        RELEASING = None
        RELEASED = None
        NOT_RELEASED = None
        FAILURE = None
        DELETED = None
    with Group.BREAK:
        EXCEPTION = None
        NO_RES = None
        TIMEOUT = None
        STOPPED = None
        EXPIRED = None

    _transitions = None

    @classmethod
    def _table(cls):
        if cls._transitions is None:
            wait = tuple(cls.Group.WAIT)
            rows = {
                cls.DRAFT: (cls.ENQUEUING, cls.ENQUEUED, cls.EXCEPTION, cls.NO_RES, cls.DELETED) + wait,
                cls.ENQUEUING: (cls.ENQUEUED, cls.STOPPING, cls.STOPPED, cls.FAILURE, cls.EXCEPTION,
                                cls.NO_RES) + wait,
                cls.ENQUEUED: (cls.STOPPING, cls.STOPPED, cls.EXCEPTION, cls.DELETED, cls.ASSIGNED),
                cls.ASSIGNED: (cls.PREPARING, cls.DELETED, cls.STOPPING, cls.ENQUEUED, cls.EXCEPTION,
                               cls.TEMPORARY),
                cls.PREPARING: (cls.EXECUTING, cls.FINISHING, cls.STOPPING, cls.TEMPORARY, cls.DELETED),
                cls.EXECUTING: (cls.TEMPORARY, cls.FINISHING, cls.STOPPING, cls.DELETED, cls.SUSPENDING),
                cls.SUSPENDING: (cls.SUSPENDED, cls.EXCEPTION, cls.TEMPORARY),
                cls.SUSPENDED: (cls.RESUMING, cls.TEMPORARY, cls.STOPPING, cls.DELETED),
                cls.RESUMING: (cls.EXECUTING, cls.EXCEPTION, cls.TEMPORARY),
                cls.TEMPORARY: (cls.ENQUEUING, cls.STOPPING, cls.DELETED),
                cls.FINISHING: (cls.SUCCESS, cls.FAILURE, cls.TEMPORARY, cls.EXCEPTION, cls.TIMEOUT,
                                cls.DELETED),
                cls.WAIT_RES: (cls.ENQUEUING, cls.ENQUEUED, cls.NO_RES, cls.STOPPING, cls.DELETED),
                cls.WAIT_TASK: (cls.ENQUEUING, cls.ENQUEUED, cls.STOPPING, cls.DELETED),
                cls.WAIT_TIME: (cls.ENQUEUING, cls.ENQUEUED, cls.STOPPING, cls.DELETED),
                cls.WAIT_OUT: (cls.ENQUEUING, cls.ENQUEUED, cls.STOPPING, cls.DELETED),
                cls.SUCCESS: (cls.RELEASING, cls.DELETED),
                cls.RELEASING: (cls.RELEASED, cls.NOT_RELEASED, cls.DELETED),
                cls.RELEASED: (cls.RELEASING, cls.DELETED),
                cls.NOT_RELEASED: (cls.RELEASING, cls.DELETED),
                cls.FAILURE: (cls.DELETED,),
                cls.DELETED: (),
                cls.EXCEPTION: (cls.ENQUEUING, cls.DELETED),
                cls.NO_RES: (cls.ENQUEUING, cls.DELETED),
                cls.TIMEOUT: (cls.ENQUEUING, cls.DELETED),
                cls.EXPIRED: (cls.ENQUEUING, cls.DELETED),
                cls.STOPPING: (cls.STOPPED, cls.EXCEPTION, cls.TIMEOUT, cls.NO_RES, cls.TEMPORARY) + wait,
                cls.STOPPED: (cls.ENQUEUING, cls.DELETED),
            }
            cls._transitions = {status: frozenset(targets) for status, targets in rows.items()}
        return cls._transitions

    @classmethod
    def can_switch(cls, from_status, to_status):
        row = cls._table().get(from_status)
        return row is not None and to_status in row

    _old_map = {
        "DRAFT": TaskStatus.NOT_READY,
        "ENQUEUING": TaskStatus.ENQUEUING,
        "ENQUEUED": TaskStatus.ENQUEUED, "ASSIGNED": TaskStatus.ENQUEUED,
        "PREPARING": TaskStatus.EXECUTING, "EXECUTING": TaskStatus.EXECUTING,
        "SUSPENDING": TaskStatus.EXECUTING, "SUSPENDED": TaskStatus.EXECUTING,
        "RESUMING": TaskStatus.EXECUTING, "TEMPORARY": TaskStatus.EXECUTING,
        "FINISHING": TaskStatus.EXECUTING,
        "WAIT_RES": TaskStatus.WAIT_DEPS,
        "WAIT_TASK": TaskStatus.WAIT_CHILD, "WAIT_TIME": TaskStatus.WAIT_CHILD,
        "SUCCESS": TaskStatus.FINISHED, "RELEASING": TaskStatus.FINISHED,
        "RELEASED": TaskStatus.FINISHED, "NOT_RELEASED": TaskStatus.FINISHED,
        "FAILURE": TaskStatus.FAILURE,
        "DELETED": TaskStatus.DELETED,
        "EXCEPTION": TaskStatus.UNKNOWN, "NO_RES": TaskStatus.UNKNOWN,
        "TIMEOUT": TaskStatus.UNKNOWN, "EXPIRED": TaskStatus.UNKNOWN,
        "STOPPING": TaskStatus.STOPPING,
        "STOPPED": TaskStatus.STOPPED,
    }
    _new_map = {
        TaskStatus.NOT_READY: "DRAFT",
        TaskStatus.WAIT_DEPS: "WAIT_RES",
        TaskStatus.WAIT_CHILD: "WAIT_TASK",
        TaskStatus.FINISHED: "SUCCESS",
        TaskStatus.UNKNOWN: "EXCEPTION",
    }

    @classmethod
    def old_status(cls, status):
        """The legacy status of a status, or the status itself when it has none."""
        return cls._old_map.get(status, status)

    @classmethod
    def new_status(cls, status):
        return cls._new_map.get(status, status)

    @classmethod
    def new_statuses(cls, status):
        """The statuses whose legacy status is `status`, or [status]."""
        found = [new for new in cls if cls._old_map.get(new) == status]
        return found or [status]

    @classproperty
    def statuses_and_groups(cls):
        return frozenset(list(cls) + [group.name for group in cls.Group if group.primary])


_G = Status.Group
_G.ALL = list(Status)
_G.NONWAITABLE = (Status.ENQUEUING, Status.ASSIGNED, Status.PREPARING, Status.EXECUTING, Status.STOPPING,
                  Status.FINISHING, Status.RELEASING, Status.SUSPENDING, Status.RESUMING)
_G.STOP = (Status.STOPPING, Status.STOPPED)
_G.SUSPEND = (Status.SUSPENDING, Status.SUSPENDED, Status.RESUMING)
_G.RELEASE = (Status.RELEASING, Status.RELEASED, Status.NOT_RELEASED)
_G.REALEXECUTE = (Status.PREPARING, Status.EXECUTING, Status.SUSPENDING, Status.SUSPENDED, Status.RESUMING)
_G.SUCCEED = (Status.SUCCESS, Status.RELEASING, Status.RELEASED, Status.NOT_RELEASED)
_G.SCHEDULER_FAILURE = (Status.FAILURE, Status.EXCEPTION, Status.NO_RES, Status.TIMEOUT, Status.EXPIRED)
_G.FAIL_ON_ANY_ERROR = (Status.EXCEPTION, Status.NO_RES, Status.TIMEOUT, Status.EXPIRED, Status.TEMPORARY)
_G.SEMAPHORES_RELEASE = _G.BREAK + _G.FINISH + _G.WAIT
_G.ASSIGNABLE = (Status.ENQUEUED, Status.ASSIGNED)
_G.RESTARTABLE = _G.DRAFT + _G.WAIT + _G.BREAK + [Status.SUSPENDED]
_G.SUSPEND_ON_STATUS = (Status.WAIT_RES, Status.WAIT_OUT, Status.WAIT_TASK, Status.WAIT_TIME, Status.SUCCESS,
                        Status.EXCEPTION, Status.FAILURE)
_G.TRANSIENT = (Status.ASSIGNED, Status.PREPARING, Status.EXECUTING, Status.FINISHING, Status.STOPPING,
                Status.RELEASING)
del _G


def _check_group_names():
    for group in Status.Group:
        if group.name in Status and set(group) != {group.name}:
            raise ValueError("group {!r} has wrong name".format(group.name))


_check_group_names()


class Priority(object):
    """A (class, subclass) pair; its integer value is 10 * class + subclass."""

    class Class(Enum):
        USER = 2
        SERVICE = 1
        BACKGROUND = 0

    class Subclass(Enum):
        HIGH = 2
        NORMAL = 1
        LOW = 0

    __slots__ = ("cls", "scls")

    def __init__(self, cls=None, scls=None):
        cls = self.Class.BACKGROUND if cls is None else cls
        scls = self.Subclass.LOW if scls is None else scls
        if cls not in self.Class or scls not in self.Subclass or isinstance(cls, bool) or isinstance(scls, bool):
            raise ValueError("Incorrect priority values: class {}, subclass {}".format(cls, scls))
        self.cls = cls
        self.scls = scls

    def __int__(self):
        return self.cls * 10 + self.scls

    def __hash__(self):
        return int(self)

    @staticmethod
    def _int(other):
        if isinstance(other, Priority):
            return int(other)
        if isinstance(other, (int, float)) and not isinstance(other, bool):
            return other
        return None

    def _compare(self, other, op):
        value = self._int(other)
        if value is None:
            return NotImplemented
        return op(int(self), value)

    def __eq__(self, other):
        return self._compare(other, lambda a, b: a == b)

    def __ne__(self, other):
        return self._compare(other, lambda a, b: a != b)

    def __lt__(self, other):
        return self._compare(other, lambda a, b: a < b)

    def __le__(self, other):
        return self._compare(other, lambda a, b: a <= b)

    def __gt__(self, other):
        return self._compare(other, lambda a, b: a > b)

    def __ge__(self, other):
        return self._compare(other, lambda a, b: a >= b)

    def __repr__(self):
        return "{cls}: {scls}".format(cls=self.Class.val2str(self.cls), scls=self.Subclass.val2str(self.scls))

    def __getstate__(self):
        return self.Class.val2str(self.cls), self.Subclass.val2str(self.scls)

    def as_dict(self, legacy=True):
        cls, scls = self.__getstate__()
        return {"class" if legacy else "class_": cls, "subclass": scls}

    @staticmethod
    def _part(enum, part):
        if isinstance(part, str) and part in enum._member_names_:
            return enum[part]
        return part

    def __setstate__(self, state):
        if isinstance(state, Priority):
            parts = (state.cls, state.scls)
        elif isinstance(state, int) and not isinstance(state, bool):
            parts = divmod(state, 10)
            if parts[0] not in self.Class or parts[1] not in self.Subclass:
                raise ValueError("Invalid priority integer value: {}".format(state))
        elif isinstance(state, (list, tuple)) and len(state) == 2:
            parts = tuple(state)
        elif isinstance(state, dict) and "class" in state and "subclass" in state:
            parts = (state["class"], state["subclass"])
        else:
            raise ValueError(
                "Can't set state from {} value. Only support int or (Priority.Class, Priority.Subclass)".format(state)
            )
        cls = self._part(self.Class, parts[0]) if parts[0] else getattr(self, "cls", self.Class.BACKGROUND)
        scls = self._part(self.Subclass, parts[1]) if parts[1] else getattr(self, "scls", self.Subclass.LOW)
        Priority.__init__(self, cls, scls)

    @classmethod
    def make(cls, state):
        priority = cls()
        priority.__setstate__(state)
        return priority

    @classmethod
    def _all(cls):
        return sorted((cls(c, s) for c in cls.Class for s in cls.Subclass), key=int)

    @property
    def next(self):
        higher = [p for p in self._all() if p > self]
        return higher[0] if higher else self

    @property
    def prev(self):
        lower = [p for p in self._all() if p < self]
        return lower[-1] if lower else self


def _check_integer(name, value, positive):
    if not isinstance(value, int) or isinstance(value, bool):
        raise ValueError("'{}' must be integer".format(name))
    if positive and value < 1:
        raise ValueError("'{}' must be integer > 0".format(name))
    if not positive and value < 0:
        raise ValueError("'{}' must be integer >= 0".format(name))


_AcquireBase = collections.namedtuple("Acquire", ("name", "weight", "capacity", "public"))
_SemaphoresBase = collections.namedtuple("Semaphores", ("acquires", "release"))


class Semaphores(_SemaphoresBase):
    """Semaphore requirements of a task: what it acquires and in which statuses
    it releases them."""

    __slots__ = ()

    class Acquire(_AcquireBase):
        __slots__ = ()

        def __new__(cls, name="", weight=1, capacity=0, public=False):
            if not isinstance(name, str):
                raise ValueError("'name' must be string")
            if not name:
                raise ValueError("'name' cannot be empty")
            _check_integer("weight", weight, positive=True)
            _check_integer("capacity", capacity, positive=False)
            return super(Semaphores.Acquire, cls).__new__(cls, name, weight, capacity, bool(public))

        def to_dict(self, with_public=True):
            result = dict(self._asdict())
            if not with_public:
                result.pop("public")
            return result

    def __new__(cls, acquires=(), release=None):
        if release is None:
            release = Status.Group.SEMAPHORES_RELEASE
        if isinstance(acquires, (dict, cls.Acquire)):
            acquires = [acquires]
        items = []
        for item in acquires:
            if isinstance(item, cls.Acquire):
                items.append(item)
            elif isinstance(item, dict):
                items.append(cls.Acquire(**item))
            else:
                items.append(cls.Acquire(*item))
        if not items:
            raise ValueError("'acquires' cannot be empty")
        if isinstance(release, str):
            release = [release]
        names = Status.Group.collapse(release)
        if not names:
            raise ValueError("'release' cannot be empty")
        for name in names:
            if name not in Status.statuses_and_groups:
                raise ValueError("'release' must be a task status(es)/group(s) of statuses, {!r}".format(name))
        return super(Semaphores, cls).__new__(cls, tuple(items), tuple(sorted(str(name) for name in names)))

    def to_dict(self, with_public=True):
        return {"acquires": [acquire.to_dict(with_public) for acquire in self.acquires], "release": self.release}


class TaskTag(object):
    REGEX = re.compile(r"\w[\w/.:-]{0,254}$")

    @classmethod
    def test(cls, tag):
        if not isinstance(tag, str) or not cls.REGEX.match(tag):
            raise ValueError("'{}' is not a valid task tag".format(tag))
        return True


def relpath(task_id):
    """Directory parts of a task's working directory below the tasks data directory."""
    task_id = int(task_id)
    return [str(task_id % 10), str(task_id // 10 % 10), str(task_id)]
