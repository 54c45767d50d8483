"""kernel.util.gevent: context-aware greenlets, the thread-safe result,
Deblock, bounded greenlet groups, links and events."""

import logging
import threading
import time

import gevent
import gevent.event
import pytest
from gevent import GreenletExit

from kernel.util.gevent import deblock, event, greenlet, linkable, pool, threadsafe
from kernel.util.gevent.monkey import monkeyPatchGevent

# How long a test waits for what takes milliseconds on an idle machine.
PATIENCE = 60


def until(predicate):
    """Lets the hub run until `predicate()` holds."""
    deadline = time.monotonic() + PATIENCE
    while not predicate():
        assert time.monotonic() < deadline, "waited {} s".format(PATIENCE)
        gevent.sleep(0.01)


class _Shared(object):
    value = None


class _ValueContext(object):
    """Sets the shared value while its greenlet runs."""

    def __init__(self, value):
        self.value = value
        self.previous = None

    def __enter__(self):
        self.previous, _Shared.value = _Shared.value, self.value
        current = gevent.getcurrent()
        if current is not gevent.get_hub() and hasattr(current, "registerContext"):
            current.registerContext(self)
        return self

    def __exit__(self, *exc):
        _Shared.value = self.previous
        current = gevent.getcurrent()
        if hasattr(current, "unregisterContext"):
            current.unregisterContext(self)
        return False


def test_contexts_follow_their_greenlets():
    results = []

    def work(name):
        with _ValueContext(name):
            for _ in range(3):
                results.append(_Shared.value == name)
                gevent.sleep(0.2)

    lets = [greenlet.spawn(work, n) for n in ("a", "b", "c")]
    gevent.joinall(lets, timeout=PATIENCE)
    assert results == [True] * 9
    assert _Shared.value is None


def test_register_twice_and_unregister_unknown():
    g = greenlet.Greenlet(lambda: None)
    ctx = _ValueContext(1)
    g.registerContext(ctx)
    g.registerContext(ctx)
    assert g._contexts == [ctx]
    g.unregisterContext(_ValueContext(2))
    assert g._contexts == [ctx]


def test_switch_out_leaves_in_reverse_order_and_keeps_list():
    order = []

    class Ctx(object):
        def __init__(self, name):
            self.name = name

        def __enter__(self):
            order.append("enter " + self.name)

        def __exit__(self, *exc):
            order.append("exit " + self.name)
            gevent.getcurrent().unregisterContext(self)

    def work():
        gevent.getcurrent().registerContext(Ctx("1"))
        gevent.getcurrent().registerContext(Ctx("2"))
        gevent.sleep(0.01)
        order.append("resumed")

    g = greenlet.spawn(work)
    g.join(PATIENCE)
    assert order[:5] == ["exit 2", "exit 1", "enter 1", "enter 2", "resumed"]


def test_unhandled_exceptions_are_logged_once(caplog):
    caplog.set_level(logging.ERROR, logger="vq.vantry.util.gevent")
    err = ValueError("boom")

    def fail():
        raise err

    g1 = greenlet.spawn(fail)
    g1.join(PATIENCE)
    g2 = greenlet.spawn(fail)
    g2.join(PATIENCE)
    g3 = greenlet.spawn(lambda: (_ for _ in ()).throw(GreenletExit()))
    g3.join(PATIENCE)
    messages = [r.getMessage() for r in caplog.records if r.name == "vq.vantry.util.gevent"]
    assert len(messages) == 2
    assert messages[0].startswith("Unhandled exception in ") and "boom" in messages[0]
    assert messages[1].endswith(": boom (already reported)") and " : " in messages[1]
    assert g1.exception is err and not g1.successful() and g3.successful()


def test_retrofitting_classes_and_objects():
    import types
    module = types.ModuleType("kfake_mod")
    import sys
    sys.modules["kfake_mod"] = module

    class Plain(gevent.Greenlet):
        pass
    Plain.__module__ = "kfake_mod"
    module.Plain = Plain
    greenlet.makeGreenletContextAware(Plain)
    aware = module.Plain
    assert aware is not Plain and greenlet.SwitchableContextMixin in aware.__bases__
    greenlet.makeGreenletContextAware(aware)
    assert module.Plain is aware

    g = gevent.Greenlet(lambda: None)
    greenlet.makeGreenletContextAware(g)
    ctx = _ValueContext(5)
    g.registerContext(ctx)
    greenlet.makeGreenletContextAware(g)
    assert g._contexts == [ctx] if hasattr(g, "_contexts") else True

    hub = gevent.get_hub()
    greenlet.makeGreenletContextAware(hub)
    assert callable(hub.registerContext)
    del sys.modules["kfake_mod"]


def test_monkey_patch_installs_the_class():
    saved = gevent.Greenlet, gevent.spawn, gevent.greenlet.Greenlet
    try:
        monkeyPatchGevent()
        assert gevent.Greenlet is greenlet.Greenlet
        assert gevent.spawn(lambda: 7).get(timeout=PATIENCE) == 7
        assert hasattr(gevent.getcurrent(), "registerContext")
    finally:
        gevent.Greenlet, gevent.spawn, gevent.greenlet.Greenlet = saved


