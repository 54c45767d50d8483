"""Users, groups, roles and priority limits."""

import collections

from drovik.common.enum import Enum, GroupEnum
from drovik.common.types.task import Priority

ANONYMOUS_LOGIN = "guest"
SERVICE_GROUP = "DROVIK"    # owns service resources and receives service error reports

PriorityLimits_t = collections.namedtuple("PriorityLimits", ("ui", "api"))
OtherGroup = collections.namedtuple("OtherGroup", ("name", "limits"))

OTHERS_GROUP = OtherGroup(
    "OTHER",
    PriorityLimits_t(Priority(Priority.Class.USER, Priority.Subclass.LOW),
                     Priority(Priority.Class.BACKGROUND, Priority.Subclass.LOW)),
)
DEFAULT_PRIORITY_LIMITS = PriorityLimits_t(Priority(Priority.Class.USER, Priority.Subclass.HIGH),
                                           Priority(Priority.Class.SERVICE, Priority.Subclass.HIGH))
SU_PRIORITY_LIMITS = PriorityLimits_t(Priority(Priority.Class.USER, Priority.Subclass.HIGH),
                                      Priority(Priority.Class.USER, Priority.Subclass.HIGH))


class Restriction(Enum):
    ANY = None
    AUTHENTICATED = None
    ADMIN = None
    TASK = None
    STATISTICS = None
    BRENN_SERVICE = None
    SESSION_MAKER = None
    EXTERNAL_SESSION = None


class TokenSource(Enum):
    class Group(GroupEnum):
        EXTERNAL = None

    MARDEN = None           # the account service
    SSH_KEY = None
    CLIENT = None
    EXTERNAL_SESSION = None


class GroupSource(Enum):
    """Source for syncing a group's members."""
    QUORBIT = None
    RB = None
    KETTRA = None
    USER = None


class Rights(Enum):
    Enum.lower_case()
    READ = None
    WRITE = None

    @classmethod
    def get(cls, write_access):
        return cls.WRITE if write_access else cls.READ


class Role(Enum):
    Enum.lower_case()
    ANONYMOUS = None
    REGULAR = None
    TRUSTED = None
    ADMINISTRATOR = None
    STATISTICS = None
    TASKS_SUDO = None       # may start tasks on behalf of any user
    SESSION_MAKER = None    # may create and manage task sessions
