"""Commands that the executor runs on a task: prepare and execute it, terminate
or stop it, release it."""

import base64
import datetime
import html
import logging
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from drovik.common import errors as ce
from drovik.common.types.task import Status
from drovik.executor.commands.base import ExecutableBase
from drovik.sdk2 import phazotron as _phazotron
from drovik.executor.commands.task import utils as task_utils

logger = logging.getLogger(__name__)


def _host_id():
    from drovik.executor.common import utils
    return utils.host_id()


def _vault_masked(text):
    from drovik.common.log import VaultFilter
    return VaultFilter.filter_message_from_logger(logging.getLogger(), text)


def _sdk_wait_classes():
    try:
        from drovik.sdk2.internal import wait as sdk_wait
        return sdk_wait.Wait, sdk_wait.WaitTask, sdk_wait.WaitTime, sdk_wait.WaitOutput
    except ImportError:
        return (), (), (), ()


def _agentr_errors():
    try:
        from drovik.agentr import errors as ae
        return ae.ResourceNotAvailable, ae.InvalidData, ae.CopierError
    except ImportError:
        return (), (), ()


class _Substitute(object):
    """A REST client stand-in that answers every request with one record."""

    def __init__(self, record):
        self._record = record

    def __call__(self, *args, **kwargs):
        return self

    def __getattr__(self, name):
        return self

    def __getitem__(self, key):
        return self

    def read(self, *args, **kwargs):
        return dict(self._record)

    create = update = delete = read


def safe_load(task_id, logdir, agentr, cmd=None, real_rest=False):
    from drovik.sdk2.internal.task import TaskMeta
    from drovik.executor.commands.task.adapters import SDK2TaskAdapter
    try:
        record = dict(agentr.meta)
        parent_id = (record.get("parent") or {}).get("id")
        if record.get("sdk_version") == 1 or record.get("sdk1"):
            raise ce.UnknownTaskType("Tasks of the first SDK are run by the server's task manager")
        data = dict(record, full_context=record.get("context") or {})
        from drovik.sdk2.task import Task
        task = Task.from_json(data)
        if not TaskMeta._current:
            TaskMeta._current.append(task)
        adapter = SDK2TaskAdapter(task, parent_id, cmd)
        task.agentr = agentr
        log_resource = agentr.log_resource
        if log_resource:
            task.log_resource = _restored_resource(log_resource)
        else:
            logger.info("agentr.log_resource is empty, run fallback code to create resource")
            task.log_resource = _task_logs_resource(task, agentr)
        return adapter
    except Exception:
        logger.exception("Unable to load task #%s", task_id)
        raise


def _restored_resource(record):
    from drovik.sdk2.internal.resource import Resource
    try:
        return Resource.restore(data=record)
    except Exception as ex:
        logger.warning("Cannot restore the task's log resource from %r: %s", record, ex)
        return record


def _task_logs_resource(task, agentr):
    """A resource for the task's logs in the agent's log directory, downloadable from
    this host while the task runs."""
    from drovik.sdk2.internal.resource import ResourceMeta
    from drovik.sdk2.service_resources import TaskLogs
    logdir = agentr.logdir
    resource = TaskLogs(task, "Task logs", logdir)
    try:
        agentr.resource_register_meta(logdir, ResourceMeta.__getstate__(TaskLogs), TaskLogs.share, True,
                                      add_source=True)
    except Exception as ex:
        logger.error("Error when adding current host to the resource %s: %s", resource.id, ex)
    return resource


