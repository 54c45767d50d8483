"""Tasks of the task-execution service: the public base class with its
requirements, parameters and context, notifications, reports, waits and vault
records."""

from drovik.common import errors
from drovik.common.types import task as _task_types
from drovik.sdk2 import parameters as sp
from drovik.sdk2.internal import declarations as _decl
from drovik.sdk2.internal import task as _internal
from drovik.sdk2.internal.common import SDK_API_VERSION, overridable, rest_client
from drovik.sdk2.internal.declarations import Caches as _Caches
from drovik.sdk2.internal.parameters import DeduplicationUniqueness
from drovik.sdk2.internal.task import Notification, ReleaseTemplate, footer, header, report  # noqa: F401
from drovik.sdk2.internal.vault import Vault, VaultFuture, VaultItem, VaultValue  # noqa: F401
from drovik.sdk2.internal.wait import Wait, WaitOutput, WaitTask, WaitTime  # noqa: F401

__all__ = ("Requirements", "Parameters", "Context", "Notification", "OldTaskWrapper", "Task", "ServiceTask",
           "ReleaseTemplate", "Vault", "VaultItem", "Wait", "WaitTime", "WaitTask", "WaitOutput", "report", "header",
           "footer")


class _RequirementsCaches(_Caches):
    pass


class Requirements(_decl.RequirementsBase):
    host = sp.String("Required host")
    privileged = sp.Bool("Required privileged container for execution")
    disk_space = sp.Integer("Required disk space", default=None)
    ram = sp.Integer("Required RAM size", default=None)
    ramdrive = sp.RamDrive("Required RAM drive")
    cores = sp.Integer("Required CPU cores", default=None)
    client_tags = sp.ClientTags("Client tags", default="GENERIC")
    dns = sp.DnsType("DNS config type")
    environments = sp.Environments("Task environments")
    semaphores = sp.Semaphores("Semaphores")
    caddock_layers = sp.Resource("Caddock layers", resource_type="BASE_CADDOCK_LAYER", multiple=True)
    tasks_resource = sp.Resource("Resource with tasks code", resource_type=[
        "DROVIK_TASKS_ARCHIVE", "DROVIK_TASKS_BINARY", "DROVIK_TASKS_IMAGE"])
    container_resource = sp.Container("Resource with LXC container", default=None)
    resources = sp.Resource("Required resources", multiple=True)
    resources_space_reserve = sp.ResourcesSpaceReserve("Resources space reserve")

    Caches = _RequirementsCaches
    __unused_template_requirements__ = ("environments", "resources")


class Parameters(_decl.ParametersBase):
    description = sp.String("Description", required=True)
    max_restarts = sp.Integer("Maximum restarts", required=True, default=None)
    kill_timeout = sp.Integer("Kill timeout", required=True, default=None)
    fail_on_any_error = sp.Bool("Go to state FAILURE on any error", required=True)
    hidden = sp.Bool("Task is hidden in list by default", required=True)
    priority = sp.Priority("Desired task priority")
    notifications = sp.Notifications("Notification settings")
    owner = sp.String("Task owner")
    release_to = sp.ReleaseTo("Release to")
    dump_disk_usage = sp.Bool("Detailed disk usage statistics", required=True, default=True)
    tcpdump_args = sp.String("Log network packets using tcpdump that is run with these arguments")
    tags = sp.List("Task tags", sp.TaskTag)
    uniqueness = DeduplicationUniqueness("Deduplication uniqueness")
    expires = sp.Timedelta("Expires at")
    suspend_on_status = sp.List("Suspend task on transition to any of specified statuses")
    push_tasks_resource = sp.Bool("Pushing tasks resource")
    score = sp.Integer("Task priority score")


class Context(_decl.ContextBase):
    def save(self):
        """Sends the task's context to the server; only the running task may save its own (TaskError otherwise)."""
        task = self._task
        if type(task).current is not task:
            raise errors.TaskError("Can save context of the current task only")
        rest_client(SDK_API_VERSION).task.current.context.update(self.__getstate__())


class Task(_internal.Task):
    """SDK2 task"""

    __public_base__ = True
    Requirements = overridable(Requirements)
    Parameters = overridable(Parameters)
    Context = overridable(Context)

    @overridable
    @property
    def footer(self):
        """HTML shown below the task on its page, or None; task types override it."""
        return None

    @overridable
    @property
    def release_template(self):
        """The release form's default subject, message and recipients; task types override it."""
        return ReleaseTemplate()

    on_create = overridable(_internal.Task.on_create)
    on_save = overridable(_internal.Task.on_save)
    on_enqueue = overridable(_internal.Task.on_enqueue)
    on_prepare = overridable(_internal.Task.on_prepare)
    on_execute = overridable(_internal.Task.on_execute)
    on_finish = overridable(_internal.Task.on_finish)
    on_success = overridable(_internal.Task.on_success)
    on_failure = overridable(_internal.Task.on_failure)
    on_break = overridable(_internal.Task.on_break)
    on_timeout = overridable(_internal.Task.on_timeout)
    on_before_timeout = overridable(_internal.Task.on_before_timeout)
    on_terminate = overridable(_internal.Task.on_terminate)
    on_wait = overridable(_internal.Task.on_wait)
    on_release = overridable(_internal.Task.on_release)
    timeout_checkpoints = overridable(_internal.Task.timeout_checkpoints)


class ServiceTask(Task):
    __abstract__ = True


class OldTaskWrapper(Task):
    __abstract__ = True


del _task_types
