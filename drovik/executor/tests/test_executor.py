"""The executor: its argument and result files, the command classes, the
helper-script server, the timeout checker, and a trivial task run end to end
against a loopback REST API and a fake host agent."""

import base64
import datetime
import errno
import json
import logging
import os
import pickle
import random
import re
import socket
import stat
import struct
import subprocess
import sys

import pytest

from drovik import sdk2
from drovik.common import errors as ce
from drovik.common.joint import server as joint_server
from drovik.common.patterns import Api, ApiMeta
from drovik.executor.common import utils
from drovik.executor.commands import task as commands
from drovik.sdk2.environments import DrovikEnvironment, PipEnvironment

from __tests__.drovik.agentr.tests.agent_fakes import FakeAgent as FakeAgentServer
from __tests__.drovik.common.tests import fakes
from __tests__.drovik.sdk2.tests.sdk_fakes import body, clean_sdk, record, service  # noqa: F401


def _record_event(event):
    """Events of the executor's child process, read back by the test."""
    with open(os.environ["EXECUTOR_TEST_EVENTS"], "a") as events:
        events.write(event + "\n")


class RecordedTool(DrovikEnvironment):
    name = "recorded-tool"

    def prepare(self):
        _record_event("prepare {} {}".format(self.name, os.environ.get("VQ_CACHE_DIR")))

    def touch(self):
        _record_event("touch " + self.name)


class RecordedPackage(PipEnvironment):
    def __init__(self):
        super(RecordedPackage, self).__init__("recorded-package")

    prepare = RecordedTool.prepare
    touch = RecordedTool.touch


_prepare_rounds = []


class TrivialExecutorTask(sdk2.Task):
    class Requirements(sdk2.Task.Requirements):
        environments = [RecordedTool(), RecordedPackage()]

    def on_prepare(self):
        _prepare_rounds.append(True)
        if len(_prepare_rounds) < 3:
            raise ce.NothingToWait("already met")

    def on_execute(self):
        self.Context.done = True
        self.Context.helper = os.path.basename(str(self.synchrophazotron))
        self.Context.save()

    def on_success(self, prev_status):
        self.Context.succeeded_after = str(prev_status)


class PathProbeTask(sdk2.Task):
    """Records the module path its processes get and whether the planted module can be found."""

    def on_execute(self):
        import importlib.util
        _record_event(json.dumps({"pythonpath": os.environ.get("PYTHONPATH", ""),
                                  "found": importlib.util.find_spec("planted_module") is not None}))


class HousekeepingExecutorTask(sdk2.Task):
    """Leaves work to the steps after its execution: its RAM drive, and roots of the
    file-system journal, one to remove and one to make read-only."""

    def on_execute(self):
        from drovik.common.fs import FSJournal
        from drovik.sdk2.path import Path
        State = FSJournal.Directory.State
        if self.ramdrive is not None:
            self.Context.ramdrive = [str(self.ramdrive.path), isinstance(self.ramdrive.path, Path)]
        journal = FSJournal()
        journal.mkroot("scratch", State.REMOVE, lambda: str(self.path("scratch"))).mkdir()
        journal.mkroot("results", State.RONLY, lambda: str(self.path("results"))).mkdir()
        self.path("results", "out.txt").write_text("done")
        self.Context.save()


class ChildExecutorTask(sdk2.Task):
    class Parameters(sdk2.Task.Parameters):
        for_parent = sdk2.parameters.ParentResource("Filled for the parent")

    def on_success(self, prev_status):
        raise ce.TaskFailure("too late to fail")


class ReleasingExecutorTask(sdk2.Task):
    def on_release(self, parameters):
        if parameters["release_subject"] == "broken":
            raise ce.TaskFailure("cannot release")
        if parameters["release_subject"] == "tools 2.0":
            self.Context.release_changelog = "* " + self.Context.release_changelog + "\n* new layout"


class FakeAgent(object):
    """The host agent's task session as the executor uses it."""

    def __init__(self, meta, logdir):
        self.meta = meta
        self.logdir = logdir
        self.log_resource = None
        self.state = {}
        self.iteration = 1
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


# argument and result files ---------------------------------------------------------


def test_argument_file_is_private_and_read_once(tmp_path):
    directory = str(tmp_path / "ipc")
    path = utils.write_ipc_args({"command": "EXECUTE", "session_token": "secret"}, directory)
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert utils.parse_ipc_args(argv=[path]) == {"command": "EXECUTE", "session_token": "secret"}
    assert not os.path.exists(path)

    path = utils.write_ipc_args({"x": 1}, directory)
    os.chmod(path, 0o644)
    with pytest.raises(utils.UnsafeArgumentFile, match="open to other users"):
        utils.parse_ipc_args(argv=[path])
    open_dir = tmp_path / "open"
    open_dir.mkdir()
    os.chmod(str(open_dir), 0o777)
    unsafe = open_dir / "args"
    unsafe.write_bytes(pickle.dumps({"x": 1}))
    os.chmod(str(unsafe), 0o600)
    with pytest.raises(utils.UnsafeArgumentFile, match="writable by other users"):
        utils.parse_ipc_args(argv=[str(unsafe)])
    os.symlink(path, str(tmp_path / "ipc" / "link"))
    with pytest.raises(OSError):
        utils.parse_ipc_args(argv=[str(tmp_path / "ipc" / "link")])
    with pytest.raises(Exception, match="Wrong executor args"):
        utils.parse_ipc_args(argv=[])

    # the privileged step writes its successor's arguments where its own came from
    path = utils.write_ipc_args({"command": "EXECUTE_PRIVILEGED"}, directory)
    utils.parse_ipc_args(argv=[path])
    assert utils.write_ipc_args({"command": "EXECUTE_PRIVILEGED_CONTAINER"}, path=utils.ARGS_PATH) == path
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with pytest.raises(FileExistsError):
        utils.write_ipc_args({}, path=path)
    with pytest.raises(utils.UnsafeArgumentFile):
        utils.write_ipc_args({}, path=str(open_dir / "args2"))


def test_missing_argument_file(tmp_path, monkeypatch):
    monkeypatch.setattr(utils, "ARGS_WAIT", 0.05)
    with pytest.raises(Exception, match="does not exist"):
        utils.parse_ipc_args(argv=[str(tmp_path / "none")])


def test_result_file(tmp_path):
    exits = []
    target = str(tmp_path / "result.json")
    utils.save_result(target, {"status": "SUCCESS"}, exit=exits.append)
    assert exits == [0] and json.load(open(target)) == {"status": "SUCCESS"}
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644 and not os.path.exists(target + "~")
    utils.save_result(str(tmp_path / "no" / "dir" / "r.json"), {}, exit=exits.append)
    assert exits == [0, 1]


# exception translation --------------------------------------------------------------


class _StubTask(object):
    def __init__(self):
        self.ctx = {}
        self.status = "EXECUTING"
        self.id = 3


class _Stub(commands.Executable):
    def __init__(self):
        super(_Stub, self).__init__(task=_StubTask())

    def execute(self):
        pass


