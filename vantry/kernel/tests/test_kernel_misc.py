"""kernel.util.misc and kernel.util.math: caching, packing and formatting."""

import datetime
import threading

import pytest

from kernel.util import math, misc
import kernel.util


@pytest.mark.parametrize("size, text", [
    (1536, "1.50KiB"), (100, "100.00byte(s)"), (1024, "1.00KiB"), (1023, "1023.00byte(s)"),
    (-2048, "-2.00KiB"), (3 * 1024 ** 3, "3.00GiB"), (1024 ** 9, "1024.00YiB"),
])
def test_size2str(size, text):
    assert misc.size2str(size) == text


@pytest.mark.parametrize("delta, full, text", [
    (3725, False, "01h 02m 05s"), (3605, False, "01h 00m 05s"), (5, False, "05s"), (0, False, "00s"),
    (90061, False, "01d 01h 01m 01s"), (86400, False, "01d 00h 00m 00s"),
    (datetime.timedelta(hours=2, microseconds=5), False, "02h 00m 00s"),
    (3605, True, "01 hour(s) 05 second(s)"), (0, True, ""), (90061, True, "01 day(s) 01 hour(s) 01 minute(s) 01 second(s)"),
])
def test_td2str(delta, full, text):
    assert misc.td2str(delta, full) == text


def test_dates_and_seconds():
    assert misc.dt2str(None) == misc.ts2str(None) == "None"
    assert misc.dt2str(datetime.datetime(2020, 1, 2, 3, 4, 5)) == "2020-01-02 03:04:05"
    assert misc.td2s(datetime.timedelta(days=1, seconds=5, microseconds=999999)) == 86405


@pytest.mark.parametrize("value, ln, text, back", [
    (258, 4, "\x02\x01\x00\x00", 258), (258, None, "\x02\x01", 258), (0, None, "", 0),
    (0, 2, "\x00\x00", 0), (0x030201, 2, "\x01\x02", 0x0201),
])
def test_int_packing(value, ln, text, back):
    assert misc.intToStr(value, ln) == text
    assert misc.intFromStr(text) == back


@pytest.mark.parametrize("a, b, q", [(7, 2, 4), (6, 2, 3), (-7, 2, -3), (0, 5, 0), (1, 5, 1)])
def test_ceildiv(a, b, q):
    assert math.ceildiv(a, b) == q


def test_caching_function_and_method():
    calls = []

    @misc.cachingFunction
    def compute():
        calls.append(1)
        return len(calls)

    assert (compute(), compute()) == (1, 1)
    misc.clearCachingFunction(compute)
    assert compute() == 2

    class Box(object):
        @misc.cachingMethod
        def value(self):
            calls.append(1)
            return object()

    box, other = Box(), Box()
    assert box.value() is box.value() and box.value() is not other.value()
    assert Box.value.__name__ == "value" and "cached__value" in vars(box)
    first = box.value()
    misc.clearCachingMethod(box.value)
    assert box.value() is not first


def test_daemonthr_and_safe_open(tmp_path):
    done = threading.Event()
    thread = misc.daemonthr(lambda x, y=0: done.set(), 1, y=2, __name="worker")
    assert thread.daemon and thread.name == "worker"
    assert done.wait(60)
    idle = misc.daemonthr(done.set, __start=False)
    assert not idle.is_alive() and idle.name.startswith("DaemonThread ")
    with misc.safeOpen(str(tmp_path / "a" / "b" / "c.txt"), "w") as f:
        f.write("x")
    assert (tmp_path / "a" / "b" / "c.txt").read_text() == "x"


def test_package_reexports_misc_and_loads_require_lazily():
    assert kernel.util.size2str is misc.size2str
    import pkg_resources
    assert kernel.util.require is pkg_resources.require
