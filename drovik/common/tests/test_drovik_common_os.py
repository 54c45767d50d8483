"""drovik.common.os: control groups (both kernel layouts), namespaces,
capabilities, process samples, the process list and service users."""

import os
import subprocess
import time

import pytest

import drovik.common.os as common_os
from drovik.common.os import CGroup, CGroupError, Capabilities, FreezerState, Namespace, SystemStatistics, User

from __tests__.drovik.common.tests import fakes
from __tests__.drovik.common.tests.fakes import need


def touch(path, content=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)


@pytest.fixture
def v1_root(tmp_path, monkeypatch):
    """A per-controller (v1) hierarchy laid out in a directory."""
    for name in ("cpu", "cpuset", "freezer", "memory"):
        touch(str(tmp_path / name / "tasks"))
    (tmp_path / "unified").mkdir()
    monkeypatch.setattr(CGroup, "ROOT", str(tmp_path))
    return tmp_path


@pytest.fixture
def v2_root(tmp_path, monkeypatch):
    """A unified (v2) hierarchy laid out in a directory."""
    touch(str(tmp_path / "cgroup.controllers"), "cpu memory pids\n")
    touch(str(tmp_path / "cgroup.subtree_control"))
    monkeypatch.setattr(CGroup, "ROOT", str(tmp_path))
    return tmp_path


def test_names(v1_root):
    assert (CGroup("/a/b") << 1).name == "/a" and (CGroup("/a") << 1).name == "/"
    assert (CGroup("/a") >> "c").name == "/a/c" and (CGroup("/") >> "c").name == "/c"
    assert CGroup("/a/b/").name == "/a/b" and CGroup("/").name == "/"
    owned = CGroup("/a", owner="nobody")
    assert (owned << 1).owner == "nobody" and (owned >> "x").owner is None
    relative = CGroup("job")
    assert relative.pid == os.getpid() and CGroup("/abs").pid is None


def test_not_mounted(tmp_path, monkeypatch):
    monkeypatch.setattr(CGroup, "ROOT", str(tmp_path / "missing"))
    assert CGroup() is None and not CGroup.mounted
    fakes.use_settings(monkeypatch, tmp_path, {"client": {"cgroup_available": True}})
    try:
        with pytest.raises(AssertionError, match="cgroups available but not mounted"):
            CGroup()
    finally:
        fakes.reset_registry()


def test_v1_layout(v1_root):
    group = CGroup("/drovik/task1", owner=None)
    assert [s.name for s in group] == ["cpu", "freezer", "memory"]
    assert [s.name for s in CGroup("/x", iterate_all_subsystems=True)] == ["cpu", "cpuset", "freezer", "memory"]
    assert not group.exists
    memory = group.memory
    assert repr(memory) == "<CGroup.Subsystem(memory: /drovik/task1)>"
    memory["limit_in_bytes"] = 1 << 30
    assert (v1_root / "memory/drovik/task1/memory.limit_in_bytes").read_text() == "1073741824\n"
    assert memory["limit_in_bytes"] == ["1073741824"]
    assert oct(os.stat(v1_root / "memory/drovik").st_mode & 0o777) == "0o755"
    group.freezer["state"] = FreezerState.FROZEN
    assert (v1_root / "freezer/drovik/task1/freezer.state").read_text() == "FROZEN\n"
    group += 4242
    assert (v1_root / "cpu/drovik/task1/tasks").read_text() == "4242\n" and memory.tasks == [4242]
    assert 4242 in group and 4242 in (group << 1).memory and 1 not in group
    (group >> "child").create()
    assert [str(child.path) for child in memory] == [str(v1_root / "memory/drovik/task1/child")]
    touch(str(v1_root / "memory/drovik/task1/child/tasks"))
    os.unlink(str(v1_root / "memory/drovik/task1/tasks"))
    os.unlink(str(v1_root / "memory/drovik/task1/memory.limit_in_bytes"))
    os.unlink(str(v1_root / "memory/drovik/task1/child/tasks"))
    memory.delete()
    assert not memory.exists and group.cpu.exists