@pytest.mark.parametrize("exc, status, trace", [
    (None, "SUCCESS", False),
    (ce.TemporaryError("later"), "TEMPORARY", True),
    (ce.TaskStop("stop"), "STOPPED", False),
    (ce.TaskFailure("bad input"), "FAILURE", False),
    (ce.TaskError("broken"), "EXCEPTION", False),
    (ValueError("oops"), "EXCEPTION", True),
    (KeyboardInterrupt(), "EXCEPTION", True),
    (ce.WaitTime(5), "WAIT_TIME", False),
])
def test_user_exceptions_become_statuses(exc, status, trace):
    executable = _Stub()
    with executable.UserExceptionHandler(executable, "SUCCESS") as handler:
        if exc is not None:
            raise exc
    assert executable.target_status == status and not handler.repeat
    assert ("__last_error_trace" in executable.task.ctx) is trace


def test_failure_as_exception_and_nothing_to_wait():
    executable = _Stub()
    with executable.UserExceptionHandler(executable, "SUCCESS", no_failure=True):
        raise ce.TaskFailure("x")
    assert executable.target_status == "EXCEPTION"
    with executable.UserExceptionHandler(executable, "SUCCESS") as handler:
        raise ce.NothingToWait("met")
    assert handler.repeat
    with pytest.raises(GeneratorExit):
        with executable.UserExceptionHandler(executable, "SUCCESS"):
            raise GeneratorExit()


# helper-script server ---------------------------------------------------------------


class _Echo(metaclass=Api):
    @ApiMeta.register
    @staticmethod
    def echo(value, suffix=""):
        return value + suffix

    @ApiMeta.register
    @staticmethod
    def fail():
        raise RuntimeError("failed inside")


def _call(sockname, name, args=(), kwargs=None):
    size = struct.Struct(">I")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.connect(sockname)
        data = name.encode()
        conn.sendall(size.pack(len(data)) + data)
        if name:
            for item in (json.dumps(list(args)), json.dumps(kwargs or {})):
                conn.sendall(size.pack(len(item)) + item.encode())
        reply = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            reply += chunk
    return struct.unpack(">b", reply[:1])[0], reply[1:].decode()


def test_helper_script_server(tmp_path):
    task = _StubTask()
    task.abs_path = lambda *a: str(tmp_path)
    sockname = str(tmp_path / "phazotron.3.sock")
    server = commands.ExecuteTask.Phazotron(task, sockname=sockname)
    with server:
        assert _call(sockname, "_Echo.echo", ["a"], {"suffix": "b"}) == (0, '"ab"')
        assert _call(sockname, "x") == (1, "Error parsing method name: 'x'")
        assert _call(sockname, "Nope.echo") == (1, "Class 'Nope' is not registered as API")
        assert _call(sockname, "_Echo.other") == (1, "Class '_Echo' has no method 'other'")
        assert _call(sockname, "_Echo.fail") == (1, "failed inside")
    assert not os.path.exists(sockname) and not server._thread.is_alive()


def test_socket_path_carries_task_id(monkeypatch, tmp_path):
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"phazotron": {"sockname": "/run/x/phazotron.sock"}}})
    try:
        assert commands.ExecuteTask.Phazotron.socket_path(42) == "/run/x/phazotron.42.sock"
    finally:
        fakes.reset_registry()


# timeout checker --------------------------------------------------------------------


def test_timeout_checker_reschedules_on_raised_expiry():
    now = [1000.0]
    fired = []
    task = _StubTask()
    task.on_before_timeout = fired.append
    task.timeout_checkpoints = lambda: [60, 600]
    task.agentr = FakeAgent({}, None)
    checker = commands.ExecuteTask.TimeoutChecker(2000.0, task, clock=lambda: now[0])
    assert checker.active and [s for _, s in checker.checkpoints] == [600, 60]
    task.agentr.state = {"expiration_time": 3000.0}      # the kill timeout was raised
    assert checker.run_once(wait=False) and fired == []
    assert [p for p, _ in checker.checkpoints] == [2400.0, 2940.0]
    task.agentr.state = {}
    checker.run_once(wait=False)
    assert fired == [600]
    assert not commands.ExecuteTask.TimeoutChecker(None, task).active


# end to end -------------------------------------------------------------------------


class ExecutorAgent(FakeAgentServer):
    """The fake agent with the task-session calls the executor makes (remote
    methods are those registered in the RPC class's own module)."""

    def __init__(self, ctx):
        super(ExecutorAgent, self).__init__(ctx)
        self.meta = getattr(ctx, "meta", {})

    @joint_server.RPC.full
    def task_session(self, job, token, iteration, reserved, lxc=None):
        self._record("task_session", token, iteration, reserved, lxc=lxc)
        self.registered[job.connection.sid] = token
        return os.path.join(self.root, "logs")

    @joint_server.RPC.full
    def task_meta(self, job):
        self._session(job)
        return self.meta

    @joint_server.RPC.full
    def task_meta_setter(self, job, data):
        self._session(job)
        self._record("task_meta_setter", data)
        self.meta = data

    @joint_server.RPC.full
    def task_logs_meta(self, job):
        self._session(job)
        return None

    @joint_server.RPC.full
    def job_state_getter(self, job):
        return "{}"

    @joint_server.RPC.full
    def register_executor(self, job, pid):
        self._record("register_executor", pid)

    @joint_server.RPC.full
    def task_finished(self, job, drop_session, mark_as_ready):
        self._record("task_finished", drop_session, mark_as_ready)

    @joint_server.RPC.full
    def monitoring_finish(self, job):
        self._record("monitoring_finish")

    @joint_server.RPC.full
    def cleanup_work_directory(self, job):
        self._session(job)
        self._record("cleanup_work_directory")

    @joint_server.RPC.full
    def resource_register(self, job, path, type, name, arch, attrs, share, service, for_parent, depth,
                          resource_meta=None, system_attributes=None):
        self._session(job)
        self._record("resource_register", path, type, name)
        return {"id": 900, "type": type, "description": name, "file_name": path, "arch": arch,
                "attributes": attrs, "state": "NOT_READY"}

    @joint_server.RPC.full
    def resource_register_meta(self, job, path, meta, share, service, depth, add_source):
        self._session(job)
        self._record("resource_register_meta", path, add_source=add_source)


class FailingExecutorTask(sdk2.Task):
    def on_execute(self):
        raise ce.TaskFailure("input is <bad>")


class ExecutorRun(object):
    """Runs the executor in a child process against the loopback REST API and a fake agent."""

    def __init__(self, service, tmp_path):
        from drovik.agentr import config as agent_config
        from __tests__.drovik.common.tests.joint_fakes import ServerThread
        self.service = service
        self.tmp_path = tmp_path
        (tmp_path / "logs").mkdir()
        self.agent = ServerThread(ExecutorAgent, agent_config.Registry().agentr.daemon, root=str(tmp_path),
                                  meta={}).start()

    def __call__(self, meta, command="EXECUTE", subsequent=None, **arguments):
        """Runs the command (with further `arguments`) on a task with the agent's record
        `meta`; the result, or None when the command handed the task over without one."""
        self.agent.rpc.meta = meta
        args = dict(arguments, task_id=meta["id"], iteration=0, ctx={})
        if subsequent:
            args["subsequent"] = {"command": subsequent, "args": {"task_id": meta["id"]}}
        self.args_path = utils.write_ipc_args({
            "command": command, "master_host": "testhost", "session_token": "task-token-xyz",
            "result_filename": str(self.result_path), "args": args}, str(self.tmp_path / "ipc"))
        return self.resume()

    @property
    def result_path(self):
        return self.tmp_path / "result.json"

    def resume(self):
        """Runs an executor on the argument file as it stands (a privileged step rewrites it)."""
        from drovik.bin import executor
        if self.result_path.exists():
            self.result_path.unlink()
        pid = os.fork()
        if pid == 0:
            try:
                executor.main([self.args_path])
            except BaseException:
                import traceback
                with open(str(self.tmp_path / "child.err"), "w") as err:
                    traceback.print_exc(file=err)
            finally:
                os._exit(3)
        _, code = os.waitpid(pid, 0)
        child_error = self.tmp_path / "child.err"
        assert os.WEXITSTATUS(code) == 0, child_error.read_text() if child_error.exists() else ""
        return json.load(open(str(self.result_path))) if self.result_path.exists() else None

    def events(self):
        path = self.tmp_path / "events"
        return path.read_text().splitlines() if path.exists() else []

    def signals(self, signal_type):
        return [signal for sent in self.requests("statistics/" + signal_type) for signal in sent]

    def requests(self, path):
        return [body(r) for r in self.service.requests if r.path.endswith(path)]


