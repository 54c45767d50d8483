"""Statistics names of the task box."""

from drovik.common.enum import Enum
from drovik.common.statistics import ClientSignalHandler
from drovik.common.types.statistics import SignalType


class TaskboxComponent(Enum):
    Enum.lower_case()
    DISPATCHER = None
    WORKER = None


class TaskboxRequestResult(Enum):
    Enum.lower_case()
    SUCCESS = None
    ERROR = None
    INTERNAL_ERROR = None       # as opposed to errors caused by the user's code


class TaskboxStatsSignalHandler(ClientSignalHandler):
    types = (SignalType.TASKBOX_STATISTICS,)
