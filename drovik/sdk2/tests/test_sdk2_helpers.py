"""drovik.sdk2 task-side helpers: paths, os (through a fake agent), ssh, copy and statistics."""

import collections
import io
import logging
import os
import random
import shutil
import stat
import subprocess
import tarfile

import pytest

from drovik.agentr import client as agentr_client
from drovik.common import errors
from drovik.sdk2 import copy as remote_copy
from drovik.sdk2 import legacy, paths, ssh, statistics
from drovik.sdk2 import os as sdk_os
from drovik.sdk2.environments import DrovikEnvironment
from drovik.sdk2.path import Path
from library.python.testing import trees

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


# the mode helpers, each as task code calls it
MODE_HELPERS = {
    "chmod 0777": lambda path: paths.chmod(path, 0o777),
    "chmod 0777 of the direct entries": lambda path: paths.chmod(path, 0o777, recursively=False),
    "add write": paths.add_write_permissions_for_path,
    "remove write": paths.remove_write_permissions_for_path,
    "add read": paths.add_read_permissions_for_path,
    "add execute": paths.add_executable_permissions_for_path,
}
# what the tests compare of the entries under their top
SEEN = ("kind", "mode", "owner", "content", "links")


def _tool_tarball(path, members):
    """A tarball of (name, kind, text) members: "file" (mode 0644), "dir" (0755) or "link" (text its target)."""
    with tarfile.open(path, "w") as archive:
        for name, kind, text in members:
            info = tarfile.TarInfo(name)
            info.mode = 0o755 if kind == "dir" else 0o644
            if kind == "file":
                info.size = len(text)
                archive.addfile(info, io.BytesIO(text.encode()))
                continue
            info.type, info.linkname = (tarfile.DIRTYPE, "") if kind == "dir" else (tarfile.SYMTYPE, text)
            archive.addfile(info)


def _outside(top):
    """<top>/outside: a file 0600 and a directory 0700 holding a file 0600, what a tool's links lead to."""
    outside = os.path.join(top, "outside")
    os.makedirs(os.path.join(outside, "dir"))
    for name in ("secret", "dir/inner"):
        touch(os.path.join(outside, name), name)
        os.chmod(os.path.join(outside, name), 0o600)
    os.chmod(os.path.join(outside, "dir"), 0o700)
    return outside


@pytest.mark.parametrize("helper", sorted(MODE_HELPERS))
@pytest.mark.parametrize("name", ["", "missing", "missing/"], ids=["empty", "missing", "missing-directory"])
def test_mode_helpers_on_a_name_of_nothing_change_nothing(scratch_dir, monkeypatch, helper, name):
    # as os.chmod, a name that names nothing raises FileNotFoundError: the directory the task runs in keeps its
    # modes, the empty name is not that directory
    top = str(scratch_dir)
    touch(os.path.join(top, "file"), "file")
    os.chmod(os.path.join(top, "file"), 0o600)
    os.chmod(top, 0o700)
    monkeypatch.chdir(top)
    before = trees.snapshot(top, fields=SEEN)
    with pytest.raises(FileNotFoundError):
        MODE_HELPERS[helper](name)
    assert trees.snapshot(top, fields=SEEN) == before


@pytest.mark.parametrize("who", trees.USERS)
@pytest.mark.parametrize("helper", sorted(MODE_HELPERS))
def test_mode_helpers_change_nothing_a_tools_links_lead_to(scratch_dir, helper, who):
    # an unpacked tool's `bin/run` and `lib` lead outside (as extract_tar makes a tool's links): the helpers, on
    # each link and on the tree, change the tree alone, the links and what they lead to keep their modes
    top = str(scratch_dir)
    outside = _outside(top)
    tarball = os.path.join(top, "tool.tar")
    _tool_tarball(tarball, [("bin/tool", "file", "#!/bin/sh\n"), ("bin/run", "link", os.path.join(outside, "secret")),
                            ("lib", "link", os.path.join(outside, "dir")), ("share/doc", "file", "doc"),
                            ("README", "file", "read me")])
    tool = os.path.join(top, "tool")
    DrovikEnvironment.extract_tar(tarball, tool)
    if who == "a plain user" and os.geteuid() == 0:
        trees.hand_over(top)
    before, tool_before = trees.snapshot(outside, fields=SEEN), trees.snapshot(tool, fields=SEEN)
    for name in ("bin/run", "lib"):
        with trees.as_user(who):
            assert MODE_HELPERS[helper](os.path.join(tool, name)) == os.path.join(tool, name)
        assert trees.snapshot(outside, fields=SEEN) == before, name
        assert trees.snapshot(tool, fields=SEEN) == tool_before, name
    with trees.as_user(who):
        MODE_HELPERS[helper](tool)
    assert trees.snapshot(outside, fields=SEEN) == before
    after = trees.snapshot(tool, fields=SEEN)
    assert [after[name] for name in ("bin/run", "lib")] == [tool_before[name] for name in ("bin/run", "lib")]
    assert after["README"] != tool_before["README"]


