"""Task template statuses."""

from drovik.common.enum import Enum


class Status(Enum):
    READY = None
    INCOMPLETE = None
    DELETED = None
