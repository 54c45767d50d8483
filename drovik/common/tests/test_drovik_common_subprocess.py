"""drovik.common.os.subprocess: blocks run in forked children, pipe RPC and pools."""

import contextlib
import ctypes
import inspect
import logging
import os
import signal
import sys
import time

import pytest

from drovik.common.os.subprocess import (PipeRPC, PipeRPCBusyError, PipeRPCServer, PipeRPCUnknownMethod, Subprocess,
                                         SubprocessAborted, SubprocessPool, ThreadPool, WorkersPool)


def test_result_comes_back_and_the_parent_skips_the_block():
    touched = []
    with Subprocess(title="test child") as sp:
        touched.append(os.getpid())
        sp.result = ("from", os.getpid())
    assert touched == [] and sp.result == ("from", sp.pid) and sp.pid != os.getpid()
    assert sp.exit_status == 0


def test_exceptions_travel_back(caplog):
    with pytest.raises(ValueError, match="^x$"):
        with Subprocess() as sp:
            raise ValueError("x")
    assert os.WEXITSTATUS(sp.exit_status) == 1


def test_silent_exceptions_are_not_logged(caplog):
    with caplog.at_level(logging.ERROR):
        with pytest.raises(KeyError):
            with Subprocess(silent_exceptions=(KeyError,)):
                raise KeyError("quiet")
    assert "Error in subprocess" not in caplog.text


def test_unpicklable_results_become_the_serialisation_error():
    with pytest.raises(Exception) as caught:
        with Subprocess() as sp:
            sp.result = lambda: None
    assert "pickle" in str(caught.value).lower() or "lambda" in str(caught.value)


def test_nested_blocks_run_in_place():
    with Subprocess() as outer:
        with Subprocess() as inner:
            inner.result = os.getpid()
        outer.result = (inner.result, os.getpid(), inner.pid)
    child, child_again, inner_pid = outer.result
    assert child == child_again == outer.pid and inner_pid is None


def test_watchdog_kills_a_stuck_child():
    # Left alone the child would sleep its time out and hand back a result.
    with pytest.raises(SubprocessAborted):
        with Subprocess(watchdog=1) as sp:
            time.sleep(600)
    assert os.WIFSIGNALED(sp.exit_status) and os.WTERMSIG(sp.exit_status) == signal.SIGKILL


def test_watchdog_can_be_stopped_from_the_child():
    # The child stops the watchdog long before it would fire, then outlives its period.
    with Subprocess(watchdog=3) as sp:
        sp.stop_watchdog()
        time.sleep(4)
        sp.result = "survived"
    assert sp.result == "survived"


def test_standard_error_is_reported_and_never_blocks_the_child(caplog):
    with caplog.at_level(logging.ERROR):
        with pytest.raises(RuntimeError):
            with Subprocess(title="noisy", check_status=True):
                os.write(2, b"e" * (200 << 10))   # far more than a pipe holds
                raise RuntimeError("after the noise")
    [report] = [r for r in caplog.records if r.getMessage().startswith("Subprocess 'noisy' exited")]
    assert len(report.args[2]) == Subprocess.MAX_STDERR_SIZE


class Calculator(PipeRPCServer):
    def add(self, a, b=0):
        return a + b

    def fail(self):
        raise KeyError("missing")


def test_pipe_rpc():
    rpc = PipeRPC()
    servers = SubprocessPool(1)
    job = servers.spawn(lambda: Calculator(rpc)(timeout=0.1), (), {})   # serves until __stop__
    assert rpc("add", 2, b=3) == 5
    with pytest.raises(KeyError):
        rpc("fail")
    with pytest.raises(PipeRPCUnknownMethod, match="method 'nothing' not found"):
        rpc("nothing")
    assert rpc.main_put(("add", (1,), {}))
    with pytest.raises(PipeRPCBusyError, match="Cannot make call: pipe is busy"):
        rpc("add", 1)
    assert rpc.main_get(timeout=10) == (True, (1, None))
    assert rpc.main_get(timeout=0.1) == (False, None)
    assert rpc("__stop__") is None
    deadline = time.time() + 30
    while job not in servers.ready_jobs() and time.time() < deadline:
        time.sleep(0.05)
    assert servers.result(job) is None


def test_subprocess_pool():
    pool = SubprocessPool(1)
    job = pool.spawn(os.getpid, (), {})
    assert pool.spawn(os.getpid, (), {}) is None
    deadline = time.time() + 30
    while job not in pool.ready_jobs() and time.time() < deadline:
        time.sleep(0.05)
    assert pool.pending_jobs() == []
    assert pool.result(job) != os.getpid()
    failing = pool.spawn(int, ("nan",), {})
    while failing not in pool.ready_jobs() and time.time() < deadline:
        time.sleep(0.05)
    result, error = pool.raw_result(failing)
    assert result is None and isinstance(error, ValueError)

    stuck = pool.spawn(time.sleep, (30,), {})
    while not getattr(pool._subprocesses.get(stuck), "pid", None) and time.time() < deadline:
        time.sleep(0.05)
    pool.kill(stuck, signal.SIGKILL)
    while stuck not in pool.ready_jobs() and time.time() < deadline:
        time.sleep(0.05)
    with pytest.raises(SubprocessAborted):
        pool.result(stuck)