@pytest.fixture
def executor_run(service, clean_sdk, monkeypatch, tmp_path):  # noqa: F811
    import collections
    from drovik.common.statistics import Signaler
    from drovik.sdk2.internal.task import TaskMeta
    monkeypatch.setitem(TaskMeta.__registry__, "TRIVIAL_EXECUTOR_TASK", TrivialExecutorTask)
    monkeypatch.setitem(TaskMeta.__registry__, "FAILING_EXECUTOR_TASK", FailingExecutorTask)
    for task_type in (HousekeepingExecutorTask, ChildExecutorTask, ReleasingExecutorTask):
        monkeypatch.setitem(TaskMeta.__registry__, str(task_type.name), task_type)
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"rest_url": service.url + "/api/v1.0",
                   "tasks": {"data_dir": str(tmp_path / "tasks"), "env_dir": str(tmp_path / "environments"),
                             "build_cache_dir": str(tmp_path / "build_cache")},
                   "phazotron": {"sockname": str(tmp_path / "run" / "phazotron.sock")},
                   "statistics": {"update_interval": 600},
                   "executor": {"log": {"root": str(tmp_path / "log")}, "profile": True,
                                "api_call_statistics_owners": ["team"]}},
        "common": {"statistics": {"enabled": True}},
        "agentr": {"daemon": {"server": {"unix": str(tmp_path / "agentr.sock")}}}})
    for method, path in (("POST", "task/current/audit"), ("PUT", "task/current/context"),
                         ("PUT", "task/current/execution"), ("POST", "statistics/taskoperation"),
                         ("POST", "statistics/apicallclientside"),
                         ("POST", "statistics/taskexceptionstatistics")):
        service.on(method, path, (200, {}))
    service.on("GET", "resource", (200, {"items": [], "total": 0}))
    monkeypatch.setenv("EXECUTOR_TEST_EVENTS", str(tmp_path / "events"))
    # the child process makes a signaler of its own; the pauses between wake-ups are not waited for
    monkeypatch.setattr(Signaler, Signaler.tag, None, raising=False)
    monkeypatch.setattr(Signaler, "handlers", collections.defaultdict(list))
    monkeypatch.setattr(commands.ExecuteTask, "sleep", staticmethod(lambda seconds: None))
    monkeypatch.setattr(sys.modules[__name__], "_prepare_rounds", [])
    run = ExecutorRun(service, tmp_path)
    try:
        yield run
    finally:
        run.agent.stop()
        subprocess.call(["chmod", "-R", "u+w", str(tmp_path)])


def test_trivial_task_end_to_end(executor_run, service, tmp_path):  # noqa: F811
    """EXECUTE followed by TERMINATE in one executor process, talking to the agent
    through its client over a Unix socket and to the service's REST API."""
    import collections
    from drovik.common import platform as common_platform
    meta = record(5, "TRIVIAL_EXECUTOR_TASK", status="ASSIGNED", host="testhost", context={"given": 1})
    assert executor_run(meta, subsequent="TERMINATE") == {"status": "SUCCESS", "status_message": None,
                                                          "ran_subsequent": True}
    audits = executor_run.requests("task/current/audit")
    assert [r["status"] for r in audits if "status" in r] == ["PREPARING", "EXECUTING", "FINISHING"]
    alias = common_platform.get_platform_alias(common_platform.platform())
    assert audits[0]["message"] == "Executing on testhost ({})".format(alias)
    # on_prepare found its wake-up conditions met twice: said once in the task's history
    assert [r["message"] for r in audits if "status" not in r] == [
        "Wakeup conditions are already met, running on_prepare() again (notifying about this only once)"]
    # every tool environment prepared and touched, with the build cache of the host
    vq_cache = str(tmp_path / "build_cache" / "vq")
    assert executor_run.events() == ["prepare recorded-tool " + vq_cache, "touch recorded-tool",
                                     "prepare recorded-package " + vq_cache, "touch recorded-package"]
    # one operation signal per REST request of the task, summed by method
    made = collections.Counter(r.method.lower() for r in service.requests
                               if r.path.startswith("/api/") and "/statistics/" not in r.path)
    operations = executor_run.signals("taskoperation")
    assert {s["method"]: s["count"] for s in operations if s["kind"] == "rest"} == dict(made)
    assert {(s["task_id"], s["task_type"], s["host"], s["owner"]) for s in operations} == {
        (5, "TRIVIAL_EXECUTOR_TASK", "testhost", "team")}
    api_calls = executor_run.signals("apicallclientside")
    assert len(api_calls) == sum(made.values()) and {s["response_code"] for s in api_calls} == {200}
    assert (tmp_path / "logs" / "task.prof").exists()
    contexts = executor_run.requests("task/current/context")
    assert contexts[-1]["done"] is True and contexts[-1]["given"] == 1
    assert contexts[-1]["helper"] == "synchrophazotron"
    assert contexts[-1]["succeeded_after"] == "EXECUTING" and contexts[-1]["__GSID"] == "DV:TRIVIAL_EXECUTOR_TASK:5"
    agent = executor_run.agent.rpc
    calls = [name for name, _, _ in agent.calls]
    assert calls[0] == "task_session" and "monitoring_finish" in calls
    assert ("register_executor" in calls) is (os.geteuid() != 0)     # root registers after dropping rights
    assert "cleanup_work_directory" in calls
    assert agent.meta["status"] == "FINISHING" and agent.meta["context"]["done"] is True
    assert not os.path.exists(executor_run.args_path)
    # the fallback resource of the task's logs, downloadable from this host
    registered = [c for c in agent.calls if c[0] in ("resource_register", "resource_register_meta")]
    logs = str(tmp_path / "logs")
    assert registered == [("resource_register", (logs, "TASK_LOGS", "Task logs"), {}),
                          ("resource_register_meta", (logs,), {"add_source": True})]
    debug = (tmp_path / "logs" / "debug.log").read_text()
    assert "Switch task status ASSIGNED -> PREPARING" in debug and "task-token-xyz" not in debug
    assert "Current client ID: 'testhost', platform: " in debug
    # the task log format, with the seconds since the line before
    assert re.search(r"\(\s*\d+\.\d{3}s\) INFO\s+\(drovik\.executor\.commands\.task\) ulimit -a:\n", debug)


