"""Scheduler statuses and policies."""

from drovik.common.enum import Enum


class Status(Enum):
    STOPPED = None
    WATCHING = None
    WAITING = None
    FAILURE = None
    DELETED = None


class Retry(Enum):
    """Policy on failed tasks."""
    NO = "no"
    INTERVAL = "interval"   # retry after an interval
    FAILURE = "failure"     # stop the scheduler


class StartMode(Enum):
    IMMEDIATELY = "immediately"
    SET = "set"


class Repetition(Enum):
    NO = "no"
    INTERVAL = "interval"
    WEEKLY = "weekly"       # on given days of the week


class RunType(Enum):
    SCHEDULED = None
    MANUAL = None
