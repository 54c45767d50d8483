"""drovik.sdk2 task-side helpers: paths, os (through a fake agent), ssh, copy and statistics."""

import logging
import os
import shutil
import stat
import subprocess

import pytest

from drovik.agentr import client as agentr_client
from drovik.common import errors
from drovik.sdk2 import copy as remote_copy
from drovik.sdk2 import legacy, paths, ssh, statistics
from drovik.sdk2 import os as sdk_os
from drovik.sdk2.path import Path

from __tests__.drovik.agentr.tests.agent_fakes import fake_agent  # noqa: F401  (fixture)


def touch(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    return path


def test_paths(scratch_dir):
    root = os.path.join(str(scratch_dir), "tree")
    touch(os.path.join(root, "a.txt"))
    touch(os.path.join(root, "sub", "deep", "b.txt"))
    assert sorted(paths.list_dir(root)) == ["a.txt", "sub"]
    assert paths.list_dir(root, files_only=True) == ["a.txt"]
    assert paths.list_dir(root, folders_only=True, abs_path=True) == [os.path.join(root, "sub")]
    assert sorted(paths.list_dir(root, filter="s", files_only=True, folders_only=True)) == ["sub"]

    paths.chmod(root, 0o700, recursively=False)
    mode = lambda *parts: stat.S_IMODE(os.stat(os.path.join(root, *parts)).st_mode)
    assert (mode(), mode("sub"), mode("a.txt")) == (0o700, 0o700, 0o700) and mode("sub", "deep") != 0o700
    paths.remove_write_permissions_for_path(root)
    assert mode("sub", "deep", "b.txt") & 0o222 == 0
    paths.add_write_permissions_for_path(root)
    assert mode("sub", "deep") & 0o200

    copy = os.path.join(str(scratch_dir), "out", "copy")
    assert paths.copy_path(root, copy) == os.path.dirname(copy)
    assert os.path.isfile(os.path.join(copy, "sub", "deep", "b.txt"))
    os.symlink("/nonexistent/target", os.path.join(root, "dangling"))
    with pytest.raises(shutil.Error) as failed:
        paths.copytree3(root, os.path.join(str(scratch_dir), "c2"))
    assert [entry[0] for entry in failed.value.args[0]] == [os.path.join(root, "dangling")]
    assert os.path.isfile(os.path.join(str(scratch_dir), "c2", "a.txt"))      # the rest was copied
    paths.copytree3(root, os.path.join(str(scratch_dir), "c3"), ignore_dangling_symlinks=True)
    paths.copytree3(root, os.path.join(str(scratch_dir), "c4"), symlinks=True)
    assert os.readlink(os.path.join(str(scratch_dir), "c4", "dangling")) == "/nonexistent/target"

    assert paths.which("sh") == shutil.which("sh")
    assert paths.which("/nonexistent/dir/sh") is None and paths.which("no-such-tool-here") is None
    assert Path is __import__("pathlib").Path


class FakeTask(object):
    def __init__(self, agentr=None, vault=None):
        self.agentr = agentr
        self.ctx = {}
        self._vault = vault or {}

    def get_vault_data(self, owner, name):
        return self._vault[(owner, name)]


@pytest.fixture
def legacy_task(monkeypatch):
    task = FakeTask()
    monkeypatch.setattr(legacy, "current_task", task)
    return task


def test_os_helpers_go_through_the_agent(fake_agent, legacy_task, scratch_dir, caplog):
    legacy_task.agentr = agentr_client.Session("t", 0, 0)
    mount_point = os.path.join(str(scratch_dir), "mnt")
    upper = os.path.join(str(scratch_dir), "upper")
    assert sdk_os.mount_overlay(mount_point, "/lower", upper) == Path(mount_point)
    assert os.path.isdir(mount_point) and os.path.isdir(upper)
    assert fake_agent.rpc.calls[-1] == ("mount_overlay", (mount_point, "/lower", upper, ""), {})
    sdk_os.mount_overlay(mount_point, [Path("/l1"), "/l2"])
    assert fake_agent.rpc.calls[-1][1][1] == ["/l1", "/l2"]
    sdk_os.umount(mount_point)
    assert sdk_os.enable_turbo_boost() is False
    assert "Impossible to enable turbo boost: " in caplog.text


def test_statistics_counters(legacy_task, monkeypatch):
    clock = iter([10.0, 12.5, 20.0, 21.0])

    class Clock(object):
        time = staticmethod(lambda: next(clock))
    monkeypatch.setattr(statistics, "time", Clock)
    with statistics.measure_time("build"):
        pass
    with pytest.raises(RuntimeError):
        with statistics.measure_time("build"):
            raise RuntimeError("counted anyway")
    assert legacy_task.ctx["__TASK_STAT"] == {"build": {"time": 3.5, "qty": 2}}


def test_statistics_without_a_legacy_task(monkeypatch):
    monkeypatch.setattr(legacy, "current_task", None)
    with statistics.measure_time("nothing"):
        pass


@pytest.fixture
def private_key(scratch_dir):
    path = os.path.join(str(scratch_dir), "key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path], check=True)
    with open(path) as source:
        private = source.read()
    with open(path + ".pub") as source:
        public = source.read().strip()
    os.unlink(path)
    return private, public


@pytest.fixture
def agent():
    if not paths.which("ssh-agent"):
        pytest.skip("ssh-agent is not installed")
    instance = ssh.SshAgent()
    yield instance
    instance.kill()


def test_ssh_keys_are_counted(agent, private_key, legacy_task, caplog, monkeypatch):
    private, public = private_key
    created = []
    real_named = ssh.tempfile.NamedTemporaryFile

    def watched(*args, **kwargs):
        handle = real_named(*args, **kwargs)
        created.append(handle.name)
        return handle
    monkeypatch.setattr(ssh.tempfile, "NamedTemporaryFile", watched)
    with caplog.at_level(logging.INFO):
        agent.print_keys()
        assert "ssh-agent (pid {}) is empty".format(agent.pid) in caplog.text
        legacy_task._vault[("robot", "ssh")] = private
        with ssh.Key(key_owner="robot", key_name="ssh") as outer:
            with ssh.Key(private_part=private):
                assert outer._public.split()[:2] == public.split()[:2]
            assert "ssh-ed25519" in subprocess.run(["ssh-add", "-L"], capture_output=True, text=True).stdout
        assert subprocess.run(["ssh-add", "-l"], capture_output=True, text=True).returncode == 1
    assert len(created) == 1                 # one file only, for the public part when removing
    with pytest.raises(errors.TaskError, match="Private key not found"):
        agent.remove("ssh-ed25519 AAAA unknown")
    with pytest.raises(ValueError, match="Key must be initialised"):
        ssh.Key(key_owner="a", private_part="x")
    with pytest.raises(ValueError):
        ssh.Key()


def test_ssh_agent_restores_the_environment(monkeypatch):
    if not paths.which("ssh-agent"):
        pytest.skip("ssh-agent is not installed")
    monkeypatch.setenv("SSH_AUTH_SOCK", "/saved/socket")
    agent = ssh.SshAgent()
    assert os.environ["SSH_AUTH_SOCK"] != "/saved/socket" and os.environ["SSH_AGENT_PID"] == str(agent.pid)
    agent.kill()
    assert os.environ["SSH_AUTH_SOCK"] == "/saved/socket" and "SSH_AGENT_PID" not in os.environ


@pytest.mark.parametrize("options, args", [
    ({"checksum": True, "times": False, "exclude": None}, ["--checksum"]),
    ({"out_format": "[%t] %i"}, ["--out-format", "[%t] %i"]),
    ({"exclude": ["a b", "c"]}, ["--exclude", "a b", "--exclude", "c"]),
    ({"bwlimit": 75000}, ["--bwlimit", "75000"]),
])
def test_copy_options(options, args):
    assert remote_copy.options_to_args(options) == args


def test_copy_classes_by_source():
    cases = {
        "rcp://host/path": remote_copy.RemoteCopyRcp, "scp://host/path": remote_copy.RemoteCopyScp,
        "https://host/file": remote_copy.RemoteCopyHttp, "rsync://host/module": remote_copy.RemoteCopyRsync,
        "svn+ssh://svn.other/repo": remote_copy.RemoteCopySvn, "torvane://trunk/x": remote_copy.RemoteCopyTorvane,
        "vevuviver:abc": remote_copy.RemoteCopyVantry, "host:/path": remote_copy.RemoteCopyVantry,
    }
    for source, cls in cases.items():
        assert type(remote_copy.RemoteCopy(source, "/dst")) is cls, source


def fake_tool(directory, name, script):
    path = os.path.join(directory, name)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)


def test_rsync_falls_back_to_the_source_url(scratch_dir, monkeypatch):
    bin_dir = os.path.join(str(scratch_dir), "bin")
    os.mkdir(bin_dir)
    fake_tool(bin_dir, "rsync", 'for a; do last2="$last"; last="$a"; done\n'
                                'case "$last2" in *fast*) echo "no route" >&2; exit 10;; esac\n'
                                'echo one; echo two; echo three; echo four; echo "$last2" > "$last"\n')
    monkeypatch.setenv("PATH", bin_dir + os.pathsep + os.environ["PATH"])
    monkeypatch.setattr(remote_copy.RemoteCopyRsync, "_fast_network_url",
                        staticmethod(lambda url: url.replace("host", "host-fast")))
    log_dir = os.path.join(str(scratch_dir), "logs")
    destination = os.path.join(str(scratch_dir), "copied")
    remote_copy.RemoteCopy("rsync://host/data", destination, log_dir=log_dir)(resource_id=7)
    assert open(destination).read().strip() == "rsync://host/data"
    assert sorted(os.listdir(log_dir)) == ["remote_copy.7.err.txt.1", "remote_copy.7.err.txt.2",
                                           "remote_copy.7.out.txt.1"]


def test_http_copy_and_time_out(scratch_dir, monkeypatch):
    bin_dir = os.path.join(str(scratch_dir), "bin")
    os.mkdir(bin_dir)
    fake_tool(bin_dir, "curl", 'printf "%s\\n" "$@"\n')
    monkeypatch.setenv("PATH", bin_dir + os.pathsep + os.environ["PATH"])
    log_dir = os.path.join(str(scratch_dir), "logs")
    copier = remote_copy.RemoteCopy("https://host/f; rm -rf /", "/tmp/out file", log_dir=log_dir)
    out = copier(timeout=30, headers={"Authorization": "OAuth x"})
    assert open(out).read().splitlines() == ["-f", "-L", "-m", "30", "--show-error", "--header",
                                             "Authorization: OAuth x", "-o", "/tmp/out file",
                                             "https://host/f; rm -rf /"]
    sleeper = subprocess.Popen(["sleep", "30"])
    with pytest.raises(remote_copy.SubprocessError, match="Process was interrupted by timeout: 0.2"):
        remote_copy.wait_process(sleeper, 0.2)
    assert sleeper.returncode is not None
    with pytest.raises(remote_copy.SubprocessError, match="non-zero return code 3"):
        remote_copy.wait_process(subprocess.Popen(["sh", "-c", "exit 3"]), 10)
