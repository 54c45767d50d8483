"""The service's own resource types."""

from drovik.common.types.resource import RestartPolicy
from drovik.sdk2.resource import AbstractResource, Resource, ServiceResource


class UnknownResource(AbstractResource):
    """Stands for resources whose type is not in the code."""
    __abstract__ = True


class TaskLogs(ServiceResource):
    name = "TASK_LOGS"
    calc_md5 = False
    restart_policy = RestartPolicy.IGNORE
    share = False


class TaskCustomLogs(TaskLogs):
    name = "TASK_CUSTOM_LOGS"


class LxcContainer(AbstractResource):
    releasable = True
    any_arch = False
    executable = False
    auto_backup = True


class BaseCaddockLayer(AbstractResource):
    releasable = True
    auto_backup = True


class CoreDump(ServiceResource):
    any_arch = False
    restart_policy = RestartPolicy.IGNORE


class FilteredGdbTraceback(AbstractResource):
    auto_backup = True
    share = False
    restart_policy = RestartPolicy.DELETE


class DrovikTasksArchive(AbstractResource):
    releasable = False
    any_arch = True
    executable = False
    auto_backup = True
    restart_policy = RestartPolicy.IGNORE


class DrovikTasksBinary(AbstractResource):
    releasable = True
    auto_backup = True
    executable = True
    any_arch = False


class DrovikTasksImage(DrovikTasksArchive):
    """SquashFS image with tasks code."""


class TestTaskResource(Resource):
    restart_policy = RestartPolicy.DELETE
    releasable = True
    share = False
    releasers = ["robot-drovik", "alice", "bob", "carol"]
    release_subscribers = ["drovik-dev", "qa", "ops"]


class TestTaskResource2(Resource):
    pass


class TorvaneApiClient(Resource):
    releasable = True
    auto_backup = True
    any_arch = False
    releasers = ["robot-torvane"]


class OrvClient(Resource):
    releasable = True
    auto_backup = True
    any_arch = False
    releasers = ["robot-orv", "orv-dev1", "orv-dev2", "orv-dev3", "orv-dev4", "orv-dev5", "orv-dev6", "orv-dev7"]
    ttl = "inf"
    sync_upload_to_mossbin = True
