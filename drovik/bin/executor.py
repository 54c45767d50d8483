"""Entry script of the executor: reads its argument file, runs one command on
one task and writes the result file."""

import logging
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

from drovik.common.types.task import Status

logger = logging.getLogger("executor")

_SECRET_KEYS = ("session_token", "oauth_token", "common_orv_token", "docker_registry_token", "ssh_private_key",
                "vault_key")


def _set_title(title):
    try:
        from library.python.setproctitle import setproctitle
        setproctitle(title)
    except Exception:
        pass


def _privileges(ipc_args):
    """Switches to the task user's privileges for the rest of the run when running as root."""
    if ipc_args.get("command") == "EXECUTE_PRIVILEGED_CONTAINER" or os.geteuid() != 0:
        from drovik.common.context import NullContextmanager
        return NullContextmanager()
    login = os.environ.get("LOGNAME")
    if not login:
        from drovik.common.context import NullContextmanager
        return NullContextmanager()
    from kernel.util.sys.user import UserPrivileges
    return UserPrivileges(login, store=False)


def run_tcpdump_subprocess(task):
    if sys.platform.startswith("win"):
        return None
    args = getattr(task, "tcpdump_args", "")
    if not args:
        return None
    dump = task.log_path("tcpdump")
    if os.path.exists(dump):
        logger.info("Tcpdump output already exists")
        return None
    binary = shutil.which("tcpdump")
    if not binary:
        logger.warning("Unable to start tcpdump: binary is missing")
        return None
    cmd = [binary] + shlex.split(args) + ["-w", dump]
    if not any(a.startswith("-i") for a in cmd[1:]):
        cmd += ["-i", "any"]
    if subprocess.call([binary, "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
        return None
    logger.info("Starting tcpdump (out=%s)", dump)
    with open(task.log_path("tcpdump.stdout"), "ab") as out, open(task.log_path("tcpdump.stderr"), "ab") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err)
    deadline = time.time() + 10
    while not os.path.exists(dump) and time.time() < deadline and proc.poll() is None:
        time.sleep(0.1)
    if not os.path.exists(dump):
        logger.warning("Unable to start tcpdump: output missing")
        proc.kill()
        proc.wait()
        return None
    if proc.poll() not in (None, 0):
        return None
    return proc


def _authentication(ipc_args):
    from drovik.common import auth
    if ipc_args.get("session_token"):
        from drovik.common import platform as common_platform
        from drovik.executor.common import utils
        platform = common_platform.platform()
        logger.info("Current client ID: %r, platform: %r (%s), container: %r", utils.host_id(), platform,
                    common_platform.get_platform_alias(platform), utils.container_info(ipc_args))
        return auth.Session(None, ipc_args["session_token"])
    if ipc_args.get("oauth_token"):
        return auth.OAuth(ipc_args["oauth_token"])
    return auth.NoAuth()


class RestStatistics(object):
    """Turns every REST request of the task into statistics signals: an operation
    signal, an API-call signal for the owners asked for, and on test installations
    a count of requests in the task's context."""

    def __init__(self, signaler, task, api_call_owners=(), count_requests=False, clock=time.time):
        self.signaler = signaler
        self.task = task
        self.api_call_owners = frozenset(api_call_owners or ())
        self.count_requests = count_requests
        self.clock = clock

    def __call__(self, request):
        import datetime
        from urllib.parse import urlencode
        from drovik.common.types.statistics import OperationType, SignalType
        if "/statistics/" in (request.path or ""):
            return      # the signals' own delivery is not counted
        started = datetime.datetime.utcfromtimestamp(self.clock() - request.duration / 1000.0)
        method = str(request.method).lower()
        self.signaler.push({"type": SignalType.TASK_OPERATION, "kind": OperationType.REST, "method": method,
                            "duration": request.duration, "count": 1, "date": started, "timestamp": started})
        if getattr(self.task, "owner", None) in self.api_call_owners:
            params = (request.params or {}).get("params") or {}
            self.signaler.push({
                "type": SignalType.API_CALL_CLIENT_SIDE, "method": method, "duration": request.duration,
                "response_code": request.response.status_code if request.response is not None else None,
                "path": request.path, "request_id": request.id, "date": started, "timestamp": started,
                "query": urlencode(sorted(params.items()), doseq=True)})
        if self.count_requests:
            ctx = self.task.ctx
            ctx["__rest_request_count"] = ctx.get("__rest_request_count", 0) + 1


_statistics_task = []


def setup_statistics(task, settings=None):
    """The process's statistics signaler and, once per task, the handlers of the
    task's signals and the REST request callback that produces them."""
    from drovik.common import config as common_config
    from drovik.common import statistics
    from drovik.common.rest import Client
    from drovik.common.types.misc import Component
    settings = settings or common_config.Registry()
    signaler = statistics.Signaler(component=Component.EXECUTOR,
                                   update_interval=settings.client.statistics.update_interval)
    if task is None or task in _statistics_task:
        return signaler
    _statistics_task.append(task)
    sender_log = logging.getLogger("statistics_sender")
    sender_log.propagate = False
    sender_log.disabled = True
    from drovik.executor.common import utils
    fixed = {"task_id": task.id, "task_type": str(task.type), "host": utils.host_id(), "owner": task.owner}
    signaler.register(
        statistics.AggregatingClientSignalHandler(aggregate_by=("kind", "method"), sum_by=("duration", "count"),
                                                  fixed_args=fixed, logger=sender_log),
        statistics.ApiCallClientSideHandler(aggregate_by=("timestamp", "duration"), replace_timestamp=False,
                                            logger=sender_log))
    try:
        # exceptions logged while the task runs are counted for the task
        signaler.register(statistics.ClientSignalHandler(task_id=task.id))
    except (ValueError, OSError) as ex:
        logger.warning("Exception statistics will not be sent: %s", ex)
    Client._request_callback = RestStatistics(
        signaler, task, settings.client.executor.api_call_statistics_owners,
        count_requests=str(settings.common.installation) == "TEST")
    return signaler


def _session_expired_errors():
    from drovik.agentr.errors import NoTaskSession
    from drovik.common.proxy import ReliableServerProxy
    from drovik.common.rest import Client
    return Client.SessionExpired, ReliableServerProxy.SessionExpired, NoTaskSession


def execute_command(ipc_args, executor_ctx, command, command_args, subsequent=False, task=None, agentr=None):
    from drovik.common import errors as ce
    from drovik.common.rest import Client
    from drovik.executor.commands import task as commands
    if subsequent:
        _set_title("[drovik] Executor: {}".format(command))
        if agentr is not None and hasattr(agentr, "monitoring_finish"):
            agentr.monitoring_finish()
    authentication = _authentication(ipc_args)
    cls = commands.CMD2CLASS.get(command)
    if cls is None:
        logger.error("Unknown command %r", command)
        os._exit(1)
    from drovik.common.proxy import ReliableServerProxy
    for klass in (Client, ReliableServerProxy):
        klass._default_component = "executor"
        klass._external_auth = authentication
    logger.info("[%d] handle command %r with %d arguments", os.getpid(), command, len(command_args))
    _load_task_types()
    args = dict(command_args)
    for key in ("ctx", "iteration", "exec_type", "subsequent", "expiration_time"):
        args.pop(key, None)
    if agentr is not None:
        args["agentr"] = agentr
    if cls in (commands.ExecuteTask, commands.ExecutePrivilegedTask, commands.ExecutePrivilegedTaskInContainer):
        args["ipc_args"] = ipc_args
    if task is not None and cls not in (commands.StopTask,):
        args["task"] = task
    tcpdump = None
    try:
        force = ipc_args.get("force_status")
        cmd = cls(**args)
        task = cmd.task
        setup_statistics(task)
        if command == "EXECUTE_PRIVILEGED_CONTAINER" and hasattr(task, "set_cmd"):
            task.set_cmd(cmd)
            task.ctx.update(ipc_args.get("task_context") or {})
        if force and task is not None:
            executor_ctx["status"], executor_ctx["status_message"] = force[0], force[1]
            return task
        if command in ("EXECUTE", "EXECUTE_PRIVILEGED_CONTAINER"):
            tcpdump = run_tcpdump_subprocess(task)
            if tcpdump is not None and command == "EXECUTE" and hasattr(task.agentr, "register_tcpdump"):
                task.agentr.register_tcpdump(tcpdump.pid)
        result = cmd.execute()
        status, message = result if isinstance(result, tuple) else (result, None)
        if str(status) not in set(str(s) for s in Status):
            raise Exception("Command {!r} returned wrong status {!r}".format(command, status))
        executor_ctx["status"] = str(status)
        executor_ctx["status_message"] = message
        if status in Status.Group.WAIT and getattr(cmd, "wait_targets", None):
            executor_ctx["wait_targets"] = cmd.wait_targets
        return task
    except ce.TaskContextError as ex:
        logger.exception("Task context is not serializable")
        executor_ctx["status"], executor_ctx["status_message"] = str(Status.EXCEPTION), str(ex)
        _set_info_quietly(task, str(ex))
    except _session_expired_errors():
        logger.exception("Task session expired")
        executor_ctx["status"] = "SessionExpired"
    except ce.TaskError as ex:
        logger.exception("Task error occurred")
        executor_ctx["status"], executor_ctx["status_message"] = "SessionExpired", str(ex)
    except ce.TemporaryError as ex:
        logger.exception("Internal exception while executing command")
        executor_ctx["status"] = str(Status.TEMPORARY)
        executor_ctx["status_message"] = "Internal exception while executing command: {}".format(ex)
    except BaseException as ex:
        logger.exception("Unhandled exception while executing command %r", command)
        executor_ctx["status"] = None
        executor_ctx["status_message"] = "Unhandled exception while executing command {!r}: {}".format(command, ex)
    finally:
        if tcpdump is not None:
            logger.info("Terminating tcpdump subprocess with pid %s.", tcpdump.pid)
            try:
                tcpdump.terminate()
                tcpdump.wait()
            except Exception:
                logger.exception("Can't terminate tcpdump subprocess with pid %s.", tcpdump.pid)
    return task


def _load_task_types():
    from drovik.common import projects_handler
    projects_handler.load_project_types(reuse=True)


def _set_info_quietly(task, info):
    if task is None:
        return
    try:
        from drovik.executor.commands.task import utils as task_utils
        task_utils.task_set_info(task, info)
    except Exception:
        logger.exception("Cannot set the task's info")


def main(argv=None):
    from drovik.executor.common import utils
    from drovik.executor.common.constants import DROVIK_DIR, ON_TASK_STOP_ROOT_HOOK
    ipc_args = utils.parse_ipc_args(argv=argv)
    tasks_dir = ipc_args.get("tasks_dir")
    if tasks_dir:
        sys.path.insert(0, tasks_dir)
    if sys.platform.startswith(("linux", "darwin")):
        code_dirs = (os.path.dirname(DROVIK_DIR), DROVIK_DIR) if DROVIK_DIR else ()
        os.environ["PYTHONPATH"] = ":".join(p for p in ("/vantry",) + code_dirs + (tasks_dir,) if p)
    result_filename = ipc_args.get("result_filename")
    if not result_filename:
        raise Exception("result filename is not found in arguments")
    if ipc_args.get("master_host"):
        # a container takes its host's id
        utils.HOST_ID_OVERRIDE = ipc_args["master_host"]
    if not sys.platform.startswith("win"):
        from drovik.common.threading import dump_threads
        signal.signal(signal.SIGUSR2, lambda *_: dump_threads(logger))
    command = ipc_args.get("command")
    args = dict(ipc_args.get("args") or {})
    task_id = args.get("task_id")
    _set_title("[drovik] Executor: {}".format(command) + (" task #{}".format(task_id) if task_id else ""))
    if getattr(sys, "frozen", False) or os.environ.get("K_PYTHON_ENTRY_POINT"):
        os.environ.pop("K_PYTHON_ENTRY_POINT", None)
    executor_ctx = dict(args.get("ctx") or {})
    with _privileges(ipc_args):
        agentr, _root, logdir = utils.configure_logger(task_id, args.get("iteration"),
                                                       ipc_args.get("session_token"))
        vault_filter = getattr(_root.handlers[0], "vault_filter", None) if _root.handlers else None
        for key in _SECRET_KEYS:
            if ipc_args.get(key) and vault_filter is not None:
                vault_filter.add_record(key.upper(), ipc_args[key])
        if (os.geteuid() != 0 or ipc_args.get("privileges_set")) and hasattr(agentr, "register_executor"):
            agentr.register_executor(utils.get_executor_pid())
        if ipc_args.get("ssh_private_key"):
            os.environ.pop("TMPDIR", None)
            agent = None
            try:
                from drovik.sdk2 import ssh
                agent = ssh.SshAgent()
            except Exception as ex:
                logger.warning("Cannot start ssh-agent, private ssh-key won't be available: %s", ex)
            if agent is not None:
                try:
                    agent.add(ipc_args["ssh_private_key"])
                except Exception as ex:
                    logger.warning("Cannot add ssh key, private ssh-key won't be available: %s", ex)
        if ipc_args.get("common_orv_token"):
            try:
                from drovik.sdk2 import environments
                environments.OrvEnvironment.set_common_orv_token(ipc_args["common_orv_token"])
            except Exception as ex:
                logger.debug("No VCS tool environment: %s", ex)
        args["logdir"] = os.path.basename(os.path.normpath(logdir)) if logdir else None
        task = execute_command(ipc_args, executor_ctx, command, args, agentr=agentr)
        following = args.get("subsequent")
        container = utils.container_info(ipc_args)
        if following and task is not None and str(executor_ctx.get("status")) in set(str(s) for s in Status) and \
                not (container is not None and os.path.exists(ON_TASK_STOP_ROOT_HOOK)):
            next_args = dict(following.get("args") or {})
            next_args.update(status=executor_ctx.get("status"), logdir=args["logdir"],
                             task_id=next_args.get("task_id", task_id))
            execute_command(ipc_args, executor_ctx, following["command"], next_args, subsequent=True, task=task,
                            agentr=agentr)
            executor_ctx["ran_subsequent"] = True
    try:
        from drovik.common import statistics
        signaler = statistics.Signaler.instance
        if signaler is not None:
            signaler.wait()
    except Exception:
        pass
    utils.save_result(result_filename, executor_ctx, logger)


if __name__ == "__main__":
    main()
