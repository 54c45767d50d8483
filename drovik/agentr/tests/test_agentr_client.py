"""drovik.agentr: the agent client against a fake agent on a Unix socket."""

import logging
import os

import pytest

from drovik.agentr import client, errors, types, utils
from drovik.agentr import config

from __tests__.drovik.agentr.tests.agent_fakes import fake_agent  # noqa: F401  (fixture)


def names(agent):
    return [call[0] for call in agent.rpc.calls]


def test_service_calls_and_pragmas(fake_agent):
    service = client.Service(logging.getLogger("test"))
    assert service.cleanup() == types.CleanupResult(None, 0, 0)
    assert service.df() == types.DiskSpaceInfo(10, 2, 30)
    assert service.stopped is False
    service.stopped = True
    assert fake_agent.rpc.pragmas["stopped"] == "1" and service.stopped is True
    service.stopped = False
    assert fake_agent.rpc.pragmas["stopped"] == "" and service.stopped is False
    assert service.dropajobs_info == {} and service.iproutes is None
    service.iproutes = {"a": 1}
    assert service.iproutes == {"a": 1}
    assert service.jobs() == {"1": {"state": "ok"}}
    assert service.fileserver_meta[5].pid == 7
    with pytest.raises(NotImplementedError, match="via agentr.client.Session"):
        service.fileserver_meta[5] = None
    with pytest.raises(ValueError, match="you must specify task identifier"):
        service.progress_meta.by_task()
    assert service.progress_meta.by_task(5)[0].encode() == {
        "message": "working", "started": 1, "progress": {"current": 2, "total": 4, "percentage": 50.0}}
    with pytest.raises(NotImplementedError):
        service.progress_meta.delete("m")


def test_session_registers_on_every_new_connection(fake_agent, scratch_dir, caplog):
    session = client.Session("secret-token", 0, 0, logging.getLogger("test"))
    path = os.path.join(str(scratch_dir), "data")
    fake_agent.rpc.resources[5] = {"path": path}
    with caplog.at_level(logging.DEBUG):
        assert session.resource_sync(5) == path
        assert session.logdir == os.path.join(str(scratch_dir), "logs")
        fake_agent.rpc.refuse_next = 1
        assert session.resource_sync(5) == path
    assert names(fake_agent) == ["task_session", "resource_sync", "task_session", "resource_sync"]
    assert "Server asked to reconnect it." in caplog.text
    assert "secret-token" not in caplog.text
    with pytest.raises(errors.ResourceNotAvailable, match="#6"):
        session.resource_sync(6)


def test_session_without_registration_fails_silently_typed(fake_agent):
    session = client.Session(None, 0, 0)
    with pytest.raises(errors.NoTaskSession):
        session.resource_sync(1)


def test_local_session_has_its_own_connection(fake_agent):
    shared = client.Session("t", 0, 0)
    local = client.Session("t", 0, 0, local=True)
    shared(None)
    local(None)
    assert local._srv.connect() is not shared._srv.connect()
    assert shared._srv.connect() is client.Service()._srv.connect()


def test_agent_context_reads_token_file(scratch_dir, monkeypatch):
    token_file = os.path.join(str(scratch_dir), "token")
    with open(token_file, "w") as out:
        out.write(" oauth \n")
    settings_file = os.path.join(str(scratch_dir), "s.yaml")
    with open(settings_file, "w") as out:
        out.write("client:\n  auth:\n    oauth_token: 'file://{}'\n".format(token_file))
    monkeypatch.setenv("DROVIK_CONFIG", settings_file)
    registry = config.Registry()
    registry.reload()
    try:
        ctx = config.Context(registry)
        assert ctx.token == "oauth" and ctx.cfg.rpc.connection_magic == registry.agentr.joint.rpc.connection_magic
        assert ctx.cfg.server.mode == 0o666
    finally:
        registry.reload()


def test_disk_usage_tree(scratch_dir):
    root = os.path.join(str(scratch_dir), "root")
    os.makedirs(os.path.join(root, "sub"))
    for name, size in (("small", 1), ("big", 100), ("sub/inner", 50)):
        with open(os.path.join(root, name), "wb") as out:
            out.write(b"x" * size)
    os.symlink("/nonexistent", os.path.join(root, "link"))
    tree, size = utils.get_disk_usage(root)
    assert list(tree) == ["big", "sub", "link", "small"]
    assert tree["sub"] == {"nodes": {"inner": 50}, "size": 50} and size == 151 + len("/nonexistent")
    assert utils.get_disk_usage(os.path.join(root, "missing"))[1] == 0
    out = os.path.join(str(scratch_dir), "usage.yaml")
    with open(out, "w") as f:
        f.write("x" * 10000)
    utils.dump_dir_disk_usage_scandir(root, out)
    text = open(out).read()
    assert text.startswith("big: 100\n") and "sub:\n  nodes:\n    inner: 50\n" in text and len(text) < 200