def test_thread_pool():
    pool = ThreadPool(2)
    jobs = [pool.spawn(os.getpid, (), {}), pool.spawn(pow, (2, 10), {})]
    assert pool.spawn(abs, (1,), {}) is None
    deadline = time.time() + 30
    while len(pool.ready_jobs()) < 2 and time.time() < deadline:
        time.sleep(0.01)
    assert [pool.result(job) for job in jobs] == [os.getpid(), 1024]


def double(value):
    return value * 2, os.getpid()


def test_workers_pool():
    pool = WorkersPool(double, size=2, threads_pool_size=1, title="doubler")
    pool.start()
    try:
        jobs = [pool.spawn(value) for value in (1, 2)]
        assert None not in jobs and pool.spawn(3) is None   # both workers' pools are full
        deadline = time.time() + 30
        while len(pool.ready_jobs()) < 2 and time.time() < deadline:
            time.sleep(0.05)
        results = [pool.result(job) for job in jobs]
        assert [value for value, _ in results] == [2, 4]
        assert len({pid for _, pid in results}) == 2 and os.getpid() not in {pid for _, pid in results}
    finally:
        pool.stop()


def test_greenlets():
    import gevent
    with Subprocess(using_gevent=True) as sp:
        worker = gevent.spawn(os.getpid)
        worker.join()
        sp.result = worker.value
    assert sp.result == sp.pid != os.getpid()

    ran_in = []
    rpc = PipeRPC(using_gevent=True)
    servers = SubprocessPool(1, using_gevent=True)
    # Forked from a greenlet: in the child only that greenlet goes on.
    job = servers.spawn(lambda: Calculator(rpc)(timeout=0.1), (), {})
    gevent.sleep(0.2)
    ran_in.append(os.getpid())
    assert rpc("add", 40, b=2) == 42
    assert rpc("__stop__") is None
    deadline = time.time() + 30
    while job not in servers.ready_jobs() and time.time() < deadline:
        gevent.sleep(0.05)
    assert servers.result(job) is None and ran_in == [os.getpid()]


@contextlib.contextmanager
def _bystander_forks(monkeypatch, using_gevent):
    """Every fork is followed, in the parent, by a second fork of a process that sleeps: as when
    another thread forks while a child's pipes are open, the sleeper keeps copies of their write
    ends, so they never reach their end while it lives."""
    real_fork = os.fork
    bystanders = []

    def with_bystander(fork):
        def forked(*args, **kwargs):
            pid = fork(*args, **kwargs)
            if pid:
                bystander = real_fork()
                if bystander == 0:
                    try:
                        time.sleep(3600)
                    finally:
                        os._exit(0)
                bystanders.append(bystander)
            return pid
        return forked

    if using_gevent:
        import gevent
        monkeypatch.setattr(gevent, "fork", with_bystander(gevent.fork))
    else:
        monkeypatch.setattr(os, "fork", with_bystander(real_fork))
    try:
        yield bystanders
    finally:
        monkeypatch.undo()
        for pid in bystanders:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("using_gevent", [False, True], ids=["threads", "greenlets"])
def test_an_exited_child_is_not_waited_for_through_copies_of_its_pipes(monkeypatch, using_gevent):
    with _bystander_forks(monkeypatch, using_gevent) as bystanders:
        with Subprocess(using_gevent=using_gevent, check_status=True) as sp:
            os.write(2, b"noise")
            sp.result = "done"
        assert bystanders
    assert sp.result == "done" and sp.exit_status == 0

    with _bystander_forks(monkeypatch, using_gevent):
        with pytest.raises(KeyError):
            with Subprocess(using_gevent=using_gevent):
                raise KeyError("from the child")


@contextlib.contextmanager
def _sigchld_unhandled():
    """Replaces the process's SIGCHLD action (the event loop's handler) by the default one, which
    drops the signal, and puts the original back afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    saved = ctypes.create_string_buffer(256)    # a struct sigaction fits with room to spare
    default = ctypes.create_string_buffer(256)  # all zero: SIG_DFL, no flags, empty mask
    assert libc.sigaction(signal.SIGCHLD, None, saved) == 0
    assert libc.sigaction(signal.SIGCHLD, default, None) == 0
    try:
        yield
    finally:
        libc.sigaction(signal.SIGCHLD, saved, None)


@pytest.mark.timeout(120)
def test_a_child_is_collected_when_its_sigchld_goes_astray():
    import gevent

    gevent.get_hub()  # the event loop and its SIGCHLD handler exist before the handler is lost
    with _sigchld_unhandled():
        with Subprocess(using_gevent=True) as sp:
            sp.result = os.getpid()
    assert sp.result == sp.pid and sp.exit_status == 0


_SLOW_TESTS = {"test_watchdog_kills_a_stuck_child", "test_watchdog_can_be_stopped_from_the_child"}


@pytest.mark.timeout(600)
def test_the_module_again_in_order(caplog):
    """The module's tests again, in their order, in this process, five times: each round starts
    from what the one before left behind (event loops, pools, their threads and children)."""
    module = sys.modules[__name__]
    tests = [
        value for name, value in vars(module).items()
        if name.startswith("test_") and name not in _SLOW_TESTS and name != "test_the_module_again_in_order"
        and inspect.isfunction(value) and not getattr(value, "pytestmark", None)
    ]
    tests.sort(key=lambda test: test.__code__.co_firstlineno)
    assert len(tests) > 10
    for _ in range(5):
        for test in tests:
            caplog.clear()
            arguments = inspect.signature(test).parameters
            test(**({"caplog": caplog} if "caplog" in arguments else {}))
