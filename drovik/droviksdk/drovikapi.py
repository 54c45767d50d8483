"""Wrapper of the service's XML-RPC interface for the first SDK generation,
partly on the REST API, with its legacy constants and records."""

import json
import logging
import time

from drovik.common import errors as ce

logger = logging.getLogger(__name__)

DEFAULT_HOST = "drovik.example"

TASK_STATUSES = ("NOT_READY", "ENQUEUED", "EXECUTING", "FINISHED", "STOPPING", "STOPPED", "FAILURE", "WAIT_CHILD",
                 "UNKNOWN", "DELETED")
TASK_OK_STATUSES = ("FINISHED", "ENQUEUED", "EXECUTING", "WAIT_CHILD", "STOPPING", "STOPPED")
TASK_DONE_STATUSES = ("FINISHED", "FAILURE", "DELETED")
TASK_FAILED_STATUSES = ("FAILURE",)
RESOURCE_STATES = ("NOT_READY", "READY", "BROKEN", "DELETED")
RESOURCE_OK_STATES = ("READY", "NOT_READY")
RELEASE_STATUSES = ("stable", "prestable", "testing", "unstable", "cancelled")
ARCHS = ("any", "osx", "linux", "freebsd")


class DrovikAPIException(ce.DrovikException):
    pass


class DrovikAPIValidateException(DrovikAPIException):
    pass


class DrovikValidator(object):
    @staticmethod
    def check_arch(arch):
        from drovik.common.types.misc import OSFamily
        if arch not in ("any",) + tuple(str(f) for f in OSFamily):
            raise DrovikAPIValidateException("Incorrect arch parameter value: {!r}".format(arch))

    @staticmethod
    def check_task_context(context):
        if not isinstance(context, dict):
            raise DrovikAPIValidateException("Task context must be a map, not {!r}".format(context))

    @staticmethod
    def _check_id(value, what):
        if isinstance(value, str) and len(value) == 24:
            return
        if isinstance(value, int) and not isinstance(value, bool) and value > 0:
            return
        raise DrovikAPIValidateException("Incorrect {} id: {!r}".format(what, value))

    @classmethod
    def check_task_id(cls, task_id):
        cls._check_id(task_id, "task")

    @classmethod
    def check_resource_id(cls, resource_id):
        cls._check_id(resource_id, "resource")

    @staticmethod
    def _check_choice(value, choices, what):
        if value not in choices:
            raise DrovikAPIValidateException("Incorrect {} {!r}, must be one of {}".format(what, value, choices))

    @classmethod
    def check_release_status(cls, status):
        cls._check_choice(status, RELEASE_STATUSES, "release status")

    @classmethod
    def check_resource_status(cls, status):
        cls._check_choice(status, RESOURCE_STATES, "resource status")

    @classmethod
    def check_task_status(cls, status):
        cls._check_choice(status, TASK_STATUSES, "task status")


class Drovik(object):
    def __init__(self, host=None, port=None, url=None, **kwargs):
        if url is None:
            if host and str(host).startswith("http"):
                url = host
            else:
                url = "http{0}://{1}{2}/drovik/xmlrpc".format(
                    "s" if port is None else "", host or DEFAULT_HOST,
                    "" if port is None or int(port) == 80 else ":{}".format(port))
        self.url = url
        self.auth = kwargs.get("auth")
        self._server = None
        self._rest = None

    @property
    def server(self):
        if self._server is None:
            from drovik.common.config import Registry
            from drovik.common.proxy import ThreadLocalCachableServerProxy
            self._server = ThreadLocalCachableServerProxy(self.url, auth=self.auth, ua=Registry().this.id)
        return self._server

    @property
    def rest(self):
        if self._rest is None:
            from drovik.common.rest import Client
            self._rest = Client(auth=self.auth)
        return self._rest

    @staticmethod
    def _to_id(obj):
        if isinstance(obj, int) and not isinstance(obj, bool):
            return obj
        if isinstance(obj, str):
            try:
                return int(obj)
            except ValueError:
                pass
        elif hasattr(obj, "id"):
            return obj.id
        raise DrovikAPIValidateException("Can't convert '{}' to valid ID".format(obj))

    def ping(self):
        return self.server.ping() == "OK"

    def create_task(self, task_type, owner, description, parent_task_id=None, context=None, host=None, model=None,
                    arch=None, priority=None, important=False, execution_space=None, parameters=None,
                    enqueue=True):
        context = {k: v for k, v in (context or {}).items() if not str(k).startswith("__")}
        requirements = {"platform": arch, "host": host, "cpu_model": model}
        if execution_space:
            requirements["disk_space"] = int(execution_space) << 20
        if parameters and parameters.get("ram"):
            requirements["ram"] = int(parameters["ram"]) << 20
        body = {"type": task_type, "description": description, "owner": owner, "context": context,
                "requirements": {k: v for k, v in requirements.items() if v is not None},
                "children": parent_task_id is not None, "priority": priority, "important": important}
        for key in ("notifications", "tags", "fail_on_any_error", "tasks_archive_resource", "max_restarts"):
            if parameters and key in parameters:
                body[key] = parameters[key]
        answer = self.rest.task.create(body)
        task_id = answer["id"]
        if enqueue:
            results = self.rest.batch.tasks.start.update({"id": [task_id]})
            result = results[0] if isinstance(results, list) and results else results or {}
            if result.get("status") == "ERROR":
                raise ce.TaskNotEnqueued("Task #{} is not enqueued: {}".format(task_id, result.get("message")))
        return self.get_task(task_id)

    def get_task(self, task_id):
        data = self.server.get_task(str(self._to_id(task_id)))
        return DrovikTaskRecord(data) if data else None

    def wait_task(self, task_id, timeout=300, checking_interval=10, sleep=time.sleep):
        deadline = time.time() + timeout
        first = True
        while first or time.time() < deadline:
            first = False
            status = self.server.get_task_status(str(self._to_id(task_id)))
            if status in TASK_DONE_STATUSES:
                if status in TASK_OK_STATUSES:
                    return True
                if status in TASK_FAILED_STATUSES:
                    return False
                raise DrovikAPIException("Incorrect task state {0}".format(status))
            if time.time() >= deadline:
                break
            sleep(checking_interval)
        raise DrovikAPIException("Task is not finished. Terminated by timeout.")


class DrovikRest(Drovik):
    pass


class DrovikTaskRecord(object):
    def __init__(self, data):
        data = dict(data)
        ctx = data.get("ctx")
        if isinstance(ctx, str):
            try:
                data["ctx"] = json.loads(ctx)
            except ValueError:
                pass
        self.__dict__.update(data)

    def is_ok(self):
        return self.status in TASK_OK_STATUSES

    def is_done(self):
        return self.status in TASK_DONE_STATUSES

    def is_active(self):
        return self.status in ("ENQUEUED", "EXECUTING")
