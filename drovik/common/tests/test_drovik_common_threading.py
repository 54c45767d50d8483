"""drovik.common.threading: reader-writer locks, file locks across processes,
the watchdog thread and thread dumps."""

import fcntl
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vqtest.common.process import wait_for

from drovik.common import threading as common_threading
from drovik.common.threading import Condition, FairRWLock, FLock, RFLock, RWLock

# How long a test waits for what takes milliseconds on an idle machine.
PATIENCE = 60


def in_thread(target):
    result = []
    thread = threading.Thread(target=lambda: result.append(target()))
    thread.start()
    thread.join(PATIENCE)
    return result[0]


def test_rwlock_recursion_and_upgrade():
    lock = RWLock()
    assert lock.acquire_read() and lock.acquire_read()
    with pytest.raises(RuntimeError, match="cannot upgrade RWLock from read to write"):
        lock.acquire_write()
    assert in_thread(lambda: lock.acquire_read(timeout=0.1) and lock.release() is None)   # shared with others
    assert not in_thread(lambda: lock.acquire_write(timeout=0.1))
    lock.release()
    lock.release()
    with pytest.raises(RuntimeError, match="cannot release an un-acquired lock"):
        lock.release()
    assert lock.acquire_write() and lock.acquire_read() and lock.acquire_write()
    assert lock.state == -3 and not in_thread(lambda: lock.acquire_read(timeout=0.1))
    for _ in range(3):
        lock.release()
    assert lock.state == 0 and lock.owning == []
    assert in_thread(lambda: lock.acquire_write(timeout=0.1) and lock.release() is None)


def test_proxies_and_timeouts():
    lock = RWLock()
    with pytest.raises(ValueError, match="can't specify a timeout when non-blocking"):
        lock.reader.acquire(False, 1)
    with pytest.raises(ValueError, match="invalid timeout"):
        lock.writer.acquire(True, -2)
    with pytest.raises(OverflowError):
        lock.writer.acquire(True, common_threading.TIMEOUT_MAX + 1)
    with lock.writer:
        assert not in_thread(lambda: lock.reader.acquire(False))
    with lock.reader:
        assert in_thread(lambda: lock.reader.acquire(True, 0.1))


def test_writer_serves_a_condition():
    lock = RWLock()
    condition = threading.Condition(lock.writer)
    ready = []
    entered = threading.Event()

    def waiter():
        with condition:
            entered.set()
            condition.wait_for(lambda: ready, PATIENCE)
            return lock._is_owned()

    thread_result = []
    thread = threading.Thread(target=lambda: thread_result.append(waiter()))
    thread.start()
    assert entered.wait(PATIENCE)
    with condition:     # ours only once the waiter has given it up in its wait
        ready.append(1)
        condition.notify_all()
    thread.join(PATIENCE)
    assert thread_result == [True]
    with pytest.raises(TypeError, match="a reader lock cannot be used with a Condition"):
        threading.Condition(lock.reader).wait(0)


def test_fair_lock_lets_holders_in_while_a_writer_waits():
    lock = FairRWLock()
    assert lock.acquire_read()
    writer = threading.Thread(target=lambda: (lock.acquire_write(), lock.release()))
    writer.start()
    wait_for(lambda: lock.waiting, PATIENCE, "the writer to wait", sleep_time=0.01)
    assert lock.waiting == 1
    assert not in_thread(lambda: lock.acquire_read(timeout=0.2))   # a newcomer waits behind the writer
    assert lock.acquire_read(timeout=0.2)                          # a holder gets a further hold
    lock.release()
    lock.release()
    writer.join(PATIENCE)
    assert not writer.is_alive() and lock.state == 0


def test_condition_wait_for():
    condition = Condition()
    with condition:
        started = time.monotonic()
        assert condition.wait_for(lambda: False, timeout=0.2) is False
        assert time.monotonic() - started >= 0.19
        assert condition.wait_for(lambda: "yes") == "yes"


def test_file_locks_across_processes(tmp_path):
    path = str(tmp_path / "lock")
    script = textwrap.dedent("""
        import sys, time
        from drovik.common.threading import FLock
        lock = FLock(sys.argv[1])
        try:
            lock.acquire(blocking=False)
            print("got it")
        except OSError:
            print("busy")
    """)
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    with FLock(path):
        other = subprocess.run([sys.executable, "-c", script, path], env=env, capture_output=True, text=True,
                               timeout=60)
        assert other.stdout.strip() == "busy", other.stderr
    other = subprocess.run([sys.executable, "-c", script, path], env=env, capture_output=True, text=True, timeout=60)
    assert other.stdout.strip() == "got it", other.stderr


def test_reentrant_file_lock(tmp_path):
    path = str(tmp_path / "rlock")
    first, second = RFLock(path), RFLock(path)
    with first:
        with second:
            fd = os.open(path, os.O_RDONLY)
            try:
                with pytest.raises(OSError):
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)    # held for the process
            finally:
                os.close(fd)
        assert not in_thread(lambda: first.acquire(blocking=False))
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)                 # released with the last hold
    finally:
        os.close(fd)


def test_kamikadze_ends_a_stuck_process():
    script = textwrap.dedent("""
        import logging, time
        logging.basicConfig(level=logging.INFO)
        from drovik.common.threading import KamikadzeThread
        watchdog = KamikadzeThread(1)
        watchdog.start()
        while True:
            time.sleep(60)
    """)
    # Nothing but the watchdog ends the script; the run's timeout only guards the test.
    result = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"),
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 42
    assert "TTL expired. Killing self." in result.stderr and "aemonized thread" in result.stderr


def test_kamikadze_stops_and_moves_its_deadline():
    # Long enough never to end the test process, whatever the load.
    watchdog = common_threading.KamikadzeThread(3600, logger=logging.getLogger("tests"))
    watchdog.start()
    before = time.time()
    watchdog.ttl = 7200
    after = time.time()
    assert before + 7200 <= watchdog.deadline <= after + 7200 and watchdog.ttl <= 7200
    watchdog.stop()
    watchdog.join(PATIENCE)
    assert not watchdog.is_alive()
    thread = common_threading.daemon(lambda x: x, 1)
    thread.join(PATIENCE)
    assert thread.daemon and common_threading.ident() == threading.get_ident()
    assert common_threading.name() == threading.current_thread().name


def test_dump_threads(caplog):
    with caplog.at_level(logging.INFO):
        common_threading.dump_threads(logging.getLogger("dump"))
    assert "thread <_MainThread" in caplog.text and "Frame:" in caplog.text


def test_dump_greenlet_threads(caplog):
    import gevent
    sleeper = gevent.spawn(gevent.sleep, 3600)
    gevent.sleep(0)
    try:
        with caplog.at_level(logging.INFO):
            common_threading.dump_greenlet_threads(logging.getLogger("dump"))
    finally:
        sleeper.kill()
    assert "Dumping current greenlet stacks." in caplog.text
    assert "in test_dump_greenlet_threads" in caplog.text and "in sleep" in caplog.text
    assert all(line.startswith("\t") for record in caplog.records if record.name == "dump" and ":\n" in
               record.getMessage() for line in record.getMessage().split(":\n", 1)[1].splitlines())
