"""Database read preferences."""

from drovik.common.enum import Enum


class ReadPreference(Enum):
    PRIMARY = "default"
    SECONDARY = "readonly"
    PRIMARY_PREFERRED = "preferred"