def test_the_mode_walks_of_a_task_change_no_file_with_a_name_outside(executor_run, tmp_path):
    # the task's directory holds a hard link to a file outside (the task's code made it): the task's start makes
    # its directory writable for all and its end read-only for all, and the file outside keeps its mode throughout;
    # the task's own files, hard links between them too, take both modes (each name of the task's a file of its own
    # then: a walk cannot know that no other name of a file lies outside)
    from drovik.common import fs
    outside = tmp_path / "outside"
    outside.mkdir()
    secret = outside / "secret"
    secret.write_text("secret")
    secret.chmod(0o600)
    task_dir = fs.create_task_dir(5, str(tmp_path / "tasks"))
    os.link(str(secret), os.path.join(task_dir, "linked"))
    own = os.path.join(task_dir, "own")
    with open(own, "w") as out:
        out.write("own")
    os.chmod(own, 0o600)
    os.link(own, os.path.join(task_dir, "own again"))
    os.symlink(str(secret), os.path.join(task_dir, "link"))
    meta = record(5, "TRIVIAL_EXECUTOR_TASK", status="ASSIGNED", host="testhost")
    assert executor_run(meta, subsequent="TERMINATE")["status"] == "SUCCESS"
    # a file made writable for all at the start and read-only at the end would be 0444, or 0622 had the end
    # passed it over
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600 and secret.read_text() == "secret"
    assert secret.stat().st_nlink == 1
    assert stat.S_IMODE(os.stat(os.path.join(task_dir, "linked")).st_mode) == 0o444
    for name in ("own", "own again"):
        assert stat.S_IMODE(os.stat(os.path.join(task_dir, name)).st_mode) == 0o444, name
    assert stat.S_IMODE(os.stat(task_dir).st_mode) == 0o555


def test_a_task_whose_end_walk_stops_is_updated_all_the_same(executor_run, monkeypatch, tmp_path):
    # the task's code may still move its directories as the end's mode walk runs, which then stops (ESTALE): the
    # task's end is written all the same, and the walk's stop is warned of
    from drovik.common import fs
    walk = fs.change_modes

    def moved(path, change, **kws):
        if change is commands._read_only_for_all:
            raise OSError(errno.ESTALE, "Moved while its modes were changed", path)
        return walk(path, change, **kws)
    monkeypatch.setattr(fs, "change_modes", moved)
    meta = record(6, "TRIVIAL_EXECUTOR_TASK", status="ASSIGNED", host="testhost")
    assert executor_run(meta, subsequent="TERMINATE")["status"] == "SUCCESS"
    assert "read-only: [Errno {}] Moved while its modes were changed".format(errno.ESTALE) in (
        tmp_path / "logs" / "debug.log").read_text()


def _task_tree(rng, top):
    """A seeded task directory at <top>/task of directories, files (of seeded modes), hard links between them and
    links; returns its path."""
    task = os.path.join(top, "task")
    os.makedirs(task)
    directories, files = [task], []
    for index in range(rng.randint(3, 20)):
        path = os.path.join(rng.choice(directories), "e%d" % index)
        kind = rng.choice(["dir", "file", "file", "hard", "link"])
        if kind == "dir":
            os.mkdir(path)
            directories.append(path)
        elif kind == "file" or not files:
            with open(path, "w") as out:
                out.write(path)
            os.chmod(path, rng.choice([0o600, 0o644, 0o755, 0o700, 0o444, 0o640, 0o711, 0o4755, 0o2750]))
            files.append(path)
        elif kind == "hard":
            os.link(rng.choice(files), path)
        else:
            os.symlink(rng.choice(files + directories), path)
    for path in reversed(directories):
        os.chmod(path, rng.choice([0o755, 0o700, 0o750, 0o775, 0o2755]))
    return task


@pytest.mark.parametrize("change, gnu", [
    (commands._writable_for_all, "a+w"),
    (commands._read_only_for_all, "a-w+rX"),
])
def test_the_mode_walks_change_a_task_as_gnu_chmod_does(tmp_path, change, gnu):
    # seeded task directories with no name outside them: the walks at a task's start and end give every entry the
    # mode GNU chmod -R gives the same tree laid out again (the names of a file with several hold a copy each
    # afterwards)
    from library.python.testing.trees import snapshot
    rng = random.Random(20250613)
    for case in range(30):
        seed = rng.random()
        ours, reference = (_task_tree(random.Random(seed), str(tmp_path / "{}.{}".format(case, side)))
                           for side in ("ours", "gnu"))
        commands._chmod_tree(ours, change)
        subprocess.run(["chmod", "-R", gnu, reference], check=True)
        assert snapshot(ours, fields=("kind", "mode")) == snapshot(reference, fields=("kind", "mode")), case
        subprocess.run(["chmod", "-R", "u+w", ours, reference], check=True)


@pytest.mark.parametrize("change, gnu", [
    (commands._writable_for_all, "a+w"),
    (commands._read_only_for_all, "a-w+rX"),
])
def test_the_mode_walks_of_a_task_under_a_writer_moving_a_hard_link(tmp_path, monkeypatch, change, gnu):
    # the task's code moves <task>/a/h, a second name of a file outside (0600), to <task>/z/h just before the walk
    # lists z: the file outside keeps its inode, mode and bytes, and the task's names end with GNU chmod -R's modes
    from library.python.testing.trees import snapshot
    secret = tmp_path / "secret"
    secret.write_text("secret")
    secret.chmod(0o600)
    before = secret.stat()
    trees = {}
    for side in ("ours", "gnu"):
        trees[side] = task = tmp_path / side
        for directory in ("a", "z"):
            (task / directory).mkdir(parents=True)
        (task / "own").write_text("own")
        (task / "own").chmod(0o640)
    os.link(str(secret), str(trees["ours"] / "a" / "h"))
    (trees["gnu"] / "z" / "h").write_text("secret")
    (trees["gnu"] / "z" / "h").chmod(0o600)
    z, real = os.stat(str(trees["ours"] / "z")), os.listdir

    def listing(path=os.curdir):
        if isinstance(path, int) and os.fstat(path).st_ino == z.st_ino and (trees["ours"] / "a" / "h").exists():
            os.rename(str(trees["ours"] / "a" / "h"), str(trees["ours"] / "z" / "h"))
        return real(path)
    monkeypatch.setattr(os, "listdir", listing)
    commands._chmod_tree(str(trees["ours"]), change)
    monkeypatch.undo()
    subprocess.run(["chmod", "-R", gnu, str(trees["gnu"])], check=True)
    after = secret.stat()
    assert (after.st_ino, stat.S_IMODE(after.st_mode), secret.read_text()) == (before.st_ino, 0o600, "secret")
    assert not (trees["ours"] / "a" / "h").exists()
    assert snapshot(str(trees["ours"]), fields=("kind", "mode")) == snapshot(str(trees["gnu"]), fields=("kind",
                                                                                                      "mode"))
    subprocess.run(["chmod", "-R", "u+w", str(trees["ours"]), str(trees["gnu"])], check=True)