def test_v2_layout_translates_or_refuses(v2_root):
    assert CGroup.unified
    group = CGroup("/drovik/task2")
    assert [s.name for s in group] == ["cpu", "cpuacct", "freezer", "memory", "pids"]
    memory = group.memory
    assert memory.path == str(v2_root / "drovik/task2")
    memory["limit_in_bytes"] = 1 << 30
    assert (v2_root / "drovik/task2/memory.max").read_text() == "1073741824\n"
    assert (v2_root / "cgroup.subtree_control").read_text() == "+memory\n"
    assert (v2_root / "drovik/cgroup.subtree_control").read_text() == "+memory\n"
    memory["limit_in_bytes"] = -1
    assert (v2_root / "drovik/task2/memory.max").read_text() == "max\n"
    assert memory["limit_in_bytes"] == [str(2 ** 63 - 1)]
    group.cpu["shares"] = 1024
    assert (v2_root / "drovik/task2/cpu.weight").read_text() == "39\n" and group.cpu["shares"] == ["998"]
    group.freezer["state"] = FreezerState.FROZEN
    assert (v2_root / "drovik/task2/cgroup.freeze").read_text() == "1\n"
    assert group.freezer["state"] == ["FROZEN"]
    group += 77
    assert (v2_root / "drovik/task2/cgroup.procs").read_text() == "77\n" and 77 in group
    touch(str(v2_root / "drovik/task2/cpu.stat"), "usage_usec 1500\nuser_usec 1000\n")
    assert group.cpuacct["usage"] == ["1500000"]
    touch(str(v2_root / "drovik/task2/memory.current"), "4096\n")
    assert memory["usage_in_bytes"] == ["4096"]
    with pytest.raises(CGroupError, match="no equivalent of memory.memsw.limit_in_bytes"):
        memory["memsw.limit_in_bytes"] = 1 << 30
    with pytest.raises(CGroupError, match="cgroup v2 has no devices.allow"):
        group.devices["allow"] = "a *:* rwm"
    with pytest.raises(CGroupError, match="cgroup v2 has no memory.soft_limit_in_bytes"):
        memory["soft_limit_in_bytes"]


def test_v2_refuses_when_a_controller_cannot_be_delegated(v2_root):
    os.unlink(v2_root / "cgroup.subtree_control")
    (v2_root / "cgroup.subtree_control").mkdir()   # writing to it fails, as for a refused controller
    with pytest.raises(CGroupError, match="cannot delegate controller memory"):
        CGroup("/x").memory["limit_in_bytes"] = 1


def test_v1_on_this_host():
    usable = (os.geteuid() == 0 and os.path.isfile("/sys/fs/cgroup/memory/tasks")
              and os.access("/sys/fs/cgroup/memory", os.W_OK) and not CGroup.unified)
    need(usable, "root with a writable per-controller memory hierarchy under /sys/fs/cgroup")
    group = CGroup("/drovik_test_{}".format(os.getpid()))
    child = subprocess.Popen(["sleep", "3600"])
    try:
        group.memory["limit_in_bytes"] = 256 << 20
        assert int(group.memory["limit_in_bytes"][0]) == 256 << 20
        memory = group.memory
        memory += child.pid
        assert child.pid in group.memory and child.pid in group
        assert os.getpid() not in group.memory
    finally:
        child.kill()
        child.wait()
        time.sleep(0.1)
        group.memory.delete()
    assert not group.memory.exists


def test_namespaces():
    net = Namespace.from_pid(os.getpid(), Namespace.Type.NET)
    assert net.startswith("net:[") and net.parsed.type == "net" and net.parsed.id > 0
    assert os.getpid() in net.pids
    assert Namespace.from_pid(999999999, "net") is None
    with pytest.raises(ValueError, match="ns_type must be one of"):
        Namespace.from_pid(os.getpid(), "bogus")
    pid_ns = Namespace.from_pid(os.getpid(), Namespace.Type.PID)
    assert common_os.real_pid(os.getpid(), pid_ns) == os.getpid()
    assert common_os.real_pid(999999999, pid_ns) is None


