"""Wrapper of the service's XML-RPC interface for the first SDK generation,
partly on the REST API, with its legacy constants and records."""

import calendar
import json
import logging
import os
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

    def list_task_types(self):
        return self.server.list_task_types()

    def list_resource_types(self):
        return self.server.list_resource_types()

    def list_clients(self):
        return self.server.list_clients()

    def set_task_priority(self, task_id, priority):
        return self.server.set_task_priority(str(self._to_id(task_id)), priority)

    def set_resource_attribute(self, resource_id, attribute_name, attribute_value=""):
        return self.server.set_resource_attr(str(self._to_id(resource_id)), attribute_name, attribute_value)

    def drop_resource_attribute(self, resource_id, attribute_name):
        return self.server.drop_resource_attr(str(self._to_id(resource_id)), attribute_name)

    def get_resource_attribute(self, resource_id, attribute_name):
        return self.server.get_resource_attribute(str(self._to_id(resource_id)), attribute_name)

    def get_resource_http_links(self, resource_id):
        return self.server.get_resource_http_links(str(self._to_id(resource_id)))

    def get_resource_rsync_links(self, resource_id):
        return self.server.get_resource_rsync_links(str(self._to_id(resource_id)))

    def get_resource_hosts(self, resource_id, get_all_hosts=False):
        return self.server.get_resource_hosts(str(self._to_id(resource_id)), get_all_hosts)

    def send_email(self, mail_to, mail_cc, mail_subject, mail_body, content_type="text/plain", charset="utf-8",
                   extra_headers=None, urgent=False, owner="drovik"):
        return self.server.send_email(mail_to, mail_cc, mail_subject, mail_body, content_type, charset,
                                      extra_headers, urgent, owner)

    def list_tasks(self, task_type=None, parent_id=None, hidden=True, owner=None, limit=None, offset=None,
                   completed_only=None, status=None, children=True, descr_mask=None, important_only=None,
                   get_id_only=False, host=None):
        if status is not None:
            DrovikValidator.check_task_status(status)
        query = {"task_type": task_type, "parent_id": parent_id, "hidden": hidden, "show_childs": children,
                 "owner": owner, "status": status, "completed_only": completed_only, "limit": limit,
                 "offset": offset, "descr_mask": descr_mask, "important_only": important_only,
                 "load": not get_id_only, "host": host}
        # XML-RPC has no null: unset filters are left out
        answer = self.server.list_tasks_legacy({k: v for k, v in query.items() if v is not None})
        if not answer:
            return []
        if get_id_only:
            return list(answer)
        return [DrovikTaskRecord(item) for item in answer]

    def delete_resource(self, resource_id, ignore_last_usage_time=False):
        resource_id = self._to_id(resource_id)
        if ignore_last_usage_time:
            from drovik.droviksdk.channel import channel
            task = channel.task
            agent = getattr(task, "agentr", None) if task is not None else None
            if agent is not None:
                try:
                    agent.resource_delete(resource_id)
                    return None
                except Exception as ex:
                    return str(ex)
        return self.server.delete_resource(str(resource_id))

    def set_task_context_value(self, task_id, name, value):
        from drovik.droviksdk.channel import channel
        return channel.rest.set_task_context_value(task_id, name, value)

    def list_resources(self, *args, **kwargs):
        from drovik.droviksdk.channel import channel
        return channel.rest.list_resources(*args, **kwargs)

    def get_resource(self, resource_id):
        from drovik.droviksdk.channel import channel
        return channel.rest.get_resource(resource_id)

    def list_releases(self, *args, **kwargs):
        from drovik.droviksdk.channel import channel
        return channel.rest.list_releases(*args, **kwargs)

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
    # a zero limit asks for as many items as one query may give
    MAX_LIMIT = 3000

    def get_resource(self, resource_id):
        from drovik.common.rest import Client
        try:
            data = self.rest.resource[self._to_id(resource_id)].read()
        except Client.HTTPError as ex:
            if ex.status == 404:
                return None
            raise
        return DrovikResource.from_rest(data)

    def list_resources(self, resource_type=None, omit_failed=None, status=None, hidden=None, owner=None,
                       task_id=None, attribute_name=None, attribute_value=None, all_attrs=None, any_attrs=None,
                       limit=10, offset=None, arch=None, host=None, order_by=None):
        query = {"limit": limit or self.MAX_LIMIT, "type": _type_name(resource_type), "order": order_by,
                 "offset": offset, "task_id": task_id, "owner": owner, "arch": arch}
        if omit_failed:
            query["state"] = ",".join(RESOURCE_OK_STATES)
        elif status is not None:
            DrovikValidator.check_resource_status(status)
            query["state"] = status
        attrs = {}
        if attribute_name:
            attrs[attribute_name] = attribute_value
        if all_attrs:
            attrs.update(all_attrs)
        elif any_attrs:
            attrs.update(any_attrs)
            query["any_attr"] = True
        if attrs:
            query["attrs"] = attrs
        answer = self.rest.resource.read({k: v for k, v in query.items() if v is not None}) or {}
        return [DrovikResource.from_rest(item) for item in answer.get("items") or ()]

    def list_releases(self, resource_type=None, arch=None, release_status="stable", include_broken=False,
                      task_id=None, order_by=None, limit=10, offset=None):
        if release_status is not None:
            DrovikValidator.check_release_status(release_status)
        query = {"limit": limit or self.MAX_LIMIT, "resource_type": _type_name(resource_type),
                 "arch": arch, "release_status": release_status, "task_id": task_id, "order_by": order_by,
                 "offset": offset, "include_broken": bool(include_broken)}
        answer = self.rest.release.read({k: v for k, v in query.items() if v is not None}) or {}
        return [DrovikRelease(item) for item in answer.get("items") or ()]

    def set_task_context_value(self, task_id, name, value):
        from drovik.droviksdk.channel import channel
        current = channel.task
        if current is None or getattr(current, "id", None) != self._to_id(task_id):
            raise DrovikAPIException("Task can only change self context")
        self.rest.task.current.context.value.update({"key": name, "value": value})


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