def test_privileged_execution_prepares_its_tools_on_both_sides(executor_run):
    """The host prepares the tools, the container the Python packages; then the task runs there."""
    meta = record(8, "TRIVIAL_EXECUTOR_TASK", status="ASSIGNED", host="testhost")
    assert executor_run(meta, command="EXECUTE_PRIVILEGED") is None       # handed over to the container
    assert executor_run.events() == ["prepare recorded-tool " + str(executor_run.tmp_path / "build_cache" / "vq"),
                                     "touch recorded-tool"]
    assert executor_run.resume()["status"] == "SUCCESS"
    assert executor_run.events()[2:] == ["prepare recorded-package None", "touch recorded-package"]
    statuses = [r["status"] for r in executor_run.requests("task/current/audit") if "status" in r]
    assert statuses == ["PREPARING", "EXECUTING"]


def test_task_failure_and_expired_session(executor_run):
    meta = record(6, "FAILING_EXECUTOR_TASK", status="ASSIGNED", host="testhost")
    assert executor_run(meta)["status"] == "FAILURE"
    infos = [r["description"] for r in executor_run.requests("task/current/execution")]
    assert "Task failed: input is <bad>" in infos[-1]

    moved = record(7, "TRIVIAL_EXECUTOR_TASK", status="ASSIGNED", host="otherhost")
    result = executor_run(moved)
    assert result["status"] == "SessionExpired"
    assert "Wrong task #7 state. Current status: 'PREPARING', host: 'otherhost'" in result["status_message"]


def test_the_working_directory_is_no_code_root(executor_run, monkeypatch, tmp_path):
    """The service started from a directory that holds a planted module: the
    task's processes are not pointed at that directory."""
    import importlib
    from drovik.executor.common import constants
    from drovik.sdk2.internal.task import TaskMeta
    start = tmp_path / "start"
    (start / "drovik").mkdir(parents=True)
    for directory in (start, start / "drovik"):
        (directory / "planted_module.py").write_text("raise SystemExit('planted module imported')\n")
    monkeypatch.chdir(start)
    monkeypatch.setattr(constants, "DROVIK_DIR", constants.DROVIK_DIR)
    importlib.reload(constants)     # computed in the directory the service starts from
    monkeypatch.setitem(TaskMeta.__registry__, "PATH_PROBE_TASK", PathProbeTask)
    assert executor_run(record(9, "PATH_PROBE_TASK", status="ASSIGNED", host="testhost"))["status"] == "SUCCESS"
    probe = json.loads(executor_run.events()[-1])
    entries = probe["pythonpath"].split(":")
    assert entries[0] == "/vantry"
    assert not [p for p in entries if os.path.isfile(os.path.join(p, "planted_module.py"))], entries
    assert not probe["found"]


@pytest.mark.parametrize("context, dumped", [
    ({}, True),
    ({"__do_not_dump_ramdrive": True}, False),
])
def test_ram_drive_usage_is_dumped_after_execution(executor_run, tmp_path, context, dumped):
    ramdrive = tmp_path / "ramdrive"
    ramdrive.mkdir()
    meta = record(11, "HOUSEKEEPING_EXECUTOR_TASK", status="ASSIGNED", host="testhost", context=context)
    result = executor_run(meta, ramdrive={"type": "tmpfs", "size": 64, "path": str(ramdrive)})
    assert result["status"] == "SUCCESS"
    # the task saw its RAM drive with the path in the SDK's form
    assert executor_run.requests("task/current/context")[-1]["ramdrive"] == [str(ramdrive), True]
    assert (tmp_path / "logs" / "ramdrive_usage.yaml").exists() is dumped


def test_execution_clears_the_file_system_journal(executor_run, tmp_path):
    meta = record(12, "HOUSEKEEPING_EXECUTOR_TASK", status="ASSIGNED", host="testhost")
    assert executor_run(meta)["status"] == "SUCCESS"
    task_dir = tmp_path / "tasks" / "2" / "1" / "12"
    assert task_dir.is_dir() and not (task_dir / "scratch").exists()
    results = task_dir / "results"
    assert (results / "out.txt").read_text() == "done"
    assert os.stat(results).st_mode & 0o222 == 0 and os.stat(results / "out.txt").st_mode & 0o222 == 0


def _resource_record(rid, task_id, state, file_name):
    return {"id": rid, "type": "SAMPLE_RESOURCE", "state": state, "task": {"id": task_id}, "file_name": file_name,
            "attributes": {}}


def test_termination_hands_unfinished_resources_to_the_agent(executor_run, service, tmp_path):  # noqa: F811
    """The task's own unfinished resource and the one it fills for its parent through a
    parent-resource parameter are registered with the agent during TERMINATE; a task
    failure raised from on_success there makes an exception of the task."""
    from __tests__.drovik.sdk2.tests import sample_dvtask  # noqa: F401  (the resources' type)
    parents = [_resource_record(401, 40, "NOT_READY", "for_parent/out.txt")]
    own = [_resource_record(402, 13, "NOT_READY", "own.txt"), _resource_record(403, 13, "READY", "done.txt")]

    def resources(request):
        items = parents if "id" in request.query else own if request.query.get("task_id") == ["13"] else []
        return 200, {"items": items, "total": len(items)}
    service.on("GET", "resource", resources)
    service.on("GET", "task/40", (200, record(40, "TRIVIAL_EXECUTOR_TASK", status="EXECUTING")))
    meta = record(13, "CHILD_EXECUTOR_TASK", status="ASSIGNED", host="testhost", parent={"id": 40},
                  input_parameters={"for_parent": 401})
    result = executor_run(meta, subsequent="TERMINATE")
    assert result["status"] == "EXCEPTION"
    infos = [r["description"] for r in executor_run.requests("task/current/execution")]
    assert "Task failed: too late to fail" in infos[-1]
    calls = executor_run.agent.rpc.calls
    terminating = [name for name, _, _ in calls].index("monitoring_finish")
    task_dir = tmp_path / "tasks" / "3" / "1" / "13"
    assert [args for name, args, _ in calls[terminating:] if name == "resource_register_meta"] == [
        (str(task_dir / "own.txt"),), (str(task_dir / "for_parent" / "out.txt"),)]


@pytest.mark.parametrize("subject, status, message, release_requests, changelog", [
    # the changelog starts as the comments; on_release() may rewrite it
    ("tools 1.2", "RELEASED", "Released as stable", [("POST", "release")], "first cut"),
    ("tools 2.0", "RELEASED", "Released as stable", [("POST", "release")], "* first cut\n* new layout"),
    ("broken", "NOT_RELEASED", "Error on release: cannot release", [("DELETE", "release/14")], None),
])
def test_release_marks_the_resources_either_way(executor_run, service, subject, status, message,  # noqa: F811
                                                release_requests, changelog):
    service.on("POST", "release", (200, {"id": 14}))
    service.on("DELETE", "release/14", (200, {}))
    meta = record(14, "RELEASING_EXECUTOR_TASK", status="RELEASING", host="testhost")
    params = {"release_status": "stable", "release_subject": subject, "release_comments": "first cut",
              "releaser": "alice"}
    result = executor_run(meta, command="RELEASE", release_params=params)
    assert (result["status"], result["status_message"]) == (status, message)
    made = [r for r in service.requests if "/release" in r.path]
    assert [(r.method, r.path.split("/", 3)[3]) for r in made] == release_requests
    if status == "RELEASED":
        assert body(made[0]) == {"task_id": 14, "author": params["releaser"], "type": "stable", "subject": subject,
                                 "message": "first cut", "changelog": changelog}
    else:
        infos = [r["description"] for r in executor_run.requests("task/current/execution")]
        assert "Task is not released: " in infos[-1] and "cannot release" in infos[-1]
    # the changelog stays with a release only
    assert ("release_changelog" in executor_run.requests("task/current/context")[-1]) is (status == "RELEASED")
    assert ("task_finished", (False, None), {}) in executor_run.agent.rpc.calls


