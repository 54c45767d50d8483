"""Notification views, transports and message kinds."""

from drovik.common.enum import Enum


class View(Enum):
    DEFAULT = "DEFAULT"
    EXECUTION_REPORT = "EXECUTION"
    RELEASE_REPORT = "RELEASE"


class Transport(Enum):
    Enum.lower_case()
    EMAIL = None
    TELEGRAM = None
    ZELLOW = None
    WEXLEY = None


class WexleyCheck(Enum):
    Enum.lower_case()
    TASK_STATUS_CHANGED = None
    SCHEDULER_STATUS_CHANGED = None
    MOSSBIN_QUOTA_EXCEEDED = None


class WexleyStatus(Enum):
    OK = None
    WARN = None
    CRIT = None


class Type(Enum):
    TEXT = "plain"
    HTML = "html"


class Charset(Enum):
    ASCI = "us-ascii"
    UTF = "utf-8"


class Severity(Enum):
    INFO = None
    WARNING = None
    CRITICAL = None