def _generated_tool(rng, top, outside):
    """A seeded tree at <top>/tool of directories, files and links (inside, outside, dangling), each of a seeded
    mode; returns its path and the names in it."""
    tool = os.path.join(top, "tool")
    os.makedirs(tool)
    directories, names = [""], []
    for index in range(rng.randint(3, 16)):
        name = os.path.join(rng.choice(directories), "e%d" % index)
        path = os.path.join(tool, name)
        kind = rng.choice(["dir", "file", "file", "link-in", "link-out", "dangling"])
        if kind == "dir":
            os.mkdir(path)
            directories.append(name)
        elif kind == "file":
            touch(path, name)
            os.chmod(path, rng.choice([0o644, 0o600, 0o755, 0o444, 0o711]))
        else:
            target = {"link-in": os.path.join(tool, rng.choice(directories + names or [""])),
                      "link-out": rng.choice([outside, os.path.join(outside, "secret"), os.path.join(outside, "dir")]),
                      "dangling": os.path.join(outside, "missing")}[kind]
            os.symlink(target, path)
        names.append(name)
    for name in sorted(directories[1:], reverse=True):
        os.chmod(os.path.join(tool, name), rng.choice([0o755, 0o700, 0o750, 0o555]))
    return tool, names


@pytest.mark.parametrize("who", trees.USERS)
def test_generated_mode_helpers_change_the_tree_as_gnu_chmod_does(scratch_dir, who):
    # seeded trees and a seeded helper on a seeded entry: what lies outside keeps content, mode and owner; a link
    # given keeps its mode and the tree its own; anything else changes as GNU chmod (-R) changes the same tree
    # laid out again, which leaves the links below alone as well; each entry takes one chmod at most
    rng = random.Random(20250612)
    os.chmod(str(scratch_dir), 0o755)
    outcomes = collections.Counter()
    real_chmod = os.chmod
    for case in range(40):
        top, reference = (os.path.join(str(scratch_dir), "{}.{}".format(case, side)) for side in ("ours", "gnu"))
        os.mkdir(top)
        outside = _outside(top)
        seed = rng.random()
        tool, names = _generated_tool(random.Random(seed), top, outside)
        helper, name = rng.choice(sorted(MODE_HELPERS)), rng.choice([""] + names)
        if who == "a plain user" and os.geteuid() == 0:
            trees.hand_over(top)
        before, tool_before = trees.snapshot(outside, fields=SEEN), trees.snapshot(tool, fields=SEEN)
        given = os.path.join(tool, name) if name else tool
        link = os.path.islink(given)
        mode = stat.S_IMODE(os.lstat(given).st_mode)
        calls = []
        with trees.as_user(who):
            os.chmod = lambda *args, **kwargs: calls.append(args[0]) or real_chmod(*args, **kwargs)
            try:
                MODE_HELPERS[helper](given)
            finally:
                os.chmod = real_chmod
        assert trees.snapshot(outside, fields=SEEN) == before, (case, helper, name)
        assert len(calls) <= len(tool_before), (case, helper, name)
        after = trees.snapshot(tool, fields=SEEN)
        if link:
            assert after == tool_before, (case, helper, name)
            outcomes["link"] += 1
            continue
        os.mkdir(reference)
        _generated_tool(random.Random(seed), reference, _outside(reference))
        mode = {"add write": mode | 0o222, "remove write": mode & ~0o222, "add read": mode | 0o444,
                "add execute": mode | 0o111}.get(helper, 0o777)
        command = ["chmod"] + (["-R"] if helper != "chmod 0777 of the direct entries" else []) + ["%o" % mode]
        chmodded = os.path.join(reference, "tool", name) if name else os.path.join(reference, "tool")
        if helper == "chmod 0777 of the direct entries" and os.path.isdir(chmodded):
            command += [chmodded] + [os.path.join(chmodded, entry) for entry in sorted(os.listdir(chmodded))
                                     if not os.path.islink(os.path.join(chmodded, entry))]
        else:
            command.append(chmodded)
        subprocess.run(command, check=True)
        expected = trees.snapshot(os.path.join(reference, "tool"), fields=("kind", "mode", "content"))
        expected = {entry: fields[:2] + ((fields[2].replace(reference, top) if isinstance(fields[2], str)
                                          else fields[2]),) for entry, fields in expected.items()}
        assert trees.snapshot(tool, fields=("kind", "mode", "content")) == expected, (case, helper, name)
        outcomes["changed"] += 1
    assert outcomes["link"] and outcomes["changed"], outcomes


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
