"""kernel.util.functional with the system libraries and clocks beneath it."""

import gc
import os
import threading
import time

import pytest

from kernel.util import functional as fn
from kernel.util.sys import gettime, ncpu, syslibs


class Clock(object):
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def test_cache_expires_strictly_after_the_period():
    clock = Clock()
    cache = fn.Cache(10, clock)
    cache["x"] = 1
    clock.now += 10
    assert "x" in cache and cache["x"] == 1 and cache.get("x") == 1
    clock.now += 0.5
    assert "x" not in cache and cache.get("x", "d") == "d" and len(cache) == 0
    with pytest.raises(KeyError):
        cache["x"]
    cache["y"] = 2
    clock.now += 9
    cache["y"] = 3  # storing again renews the time
    clock.now += 9
    assert cache["y"] == 3


def test_cache_with_the_monotonic_clock():
    long, short = fn.Cache(1000000), fn.Cache(0.000001)
    long["x"] = short["x"] = 1
    time.sleep(0.01)
    assert "x" in long and long["x"] == 1 and long.get("missing") is None
    assert "x" not in short and short.get("x") is None and short.get("x", 5) == 5
    with pytest.raises(KeyError):
        short["x"]
    assert long.timefun is gettime.monoTime


@pytest.mark.parametrize("name", ["__iter__", "copy", "items", "values", "keys", "pop", "setdefault", "update",
                                  "has_key", "iteritems", "viewkeys"])
def test_cache_refuses_whole_dictionary_operations(name):
    with pytest.raises(NotImplementedError):
        getattr(fn.Cache(), name)()
    with pytest.raises(NotImplementedError):
        fn.Cache.fromkeys([1])


def test_memoized_keys_and_unhashable_arguments():
    calls = []

    @fn.memoized
    def f(*args, **kwargs):
        """doc of f"""
        calls.append((args, kwargs))
        return len(calls)

    assert f(1, a=1, b=2) == f(1, b=2, a=1) == 1
    assert f([1]) == 2 and f([1]) == 3
    assert f(1) == 4 and f(1) == 4
    assert repr(f) == "doc of f" and f.__name__ == "f"


def test_memoized_does_not_store_failures():
    calls = []

    @fn.memoized
    def f(x):
        calls.append(x)
        if len(calls) == 1:
            raise IOError("first")
        return x

    with pytest.raises(IOError):
        f(1)
    assert f(1) == 1 and f(1) == 1 and calls == [1, 1]


def test_memoized_method_caches_per_instance_and_releases_with_it():
    class Thing(object):
        def __init__(self, base):
            self.base = base
            self.calls = 0

        @fn.memoized
        def value(self, x):
            self.calls += 1
            return self.base + x

    a, b = Thing(10), Thing(20)
    assert (a.value(1), a.value(1), b.value(1)) == (11, 11, 21) and a.calls == 1
    assert isinstance(Thing.value, fn.memoized)
    assert len(Thing.value.instanceCaches) == 2
    del a
    gc.collect()
    assert len(Thing.value.instanceCaches) == 1


def test_cached_expires():
    calls = []
    clock = Clock()

    @fn.cached(5)
    def f():
        calls.append(1)
        return len(calls)

    f.cache.timefun = clock
    assert f() == f() == 1
    clock.now += 6
    assert f() == 2