def test_small_utilities():
    assert str(utils.str2dt("2020-01-02T03:04:05+03:00")) == "2020-01-02 00:04:05"
    seen = []

    class Log(object):
        def __init__(self, tag):
            self.tag = tag

        def info(self, msg):
            seen.append((self.tag, msg))
            return self.tag
    assert utils.LogTee(Log(1), Log(2)).info("m") == 1 and seen == [(1, "m"), (2, "m")]
    assert types.MaintainLimits() == (None, None, None)
    assert types.Action("m", 0, None, None, None).encode()["progress"] is None
    assert types.LogType.TASK == "drovik-task-log"
    assert issubclass(errors.InvalidBindMount, errors.WorkerFailed) and errors.UmountError("x", lxc=3).lxc == 3


def test_paths_are_translated_on_windows(monkeypatch):
    assert client.Service._to_agent("/place/x") == "/place/x"          # elsewhere unchanged
    monkeypatch.setattr(client, "_wsl_root", lambda: "C:\\wsl\\rootfs")
    assert client.Service._to_agent("C:\\tasks\\1\\out") == "/mnt/c/tasks/1/out"
    assert client.Service._from_agent("/place/drovik/1") == "C:\\wsl\\rootfs\\place\\drovik\\1"


class FakeTool(object):
    def __init__(self, code, err):
        self.returncode, self._err, self.args = code, err, None

    def __call__(self, args, **kwargs):
        self.args = args
        return self

    def communicate(self):
        return b"7\n", self._err


def test_project_quota_tool_errors(monkeypatch):
    monkeypatch.setattr(utils.ProjectQuota, "_supported", False)
    assert utils.ProjectQuota("/x").project() == 0 and utils.ProjectQuota("/x").limit == 0   # no support: no-op
    monkeypatch.setattr(utils.ProjectQuota, "_supported", True)
    tool = FakeTool(1, b"/x: already in the project\n")
    quota = utils.ProjectQuota("/x", popen=tool)
    assert tool.args == ["/usr/bin/project_quota", "create", "/x"] and quota.project() == 7
    with pytest.raises(utils.ProjectQuota.Error, match="no such file"):
        utils.ProjectQuota("/y", popen=FakeTool(2, b"no such file\n"))


def test_copier_errors_are_translated(monkeypatch):
    from api.copier import errors as copier_errors
    from drovik.common import share
    from drovik.common.errors import TemporaryError
    from drovik.common.joint import errors as joint_errors
    monkeypatch.setattr(share, "copier", lambda: None)
    log = logging.getLogger("test")
    cases = [(copier_errors.ApiConnectionError("down"), TemporaryError, "Temporary copier error: down"),
             (joint_errors.HandshakeTimeout("slow"), TemporaryError, "Temporary copier error: slow"),
             (copier_errors.FilesystemError("bad path"), errors.InvalidData, "bad path"),
             (copier_errors.UnshareableResource("empty"), errors.InvalidData, "empty"),
             (copier_errors.ResourceNotAvailable("gone"), errors.CopierError, "gone")]
    for raised, expected, text in cases:
        with pytest.raises(expected) as caught:
            with utils.TranslateVantboneErrors(log):
                raise raised
        assert str(caught.value) == text
    with pytest.raises(KeyError):
        with utils.TranslateVantboneErrors(log):
            raise KeyError("other")


def test_synchronized_waits_for_the_first_holder():
    import gevent
    storage, order = {}, []
    log = logging.getLogger("test")

    def worker(name, pause):
        with utils.Synchronized(log, storage, "key", "Waiting for"):
            order.append(name + " in")
            gevent.sleep(pause)
            order.append(name + " out")
    gevent.joinall([gevent.spawn(worker, "a", 0.05), gevent.spawn(worker, "b", 0)], timeout=60)
    assert order == ["a in", "a out", "b in", "b out"] and storage == {}
