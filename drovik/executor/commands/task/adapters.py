"""The executor's view of a task of the current SDK."""

import logging
import os

logger = logging.getLogger(__name__)


class SDK2ResourceAdapter(object):
    def __init__(self, resource, task, register_in_agentr=True, for_parent=False):
        self.resource = resource
        self.task = task
        self.type = type(resource)
        self.for_parent = for_parent
        if register_in_agentr and str(getattr(resource, "state", "")) == "NOT_READY":
            from drovik.sdk2.service_resources import ServiceResource
            # the agent is told where the task fills the resource and which record it is
            # (the server's record: plain data, as the agent's protocol carries)
            task.agentr.resource_register_meta(
                self.abs_path(), dict(resource.__dict__["_meta"]), share=bool(getattr(type(resource), "share", True)),
                service=isinstance(resource, ServiceResource))

    def __getattr__(self, name):
        return getattr(self.resource, name)

    def abs_path(self):
        return str(os.path.join(self.task.abs_path(), str(self.resource.path)))


class SDK2TaskAdapter(object):
    taskLogger = None

    def __init__(self, task, parent_id, cmd):
        self.__dict__["_task"] = task
        self.__dict__["parent_id"] = parent_id
        self.__dict__["_cmd"] = cmd
        self.__dict__["platform"] = None
        self.__dict__["_logger_ready"] = False

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return getattr(self.__dict__["_task"], name)

    def __setattr__(self, name, value):
        prop = getattr(type(self), name, None)
        if isinstance(prop, property):
            return prop.__set__(self, value)
        self.__dict__[name] = value

    @property
    def task(self):
        return self.__dict__["_task"]

    @property
    def ctx(self):
        return object.__getattribute__(self.task.Context, "_values")

    def set_cmd(self, cmd):
        self.__dict__["_cmd"] = cmd

    @property
    def type(self):
        return str(type(self.task).name)

    @property
    def status(self):
        return self.task.status

    @status.setter
    def status(self, value):
        self.task.__dict__["_status"] = str(value)

    @property
    def agentr(self):
        return self.task.agentr

    @agentr.setter
    def agentr(self, value):
        self.task.agentr = value

    @property
    def ramdrive(self):
        return self.task.ramdrive

    @ramdrive.setter
    def ramdrive(self, value):
        if value is not None and getattr(value, "path", None):
            from drovik.sdk2.path import Path
            value = value._replace(path=Path(value.path))
        self.task.ramdrive = value

    @property
    def log_resource(self):
        return self.task.log_resource

    @log_resource.setter
    def log_resource(self, value):
        self.task.log_resource = value

    def abs_path(self, *args):
        return str(self.task.path(*args))

    def log_path(self, *args):
        return str(self.task.log_path(*args))

    def postprocess(self):
        try:
            from drovik.sdk2.helpers import ProcessRegistry
        except ImportError:
            return
        ProcessRegistry.finish()

    def initLogger(self):
        if self.__dict__["_logger_ready"] or self.task.id is None:
            return
        self.__dict__["_logger_ready"] = True
        from drovik.common import config as _config
        from drovik.common import log as _log
        from drovik.common.types.task import TASK_LOG_FORMAT, LogName
        root = logging.getLogger()
        root.propagate = False
        handler = _log.FileHandler(self.log_path(str(LogName.COMMON)))
        handler.setFormatter(logging.Formatter(TASK_LOG_FORMAT))
        handler.addFilter(_log.TimeDeltaMeasurer())
        handler.setLevel(logging.INFO)
        root.addHandler(handler)
        root.setLevel(logging.getLevelName(str(_config.Registry().client.executor.log.level)))
        type(self).taskLogger = handler

    @property
    def environment(self):
        return getattr(self.task.Requirements, "environments", None) or []

    @property
    def tcpdump_args(self):
        return getattr(self.task.Parameters, "tcpdump_args", "") or ""

    def list_resources(self, register_in_agentr=True):
        from drovik.sdk2.internal.resource import Resource
        for resource in Resource.find(task=self.task).limit(0):
            yield SDK2ResourceAdapter(resource, self, register_in_agentr)

    def list_parent_resources(self, register_in_agentr=True):
        if not self.parent_id:
            return []
        from drovik.sdk2.parameters import ParentResource
        resources = []
        for name, parameter in getattr(type(self.task.Parameters), "__parameters__", {}).items():
            if not (isinstance(parameter, type) and issubclass(parameter, ParentResource)):
                continue
            value = getattr(self.task.Parameters, name, None)
            for item in value if isinstance(value, (list, tuple)) else [value]:
                if item is not None and getattr(item, "task_id", None) == self.parent_id:
                    resources.append(SDK2ResourceAdapter(item, self, register_in_agentr, for_parent=True))
        logger.info("Parent #%d resources: %s", self.parent_id, resources)
        return resources

    def cleanup(self):
        self.agentr.cleanup_work_directory()

    def _mark_resources(self):
        self.agentr.finished(drop_session=False, mark_as_ready=None)

    def get_vault_data(self, owner_or_name, name=None):
        from drovik.sdk2.internal.vault import Vault
        return Vault.data(owner_or_name, name)

    def create_resource(self, description, resource_path, resource_type, arch=None, attributes=None, owner=None):
        from drovik.sdk2.internal.resource import Resource
        logger.info("Create resource with type: %s, path: %s,  arch: %s", resource_type, resource_path, arch)
        resource_class = Resource[str(resource_type)]
        return resource_class(self.task, description, resource_path, arch=arch, **dict(attributes or {}))

    def http_url(self):
        from drovik.common.urls import get_task_link
        return get_task_link(self.task.id)

    def current_action(self, action):
        from drovik.sdk2.helpers import ProgressMeter
        return ProgressMeter(action)

    def sync_resource(self, resource_id):
        resource_id = getattr(resource_id, "id", resource_id)
        return self.agentr.resource_sync(int(resource_id))

    def mark_resource_ready(self, resource_id):
        return self.agentr.resource_complete(int(getattr(resource_id, "id", resource_id)))

    def on_finish(self):
        return self.task.on_finish(self.__dict__["_cmd"].prev_status, self.__dict__["_cmd"].target_status)

    def on_break(self):
        return self.task.on_break(self.__dict__["_cmd"].prev_status, self.__dict__["_cmd"].target_status)

    def on_wait(self):
        return self.task.on_wait(self.__dict__["_cmd"].prev_status, self.__dict__["_cmd"].target_status)

    def on_failure(self):
        return self.task.on_failure(self.__dict__["_cmd"].prev_status)

    def on_success(self):
        return self.task.on_success(self.__dict__["_cmd"].prev_status)

    def on_timeout(self):
        return self.task.on_timeout(self.__dict__["_cmd"].prev_status)

    def on_before_timeout(self, seconds):
        return self.task.on_before_timeout(seconds)

    def timeout_checkpoints(self):
        return self.task.timeout_checkpoints()

    def _sync_resource_via_synchrophazotron(self, resource):
        pass
