import errno
import logging
import os
import threading

import pytest
from vqtest.common.process import wait_for

import library.python.filelock as filelock


def test_two_locks_in_one_process(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger='library.python.filelock')
    path = str(tmp_path / 'lock')
    first, second = filelock.FileLock(path), filelock.FileLock(path)
    assert first.acquire(blocking=False) is True
    assert second.acquire(blocking=False) is False
    # the same object re-acquires at once
    assert first.acquire(blocking=False) is True
    first.release()
    assert second.acquire(blocking=False) is True
    second.release()
    messages = [r.getMessage() for r in caplog.records]
    assert 'Acquiring filelock (blocking=False): {}'.format(path) in messages
    assert 'Ensuring filelock released: {}'.format(path) in messages


def test_blocking_acquire_waits_for_release(tmp_path):
    path = str(tmp_path / 'lock')
    holder = filelock.FileLock(path)
    holder.acquire()
    acquired = []

    def wait():
        with filelock.FileLock(path) as lock:
            acquired.append(lock.path)

    t = threading.Thread(target=wait)
    t.start()
    wait_for(lambda: _waiters(path), 60, 'the thread to wait for the lock', sleep_time=0.01)
    assert acquired == []
    holder.release()
    t.join(60)
    assert acquired == [path]


def _waiters(path):
    """How many wait for a lock on the file (the kernel's list of locks)."""
    inode = ':{}'.format(os.stat(path).st_ino)
    with open('/proc/locks') as locks:
        return sum(1 for line in locks if line.split()[1] == '->' and any(f.endswith(inode) for f in line.split()))


def test_context_manager_keeps_file(tmp_path):
    path = tmp_path / 'lock'
    with filelock.FileLock(str(path)) as lock:
        assert isinstance(lock, filelock.FileLock)
        assert path.exists()
    assert path.exists() and path.read_bytes() == b''
    path.write_bytes(b'content')
    with filelock.FileLock(str(path)):
        pass
    assert path.read_bytes() == b'content'


def test_missing_directory_fails_at_construction(tmp_path):
    with pytest.raises(OSError) as e:
        filelock.FileLock(str(tmp_path / 'missing' / 'lock'))
    assert e.value.errno == errno.ENOENT


def test_lock_excludes_other_process(tmp_path):
    path = str(tmp_path / 'lock')
    ready_r, ready_w = os.pipe()
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            lock = filelock.FileLock(path)
            lock.acquire()
            os.write(ready_w, b'1')
            os.read(done_r, 1)
        finally:
            os._exit(0)
    try:
        assert os.read(ready_r, 1) == b'1'
        lock = filelock.FileLock(path)
        assert lock.acquire(blocking=False) is False
        os.write(done_w, b'1')
        os.waitpid(pid, 0)
        assert lock.acquire(blocking=False) is True
        lock.release()
    finally:
        for fd in (ready_r, ready_w, done_r, done_w):
            os.close(fd)


def test_close_on_exec(tmp_path):
    import fcntl

    lock = filelock.FileLock(str(tmp_path / 'lock'))
    assert fcntl.fcntl(lock._lock._locked_file, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    with open(str(tmp_path / 'other'), 'w') as f:
        os.set_inheritable(f.fileno(), True)
        filelock.set_close_on_exec(f)
        assert not os.get_inheritable(f.fileno())


def test_abstract_lock():
    lock = filelock.AbstractFileLock('p')
    assert lock.path == 'p'
    with pytest.raises(NotImplementedError):
        lock.acquire()
    with pytest.raises(NotImplementedError):
        lock.release()
