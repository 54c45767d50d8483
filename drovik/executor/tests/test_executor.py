"""The executor: its argument and result files, the command classes, the
helper-script server, the timeout checker, and a trivial task run end to end
against a loopback REST API and a fake host agent."""

import json
import os
import pickle
import socket
import stat
import struct
import subprocess

import pytest

from drovik import sdk2
from drovik.common import errors as ce
from drovik.common.joint import server as joint_server
from drovik.common.patterns import Api, ApiMeta
from drovik.executor.common import utils
from drovik.executor.commands import task as commands

from __tests__.drovik.agentr.tests.agent_fakes import FakeAgent as FakeAgentServer
from __tests__.drovik.common.tests import fakes
from __tests__.drovik.sdk2.tests.sdk_fakes import body, clean_sdk, record, service  # noqa: F401


class TrivialExecutorTask(sdk2.Task):
    def on_execute(self):
        self.Context.done = True
        self.Context.helper = os.path.basename(str(self.synchrophazotron))
        self.Context.save()

    def on_success(self, prev_status):
        self.Context.succeeded_after = str(prev_status)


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

    def __call__(self, meta, command="EXECUTE", subsequent=None):
        from drovik.bin import executor
        self.agent.rpc.meta = meta
        result = self.tmp_path / "result.json"
        args = {"task_id": meta["id"], "iteration": 0, "ctx": {}}
        if subsequent:
            args["subsequent"] = {"command": subsequent, "args": {"task_id": meta["id"]}}
        self.args_path = utils.write_ipc_args({
            "command": command, "master_host": "testhost", "session_token": "task-token-xyz",
            "result_filename": str(result), "args": args}, str(self.tmp_path / "ipc"))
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
        return json.load(open(str(result)))

    def requests(self, path):
        return [body(r) for r in self.service.requests if r.path.endswith(path)]


@pytest.fixture
def executor_run(service, clean_sdk, monkeypatch, tmp_path):  # noqa: F811
    from drovik.sdk2.internal.task import TaskMeta
    monkeypatch.setitem(TaskMeta.__registry__, "TRIVIAL_EXECUTOR_TASK", TrivialExecutorTask)
    monkeypatch.setitem(TaskMeta.__registry__, "FAILING_EXECUTOR_TASK", FailingExecutorTask)
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"rest_url": service.url + "/api/v1.0", "tasks": {"data_dir": str(tmp_path / "tasks")},
                   "phazotron": {"sockname": str(tmp_path / "run" / "phazotron.sock")},
                   "executor": {"log": {"root": str(tmp_path / "log")}}},
        "agentr": {"daemon": {"server": {"unix": str(tmp_path / "agentr.sock")}}}})
    for method, path in (("POST", "task/current/audit"), ("PUT", "task/current/context"),
                         ("PUT", "task/current/execution")):
        service.on(method, path, (200, {}))
    run = ExecutorRun(service, tmp_path)
    try:
        yield run
    finally:
        run.agent.stop()
        subprocess.call(["chmod", "-R", "u+w", str(tmp_path)])


def test_trivial_task_end_to_end(executor_run, tmp_path):
    """EXECUTE followed by TERMINATE in one executor process, talking to the agent
    through its client over a Unix socket and to the service's REST API."""
    meta = record(5, "TRIVIAL_EXECUTOR_TASK", status="ASSIGNED", host="testhost", context={"given": 1})
    assert executor_run(meta, subsequent="TERMINATE") == {"status": "SUCCESS", "status_message": None,
                                                          "ran_subsequent": True}
    statuses = [r["status"] for r in executor_run.requests("task/current/audit")]
    assert statuses == ["PREPARING", "EXECUTING", "FINISHING"]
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
    debug = (tmp_path / "logs" / "debug.log").read_text()
    assert "Switch task status ASSIGNED -> PREPARING" in debug and "task-token-xyz" not in debug


def test_task_failure_and_expired_session(executor_run):
    meta = record(6, "FAILING_EXECUTOR_TASK", status="ASSIGNED", host="testhost")
    assert executor_run(meta)["status"] == "FAILURE"
    infos = [r["description"] for r in executor_run.requests("task/current/execution")]
    assert "Task failed: input is <bad>" in infos[-1]

    moved = record(7, "TRIVIAL_EXECUTOR_TASK", status="ASSIGNED", host="otherhost")
    result = executor_run(moved)
    assert result["status"] == "SessionExpired"
    assert "Wrong task #7 state. Current status: 'PREPARING', host: 'otherhost'" in result["status_message"]


# docker post-processing ---------------------------------------------------------------


FAKE_DOCKER = """#!/bin/sh
echo "$@" >> "$DOCKER_CALLS"
if [ "$1" = "--config" ]; then shift 2; fi
case "$1" in
  version) exit 0;;
  images) printf 'a1,hub/app,1.0,2020-01-01 10:00:00 +0000 UTC\\nb2,hub/app,latest,2020-01-01 10:00:00 +0000 UTC\\nc3,hub/new,2,2030-01-01 10:00:00 +0000 UTC\\n';;
  ps) printf 'k1,hub/app:1.0\\n';;
  info) echo overlay2;;
  login) cat > "$DOCKER_CALLS.stdin";;
esac
exit 0
"""


def test_docker_client(tmp_path, monkeypatch):
    import datetime
    from drovik.executor.commands.task import utils as task_utils
    docker = tmp_path / "docker"
    docker.write_text(FAKE_DOCKER)
    docker.chmod(0o755)
    calls = tmp_path / "calls"
    monkeypatch.setenv("DOCKER_CALLS", str(calls))
    task = _StubTask()
    task.abs_path = lambda *a: str(tmp_path)
    client = task_utils.DockerClient(task, str(tmp_path / "cfg"), executable=str(docker))
    images = client.find_external_docker_images(datetime.datetime(2024, 1, 1))
    assert images == {"a1": "hub/app:1.0"}           # "latest" skipped, c3 created after the task started
    assert client.login_to_registry("reg.example", "registry-token") == ""
    assert (tmp_path / "calls.stdin").read_text() == "registry-token"
    assert "registry-token" not in calls.read_text()
    assert client.stop_containers() == ({"hub/app:1.0"}, [])
    client.remove_unused_data()
    assert calls.read_text().splitlines()[-1] == "system prune --force --volumes"


def test_no_docker_backup_without_token():
    executable = commands.ExecuteTask.__new__(commands.ExecuteTask)
    executable.ipc_args = {}
    assert executable._backup_docker_images(object()) == []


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