class Executable(ExecutableBase):
    def __init__(self, task_id=None, logdir=None, agentr=None, task=None):
        super(Executable, self).__init__(task_id, logdir, agentr, task)
        if task is not None:
            if hasattr(task, "set_cmd"):
                task.set_cmd(self)
        else:
            self.task = safe_load(task_id, logdir, agentr, cmd=self)

    def set_status(self, status, message=None, force=False):
        task = self.task
        self.prev_status = task.status
        logger.info("Switch task status %s -> %s", self.prev_status, status)
        wait_targets = None
        if status in Status.Group.WAIT:
            wait_targets = getattr(self, "wait_targets", None)
            self.wait_targets = None
        from drovik.sdk2.internal.common import rest_client
        rest_client().task.current.audit.create({
            "status": str(status), "message": message, "force": force, "expected_status": str(self.prev_status),
            "wait_targets": wait_targets})
        task.status = status
        task_utils.update_agentr_meta(task)
        return status

    class UserExceptionHandler(object):
        """Turns what the task's code raised into the command's target status."""

        def __init__(self, executable, ok_status, no_failure=False):
            self.executable = executable
            self.ok_status = ok_status
            self.no_failure = no_failure
            self.repeat = False
            self.updated = False

        def __enter__(self):
            return self

        def _message(self, exc_type, exc_val, exc_tb):
            try:
                from drovik.executor.commands.task import zur_traceback
                text = zur_traceback.process_tb(exc_type, exc_val, exc_tb)
            except Exception:
                logger.exception("Error while processing tb")
                text = html.escape("".join(traceback.format_exception(exc_type, exc_val, exc_tb)), quote=False)
            if isinstance(text, bytes):
                text = text.decode("utf-8", "replace")
            return _vault_masked(text)

        def _check_wait(self, wait):
            task = self.executable.task.task if hasattr(self.executable.task, "task") else self.executable.task
            try:
                wait(task)
            except ce.NothingToWait:
                self.repeat = True

        def __exit__(self, exc_type, exc_val, exc_tb):
            executable = self.executable
            if exc_type is None:
                executable.target_status = self.ok_status
                return False
            sdk_wait, sdk_wait_task, sdk_wait_time, sdk_wait_output = _sdk_wait_classes()
            no_res, invalid_data, copier = _agentr_errors()
            info, trace, status = None, False, None
            if issubclass(exc_type, ce.NothingToWait):
                self.repeat = True
                return True
            if issubclass(exc_type, (ce.WaitTask,) + ((sdk_wait_task,) if sdk_wait_task else ())):
                status = Status.WAIT_TASK
                executable.wait_targets = {"tasks": getattr(exc_val, "_tasks", None) or
                                           (exc_val.args[0] if exc_val.args else None)}
            elif issubclass(exc_type, (ce.WaitTime,) + ((sdk_wait_time,) if sdk_wait_time else ())):
                status = Status.WAIT_TIME
                executable.wait_targets = {"time": getattr(exc_val, "time_to_wait", None) or getattr(
                    exc_val, "timeout", None)}
            elif sdk_wait_output and issubclass(exc_type, sdk_wait_output):
                status = Status.WAIT_OUT
                executable.wait_targets = {"output_parameters": {
                    str(k): v for k, v in (getattr(exc_val, "_targets", {}) or {}).items()}}
            elif issubclass(exc_type, ce.TemporaryError):
                status, info, trace = Status.TEMPORARY, "Temporary error: {}", True
            elif no_res and issubclass(exc_type, no_res):
                status, info = Status.NO_RES, "Unable to continue: {}"
            elif invalid_data and issubclass(exc_type, invalid_data):
                status, info, trace = Status.EXCEPTION, "Invalid resource data: {}", True
            elif copier and issubclass(exc_type, copier):
                status, info = Status.EXCEPTION, "{}"
            elif issubclass(exc_type, ce.TaskStop):
                status, info = Status.STOPPED, "Stop request: {}"
            elif issubclass(exc_type, ce.TaskFailure):
                status, info = (Status.EXCEPTION if self.no_failure else Status.FAILURE), "Task failed: {}"
            elif issubclass(exc_type, ce.TaskError):
                status, info = Status.EXCEPTION, "Task error: {}"
            elif issubclass(exc_type, Exception):
                status, info, trace = Status.EXCEPTION, "Unhandled exception: {}", True
            elif issubclass(exc_type, KeyboardInterrupt):
                status, info, trace = Status.EXCEPTION, "Unhandled exception: {}", True
            else:
                logger.error("User-code raised BaseException!")
                return False
            if status in (Status.WAIT_TASK, Status.WAIT_TIME, Status.WAIT_OUT) and sdk_wait and \
                    isinstance(exc_val, sdk_wait):
                self._check_wait(exc_val)
            logger.error("Task code raised %s", exc_type.__name__, exc_info=(exc_type, exc_val, exc_tb))
            task = executable.task
            if info is not None:
                message = self._message(exc_type, exc_val, exc_tb) if trace else _vault_masked(str(exc_val))
                # rows that keep the trace show it (with source links), the others the error's text
                text = info.format(html.escape(message) if issubclass(exc_type, KeyboardInterrupt) else message)
                if trace:
                    task.ctx["__last_error_trace"] = message
                getter = getattr(exc_val, "get_task_context_value", None)
                field = getattr(exc_val, "task_context_field", None)
                if getter is not None and field:
                    task.ctx[field] = getter()
                extra = getattr(exc_val, "get_task_info", None)
                try:
                    task_utils.task_set_info(task, text + ("" if extra is None else extra()))
                except Exception:
                    logger.exception("Cannot set the task's info")
            if not self.repeat:
                executable.target_status = status
                suspend_on = [str(s) for s in (getattr(task.task.Parameters, "suspend_on_status", None) or ())] \
                    if hasattr(task, "task") else []
                if str(status) in suspend_on and Status.can_switch(task.status, Status.SUSPENDING):
                    task.task.suspend()
            self.updated = str(task.status) != str(status)
            return True