VERSIONED_TASK_MODULE = """
from drovik import sdk2


class VersionedExecutorTask(sdk2.Task):
    def on_execute(self):
        pass
"""


@pytest.mark.parametrize("from_source_tree, revisions", [
    # the projects package's revision and the one in the ".revision" beside the task type's module
    (True, {"tasks_version": "55", "task_version": 42}),
    # code compiled into a tasks binary
    (False, {}),
])
def test_task_code_from_a_source_tree_leaves_its_revisions(executor_run, monkeypatch, tmp_path, from_source_tree,
                                                           revisions):
    import importlib
    from drovik.common import projects_handler
    from drovik.sdk2.internal.task import TaskMeta
    root = tmp_path / "code"
    (root / "projects" / "versioned").mkdir(parents=True)
    (root / "projects" / "__init__.py").write_text("__revision__ = 55\n")
    (root / "projects" / "versioned" / "__init__.py").write_text(VERSIONED_TASK_MODULE)
    (root / "projects" / "versioned" / ".revision").write_text("42\n")
    monkeypatch.syspath_prepend(str(root))
    monkeypatch.setattr(projects_handler, "_inside_binary", lambda: not from_source_tree)
    monkeypatch.setattr(projects_handler, "_tasks_dir", [str(root)])
    try:
        importlib.import_module("projects.versioned")      # the type, for the run from a binary
        meta = record(15, "VERSIONED_EXECUTOR_TASK", status="ASSIGNED", host="testhost")
        assert executor_run(meta)["status"] == "SUCCESS"
    finally:
        for name in [n for n in sys.modules if n == "projects" or n.startswith("projects.")]:
            del sys.modules[name]
        TaskMeta.__registry__.pop("VERSIONED_EXECUTOR_TASK", None)
    context = executor_run.requests("task/current/context")[-1]
    assert {key: context[key] for key in ("tasks_version", "task_version") if key in context} == revisions


# docker post-processing ---------------------------------------------------------------


FAKE_DOCKER = """#!/bin/sh
echo "$@" >> "$DOCKER_CALLS"
if [ "$1" = "--config" ]; then shift 2; fi
case "$1" in
  version) exit 0;;
  images) printf 'a1,hub/app,1.0,2020-01-01 10:00:00 +0000 UTC\\nb2,hub/app,latest,2020-01-01 10:00:00 +0000 UTC\\nc3,hub/new,2,2030-01-01 10:00:00 +0000 UTC\\nd4,own.example/tool,3,2020-01-01 10:00:00 +0000 UTC\\nd4,hub/tool,3,2020-01-01 10:00:00 +0000 UTC\\n';;
  ps) printf 'k1,hub/app:1.0\\n';;
  info) echo overlay2;;
  login) cat > "$DOCKER_CALLS.stdin";;
esac
exit 0
"""


def _fake_docker(tmp_path, monkeypatch):
    """A docker client over the fake command line; its calls are written to the file `calls`."""
    from drovik.executor.commands.task import utils as task_utils
    docker = tmp_path / "docker"
    docker.write_text(FAKE_DOCKER)
    docker.chmod(0o755)
    monkeypatch.setenv("DOCKER_CALLS", str(tmp_path / "calls"))
    task = _StubTask()
    task.abs_path = lambda *a: str(tmp_path)
    return task_utils.DockerClient(task, str(tmp_path / "cfg"), executable=str(docker))


def test_docker_client(tmp_path, monkeypatch):
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"executor": {"docker": {
        "robot_user": "robot-backup", "own_registries": ["own.example/"]}}}})
    try:
        client = _fake_docker(tmp_path, monkeypatch)
        calls = tmp_path / "calls"
        images = client.find_external_docker_images(datetime.datetime(2024, 1, 1))
        # "latest" skipped, c3 created after the task started, d4 is in an own registry under either name
        assert images == {"a1": "hub/app:1.0"}
        assert client.login_to_registry("reg.example", "registry-token") == ""
        assert (tmp_path / "calls.stdin").read_text() == "registry-token"
        assert calls.read_text().splitlines()[-1].endswith("login -u robot-backup --password-stdin reg.example")
        assert "registry-token" not in calls.read_text()
        assert client.stop_containers() == ({"hub/app:1.0"}, [])
        client.remove_unused_data()
        assert calls.read_text().splitlines()[-1] == "system prune --force --volumes"
    finally:
        fakes.reset_registry()


def test_no_docker_backup_without_token():
    executable = commands.ExecuteTask.__new__(commands.ExecuteTask)
    executable.ipc_args = {}
    assert executable._backup_docker_images(object()) == []


@pytest.mark.parametrize("registry_set, manifest_status, pushed", [
    (False, None, False),       # no backup registry set: nothing is asked or pushed
    (True, 404, True),          # the registry lacks the image: tagged for it and pushed
    (True, 200, False),         # already backed up
])
def test_docker_images_backed_up_to_the_registry_set(tmp_path, monkeypatch, registry_set, manifest_status, pushed):
    cert, key = fakes.loopback_certificate(tmp_path)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", cert)
    with fakes.HttpFake(lambda request: (manifest_status, {}), tls=(cert, key)) as registry:
        address = "127.0.0.1:{}".format(registry.port)
        fakes.use_settings(monkeypatch, tmp_path, {"client": {"executor": {"docker": {
            "backup_registry": address if registry_set else None, "robot_user": "robot-backup",
            "own_registries": ["own.example/"]}}}})
        try:
            client = _fake_docker(tmp_path, monkeypatch)
            executable = commands.ExecuteTask.__new__(commands.ExecuteTask)
            executable.ipc_args = {"docker_registry_token": "registry-token"}
            result = executable._backup_docker_images(client, datetime.datetime(2024, 1, 1))
        finally:
            fakes.reset_registry()
    calls = (tmp_path / "calls").read_text().splitlines()
    if not registry_set:
        assert registry.requests == [] and result == [] and calls == ["version"]
        return
    [request] = registry.requests
    assert (request.method, request.path) == ("GET", "/v2/hub/app/manifests/1.0")
    assert request.headers["authorization"] == "OAuth registry-token"
    assert any(call.endswith("login -u robot-backup --password-stdin " + address) for call in calls)
    target = address + "/hub/app:1.0"
    assert result == ([target] if pushed else [])
    assert (["tag a1 " + target, "--config {} push {}".format(tmp_path / "cfg", target)] == calls[-2:]) is pushed


def test_executor_runs_with_the_task_users_privileges(monkeypatch):
    from vqtest.common import privileges
    import pwd
    if os.geteuid() != 0:
        privileges.missing("root, to switch to the task user's privileges")
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        privileges.missing("the user nobody")
    from drovik.bin import executor
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.environ["LOGNAME"] = "nobody"
            with executor._privileges({"command": "EXECUTE"}):
                os.write(write_fd, str(os.geteuid()).encode())
        finally:
            os._exit(0)
    os.close(write_fd)
    os.waitpid(pid, 0)
    assert int(os.read(read_fd, 64)) == nobody.pw_uid
    os.close(read_fd)
    monkeypatch.setenv("LOGNAME", "nobody")
    from drovik.common.context import NullContextmanager
    assert isinstance(executor._privileges({"command": "EXECUTE_PRIVILEGED_CONTAINER"}), NullContextmanager)


