"""Base of task types written for the first generation of the SDK."""

import logging
import os

from drovik.common import errors as ce
from drovik.common.types.task import Status
from drovik.sdk2.helpers import process as _helpers
from drovik.vqdrovik.proxy import base as _base

logger = logging.getLogger(__name__)


def _installation():
    from drovik.common.config import Registry
    return str(Registry().common.installation)


def _server_auth_enabled():
    from drovik.common.config import Registry
    return bool(Registry().server.auth.enabled)


def _flatten_statuses(statuses):
    result = set()
    for item in statuses if isinstance(statuses, (list, tuple, set, frozenset)) else [statuses]:
        if isinstance(item, (list, tuple, set, frozenset)):
            result |= _flatten_statuses(item)
        elif hasattr(item, "expand") and not isinstance(item, str):
            result |= set(Status.Group.expand(item))
        else:
            result.add(str(item))
    return result


class DrovikTask(_base.Task):
    agentr = None
    platform = None
    container = None
    save_gdb_coredump_files = True
    environment = ()
    archs_for_bundle = ("freebsd", "linux")

    @staticmethod
    def timeout_checkpoints():
        return [10, 30, 60, 180, 300]

    def on_before_timeout(self, seconds):
        logger.info("[TC] %s seconds left until task timeout", seconds)
        if seconds == min(self.timeout_checkpoints()):
            from drovik.common.threading import dump_threads
            dump_threads(logger)

    def _kill_timeout(self):
        value = getattr(self, "kill_timeout", None) or self.ctx.get("kill_timeout")
        if value:
            return int(value)
        from drovik.common.config import Registry
        return int(Registry().common.task.execution.timeout) * 3600

    def suspend(self):
        """Suspends this task and waits until the host has acted on it."""
        import socket
        from drovik.common.config import Registry
        from drovik.common.itertools import progressive_waiter
        from drovik.droviksdk.channel import channel
        rest = channel.rest.rest
        results = rest.batch.tasks.suspend.update([self.id]) or []
        result = results[0] if results else {"status": "ERROR", "message": "No result"}
        if result.get("status") != "SUCCESS":
            raise ce.TaskError("Unable to suspend the task: {}".format(result.get("message")))
        try:
            socket.create_connection(("127.0.0.1", Registry().client.port), timeout=5).close()
        except Exception as ex:
            logger.error("Error waking up client instance: %s", ex)
        logger.info("Waiting for suspend")
        progressive_waiter(0.1, 30, self._kill_timeout(), lambda: rest.task[self.id].read()["status"]
                           not in (Status.SUSPENDING, Status.SUSPENDED))

    def path(self, path=""):
        if path and os.path.isabs(path):
            raise ce.TaskError("Parameter path is absolute: {!r}".format(path))
        return self.abs_path(path) if path else self.abs_path()

    def releasable_resources(self):
        return [r for r in self.list_resources() if getattr(r, "releasable", True)]

    def check_release_permissions(self, user):
        """Without the server's authentication everyone may release, but only on
        local and test installations; elsewhere nobody may then."""
        if not _server_auth_enabled():
            return _installation() in ("LOCAL", "TEST")
        resources = self.releasable_resources()
        if not resources:
            return False
        return all(user in (getattr(r, "releasers", None) or ()) for r in resources)

    def wait_tasks(self, tasks, statuses, wait_all, state=None):
        statuses = sorted(_flatten_statuses(statuses) - set(str(s) for s in Status.Group.NONWAITABLE))
        if not statuses:
            raise ValueError("Empty statuses list to wait for")
        if state is not None:
            self.ctx["WAIT_STATE"] = state
        from drovik.droviksdk import channel
        try:
            channel.channel.drovik.server.wait_tasks(self.id, [self._id(t) for t in tasks], statuses, wait_all)
        except Exception as ex:
            if "NothingToWait" in str(ex):
                raise ce.NothingToWait(str(ex))
            raise
        raise ce.WaitTask(tasks)

    @staticmethod
    def _id(task):
        return getattr(task, "id", task)

    def create_subtask(self, task_type, description, input_parameters=None, host=None, model=None, arch=None,
                       priority=None, important=False, execution_space=None, inherit_notifications=False,
                       tags=None, se_tag=None, enqueue=True, ram=None, max_restarts=None):
        context = dict(input_parameters if input_parameters is not None else self.ctx)
        context.setdefault("GSID", self.ctx.get("__GSID"))
        context.setdefault("tasks_archive_resource", self.tasks_archive_resource)
        own = self.priority
        if priority is None or int(priority) > int(own):
            priority = own
        parameters = {"tags": tags, "max_restarts": max_restarts, "ram": ram}
        if inherit_notifications:
            parameters["notifications"] = self.notifications
        from drovik.droviksdk import channel
        task = channel.channel.drovik.create_task(
            task_type, self.owner, description, parent_task_id=self.id, context=context, host=host or self.host,
            model=model or self.model, arch=arch or self.arch, priority=priority, important=important,
            execution_space=execution_space, parameters={k: v for k, v in parameters.items() if v is not None},
            enqueue=enqueue)
        logger.info("Sub-task #%d (type: '%s', host: '%s', model: '%s', arch: '%s', priority: %s) created.",
                    task.id, task_type, host, model, arch, priority)
        return task

    def _check_resource_path(self, resource_path):
        root = os.path.realpath(self.abs_path())
        path = os.path.realpath(os.path.normpath(os.path.join(root, resource_path)))
        if path != root and not path.startswith(root + os.sep):
            raise ce.TaskFailure("Cannot create a resource with path {}. It is not in current task directory {}."
                                 .format(resource_path, root))
        return path

    def wait_time(self, timeout, state=None):
        if state is not None:
            self.ctx["WAIT_STATE"] = state
        from drovik.droviksdk import channel
        channel.channel.drovik.server.wait_time(self.id, int(timeout))
        raise ce.WaitTime(timeout)

    def create_resource(self, description, resource_path, resource_type, arch=None, attributes=None, owner=None):
        self._check_resource_path(resource_path)
        from drovik.droviksdk import channel, drovikapi
        try:
            data = channel.channel.drovik.server.create_resource(
                self.id, os.path.normpath(resource_path), str(resource_type), description, arch or self.arch,
                attributes or {}, owner or self.owner)
        except Exception as ex:
            text = getattr(ex, "faultString", None) or str(ex)
            if text.startswith("DrovikException: "):
                raise ce.TaskFailure(text[len("DrovikException: "):])
            raise
        return drovikapi.DrovikTaskRecord(data) if isinstance(data, dict) else data

    def mark_resource_ready(self, resource_id):
        if self.agentr is None:
            raise ce.TaskFailure("Invalid resource_id: {!r}".format(resource_id))
        return self.agentr.resource_complete(int(resource_id))

    @property
    def memoize_stage(self):
        return _LegacyMemoizeCreator(self)