def test_profile_table_printed(capsys):
    greenlet.Greenlet._profile["<G x>"] = [0.5, 3]
    try:
        greenlet.Greenlet.printProfileResults()
    finally:
        del greenlet.Greenlet._profile["<G x>"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "{0:<80} 0.5000 3".format("<G x>")
    assert lines[-2].startswith("TOTAL") and lines[-1].startswith("APP")


def test_threadsafe_result():
    r = threadsafe.AsyncResult()
    ticks = []

    def ticker():
        for _ in range(5):
            ticks.append(1)
            gevent.sleep(0.01)
    ticking = gevent.spawn(ticker)
    start = time.monotonic()
    with pytest.raises(threadsafe.AsyncResult.Timeout):
        r.get(timeout=0.1)
    # It waited its time, and other greenlets ran meanwhile.
    assert time.monotonic() - start > 0.08 and ticks
    ticking.join()

    r = threadsafe.AsyncResult()
    threading.Timer(0.05, r.set, (42,)).start()
    assert r.get(timeout=PATIENCE) == 42 and r.is_set()
    r.clear()
    assert not r.isSet()
    r.setException(KeyError("k"))
    with pytest.raises(KeyError):
        r.get()


def test_deblock_runs_in_helper_thread_and_restarts():
    ticked = threading.Event()

    class Blocking(object):
        def who(self):
            ticked.wait(PATIENCE)       # set by a greenlet: the hub runs while this blocks
            return threading.current_thread()

        def fail(self):
            raise OSError(5, "bad")

    d = deblock.Deblock(Blocking(), keepalive=0.2)
    ticks = []

    def ticker():
        for _ in range(5):
            gevent.sleep(0.005)
            ticks.append(1)
            if len(ticks) == 2:
                ticked.set()
    ticking = gevent.spawn(ticker)
    first = d.who()
    assert first.name.startswith("Deblock ") and len(ticks) >= 2
    ticking.join()
    with pytest.raises(OSError):
        d.fail()
    first.join(PATIENCE)            # idle for its keepalive, the helper thread ends
    assert not first.is_alive()
    second = d.who()
    assert second.name.startswith("Deblock ") and second is not first
    assert repr(d).startswith("<Deblock ")
    d._stop()


def test_queue_runs_size_greenlets_in_arrival_order():
    q = pool.Queue(2)
    started = []
    gates = [gevent.event.Event() for _ in range(5)]

    def work(i):
        started.append(i)
        gates[i].wait()

    lets = [gevent.Greenlet(work, i) for i in range(5)]
    for g in lets:
        q.add(g)
    gevent.sleep(0)
    assert started == [0, 1] and q.full()
    assert list(q.iterQueued()) == lets[2:]
    gates[1].set()
    until(lambda: len(started) > 2)
    assert started == [0, 1, 2]
    for gate in gates:
        gate.set()
    gevent.joinall(lets, timeout=PATIENCE)
    until(lambda: not q.full())
    assert started == [0, 1, 2, 3, 4]
    assert q.wait_available(PATIENCE)


def test_priority_queue_order_and_killone():
    q = pool.PriorityQueue(1)
    order = []
    gate = gevent.event.Event()
    q.spawn(0, gate.wait)
    a = q.spawn(5, order.append, "five")
    b = q.spawn(1, order.append, "one-a")
    c = q.spawn(1, order.append, "one-b")
    d = q.spawn(0, order.append, "killed")
    q.killone(d)
    gate.set()
    gevent.joinall([a, b, c], timeout=PATIENCE)
    assert order == ["one-a", "one-b", "five"]
    assert d.dead and not d.started


def test_queue_kill_kills_waiting_and_running():
    q = pool.Queue(1)
    gate = gevent.event.Event()
    running = q.spawn(gate.wait)
    waiting = q.spawn(gate.wait)
    gevent.sleep(0)
    q.kill()
    assert running.dead and waiting.dead


def test_linkable_notifies_links_and_unlink():
    calls = []
    obj = linkable.Linkable()
    cb = calls.append
    obj.link(cb)
    obj.link(lambda o: calls.append("second"))
    obj.unlink(cb)
    obj._notifyLinks()
    until(lambda: calls)
    assert calls == ["second"]
    with pytest.raises(TypeError, match="Expected callable or greenlet"):
        linkable.deduceReceiver(42)


def test_failing_link_is_reported_and_others_called(capsys):
    calls = []
    obj = linkable.Linkable()
    obj.rawlink(lambda o: 1 / 0)
    obj.rawlink(calls.append)
    obj._notifyLinksOnce()
    assert obj._links == set()
    until(lambda: calls)
    assert calls == [obj]
    assert "Failed to notify link" in capsys.readouterr().err


def test_event_links():
    e = event.Event()
    e.set()
    with pytest.raises(linkable.LinkedSet):
        e.link()
    e = event.Event()
    waiter_error = []

    def waiter():
        e.link()
        try:
            gevent.sleep(10 * PATIENCE)     # until the event is set
        except linkable.LinkedSet as err:
            waiter_error.append(err)

    g = gevent.spawn(waiter)
    gevent.sleep(0)
    e.set()
    g.join(PATIENCE)
    assert len(waiter_error) == 1 and waiter_error[0].args[1] is e
    seen = []
    cb = seen.append
    e2 = event.Event()
    e2.link(cb)
    e2.unlink(cb)
    e2.set()
    gevent.sleep(0.01)
    assert seen == []


def test_async_result_value_and_exception_links():
    r = event.AsyncResult()
    values, failures = [], []
    r.link_value(lambda src: values.append(src.value))
    r.link_exception(lambda src: failures.append(src.exception))
    r.set(3)
    until(lambda: values)
    assert values == [3] and failures == []


def test_user_data_weak_and_strong():
    class Holder(object):
        pass
    e = event.Event()
    h = Holder()
    e.userData = h
    assert e.userData is h
    del h
    import gc
    gc.collect()
    assert e.userData is None
    e.userData = 5
    assert e.userData == 5
    del e.userData
    assert e.userData is None