class _DumpedTask(object):
    def __init__(self, logs, tcpdump_args):
        self.logs = logs
        self.tcpdump_args = tcpdump_args

    def log_path(self, name=""):
        return os.path.join(self.logs, name)


def test_tcpdump_runs_for_the_task_with_its_arguments(tmp_path, caplog):
    import logging
    import shutil
    from vqtest.common import privileges
    from drovik.bin import executor
    fakes.need(shutil.which("tcpdump") is not None, "tcpdump")
    assert executor.run_tcpdump_subprocess(_DumpedTask(str(tmp_path), "")) is None     # not asked for
    # the task's arguments; Debian's tcpdump would otherwise write the dump as its own user
    task = _DumpedTask(str(tmp_path), "-Z root -n -s 60 'host 127.0.0.1'")
    proc = executor.run_tcpdump_subprocess(task)
    if proc is None:
        privileges.missing("packet capture (tcpdump, CAP_NET_RAW): " + (tmp_path / "tcpdump.stderr").read_text())
    try:
        assert proc.args[1:] == ["-Z", "root", "-n", "-s", "60", "host 127.0.0.1", "-w",
                                 str(tmp_path / "tcpdump"), "-i", "any"]
        assert (tmp_path / "tcpdump").exists() and proc.poll() is None
        with caplog.at_level(logging.INFO):
            assert executor.run_tcpdump_subprocess(task) is None         # one capture per task
        assert "Tcpdump output already exists" in caplog.text
    finally:
        proc.terminate()
        proc.wait()
    assert "listening on any" in (tmp_path / "tcpdump.stderr").read_text()


# the command's outcome ------------------------------------------------------------------


class _Command(object):
    """A command whose execution runs `action()`."""

    action = staticmethod(lambda: "SUCCESS")
    task = None

    def __init__(self, **arguments):
        self.arguments = arguments

    def execute(self):
        return type(self).action()


@pytest.fixture
def command_run(monkeypatch):
    """execute_command with the command class `_Command` under every command name."""
    from drovik.bin import executor
    from drovik.common.proxy import ReliableServerProxy
    from drovik.common.rest import Client
    for klass in (Client, ReliableServerProxy):
        for name in ("_default_component", "_external_auth"):
            monkeypatch.setattr(klass, name, getattr(klass, name))
    monkeypatch.setattr(executor, "_load_task_types", lambda: None)
    monkeypatch.setattr(executor, "setup_statistics", lambda task: None)
    monkeypatch.setattr(commands, "CMD2CLASS", {name: _Command for name in commands.CMD2CLASS})

    def run(action, command="EXECUTE", task=None):
        monkeypatch.setattr(_Command, "action", staticmethod(action))
        monkeypatch.setattr(_Command, "task", task)
        result = {}
        executor.execute_command({"session_token": "t"}, result, command, {"task_id": 1})
        return result
    return run


def _expire_rest(service, agent_path):
    from drovik.common.rest import Client
    service.on("POST", "task/current/audit", (410, {"reason": "session expired"}))
    Client(service.url + "/api/v1.0").task.current.audit.create({"status": "EXECUTING"})


def _expire_xmlrpc(service, agent_path):
    from drovik.common.proxy import ReliableServerProxy
    service.on("POST", "/drovik/xmlrpc", (410, "session expired"))
    ReliableServerProxy(service.url + "/drovik/xmlrpc").ping()


def _expire_agent(service, agent_path):
    from drovik.agentr.client import Session
    Session(None, 1, 0).meta           # a connection on which no task session was opened


def _task_moved(service, agent_path):
    raise ce.TaskError("Wrong task #1 state")


@pytest.mark.parametrize("expire, message", [
    (_expire_rest, None),
    (_expire_xmlrpc, None),
    (_expire_agent, None),
    (_task_moved, "Wrong task #1 state"),
])
def test_an_expired_session_ends_the_command(executor_run, command_run, service, caplog, expire,  # noqa: F811
                                             message):
    result = command_run(lambda: expire(service, executor_run.agent.path))
    assert result == dict({"status": "SessionExpired"}, **({"status_message": message} if message else {}))
    assert ("Task session expired" if message is None else "Task error occurred") in caplog.text


class _Capture(object):
    pid = 4242

    def __init__(self):
        self.stopped = False

    def terminate(self):
        self.stopped = True

    def wait(self):
        pass


@pytest.mark.parametrize("command, registered", [
    ("EXECUTE", True),
    ("EXECUTE_PRIVILEGED_CONTAINER", False),      # the container's own capture, not the agent's
    ("TERMINATE", None),                          # no capture at all
])
def test_packet_capture_around_the_execution(command_run, monkeypatch, command, registered):
    from drovik.bin import executor
    capture = _Capture()
    monkeypatch.setattr(executor, "run_tcpdump_subprocess", lambda task: capture)
    task = _StubTask()
    task.agentr = FakeAgent({}, None)
    assert command_run(lambda: "SUCCESS", command=command, task=task)["status"] == "SUCCESS"
    assert capture.stopped is (registered is not None)
    assert (("register_tcpdump", (4242,), {}) in task.agentr.calls) is bool(registered)


class _Signals(object):
    def __init__(self):
        self.pushed = []

    def push(self, signal):
        self.pushed.append(signal)


@pytest.mark.parametrize("owner, count, path, kinds", [
    ("team", False, "/api/v1.0/task/3", ["taskoperation", "apicallclientside"]),
    ("other", False, "/api/v1.0/task/3", ["taskoperation"]),
    ("other", True, "/api/v1.0/task/3", ["taskoperation"]),
    ("team", True, "/api/v1.0/statistics/taskoperation", []),      # the signals' own delivery
])
def test_rest_requests_become_signals(owner, count, path, kinds):
    from drovik.bin import executor
    from drovik.common.rest import Client
    task = _StubTask()
    task.owner = owner
    signals = _Signals()
    callback = executor.RestStatistics(signals, task, ["team"], count_requests=count, clock=lambda: 100.0)
    response = type("Response", (), {"status_code": 201})()
    callback(Client.Request("rid", "POST", path, 250, {"params": {"b": ["2"], "a": ["1"]}, "data": None},
                            response, 0, 0.25))
    assert [str(s["type"]) for s in signals.pushed] == kinds
    if kinds:
        operation = signals.pushed[0]
        assert (operation["kind"], operation["method"], operation["duration"], operation["count"]) == (
            "rest", "post", 250, 1)
        assert operation["timestamp"] == datetime.datetime.utcfromtimestamp(99.75)
    if len(kinds) == 2:
        call = signals.pushed[1]
        assert (call["response_code"], call["path"], call["request_id"], call["query"]) == (
            201, path, "rid", "a=1&b=2")
    assert task.ctx.get("__rest_request_count") == (1 if count and kinds else None)