def _chmod_tree(path, change, onerror=None):
    """Applies `change(mode, is_directory)` -> mode to the tree's entries, each through a descriptor of its own,
    never through a link (links keep their modes). The task's code may have given a file of the tree a name
    elsewhere (a hard link to a file outside, maybe renamed between directories while the walk runs): a regular
    file with other names takes a copy of its own first, which takes the new mode, so that the tree's names end
    with chmod -R's modes and no file outside changes; a FIFO, socket or device node with other names, or a file
    that cannot be copied, keeps its mode, with a warning (drovik.common.fs.change_modes). The names one file had
    in the tree share its one copy afterwards. `onerror`(path, error) takes the errors of changes and
    copies, else they are raised."""
    from drovik.common import fs as common_fs
    common_fs.change_modes(path, change, shared_files=False, onerror=onerror)


def _writable_for_all(mode, is_directory):
    return mode | 0o222


def _read_only_for_all(mode, is_directory):
    # chmod's a-w+rX: no write, read for all, search for all on directories and execute for all on what any may
    # execute
    mode = mode & ~0o222 | 0o444
    return mode | 0o111 if is_directory or mode & 0o111 else mode


def _not_made_read_only(path, error):
    logger.warning("Cannot make %s read-only: %s", path, error)


def _private_tmp(mode, is_directory):
    # 0755 for the directories; files keep their own bits, without write for others
    return 0o755 if is_directory else mode & ~0o022


def _audit_message(message):
    from drovik.sdk2.internal.common import rest_client
    try:
        rest_client().task.current.audit.create({"message": message})
    except Exception as ex:
        logger.warning("Cannot send the audit message: %s", ex)


