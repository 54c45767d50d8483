"""Record types and constants shared by the agent and its clients."""

import collections

from drovik.common.enum import Enum

PROCESS_TITLE_PREFIX = "[drovik] AgentR"
MOSSBIN_DOWNLOAD_NOT_ALLOWED = 3
DT_FMT = "%Y-%m-%dT%H:%M:%S"
STDERR_FILENAME = "executor.err"
STDOUT_FILENAME = "executor.out"
FUSE_DIRNAME = "__FUSE"

DiskSpaceInfo = collections.namedtuple("DiskSpaceInfo", "free locked total")
CacheInfo = collections.namedtuple("CacheInfo", "amount size")
ResourceSyncInfo = collections.namedtuple("ResourceSyncInfo", "resource path downloaded size")
FileServerMeta = collections.namedtuple("FileServerMeta", "ps_command shell_command cgroup attach_command pid")
CleanupResult = collections.namedtuple("CleanupResult", "kind removable removed")
LocalResource = collections.namedtuple("LocalResource", "bucket id meta")


class MaintainLimits(collections.namedtuple("MaintainLimits", "extra_local extra_actual_local extra_remote")):
    __slots__ = ()

    def __new__(cls, extra_local=None, extra_actual_local=None, extra_remote=None):
        return super(MaintainLimits, cls).__new__(cls, extra_local, extra_actual_local, extra_remote)


class Action(collections.namedtuple("Action", "message started current total percentage")):
    """A progress meter's state."""

    __slots__ = ()

    def encode(self):
        progress = None
        if self.percentage is not None:
            progress = {"current": self.current, "total": self.total, "percentage": self.percentage}
        return {"message": self.message, "started": self.started, "progress": progress}


class LogType(Enum):
    TASK = "drovik-task-log"
    STAT_TASK = "drovik-stat-task-log"
    STAT_TASK_EXECUTION = "task-execution-log"
    PYTHON_STATINFRA = "python-statinfra-log"
    QUILLET_DAEMON = "quillet-daemon-log"


class DependencyFetch(object):
    """State of a task's resource dependency."""
    DECLARED_NOT_REQUESTED = 0
    DECLARED_FOUND_LOCALLY = 1
    DECLARED_FETCHED = 2
    NOT_DECLARED_FOUND_LOCALLY = 3
    NOT_DECLARED_FETCHED = 4


class Xcode(object):
    """Places of Xcode installations and simulator runtimes."""
    CACHE_ROOT = "/usr/local/xcode-cache"
    CACHE_VERSION = "/usr/local/xcode-cache/{}"
    CACHE_APP = "/usr/local/xcode-cache/{}/Xcode.app"
    CACHE_DEVELOPER = "/usr/local/xcode-cache/{}/Developer"
    SYSTEM_APP = "/Applications/Xcode.app"
    SYSTEM_DEVELOPER = "/Library/Developer"
    SIMULATOR_CACHE = "/usr/local/xcode-simulator-cache/{}"
    SIMULATOR_CACHE_RUNTIME = "/usr/local/xcode-simulator-cache/{}/{}.simruntime"
    SYSTEM_SIMULATOR_RUNTIME = "/Library/Developer/CoreSimulator/Profiles/Runtimes/{}.simruntime"