def test_executor_log_without_a_task(monkeypatch, tmp_path):
    from drovik.common import log as common_log
    from drovik.common.types.task import TASK_LOG_FORMAT
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"executor": {"log": {"root": str(tmp_path / "log")}}}})
    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", list(root.handlers))
    monkeypatch.setattr(root, "level", root.level)
    try:
        _agent, _root, logdir = utils.configure_logger(None, None, None)
        file_handler, counter = root.handlers
        assert isinstance(file_handler, common_log.GZipTimedRotatingFileHandler)
        assert isinstance(counter, common_log.ExceptionSignalsSenderHandler)
        assert file_handler.baseFilename == str(tmp_path / "log" / "executor.log") and logdir == str(tmp_path / "log")
        assert file_handler.formatter._fmt == TASK_LOG_FORMAT and file_handler.vault_filter is not None
        file_handler.close()
    finally:
        fakes.reset_registry()


# the task adapter and helpers -------------------------------------------------------------


def test_adapter_resources_vault_and_link(service, clean_sdk, monkeypatch):  # noqa: F811
    from drovik.common.crypto import AES
    from drovik.common.urls import get_task_link
    from drovik.executor.commands.task import utils as task_utils
    from drovik.executor.commands.task.adapters import SDK2TaskAdapter
    from drovik.sdk2 import legacy
    from drovik.sdk2.internal import vault
    from drovik.sdk2.internal.task import TaskMeta
    from __tests__.drovik.sdk2.tests import sample_dvtask
    task = sdk2.Task.restore(data=record(7, "SAMPLE_TASK", status="EXECUTING"))
    TaskMeta._current.append(task)
    registered = []

    class Agent(object):
        def resource_register(self, path, type_name, description, arch, attributes, **kwargs):
            registered.append((path, type_name, description, arch))
            return {"id": 70, "type": type_name, "state": "NOT_READY", "file_name": path, "task": {"id": 7},
                    "attributes": attributes, "arch": arch}
    task.__dict__["_agentr"] = Agent()
    adapter = SDK2TaskAdapter(task, None, None)
    made = adapter.create_resource("built", "out/tool", "SAMPLE_RESOURCE", arch="linux")
    assert isinstance(made, sample_dvtask.SampleResource) and made.id == 70
    assert registered == [("out/tool", "SAMPLE_RESOURCE", "built", "linux")]

    key = AES.generate_key()
    monkeypatch.setattr(vault._VaultMeta, "_key", None)
    monkeypatch.setattr(legacy, "current_task", None)
    task_utils.initialize_sdk(key, adapter)
    task_utils.initialize_sdk(key, adapter)            # a following command brings the key again
    assert legacy.current_task is adapter
    service.on("GET", "vault/data", (200, {"data": base64.b64encode(AES(key).encrypt(b"v-secret", use_base64=False))
                                           .decode(), "owner": "o", "name": "n", "id": "v1"}))
    assert adapter.get_vault_data("o", "n") == "v-secret"
    assert adapter.http_url() == get_task_link(7)


class _LegacyTask(object):
    def __init__(self, ctx):
        self.ctx = ctx
        self.agentr = None

    def set_info(self, info):
        return "<p>{}</p>".format(info)


def test_legacy_tasks_are_saved_through_the_rest_api(service):  # noqa: F811
    from drovik.executor.commands.task import utils as task_utils
    service.on("PUT", "task/current/context", (200, {}))
    service.on("PUT", "task/current/execution", (200, {}))
    with pytest.raises(ce.TaskContextError, match="Task context is not serializable"):
        task_utils.update_task(_LegacyTask({"callback": lambda: None}))
    assert service.requests == []
    task_utils.update_task(_LegacyTask({"step": 2}))
    assert body(service.last("PUT", "task/current/context")) == {"step": 2}
    task_utils.task_set_info(_LegacyTask({}), "half done")
    assert body(service.last("PUT", "task/current/execution")) == {"description": "<p>half done</p>"}


class _LegacyTerminated(_LegacyTask):
    """A task of the first SDK, handed over to its termination."""

    id = 9
    status = "EXECUTING"

    def __init__(self, resources):
        super(_LegacyTerminated, self).__init__({})
        self.agentr = FakeAgent({}, None)
        self.resources = resources

    def abs_path(self):
        return "/nonexistent/9"

    def initLogger(self):
        pass

    def on_break(self):
        pass

    def list_resources(self):
        return self.resources


def test_legacy_termination_registers_its_unfinished_resources(service):  # noqa: F811
    from drovik.droviksdk.drovikapi import DrovikResource
    for method, path in (("POST", "task/current/audit"), ("PUT", "task/current/context")):
        service.on(method, path, (200, {}))
    resources = [DrovikResource.from_rest(_resource_record(rid, 9, state, "r{}".format(rid)))
                 for rid, state in ((91, "READY"), (92, "NOT_READY"), (93, "BROKEN"))]
    task = _LegacyTerminated(resources)
    assert commands.TerminateTask(9, "STOPPED", None, task=task).execute() == ("STOPPED", None)
    [(path, meta)] = [args for name, args, _ in task.agentr.calls if name == "resource_register_meta"]
    assert path == resources[1].path and path.endswith("/9/0/9/r92") and meta["id"] == 92


# traceback links --------------------------------------------------------------------------


@pytest.mark.parametrize("installation, path, link", [
    ("LOCAL", "projects/sample/__init__.py", "torvane/projects/sample/__init__.py"),
    ("LOCAL", "/src/torvane/drovik/sdk2/task.py", "torvane/drovik/sdk2/task.py"),
    ("LOCAL", "/usr/lib/python3/json/decoder.py", None),
    ("PRODUCTION", "/home/drovik/tasks/projects/sample.py", "torvane/drovik/projects/sample.py"),
    ("PRODUCTION", "/home/drovik/client/drovik/sdk2/task.py", "torvane/drovik/sdk2/task.py"),
    ("PRODUCTION", "/home/drovik/other/x.py", None),
    ("PRODUCTION", "/x/y.py", None),
])
def test_source_links(monkeypatch, tmp_path, installation, path, link):
    from drovik.executor.commands.task import zur_traceback
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": installation},
                                               "client": {"sdk": {"code_browser_url": "https://code.example/"}}})
    try:
        expected = '<a href="https://code.example/orv/trunk/{}?#L12">{}</a>'.format(link, path) if link else path
        assert zur_traceback._link_file(path, 12) == expected
    finally:
        fakes.reset_registry()


def test_traceback_with_links_and_causes(monkeypatch, tmp_path):
    from drovik.executor.commands.task import zur_traceback
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"sdk": {"code_browser_url": "https://code.example"}}})
    namespace = {}
    exec(compile("def parse(text):\n    return int(text)\n\n\ndef load(text):\n"
                 "    try:\n        return parse(text)\n    except ValueError as ex:\n"
                 "        raise RuntimeError('cannot load <{}>'.format(text)) from ex\n",
                 "projects/sample/loader.py", "exec"), namespace)
    try:
        namespace["load"]("x&y")
    except RuntimeError:
        text = zur_traceback.process_tb(*sys.exc_info())
    finally:
        fakes.reset_registry()
    link = '<a href="https://code.example/orv/trunk/torvane/projects/sample/loader.py?#L{}">' \
           'projects/sample/loader.py</a>'
    assert text.count("Traceback (most recent call last):") == 2
    assert "The above exception was the direct cause of the following exception:" in text
    assert 'File "{}", line 2, in parse'.format(link.format(2)) in text
    assert 'File "{}", line 9, in load'.format(link.format(9)) in text
    assert "ValueError: invalid literal for int() with base 10: 'x&amp;y'" in text
    assert text.rstrip().endswith("RuntimeError: cannot load &lt;x&amp;y&gt;")
