"""Thread dumps, a condition wait with a predicate, recursive reader-writer
locks, file locks across processes, a watchdog thread that ends a stuck
process and a one-line daemon thread."""

import logging
import os
import sys
import threading as _threading
import time
import traceback

from drovik.common import patterns

TIMEOUT_MAX = 2 << 30


def ident():
    thread = _threading.current_thread()
    return thread.ident if thread is not None else None


def name():
    thread = _threading.current_thread()
    return thread.name if thread is not None else None


def dump_threads(logger=None):
    logger = logger or logging.getLogger()
    frames = sys._current_frames()
    for thread in _threading.enumerate():
        frame = frames.get(thread.ident)
        stack = "".join(traceback.format_stack(frame)) if frame is not None else ""
        logger.info("%saemonized thread %s\nFrame:\n%s\n---\n", "D" if thread.daemon else "Non-d", thread, stack)


def dump_greenlet_threads(logger=None):
    import gc
    import greenlet
    logger = logger or logging.getLogger()
    logger.info("Dumping current greenlet stacks.")
    current = greenlet.getcurrent()
    for obj in gc.get_objects():
        if issubclass(type(obj), greenlet.greenlet) and obj and not obj.dead:
            frame = sys._getframe() if obj is current else obj.gr_frame
            stack = traceback.format_stack(frame) if frame is not None else []
            logger.info("%r:\n%s", obj, "".join("\t" + line for line in "".join(stack).splitlines(True)))


class Condition(_threading.Condition):
    def wait_for(self, predicate, timeout=None):
        """Waits until predicate() is true or the timeout passed; the last value."""
        result = predicate()
        deadline = None
        while not result:
            if timeout is not None:
                if deadline is None:
                    deadline = time.monotonic() + timeout
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.wait(left)
            else:
                self.wait()
            result = predicate()
        return result


def _check_timeout(blocking, timeout):
    if timeout < 0 and timeout != -1:
        raise ValueError("invalid timeout")
    if timeout > TIMEOUT_MAX:
        raise OverflowError("timeout value is too large")
    if not blocking and timeout > 0:
        raise ValueError("can't specify a timeout when non-blocking")


class _Proxy(object):
    def __init__(self, lock, acquire):
        self._lock = lock
        self._acquire = acquire

    def acquire(self, blocking=True, timeout=-1):
        _check_timeout(blocking, timeout)
        if not blocking:
            timeout = 0
        return self._acquire(None if timeout == -1 else timeout)

    def release(self):
        self._lock.release()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


class _ReaderProxy(_Proxy):
    def _is_owned(self):
        raise TypeError("a reader lock cannot be used with a Condition")

    _release_save = _acquire_restore = _is_owned


class _WriterProxy(_Proxy):
    def _is_owned(self):
        return self._lock._is_owned()

    def _release_save(self):
        return self._lock._release_save()

    def _acquire_restore(self, saved):
        self._lock._acquire_restore(saved)


class RWLock(patterns.RWLock):
    """Recursive reader-writer lock: any number of readers or one writer; the
    writer may also read and write again, a reader may not upgrade."""

    def __init__(self):
        self._cond = _threading.Condition(_threading.Lock())
        self.state = 0
        self.owning = []

    @property
    def reader(self):
        return _ReaderProxy(self, self.acquire_read)

    @property
    def writer(self):
        return _WriterProxy(self, self.acquire_write)

    def _can_read(self, me):
        return self.state >= 0 or me in self.owning

    def acquire_read(self, timeout=None):
        me = _threading.get_ident()
        with self._cond:
            if not self._cond.wait_for(lambda: self._can_read(me), timeout):
                return False
            if self.state < 0:
                self.state -= 1
            else:
                self.state += 1
            self.owning.append(me)
            return True

    def acquire_write(self, timeout=None):
        me = _threading.get_ident()
        with self._cond:
            if self.state > 0 and me in self.owning:
                raise RuntimeError("cannot upgrade RWLock from read to write")
            if not self._cond.wait_for(lambda: self.state == 0 or (self.state < 0 and me in self.owning), timeout):
                return False
            self.state -= 1
            self.owning.append(me)
            return True

    def release(self):
        me = _threading.get_ident()
        with self._cond:
            if me not in self.owning:
                raise RuntimeError("cannot release an un-acquired lock")
            self.owning.remove(me)
            self.state += 1 if self.state < 0 else -1
            if self.state == 0:
                self._cond.notify_all()

    def _is_owned(self):
        return self.state < 0 and _threading.get_ident() in self.owning

    def _release_save(self):
        me = _threading.get_ident()
        with self._cond:
            if me not in self.owning:
                raise RuntimeError("cannot release an un-acquired lock")
            saved = list(self.owning)
            self.owning = []
            self.state = 0
            self._cond.notify_all()
            return saved

    def _acquire_restore(self, saved):
        me = _threading.get_ident()
        with self._cond:
            self._cond.wait_for(lambda: self.state == 0)
            self.owning = list(saved) or [me]
            self.state = -len(self.owning)