# the record's historical name
DrovikTask = DrovikTaskRecord


def _type_name(resource_type):
    """A resource type given by name or by class."""
    if resource_type is None:
        return None
    return str(getattr(resource_type, "name", resource_type))


def _epoch(value):
    """Seconds since the epoch of an API date-time (a naive one is taken as UTC)."""
    if not value:
        return ""
    if isinstance(value, (int, float)):
        return int(value)
    import aniso8601
    moment = aniso8601.parse_datetime(value)
    if moment.utcoffset() is not None:
        moment = moment - moment.utcoffset()
    return calendar.timegm(moment.replace(tzinfo=None).timetuple())


class DrovikResource(object):
    FIELDS = ("vantry_id", "description", "url", "proxy_url", "file_name", "task_id", "type", "host", "file_md5",
              "status", "timestamp", "owner", "size", "arch", "complete", "id", "attributes", "rsync")

    def __init__(self, **fields):
        for name in self.FIELDS:
            setattr(self, name, fields.get(name))
        DrovikValidator.check_arch(self.arch)

    @classmethod
    def from_rest(cls, data):
        from drovik.common.platform import get_arch_from_platform
        from drovik.sdk2.internal.resource import ResourceMeta
        resource_type = ResourceMeta.__registry__.get(data.get("type"))
        http = data.get("http") or {}
        links = http.get("links") or []
        arch = data.get("arch")
        if resource_type is not None and resource_type.any_arch or not arch:
            arch = "any"
        else:
            arch = str(get_arch_from_platform(arch))
        fields = dict(
            vantry_id=data.get("vantry_id"), description=data.get("description"), url=links[0] if links else "",
            proxy_url=http.get("proxy"), file_name=data.get("file_name"), task_id=(data.get("task") or {}).get("id"),
            type=str(resource_type.name) if resource_type is not None else "UNKNOWN_RESOURCE", host="",
            file_md5=data.get("md5"), status=data.get("state"), timestamp=_epoch((data.get("time") or {}).get("created")),
            owner=data.get("owner"), size=(data.get("size") or 0) // 1024, arch=arch,
            complete=0 if data.get("state") == "NOT_READY" else 1, id=data.get("id"),
            attributes=data.get("attributes"), rsync="")
        return cls(**{k: "" if v is None else v for k, v in fields.items()})

    @property
    def path(self):
        """Where the resource lies in this host's task-data directory."""
        try:
            from drovik.common.config import Registry
            from drovik.common.types.task import relpath
            if not self.file_name:
                return None
            return os.path.join(Registry().client.tasks.data_dir, *(relpath(self.task_id) + [self.file_name]))
        except Exception:
            return None

    def is_ready(self):
        return self.status == "READY"

    def is_broken(self):
        return self.status == "BROKEN"

    def is_deleted(self):
        return self.status == "DELETED"

    def is_ok(self):
        return self.status in RESOURCE_OK_STATES

    def __repr__(self):
        return "<DrovikResource #{} {} {}>".format(self.id, self.type, self.status)


class DrovikRelease(object):
    def __init__(self, data):
        self.status = data.get("status")
        DrovikValidator.check_release_status(self.status)
        self.task_id = data.get("task_id", (data.get("task") or {}).get("id"))
        self.owner = data.get("author")
        self.timestamp = _epoch((data.get("time") or {}).get("created"))
        self.id = data.get("id")
        self.subject = data.get("subject")
        self.resources = data.get("resources") or []

    def __repr__(self):
        return "<DrovikRelease #{} of task #{} {}>".format(self.id, self.task_id, self.status)