def test_system_statistics(monkeypatch):
    clock = {"now": 1000.2, "mono": 50.0}

    class FakeTime(object):
        @staticmethod
        def time():
            return clock["now"]

        @staticmethod
        def monotonic():
            return clock["mono"]

    monkeypatch.setattr(common_os, "time", FakeTime)
    stats = SystemStatistics()
    stats.checkpoint()
    assert list(stats) == []
    clock["now"], clock["mono"] = 1000.7, 50.5
    stats.checkpoint()                      # same second: ignored
    assert list(stats) == []
    busy = time.process_time() + 0.05
    while time.process_time() < busy:
        pass
    clock["now"], clock["mono"] = 1001.1, 51.0
    stats.checkpoint()
    points = list(stats)
    assert len(points) == 1 and points[0].time == 1000
    assert points[0].user_cpu + points[0].system_cpu > 0 and points[0].rss > 0 and points[0].vms >= points[0].rss
    assert list(stats) == []


def test_processes_and_paths(tmp_path, monkeypatch):
    mine = [proc for proc in common_os.processes() if proc.pid == os.getpid()]
    assert mine and mine[0].uid == os.getuid() and mine[0].exe
    monkeypatch.setenv("PATH", "/usr/bin:/vantry/python/bin/x::/bin")
    assert common_os.path_env("/opt/bin") == "/opt/bin:/usr/bin:/bin"
    assert common_os.path_env("/opt/bin", prepend=False) == "/usr/bin:/bin:/opt/bin"
    assert common_os.system_log_path(str(tmp_path) + "/") is None
    touch(str(tmp_path / "var/log/syslog"))
    assert common_os.system_log_path(str(tmp_path) + "/") == str(tmp_path / "var/log/syslog")
    touch(str(tmp_path / "var/log/messages"))
    assert common_os.system_log_path(str(tmp_path) + "/") == str(tmp_path / "var/log/messages")


def bounding_set():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapBnd:"):
                return int(line.split()[1], 16)
    return 0


def test_capabilities():
    cap = Capabilities.get()
    assert cap.version == 0x20080522
    with open("/proc/self/status") as f:
        effective = [int(line.split()[1], 16) for line in f if line.startswith("CapEff:")][0]
    assert cap.effective == effective
    admin = Capabilities.Cap.Bits.CAP_SYS_ADMIN
    assert admin == 1 << 21 and Capabilities.Cap.Bits.CAP_BPF == 1 << 39
    assert Capabilities.get_bound(admin) == (admin if bounding_set() & admin else 0)
    probe = Capabilities.Cap()
    probe.set_permitted(admin | 1)
    probe.unset_permitted(1)
    assert probe.check_permitted(admin) and not probe.check_permitted(1) and not probe.check_effective(admin)


def test_capabilities_change_in_a_child():
    dac = Capabilities.Cap.Bits.CAP_DAC_READ_SEARCH
    need(os.geteuid() == 0 and bounding_set() & dac, "root with CAP_DAC_READ_SEARCH in the bounding set")
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            cap = Capabilities.get()
            cap.unset_effective(dac)
            if Capabilities.set(cap) and not Capabilities.get().check_effective(dac):
                with Capabilities(dac):
                    raised = Capabilities.get().check_effective(dac)
                if raised and not Capabilities.get().check_effective(dac):
                    if Capabilities.drop_bound(dac) == dac and Capabilities.get_bound(dac) == 0:
                        code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_users(monkeypatch, tmp_path):
    assert User() == (None, None, None, None, None)
    root = User("root")
    assert (root.login, root.uid, root.gid, root.group, root.home) == ("root", 0, 0, "root", os.path.realpath("/root"))
    assert User("root", "no-such-group").gid == 0
    assert User.has_root is (os.getuid() == 0)
    monkeypatch.delenv("DROVIK_USER", raising=False)
    users = User.get_service_users(None)
    assert users.service == users.unprivileged and users.service.uid == os.getuid()
    if os.getuid() == 0:
        monkeypatch.setenv("DROVIK_USER", "nobody")
        assert User.get_service_users(None) == User.Users(User("nobody"), User("nobody"))
        from kernel.util.sys.user import UserPrivileges
        assert User.Privileges is UserPrivileges
    else:
        from drovik.common.context import NullContextmanager
        assert User.Privileges is NullContextmanager
