"""Base of task objects of the first SDK generation, with their class-level defaults."""

import datetime
import os

from drovik.common.patterns import classproperty
from drovik.common.types import misc as _misc
from drovik.common.types import task as _task


def _setting(name):
    from drovik.common.config import Registry
    return getattr(Registry().common.task.execution, name)


class _OnceSetting(object):
    def __init__(self, name):
        self.name = name
        self.value = None

    def __get__(self, instance, owner):
        if self.value is None:
            self.value = _setting(self.name)
        return self.value


def _generic_tag():
    from drovik.common.types.client import Tag
    return Tag.GENERIC


class Task(object):
    Status = _task.Status
    Priority = _task.Priority
    SessionState = _task.SessionState
    RamDrive = _misc.RamDrive

    SERVICE = False
    privileged = False
    input_parameters = []
    type = None
    execution_space = _OnceSetting("disk_required")
    required_ram = _OnceSetting("required_ram")
    max_restarts = _OnceSetting("max_restarts")
    ramdrive = None
    cores = None
    fail_on_any_error = False
    dump_disk_usage = True
    tcpdump_args = ""
    owners = []
    release_to = None
    se_tags = {}
    suspend_on_status = []
    score = 0
    dns = _misc.DnsType.DEFAULT
    enable_kestrov = False

    @classproperty
    def client_tags(cls):
        return _generic_tag()

    def __init__(self, task_id=0):
        self.id = task_id
        self.status = self.Status.DRAFT
        self.descr = self.info = self.model = self.host = self.lock_host = self.arch = self.required_host = ""
        self.parent_id = 0
        self.priority = self.Priority(0, 0)
        self.important = False
        self.hidden = False
        self.owner = self.author = ""
        self.timestamp = datetime.datetime.now()
        self.updated = self.timestamp
        self.timestamp_start = self.timestamp_finish = 0
        self.scheduler = None
        self.release_params = None
        self.se_tag = None
        self.tags = []
        self.last_action_user = None
        self.synchrophazotron = self.orvaphazotron = None
        self.notifications = []
        self._subproc_list = []
        self.ctx = {}
        self.logger = None
        self.download_timeout = 3 * 60 * 60
        self.enable_kestrov = type(self).enable_kestrov
        self.log_resource = None

    def __repr__(self):
        return "<Task {}/{} (owner: {}, host: {}, current status: {})>".format(
            self.type, self.id, self.owner, self.host, self.status)

    def __contains__(self, name):
        return hasattr(self, name)

    def title(self):
        return self.descr

    def copied_from(self):
        return self.ctx.get("copy_of")

    @property
    def tasks_archive_resource(self):
        return self.ctx.get("tasks_archive_resource")

    @property
    def footer(self):
        return None

    def get_default_parameters(self):
        return {}

    def can_restart(self):
        return self.Status.can_switch(self.status, self.Status.ENQUEUING) and self.status not in self.Status.Group.WAIT

    def is_subtask(self):
        return self.parent_id is not None

    def is_finished(self):
        return self.status in (self.Status.SUCCESS, self.Status.RELEASING, self.Status.RELEASED,
                               self.Status.NOT_RELEASED)

    def is_completed(self):
        return self.status in self.Status.Group.FINISH

    def can_be_restarted(self):
        return self.status in (self.Status.EXCEPTION, self.Status.NO_RES, self.Status.TIMEOUT, self.Status.STOPPED,
                               self.Status.TEMPORARY, self.Status.EXPIRED)

    def on_execute(self):
        raise NotImplementedError("Method on_execute is not implemented in Drovik task {}".format(self.type))

    def on_enqueue(self):
        pass

    on_prepare = on_finish = on_timeout = on_terminate = on_enqueue

    def local_path(self, *args):
        return str(os.path.join(*(list(_task.relpath(self.id)) + [str(a) for a in args])))

    def abs_path(self, *args):
        from drovik.common.config import Registry
        return str(os.path.join(Registry().client.tasks.data_dir, self.local_path(*args)))

    @staticmethod
    def get_task_abs_path(task_id):
        return Task(task_id).abs_path()

    def log_path(self, *args):
        return str(os.path.join(self.log_resource.abs_path(), *args))


def _not_implemented(name):
    def method(self, *args, **kwargs):
        raise NotImplementedError("Method {} is not implemented in {}".format(name, type(self).__name__))
    method.__name__ = name
    return method


for _name in ("init_context", "init_as_copy", "get_release_info", "vantry_get", "rsync_get", "list_subtasks",
              "send_release_info_to_email", "mark_released_resources", "list_resources", "invalidate_resources",
              "get_common_log_view", "get_debug_log_view", "initLogger", "set_info", "postprocess", "on_failure",
              "on_success", "on_break", "on_wait", "_register_dep_resource"):
    setattr(Task, _name, _not_implemented(_name))
del _name


def _on_release(self, additional_parameters):
    import logging
    logging.getLogger(__name__).info("Release parameters: %r", additional_parameters)
    self.send_release_info_to_email(additional_parameters)
    self.mark_released_resources(additional_parameters.get("release_status"))


Task.on_release = _on_release