def test_threadsafe_serialises_all_instances():
    inside, overlap = [], []

    class Worker(object):
        @fn.threadsafe
        def work(self):
            inside.append(1)
            if len(inside) > 1:
                overlap.append(1)
            time.sleep(0.001)
            inside.pop()

    workers = [Worker() for _ in range(4)]
    threads = [threading.Thread(target=lambda w=w: [w.work() for _ in range(20)]) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert overlap == []


def test_singleton_computes_once_under_concurrency():
    calls = []
    gate = threading.Event()

    @fn.singleton
    def make(key):
        gate.wait(5)
        calls.append(key)
        return object()

    results = []
    threads = [threading.Thread(target=lambda: results.append(make("a"))) for _ in range(8)]
    for t in threads:
        t.start()
    gate.set()
    for t in threads:
        t.join()
    assert calls == ["a"] and len(set(map(id, results))) == 1
    assert make("b") is not results[0]


@pytest.mark.parametrize("maxAttempts, calls", [(0, 1), (1, 2), (2, 3), (3, 4)])
def test_reliable_runs_one_more_time_than_max_attempts(maxAttempts, calls):
    made, slept = [], []

    @fn.reliable(maxAttempts, (IOError,), 0.5, sleep=slept.append)
    def failing():
        """doc"""
        made.append(1)
        raise IOError(len(made))

    with pytest.raises(IOError) as info:
        failing()
    assert len(made) == calls and slept == [0.5] * (calls - 1)
    assert info.value.args == (calls,)
    assert failing.__name__ == "failing" and failing.__doc__ == "doc"


def test_reliable_retries_only_the_given_classes():
    made = []

    @fn.reliable(3, (IOError,), None, sleep=lambda s: made.append("slept"))
    def f():
        made.append(1)
        if len(made) < 3:
            raise IOError()
        raise ValueError()

    with pytest.raises(ValueError):
        f()
    assert made == [1, 1, 1]

    @fn.Reliable()
    def g():
        made.append(2)
        raise IOError()

    with pytest.raises(IOError):
        g()
    assert made.count(2) == 1


def test_cached_state_refreshes_when_stale():
    clock = Clock()

    class Obj(object):
        """the object"""
        value = 0
        updates = 0

        def refresh(self):
            self.updates += 1

        def __call__(self, x):
            return x * 2

    obj = Obj()
    state = fn.CachedState(obj, "refresh", 10, clock)
    assert obj.updates == 0
    assert state.value == 0 and obj.updates == 1
    clock.now += 9.9
    state.value = 5
    assert obj.value == 5 and obj.updates == 1
    clock.now += 0.1
    assert state(4) == 8 and obj.updates == 2
    assert state.__doc__ == "the object"
    once = fn.CachedState([1, 2], lambda: counted.append(1))
    counted = []
    assert list(once) == [1, 2] and list(once) == [1, 2] and counted == [1]
    assert not callable(once) and callable(state)
    with pytest.raises(TypeError):
        iter(state)


def test_lazy_proxy():
    calls = []

    def greet(name):
        calls.append(name)
        return "hello %s" % name

    lazyGreet = fn.lazy(greet, str)
    proxy = lazyGreet("bob")
    assert calls == []
    assert proxy.upper() == "HELLO BOB" and str(proxy) == "hello bob" and calls == ["bob", "bob"]
    assert (proxy + "!") == "hello bob!"
    import copy
    assert copy.deepcopy(proxy) is proxy
    assert fn.lazy(lambda: "x %s", str)() % 1 == "x 1"
    with pytest.raises(AssertionError, match="__mod__ not supported"):
        fn.lazy(lambda: 1, int)() % 2
    with pytest.raises(TypeError, match="Lazy object returned unexpected type."):
        fn.lazy(lambda: 1.5, int)() + 1


def test_libraries_load_once_and_fail_with_the_names():
    assert syslibs.libc() is syslibs.libc() and syslibs.librt(True) is not None
    assert syslibs.libc().strtod is not None
    assert syslibs.getLib(["nope.so", "libc.so.6"]).getpid() == os.getpid()
    with pytest.raises(EnvironmentError, match="Cant find lib nope-1.so, nope-2.so"):
        syslibs.getLib(["nope-1.so", "nope-2.so"])


def test_clocks():
    a = gettime.monoTime()
    time.sleep(0.01)
    assert gettime.monoTime() - a >= 0.009
    before = time.monotonic()
    mono = gettime.monoTime()
    assert before <= mono <= time.monotonic()      # the same clock as the interpreter's
    start = gettime.threadCPUTime()
    sum(range(200000))
    assert gettime.threadCPUTime() > start
    with pytest.raises(OSError) as info:
        gettime.clockGetTime(12345)
    assert info.value.errno == 22


@pytest.mark.parametrize("sysconf, env, expected", [
    (8, None, 8), (0, "6", 6), (-1, None, 1), (0, "-3", 1), (0, "x", 1),
])
def test_ncpu_fallbacks(monkeypatch, sysconf, env, expected):
    monkeypatch.setattr(os, "sysconf", lambda name: sysconf)
    if env is None:
        monkeypatch.delenv("NUMBER_OF_PROCESSORS", raising=False)
    else:
        monkeypatch.setenv("NUMBER_OF_PROCESSORS", env)
    assert ncpu.nCpu() == expected