class MemoizeStage(_helpers.MemoizeStage):
    """The stage mechanism of the current SDK with its counters in the legacy context."""

    def _count(self, kind):
        value = self.task.ctx.get(self._key(kind))
        return value if isinstance(value, int) else 0

    def _increment(self, kind):
        self.task.ctx[self._key(kind)] = self._count(kind) + 1


class _LegacyMemoizeCreator(_helpers.MemoizeCreator):
    STAGE = MemoizeStage


FORCE_BKUP_CTX = "__force_backup_tasks"


class BuildForAllMode(DrovikTask):
    @classmethod
    def required_resources(cls):
        raise NotImplementedError("List the (resource type, description) pairs to build")

    def prepared_resources(self):
        return self.ctx.setdefault("_prepared_resources", [])


class ForcedBackupTask(DrovikTask):
    def mark_resource_ready(self, resource_id, force_backup=False):
        result = super(ForcedBackupTask, self).mark_resource_ready(resource_id)
        if force_backup:
            from drovik.droviksdk import channel
            answer = channel.channel.rest.rest.resource[int(resource_id)].backup.create({})
            self.ctx.setdefault(FORCE_BKUP_CTX, []).append(answer["id"])
        return result

    def on_backup_completed(self):
        pass

    def check_backups(self, statuses):
        """After a restart: `statuses` maps the backup tasks' ids to their statuses."""
        tasks = self.ctx.get(FORCE_BKUP_CTX)
        if not tasks:
            return
        running = [t for t in tasks if statuses.get(t) not in Status.Group.FINISH | Status.Group.BREAK]
        if running:
            self.wait_tasks(running, (Status.Group.FINISH, Status.Group.BREAK), True)
        for task_id in tasks:
            if statuses.get(task_id) != Status.SUCCESS:
                logger.warning("Backup failed: task #%s has status %r", task_id, statuses.get(task_id))
        del self.ctx[FORCE_BKUP_CTX]
        self.on_backup_completed()
