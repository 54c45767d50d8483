"""drovik.common context and zk: timers, small context managers and the
ZooKeeper wrapper against a client stand-in."""

import gc
import logging
import re
import socket

import pytest

from drovik.common import context, zk
from drovik.common.context import LoggerLevelChanger, NullContextmanager, Timer

from __tests__.drovik.common.tests import fakes


class FakeTime(object):
    def __init__(self):
        self.now = 100.0

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = FakeTime()
    monkeypatch.setattr(context.time, "time", fake.time)
    return fake


def test_nested_timer_text(clock):
    timer = Timer(tracking_id="track")
    with timer:
        clock.now += 1
        with timer["a"]:
            clock.now += 2
            with timer["b"]:
                clock.now += 0.5
        with timer["a"]:
            clock.now += 1
    assert timer.secs == 4.5 and timer._subruns["a"].iterations == 2
    assert str(timer) == "4.5s:1 (a:3.5s:2 (b:0.5s:1)) [track]"
    assert timer.tracking_id == "track" and "a" in timer and len(timer) == 1 and list(timer) == ["a"]
    assert float(timer) == 4.5


def test_timer_rules(clock):
    never = Timer()
    assert never.secs is None and re.match(r"^<.*Timer object at .*> \[[0-9a-f]{32}\]$", str(never))
    with pytest.raises(KeyError, match="Cannot start subtimer on not started timer object."):
        never["x"]
    auto = Timer(auto_start_parent=True)
    sub = auto["x"]
    assert auto.running and not sub.running
    with pytest.raises(NotImplementedError, match="Timer does not allow to set items explicitly."):
        auto["y"] = Timer()
    del auto["x"]
    assert "x" not in auto
    budget = Timer(10).start()
    clock.now += 3
    assert budget.left == 7
    assert Timer().left is None
    old_id = never.tracking_id
    never.reset()
    assert never.tracking_id != old_id
    fixed = Timer(tracking_id="fixed").start()
    fixed.reset()
    assert fixed.tracking_id == "fixed" and fixed.iterations == 0


def test_small_context_managers():
    thresholds = gc.get_threshold()
    with context.disabled_gc():
        assert gc.get_threshold()[0] == 0
    assert gc.get_threshold() == thresholds
    logger = logging.getLogger("drovik.tests.level")
    logger.setLevel(logging.WARNING)
    changer = LoggerLevelChanger(logger, logging.DEBUG)
    with changer:
        assert logger.level == logging.DEBUG
    assert logger.level == logging.WARNING
    with NullContextmanager(1, 2, key=3) as nothing:
        assert isinstance(nothing, NullContextmanager)
    with NullContextmanager(enter_obj="given") as given:
        assert given == "given"
    assert context.call_with(NullContextmanager(), pow, 2, 5) == 32


def test_skip_if_binary(caplog):
    ran = []
    with caplog.at_level(logging.DEBUG, logger="drovik.common.context"):
        with context.skip_if_binary("local only"):
            ran.append("block")
        decorated = context.skip_if_binary("also local", return_value="skipped")(lambda: ran.append("function"))
        assert decorated() == "skipped"
    assert ran == [] and caplog.text.count("Binary detected, skipping:") == 2


@pytest.fixture
def settings(monkeypatch, tmp_path):
    def apply(data):
        fakes.use_settings(monkeypatch, tmp_path, data)
        del zk.Zookeeper.instance
    yield apply
    del zk.Zookeeper.instance
    fakes.reset_registry()


def test_disabled_zookeeper_is_inert(settings):
    settings({"common": {"zookeeper": {"enabled": False}}})
    with zk.Zookeeper() as keeper:
        assert isinstance(keeper, zk.DummyZookeeper) and keeper is zk.Zookeeper() and not keeper.enabled
        assert keeper.state() == "CONNECTED" and keeper.client.client_id[0] == 1
        with keeper.lock("jobs", "a"):
            pass
        assert keeper.list() == {}
    assert keeper.client is None


def test_zookeeper_with_the_client_stand_in(settings, monkeypatch, caplog):
    settings({"common": {"zookeeper": {"enabled": True, "hosts": "zk1:2181;zk2:2181;", "root": "/drovik"}}})
    pauses = []
    monkeypatch.setattr(zk.time, "sleep", pauses.append)
    monkeypatch.setattr(zk, "_neighbours", lambda this, hosts: list(reversed(hosts)))
    monkeypatch.setattr(zk.Zookeeper, "_make_client", lambda self, hosts: fakes.FakeKazooClient(hosts))
    keeper = zk.Zookeeper()
    assert type(keeper) is zk.Zookeeper and keeper.enabled and keeper is zk.Zookeeper()
    with caplog.at_level(logging.INFO):
        keeper.start()
        keeper.start()   # already connected
    client = keeper.client
    assert pauses == [] and client.hosts == "zk2:2181,zk1:2181" and client.start_timeouts == [30]
    assert "Zookeeper state has changed to 'CONNECTED'. Session ID is 0x1f2e" in caplog.text
    assert keeper.state() == "CONNECTED"
    lock = keeper.lock("jobs", "cleaner")
    assert lock.path == "/drovik/locks/jobs/cleaner" and "/drovik/locks/jobs/cleaner" in client.nodes
    assert keeper.list() == {"cleaner": [socket.getfqdn()]}
    keeper.stop()
    assert client.stopped and keeper.client is None and keeper.list() is None


def test_zookeeper_start_retries(settings, monkeypatch):
    settings({"common": {"zookeeper": {"enabled": True, "hosts": "zk1:2181"}}})
    pauses = []
    monkeypatch.setattr(zk.time, "sleep", pauses.append)
    monkeypatch.setattr(zk, "_neighbours", lambda this, hosts: hosts)
    made = []

    def make_client(self, hosts):
        made.append(fakes.FakeKazooClient(hosts, failures=1 if len(made) < 5 else 0))
        return made[-1]

    monkeypatch.setattr(zk.Zookeeper, "_make_client", make_client)
    keeper = zk.Zookeeper()
    keeper.start()
    assert pauses == [2, 4, 6, 8, 10] and len(made) == 6 and keeper.client is made[-1]
    assert made[0].start_timeouts == [30]

    made[:] = []
    pauses[:] = []
    keeper.client = None
    monkeypatch.setattr(zk.Zookeeper, "_make_client", lambda self, hosts: made.append(
        fakes.FakeKazooClient(hosts, failures=1 if len(made) < 8 else 5)) or made[-1])
    with pytest.raises(RuntimeError, match="connection refused by the stand-in"):
        keeper.start()
    assert pauses == [2 * n for n in range(1, 10)] and made[-1].start_timeouts == [30, 15]