def _log_limits():
    if sys.platform.startswith("win"):
        return
    try:
        limits = subprocess.run(["/bin/sh", "-c", "ulimit -a"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        logger.info("ulimit -a:\n%s", limits.stdout.decode("utf-8", "replace").rstrip())
    except OSError as ex:
        logger.warning("Cannot read the process limits: %s", ex)


def _code_revisions(task_type):
    """The revisions of task code read from a source tree, for the task's context:
    of the projects package and of the task type's own module. Code compiled into
    a tasks binary has none to give."""
    from drovik.common import projects_handler
    if projects_handler._inside_binary():
        return {}
    location = (projects_handler.load_project_types(reuse=True) or {}).get(task_type)
    return {"tasks_version": projects_handler.current_projects_revision(),
            "task_version": location.revision if location is not None else None}


def _progressive_pauses(first, maximum):
    yield 0
    delay = first
    while True:
        yield delay
        delay = min(delay * 55 / 34, maximum)


class ExecuteTask(Executable):
    def __init__(self, task_id, logdir, vault_key=None, ramdrive=None, agentr=None, ipc_args=None, task=None):
        self.vault_key = base64.b64decode(vault_key) if vault_key else None
        self.ipc_args = ipc_args or {}
        self.wait_targets = None
        super(ExecuteTask, self).__init__(task_id, logdir, agentr, task)
        if ramdrive:
            from drovik.common.types.misc import RamDrive
            self.task.ramdrive = RamDrive(ramdrive.get("type"), ramdrive.get("size"), ramdrive.get("path"))

    def _on_sigterm(self, signum, frame):
        try:
            self.task.task.on_terminate()
            task_utils.update_agentr_meta(self.task)
        finally:
            os._exit(0)

    sleep = staticmethod(time.sleep)

    def _run_repeating(self, method, ok_status, message, max_pause):
        notified = False
        for pause in _progressive_pauses(0.1, max_pause):
            if pause:
                self.sleep(pause)
            with self.UserExceptionHandler(self, ok_status) as handler:
                method()
            if not handler.repeat:
                return
            logger.info(message)
            if not notified:
                notified = True
                _audit_message(message + " (notifying about this only once)")

    def _platform(self):
        from drovik.common import platform as common_platform
        return common_platform.platform()

    def _prepare(self):
        from drovik.common import platform as common_platform
        task = self.task
        task_utils.initialize_sdk(self.vault_key, task)
        if task.status == Status.STOPPING:
            return Status.STOPPED
        if task.status != Status.ASSIGNED:
            return task.status
        platform = self._platform()
        alias = common_platform.get_platform_alias(platform)
        self.set_status(Status.PREPARING, "Executing on {} ({})".format(_host_id(), alias))
        task.timestamp_start = task.updated = time.time()
        ctx = task.ctx
        ctx.pop("__last_error_trace", None)
        ctx.pop("__no_timeout", None)
        task.platform = alias
        task.host = _host_id()
        ctx.update(_code_revisions(task.type))
        path = task.abs_path()
        os.makedirs(path, exist_ok=True)
        _chmod_tree(path, _writable_for_all)
        os.chdir(path)
        task.initLogger()
        host = (task.agentr.meta or {}).get("host") or _host_id()
        if task.status != Status.PREPARING or host in ("localhost",) or host != _host_id():
            raise ce.TaskError("Wrong task #{} state. Current status: '{}', host: '{}'".format(
                task.id, task.status, host))
        if os.environ.get("LOGNAME"):
            os.environ["USER"] = os.environ["USERNAME"] = os.environ["LOGNAME"]
        tmp = os.path.join(path, "tmp")
        os.makedirs(tmp, exist_ok=True)
        _chmod_tree(tmp, _private_tmp)
        tempfile.tempdir = None
        self.target_status = Status.PREPARING
        with self.UserExceptionHandler(self, Status.PREPARING):
            self._prepare_environments()
        if self.target_status != Status.PREPARING:
            task_utils.update_task(task, final=False)
            return self.target_status
        self._run_repeating(task.task.on_prepare, Status.PREPARING,
                            "Wakeup conditions are already met, running on_prepare() again", 1800)
        gsid = ctx.get("__GSID") or "DV:{}:{}".format(task.type, task.id)
        ctx["__GSID"] = gsid
        os.environ["GSID"] = gsid
        _log_limits()
        logger.info("=== Task input context ===\n%s\n=== Task input context ===", ctx)
        task_utils.update_task(task, final=False)
        return self.target_status

    def _environments(self):
        """The task's tool environments this step prepares."""
        return list(self.task.environment or ())

    def _prepare_environments(self):
        from drovik.sdk2.environments import DrovikEnvironment
        os.environ["VQ_CACHE_DIR"] = os.path.join(DrovikEnvironment.build_cache_dir, "vq")
        self._touch_environments()

    def _touch_environments(self):
        logger.info("Environment:\n%s", "\n".join("{}={}".format(k, v) for k, v in sorted(os.environ.items())))
        for environment in self._environments():
            logger.info("Preparing environment %r", environment)
            environment.prepare()
            environment.touch()

    def _execute(self):
        from drovik.common import config as _config
        if not _config.Registry().client.executor.profile:
            return self._run_execution()
        import cProfile
        profile = cProfile.Profile()
        try:
            return profile.runcall(self._run_execution)
        finally:
            try:
                profile.dump_stats(self.task.log_path("task.prof"))
            except OSError as ex:
                logger.warning("Cannot write the task's profile: %s", ex)

    def _run_execution(self):
        task = self.task
        self.target_status = Status.SUCCESS
        self._run_repeating(task.task.on_execute, Status.SUCCESS,
                            "Wakeup conditions are already met, running on_execute() again", 300)
        logger.info("Task.on_execute finished, target status: %s", self.target_status)
        with self.UserExceptionHandler(self, self.target_status):
            task.postprocess()
        task_utils.update_task(task)
        self.post_execute()
        from drovik.common.fs import FSJournal
        FSJournal().clear()
        logger.info("=== Task output context ===\n%s\n=== Task output context ===", task.ctx)
        return self.target_status

    def post_execute(self):
        import shutil
        task = self.task
        ramdrive = getattr(task, "ramdrive", None)
        if ramdrive is not None and getattr(ramdrive, "path", None) and not task.ctx.get("__do_not_dump_ramdrive"):
            try:
                usage = shutil.disk_usage(str(ramdrive.path))
                with open(task.log_path("ramdrive_usage.yaml"), "w") as f:
                    f.write("total: {}\nused: {}\nfree: {}\n".format(usage.total, usage.used, usage.free))
            except OSError as ex:
                logger.warning("Cannot dump the RAM drive's usage: %s", ex)
        if not shutil.which(task_utils.DockerClient.EXECUTABLE):
            return
        config_dir = os.path.join(task.abs_path(), "drovik_docker_config")
        started = time.time()
        try:
            docker = task_utils.DockerClient(task, config_dir)
            self._backup_docker_images(docker)
            self._cleanup_docker_files(docker)
        except Exception as ex:
            logger.error("Unexpected error on docker processing: %s", ex)
        finally:
            _push_operation("docker", "post_execute", started)
            shutil.rmtree(config_dir, ignore_errors=True)

    def _backup_docker_images(self, docker, created=None):
        token = self.ipc_args.get("docker_registry_token")
        if not token:
            logger.info("No docker token on host")
            return []
        registry = task_utils.docker_settings().backup_registry
        if not registry:
            logger.info("No docker registry for backups")
            return []
        images = docker.find_external_docker_images(created)
        if not images:
            logger.info("No external docker images found")
            return []
        error = docker.login_to_registry(registry, token)
        if error:
            logger.error("Failed to login to %s: %s", registry, error)
            return []
        pushed = []
        from drovik.common.rest import Client
        from drovik.common.auth import OAuth
        api = Client("https://{}/v2".format(registry), auth=OAuth(token))
        for image_id, name in sorted(images.items()):
            repository, _, tag = name.rpartition(":")
            try:
                api[repository].manifests[tag].read()
                logger.info("Docker image '%s' already backed up", name)
                continue
            except Client.HTTPError as ex:
                if ex.status != 404:
                    logger.error("Failed to check image backup: %s", ex)
                    continue
            logger.info("Trying to backup image '%s'", name)
            target = "{}/{}".format(registry, name)
            started = time.time()
            error = docker.tag_image(image_id, target)
            if error:
                logger.error("Failed to tag image '%s': %s", name, error)
                continue
            error = docker.push_image(target)
            if error:
                logger.error("Failed to push image '%s': %s", name, error)
                continue
            pushed.append(target)
            _push_operation("docker", "backup_image", started)
        return pushed

    def _cleanup_docker_files(self, docker):
        images, errors = docker.stop_containers()
        for image in sorted(images):
            logger.info("Stopped a container of %s", image)
        for error in errors:
            logger.warning("%s", error)
        logger.info("Docker disk usage:\n%s", docker.get_disk_usage())
        docker.remove_unused_data()

    def execute(self):
        signal.signal(signal.SIGTERM, self._on_sigterm)
        status = self._prepare()
        if status != Status.PREPARING:
            return status
        register_task_api(self.task)
        expiration = self.ipc_args.get("args", {}).get("expiration_time") if self.ipc_args else None
        with self.TimeoutChecker(expiration, self.task), self.Phazotron(self.task) as server:
            self._give_helpers(server)
            self.set_status(Status.EXECUTING)
            return self._execute()

    def _give_helpers(self, server):
        """The helper scripts of the task's child processes, and the session token
        they read from a file only the task's user can read."""
        from drovik.common.rest import Client
        token = getattr(Client._external_auth, "task_token", None)
        if token:
            _phazotron.write_token_file(server.directory, token)
        task = self.task.task if hasattr(self.task, "task") else self.task
        task.__dict__["synchrophazotron"] = _phazotron.Synchrophazotron(server)
        task.__dict__["orvaphazotron"] = _phazotron.Orvaphazotron(server)

    class TimeoutChecker(object):
        """Calls the task's "before timeout" hook at its checkpoints."""

        def __init__(self, expiration_time, task, clock=time.time):
            self.task = task
            self.clock = clock
            self.expiration_time = expiration_time
            self._stop = threading.Event()
            self._thread = None
            self.fired = []
            self.checkpoints = []
            self.active = bool(expiration_time) and hasattr(task, "on_before_timeout")
            if self.active:
                seconds = list(task.timeout_checkpoints() or ())
                self.active = bool(seconds)
                self._seconds = sorted(seconds, reverse=True)
                self.update_expiration_time(expiration_time)
            logger.info("Timeout checker: expiration time %s", expiration_time)

        def update_expiration_time(self, expiration_time):
            self.expiration_time = expiration_time
            now = self.clock()
            self.checkpoints = sorted(((expiration_time - s, s) for s in self._seconds if expiration_time - s > now))

        def _agent_expiration(self):
            try:
                state = self.task.agentr.state or {}
                return state.get("expiration_time")
            except Exception:
                return None

        def run_once(self, wait=True):
            """Processes the earliest checkpoint; false when none is left."""
            if not self.checkpoints:
                return False
            point, seconds = self.checkpoints[0]
            delay = point - self.clock()
            if delay > 0 and wait:
                if self._stop.wait(delay):
                    return False
            self.checkpoints.pop(0)
            expiry = self._agent_expiration()
            if expiry and expiry >= point + seconds + 1:
                self.update_expiration_time(expiry)
                return True
            self.fired.append(seconds)
            self.task.on_before_timeout(seconds)
            return True

        def _loop(self):
            while not self._stop.is_set() and self.run_once():
                pass

        def __enter__(self):
            if self.active:
                self._thread = threading.Thread(target=self._loop, name="Timeout Checker", daemon=True)
                self._thread.start()
            return self

        def __exit__(self, *exc):
            self._stop.set()
            if self._thread is not None:
                self._thread.join()

    class Phazotron(_phazotron.Server):
        """Serves helper scripts of the task's child processes on a Unix socket."""

        def __init__(self, task, sockname=None, uid=None):
            super(ExecuteTask.Phazotron, self).__init__(sockname or self.socket_path(task.id), task.abs_path(),
                                                        uid=uid, tag=task.id)
            self.task = task
            agentr = getattr(task, "__dict__", {}).get("agentr") or getattr(task, "agentr", None)
            self.fields["iteration"] = getattr(agentr, "iteration", 0) or 0

        @staticmethod
        def socket_path(task_id):
            from drovik.common import config as _config
            base = _config.Registry().client.phazotron.sockname
            directory, name = os.path.split(base)
            head, dot, tail = name.rpartition(".")
            name = "{}.{}.{}".format(head, task_id, tail) if dot else "{}.{}".format(name, task_id)
            return os.path.join(directory, name)

        def start(self):
            os.makedirs(os.path.dirname(self.sockname) or ".", exist_ok=True)
            return super(ExecuteTask.Phazotron, self).start()


def _push_operation(kind, method, started):
    try:
        from drovik.common import statistics
        from drovik.common.types.statistics import OperationType, SignalType
        signaler = statistics.Signaler.instance
        if signaler is not None:
            when = datetime.datetime.utcfromtimestamp(started)
            signaler.push({"type": SignalType.TASK_OPERATION, "kind": getattr(OperationType, kind.upper()),
                           "method": method, "date": when, "timestamp": when, "count": 1,
                           "duration": int((time.time() - started) * 1000)})
    except Exception as ex:
        logger.debug("Cannot push statistics: %s", ex)


def register_task_api(task):
    """Lets helper scripts sync resources for the task as the API class "Task"."""
    from drovik.common.patterns import Api, ApiMeta

    def sync_resource(rid):
        return task.sync_resource(rid)

    return Api("Task", (object,), {"sync_resource": ApiMeta.register(staticmethod(sync_resource))})


def _is_pip(environment):
    from drovik.sdk2.environments import PipEnvironment
    return isinstance(environment, PipEnvironment)


def _make_environments_dir():
    from drovik.common import config as _config
    os.makedirs(_config.Registry().client.tasks.env_dir, exist_ok=True)


class ExecutePrivilegedTask(ExecuteTask):
    """Prepares the task here, then hands its execution to a privileged container."""

    def _platform(self):
        from drovik.executor.common import utils as executor_utils
        container = executor_utils.container_info(self.ipc_args)
        if container is not None and container.platform:
            return container.platform
        return super(ExecutePrivilegedTask, self)._platform()

    def _environments(self):
        # Python packages go into the container's interpreter: they are installed there.
        return [e for e in super(ExecutePrivilegedTask, self)._environments() if not _is_pip(e)]

    def _prepare_environments(self):
        _make_environments_dir()
        super(ExecutePrivilegedTask, self)._prepare_environments()

    def execute(self):
        status = self._prepare()
        if status != Status.PREPARING:
            return status
        from drovik.executor.common import utils as executor_utils
        ipc_args = dict(self.ipc_args)
        ipc_args["task_id"] = self.task.id
        ipc_args["task_context"] = dict(self.task.ctx)
        ipc_args["command"] = "EXECUTE_PRIVILEGED_CONTAINER"
        ipc_args["env"] = dict(os.environ)
        ipc_args["args"] = {k: v for k, v in ipc_args.get("args", {}).items() if k != "agentr"}
        # the container's executor reads its arguments from where this one found them
        executor_utils.write_ipc_args(ipc_args, path=executor_utils.ARGS_PATH)
        os._exit(0)


class ExecutePrivilegedTaskInContainer(ExecuteTask):
    """Runs a task prepared by `ExecutePrivilegedTask` inside its privileged container."""

    def _environments(self):
        return [e for e in super(ExecutePrivilegedTaskInContainer, self)._environments() if _is_pip(e)]

    def _prepare_environments(self):
        _make_environments_dir()
        # the build cache of the host is not reachable from the container
        os.environ.pop("VQ_CACHE_DIR", None)
        self._touch_environments()

    def execute(self):
        from drovik.common import platform as common_platform
        signal.signal(signal.SIGTERM, self._on_sigterm)
        self.task.platform = common_platform.get_platform_alias(self._platform())
        task_utils.initialize_sdk(self.vault_key, self.task)
        self.task.initLogger()
        _log_limits()
        self.set_status(Status.EXECUTING)
        expiration = (self.ipc_args.get("args") or {}).get("expiration_time")
        with self.Phazotron(self.task) as server:
            self._give_helpers(server)
            with self.UserExceptionHandler(self, Status.EXECUTING):
                self._prepare_environments()
            if self.target_status != Status.EXECUTING:
                return self.target_status
            with self.TimeoutChecker(expiration, self.task):
                return self._execute()


class TerminateTask(Executable):
    def __init__(self, task_id, status, logdir, vault_key=None, agentr=None, task=None):
        self.status = status
        self.vault_key = base64.b64decode(vault_key) if vault_key else None
        super(TerminateTask, self).__init__(task_id, logdir, agentr, task)

    def execute(self):
        logger.info("TerminateTask #%s", self.task.id)
        task = self.task
        if not self.subsequent:
            task_utils.initialize_sdk(self.vault_key, task)
        task.initLogger()
        status, message = self.status, None
        hooks = ()
        if str(status) not in set(str(s) for s in Status):
            self.target_status = Status.EXCEPTION
            message = "Executor returned wrong status {!r}".format(status)
            hooks = (task.on_break,)
            status = Status.EXCEPTION
        elif status in (Status.SUCCESS, Status.FAILURE):
            self.set_status(Status.FINISHING)
            hooks = (task.on_finish, task.on_success if status == Status.SUCCESS else task.on_failure)
        elif status == Status.TIMEOUT and task.ctx.get("__no_timeout") and task.status == Status.EXECUTING:
            status = Status.TEMPORARY
            message = "Timeout when no_timeout flag is active, switching to TEMPORARY"
            hooks = (task.on_break,)
        elif status == Status.TIMEOUT:
            if task.status != Status.FINISHING:
                self.set_status(Status.STOPPING)
            hooks = (task.on_break, task.on_timeout)
        elif status in Status.Group.BREAK or status in Status.Group.WAIT:
            self.set_status(Status.STOPPING)
            hooks = (task.on_wait,) if status in Status.Group.WAIT else (task.on_break,)
        self.target_status = status
        path = task.abs_path()
        if os.path.isdir(path):
            os.chdir(path)
        with self.UserExceptionHandler(self, status, no_failure=True):
            self._register_resources()
            for hook in hooks:
                hook()
            if status != Status.STOPPED:
                try:
                    task.cleanup()
                except Exception as ex:
                    logger.warning("Cannot clean the working directory: %s", ex)
        if os.path.isdir(path):
            try:
                _chmod_tree(path, _read_only_for_all, onerror=_not_made_read_only)
            except OSError as ex:
                # the task's code, still at work, may move its tree about as it is walked: the end is written
                # whatever the walk met
                _not_made_read_only(path, ex)
        try:
            task_utils.update_task(task)
        except Exception as ex:
            logger.exception("Error updating task #%r", task.id)
            return Status.EXCEPTION, str(ex)
        return self.target_status, message

    def _register_resources(self):
        """Hands the resources the task still fills over to the agent, which finishes
        them with the task: an SDK2 resource registers itself when listed, as does a
        parent's resource the task fills through its parent-resource parameters."""
        task = self.task
        if task_utils.is_sdk2(task):
            list(task.list_resources())
            task.list_parent_resources()
            return
        agentr = getattr(task, "agentr", None)
        if agentr is None:
            return
        for resource in task.list_resources() or ():
            if getattr(resource, "status", None) == "NOT_READY":
                agentr.resource_register_meta(resource.path, dict(vars(resource)))


class StopTask(TerminateTask):
    def __init__(self, task_id, status, logdir, vault_key=None, agentr=None):
        super(StopTask, self).__init__(task_id, status, logdir, vault_key, agentr)


class ReleaseTask(Executable):
    def __init__(self, task_id, logdir, release_params=None, vault_key=None, agentr=None, task=None):
        assert release_params is not None, "Parameter 'release_params' cannot be None"
        self.release_params = release_params
        self.vault_key = base64.b64decode(vault_key) if vault_key else None
        super(ReleaseTask, self).__init__(task_id, logdir, agentr, task)

    def execute(self):
        from drovik.sdk2.internal.common import rest_client
        task = self.task
        task_utils.initialize_sdk(self.vault_key, task)
        task.initLogger()
        params = dict(self.release_params)
        task.ctx["release_changelog"] = params.get("release_comments")
        try:
            task_utils.update_task(task)
            task.task.on_release(params)
            task_utils.update_task(task)
            # on_release() may have rewritten the changelog it was given
            rest_client().release.create({
                "task_id": task.id, "author": params.get("releaser"), "type": params.get("release_status"),
                "subject": params.get("release_subject"), "message": params.get("release_comments"),
                "changelog": task.ctx.get("release_changelog")})
            result = Status.RELEASED, "Released as {}".format(params.get("release_status"))
        except Exception as ex:
            logger.exception("Error is occurred while calling on_release() of task #%s", task.id)
            self._undo_release(traceback.format_exc())
            result = Status.NOT_RELEASED, "Error on release: {}".format(ex)
        task._mark_resources()
        return result

    def _undo_release(self, trace):
        from drovik.sdk2.internal.common import rest_client
        task = self.task
        try:
            task_utils.task_set_info(task, "Task is not released: {}".format(_vault_masked(trace)))
        except Exception:
            logger.exception("Cannot set the task's info")
        # the task's release record, whatever part of it the server made; none at all is
        # the usual case when on_release() failed
        try:
            rest_client().release[task.id].delete()
        except Exception as ex:
            if getattr(ex, "status", None) != 404:
                logger.error("Cannot delete the release of task #%s: %s", task.id, ex)
        task.ctx.pop("release_changelog", None)
        try:
            task_utils.update_task(task)
        except Exception:
            logger.exception("Cannot record the failed release")


CMD2CLASS = {
    "EXECUTE": ExecuteTask,
    "EXECUTE_PRIVILEGED": ExecutePrivilegedTask,
    "EXECUTE_PRIVILEGED_CONTAINER": ExecutePrivilegedTaskInContainer,
    "TERMINATE": TerminateTask,
    "STOP": StopTask,
    "RELEASE": ReleaseTask,
}
