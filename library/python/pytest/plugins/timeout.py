"""Per-test time limits: a test that runs past its limit fails and the run goes on.

The limit is the option "--timeout" (seconds; 0 turns limits off) or a test's own
`@pytest.mark.timeout(seconds)`; it covers the test's setup, call and teardown.

A watchdog thread follows the running test. When the limit passes it writes the
stacks of every thread into the test's log and interrupts the main thread with a
signal whose handler raises `TestTimeout`. That exception derives from SystemExit
on purpose: pytest records it as the test's failure, `except Exception` in the code
under test does not swallow it, and the event library's hub hands it on to the
main greenlet instead of printing it and going on. A test that does not stop
(its thread blocked in native code that ignores signals) is interrupted again
after a grace period; after the last attempt the watchdog ends the process, so
that a hang can never outlast the suite.
"""

import faulthandler
import os
import signal
import sys
import threading
import time

import pytest

DEFAULT_TIMEOUT = 300.0
# Between repeated interruptions of a test that is already over its limit.
GRACE_PERIOD = 60.0
INTERRUPT_ATTEMPTS = 3
# A real-time signal: nothing else in the process handles it.
TIMEOUT_SIGNAL = signal.SIGRTMAX - 2
EXIT_STATUS = 3


class TestTimeout(SystemExit):
    """Raised in the main thread when the running test is over its time limit."""

    __test__ = False


def pytest_addoption(parser):
    parser.addoption(
        "--timeout",
        action="store",
        dest="timeout",
        type=float,
        default=DEFAULT_TIMEOUT,
        help="time limit of each test in seconds, 0 for none (default %(default)s); "
        "a test's own limit: @pytest.mark.timeout(seconds)",
    )


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "timeout(seconds): the test's time limit, in place of the --timeout option (0: none)"
    )
    if getattr(config.option, "collectonly", False):
        return
    config._timeout_watchdog = _Watchdog()
    signal.signal(TIMEOUT_SIGNAL, _on_timeout_signal)


def pytest_unconfigure(config):
    watchdog = getattr(config, "_timeout_watchdog", None)
    if watchdog is not None:
        watchdog.stop()
        signal.signal(TIMEOUT_SIGNAL, signal.SIG_DFL)


def item_timeout(item):
    """The time limit of a test item in seconds; 0 for none."""
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        if marker.args:
            value = marker.args[0]
        elif "timeout" in marker.kwargs:
            value = marker.kwargs["timeout"]
        elif "seconds" in marker.kwargs:
            value = marker.kwargs["seconds"]
        else:
            raise pytest.UsageError("{}: @pytest.mark.timeout needs the limit in seconds".format(item.nodeid))
    else:
        value = item.config.getoption("timeout", DEFAULT_TIMEOUT)
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise pytest.UsageError("{}: time limit {!r} is not a number".format(item.nodeid, value))
    return max(value, 0.0)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    watchdog = getattr(item.config, "_timeout_watchdog", None)
    limit = item_timeout(item)
    if watchdog is None or not limit:
        yield
        return
    watchdog.watch(item, limit)
    try:
        yield
    finally:
        watchdog.release()


def _on_timeout_signal(signum, frame):
    watched = _Watchdog.expired
    if watched is None or watched.pid != os.getpid():
        # Late (the test already ended) or inherited by a forked child: nothing to stop.
        return
    raise TestTimeout(
        "Timeout: {} ran longer than its limit of {:g} s; the stacks of all threads are in its log".format(
            watched.nodeid, watched.limit
        )
    )


class _Watched(object):
    def __init__(self, item, limit):
        self.nodeid = item.nodeid
        self.limit = limit
        self.deadline = time.monotonic() + limit
        self.attempts = 0
        self.pid = os.getpid()
        self._config = item.config

    @property
    def log_path(self):
        # The test-environment plugin names the test's log in its setup, after the watch began.
        if getattr(self._config, "current_item_nodeid", None) != self.nodeid:
            return None
        return getattr(self._config, "current_test_log_path", None)


class _Watchdog(object):
    """The thread that follows the running test's deadline."""

    # The test over its limit, read by the signal handler.
    expired = None

    def __init__(self):
        self._condition = threading.Condition()
        self._watched = None
        self._stopped = False
        self._main_thread = threading.main_thread().ident
        self._thread = threading.Thread(target=self._run, name="Test timeout watchdog", daemon=True)
        self._thread.start()

    def watch(self, item, limit):
        with self._condition:
            _Watchdog.expired = None
            self._watched = _Watched(item, limit)
            self._condition.notify()

    def release(self):
        with self._condition:
            _Watchdog.expired = None
            self._watched = None
            self._condition.notify()

    def stop(self):
        with self._condition:
            self._stopped = True
            self._condition.notify()
        self._thread.join()

    def _run(self):
        with self._condition:
            while not self._stopped:
                watched = self._watched
                if watched is None:
                    self._condition.wait()
                    continue
                left = watched.deadline - time.monotonic()
                if left > 0:
                    self._condition.wait(left)
                    continue
                self._expire(watched)

    def _expire(self, watched):
        watched.attempts += 1
        _dump_stacks(watched)
        if watched.attempts > INTERRUPT_ATTEMPTS:
            sys.stderr.write(
                "Test {} did not stop within {:g} s of its time limit; ending the run\n".format(
                    watched.nodeid, GRACE_PERIOD * INTERRUPT_ATTEMPTS
                )
            )
            sys.stderr.flush()
            os._exit(EXIT_STATUS)
        watched.deadline = time.monotonic() + GRACE_PERIOD
        _Watchdog.expired = watched
        signal.pthread_kill(self._main_thread, TIMEOUT_SIGNAL)


def _dump_stacks(watched):
    header = "Timeout: {} is over its limit of {:g} s{}; stacks of all threads:\n".format(
        watched.nodeid,
        watched.limit,
        "" if watched.attempts == 1 else " (interruption {})".format(watched.attempts),
    )
    targets = [sys.stderr]
    log = None
    if watched.log_path:
        try:
            log = open(watched.log_path, "a")
            targets.insert(0, log)
        except OSError:
            pass
    greenlets = _greenlet_stacks()
    try:
        for target in targets:
            target.write(header)
            target.flush()
            faulthandler.dump_traceback(target, all_threads=True)
            if greenlets:
                target.write("\n" + greenlets)
            target.flush()
    finally:
        if log is not None:
            log.close()


def _greenlet_stacks():
    """The stacks of the parked greenlets: a thread's stack shows only the running one (the hub,
    when everything waits on the event loop)."""
    greenlet = sys.modules.get("greenlet")
    if greenlet is None:
        return ""
    import gc
    import traceback

    parts = []
    for obj in gc.get_objects():
        if isinstance(obj, greenlet.greenlet) and getattr(obj, "gr_frame", None) is not None:
            stack = "".join(traceback.format_stack(obj.gr_frame))
            parts.append("Greenlet {!r} (most recent call last):\n{}".format(obj, stack))
    return "\n".join(parts)