class FairRWLock(RWLock):
    """While a writer waits, new readers wait too; holders keep their recursion."""

    def __init__(self):
        super(FairRWLock, self).__init__()
        self.waiting = 0

    def _can_read(self, me):
        if me in self.owning:
            return True
        return self.state >= 0 and not self.waiting

    def acquire_write(self, timeout=None):
        me = _threading.get_ident()
        with self._cond:
            if self.state > 0 and me in self.owning:
                raise RuntimeError("cannot upgrade RWLock from read to write")
            self.waiting += 1
            try:
                granted = self._cond.wait_for(lambda: self.state == 0 or (self.state < 0 and me in self.owning),
                                              timeout)
            finally:
                self.waiting -= 1
                if not self.waiting:
                    self._cond.notify_all()
            if not granted:
                return False
            self.state -= 1
            self.owning.append(me)
            return True


if os.name == "nt":
    import msvcrt

    class FLock(object):
        """Exclusive lock of a file across processes (a one-byte range lock)."""

        def __init__(self, fname):
            self.fname = fname
            self.fd = None

        def acquire(self, blocking=True):
            path = self.fname + ".lock_"
            fd = os.open(path, os.O_RDWR | os.O_CREAT)
            while True:
                try:
                    msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
                    break
                except OSError:
                    if not blocking:
                        os.close(fd)
                        raise
                    time.sleep(0.5)
            self.fd = fd
            return True

        def release(self):
            try:
                os.lseek(self.fd, 0, os.SEEK_SET)
                msvcrt.locking(self.fd, msvcrt.LK_UNLCK, 1)
                os.close(self.fd)
                os.unlink(self.fname + ".lock_")
            except OSError:
                pass
            self.fd = None

        def __enter__(self):
            self.acquire()
            return self

        def __exit__(self, *exc):
            self.release()
else:
    import fcntl

    class FLock(object):
        """Exclusive lock of a file across processes (flock). The lock file is never opened through a link
        (one in its place fails with ELOOP), so that a link planted there makes it open or create nothing
        elsewhere."""

        def __init__(self, fname):
            self.fname = fname
            self.fd = None

        def acquire(self, blocking=True):
            fd = os.open(self.fname, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
            except BaseException:
                os.close(fd)
                raise
            self.fd = fd
            return True

        def release(self):
            fd, self.fd = self.fd, None
            try:
                fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)

        def __enter__(self):
            self.acquire()
            return self

        def __exit__(self, *exc):
            self.release()


class RFLock(object):
    """A file lock re-entrant within the process: nested acquisitions by the
    holding thread only count; other threads wait on the in-process lock."""

    _locks = {}
    _guard = _threading.Lock()

    def __init__(self, fname):
        self.fname = fname
        with RFLock._guard:
            entry = RFLock._locks.get(fname)
            if entry is None:
                entry = RFLock._locks[fname] = {"lock": _threading.RLock(), "count": 0, "flock": FLock(fname)}
        self._entry = entry

    def acquire(self, blocking=True):
        entry = self._entry
        if not entry["lock"].acquire(blocking):
            return False
        if entry["count"] == 0:
            try:
                entry["flock"].acquire(blocking)
            except BaseException:
                entry["lock"].release()
                raise
        entry["count"] += 1
        return True

    def release(self):
        entry = self._entry
        entry["count"] -= 1
        if entry["count"] == 0:
            entry["flock"].release()
        entry["lock"].release()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


class KamikadzeThread(_threading.Thread):
    """Ends the whole process (exit status 42) when its time to live runs out."""

    EXIT_STATUS = 42

    def __init__(self, ttl, logger=None, name=None):
        super(KamikadzeThread, self).__init__(name=name or "Kamikadze thread")
        self.daemon = True
        self.deadline = time.time() + ttl
        self.stopping = _threading.Event()
        self._stopped_by_user = False
        self.logger = logger.getChild("kamikadze") if logger is not None else logging.getLogger()

    @property
    def ttl(self):
        return self.deadline - time.time()

    @ttl.setter
    def ttl(self, value):
        self.logger.info("Setting TTL to %ds.", value)
        self.deadline = time.time() + value
        self.stopping.set()  # wake the waiter, which reads the new deadline
        self.stopping.clear()

    def stop(self):
        self.logger.info("Thread stopped.")
        self._stopped_by_user = True
        self.stopping.set()

    def run(self):
        self.logger.info("Thread started.")
        while not self._stopped_by_user:
            left = self.deadline - time.time()
            if left <= 0:
                self.logger.error("TTL expired. Killing self.")
                dump_threads(self.logger)
                os._exit(self.EXIT_STATUS)
            self.stopping.wait(left)


def daemon(target, *args, **kwargs):
    thread = _threading.Thread(target=target, args=args, kwargs=kwargs)
    thread.daemon = True
    thread.start()
    return thread
