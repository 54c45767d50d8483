"""library.tasks: command and system-information tasks."""

import os
import signal
import socket
import sys
import time

import pytest

from library.tasks import command, loadavg, makedirs, ping, top, uptime, version


def test_command_runner_results():
    assert command.CommandRunner("echo hi").run() == (b"hi\n", b"", 0)
    assert command.CommandRunner("echo err >&2; exit 3").run() == (b"", b"err\n", 3)
    assert str(command.CommandRunner("echo x")) == "echo x"


def test_command_runner_environment_stays_private():
    before = dict(os.environ)
    out = command.CommandRunner("echo $A-$B-$SHELL", env={"A": "1"}).run({"B": "2"})[0].decode()
    assert out.startswith("1-2-/") and dict(os.environ) == before


def test_no_wait_returns_at_once_and_detaches(scratch_dir):
    pidFile = os.path.join(scratch_dir, "pid")
    # The command runs until killed: run() returns while it runs.
    runner = command.CommandRunner("echo $$ > {0}.new; mv {0}.new {0}; exec sleep 3600".format(pidFile), noWait=True)
    assert runner.run() == ("", "", 0)
    deadline = time.monotonic() + 60
    while not os.path.exists(pidFile) and time.monotonic() < deadline:
        time.sleep(0.01)
    pid = int(open(pidFile).read())
    try:
        with open("/proc/{}/stat".format(pid)) as stat:
            assert stat.read().rpartition(")")[2].split()[0] not in ("Z", "X")
        assert os.getpgid(pid) == pid != os.getpgid(0)
    finally:
        os.kill(pid, signal.SIGKILL)


def test_iter_command_runner_lines():
    lines = list(command.IterCommandRunner("printf 'a\\nb'; printf 'e\\n' >&2").run())
    assert (1, b"a\n") in lines and (1, b"b") in lines and (2, b"e\n") in lines
    assert lines.index((1, b"a\n")) < lines.index((1, b"b"))


def test_host_specific_data(monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "n1.lab")
    monkeypatch.setenv("VANTRY_HOST_DOMAIN", ".lab")
    assert command.hostSpecificData({"n1": ["s1"]}) == ["s1"]
    assert command.hostSpecificData({"n1.lab": ["s2"]}) == ["s2"]
    assert command.hostSpecificData({"other": ["x"]}) == []


def test_shard_and_instance_runners(monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "n1")
    shards = command.ShardCommandRunner({"n1": ["a", "b"]}, "echo $SHARD").run()
    assert shards == {"a": (b"a\n", b"", 0), "b": (b"b\n", b"", 0)}
    instances = command.InstanceCommandRunner({"n1": [("s", "n1:8044@trunk"), ("s", None)]},
                                              "echo $INSTANCE $INSTANCE_PORT $INSTANCE_FULL").run()
    assert instances == {"n1:8044@trunk": (b"n1:8044 8044 n1:8044@trunk\n", b"", 0)}
    with pytest.raises(ValueError):
        command.InstanceCommandRunner({"n1": [("s", "bad")]}, "true").run()


@pytest.mark.parametrize("field,value,text", [
    ("IDLE", 93.26, "93.3%"), ("NORMLOAD", 0.5, "50.00%"), ("TMP", 2048, "2.0K"), ("SPACE", 500, "500.0B"),
    ("SPACE", 1536, "1.5K"), ("LOAD", 1.234, "1.23"), ("HOST", "HOST", "HOST"), ("ERROR", None, ""),
    ("SOCKETS", 12, "12"),
])
def test_format_field(field, value, text):
    assert top.formatField(field, value) == text


def test_print_top(capsys):
    top.printTop([], "LOAD")
    assert capsys.readouterr().out == ""
    top.printTop([("h2", {"LOAD": 2.0, "NCPU": 4}), ("h1", {"LOAD": 0.5, "NCPU": 8}), ("h3", {"ERROR": "down"})],
                 "LOAD")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split("| ") == ["    HOST", "    LOAD", "   ERROR", "NCPU"]
    assert [line.split("|")[0].strip() for line in lines[1:]] == ["h3", "h1", "h2"]


def test_uptime_and_small_tasks(scratch_dir):
    assert uptime.formatUptime(90061.5) == "1 day, 1:01:01.500000"
    assert uptime.UptimeRunner().run() > 0
    assert ":" in uptime.UptimeRunner(text_form=True).run()
    load, count, normalised = loadavg.LoadAvgRunner(True).run()
    assert count >= 1 and abs(normalised - load / count) < 1e-9
    target = os.path.join(scratch_dir, "a", "b")
    makedirs.MakeDirsRunner(target).run()
    makedirs.MakeDirsRunner(target).run()
    assert os.path.isdir(target) and ping.PingRunner().run() is True


def test_stat_collector_figures():
    sample = top.StatCollector().run()
    assert set(sample) == {"LOAD", "TMP", "SPACE", "SOCKETS", "IDLE", "FAULTS", "NCPU", "NORMLOAD"}
    assert sample["TMP"] > 0 and sample["SPACE"] > 0 and sample["SOCKETS"] >= 1 and sample["FAULTS"] > 0
    assert sample["NCPU"] >= 1 and 0 <= sample["IDLE"] <= 100
    assert top.SysInfo().usedSpace() == 0


def test_version_record(scratch_dir, monkeypatch):
    root = os.path.join(scratch_dir, "root")
    exe = os.path.join(root, "a", "b", "python")
    os.makedirs(os.path.dirname(exe))
    open(exe, "w").close()
    with open(os.path.join(root, ".info"), "w") as f:
        f.write("version: 5\npaths: [!!python/object:py._path.local.Path {strpath: /opt/x}]\n")
    monkeypatch.setattr(sys, "executable", exe)
    assert version.VersionRunner().run() == {"version": 5, "paths": ["/opt/x"]}
    with open(os.path.join(root, ".info"), "w") as f:
        f.write("bad: !!python/object:os.system {}\n")
    with pytest.raises(Exception):
        version.VersionRunner().run()
