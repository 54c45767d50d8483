"""Work fed from a main process to forked worker processes over socket pairs.

    class Worker(Slave):
        def process(self, data): ...

    class Pool(Master):
        def _slaves_builder(self):
            for _ in range(4):
                yield Worker(self.logger, pidfile, self.queue)

Frames on a socket pair: a 4-byte little-endian length and the pickled value;
a pickled None is the stop marker.
"""

import collections
import contextlib
import errno
import fcntl
import getpass
import itertools
import logging
import os
import pickle
import queue as _queue
import select
import signal
import socket
import struct
import sys
import threading
import time

from drovik.common.errors import DataSizeError
from drovik.common.os.subprocess import read_exactly
from drovik.common.patterns import SingletonMeta

DATA_LIMIT = 16 << 20
PIDFILE_WIDTH = 16

_STOP = pickle.dumps(None, pickle.HIGHEST_PROTOCOL)
_STOP_RANK, _DATA_RANK = 0, 1

Worker = collections.namedtuple("Worker", ("socket", "thread"))


def _frame(value):
    data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    if len(data) > DATA_LIMIT:
        raise DataSizeError("Too large data size: {}".format(len(data)))
    return data


def _send_frame(sock, data):
    sock.sendall(struct.pack("<I", len(data)) + data)


def read_frame(sock):
    """One frame's body, or b"" at the end of the stream."""
    head = read_exactly(sock.recv, 4)
    if len(head) < 4:
        return b""
    (size,) = struct.unpack("<I", head)
    return read_exactly(sock.recv, size) if size else b""


def _logging_handlers():
    loggers = [logging.getLogger()] + [logger for logger in list(logging.Logger.manager.loggerDict.values())
                                       if isinstance(logger, logging.Logger)]
    handlers = {}
    for logger in loggers:
        for handler in list(logger.handlers):
            handlers.setdefault(id(handler), handler)
    return list(handlers.values())


@contextlib.contextmanager
def _handlers_idle():
    """Holds every logging handler's lock, so that no other thread is inside a
    handler's write while a worker is forked.

    A fork copies the locks other threads hold, and the child has no thread to
    release them. Logging resets its handlers' own locks in the child, but not
    the lock of the stream a handler was writing to (a buffered file, stderr):
    a worker forked in the middle of another thread's log line would block for
    ever on its first own line."""
    held = []
    try:
        for handler in _logging_handlers():
            lock = getattr(handler, "lock", None)
            if lock is not None:
                lock.acquire()
                held.append(lock)
        yield
    finally:
        for lock in reversed(held):
            try:
                lock.release()
            except RuntimeError:
                pass    # in the child, logging has reset it already


def _fork():
    """os.fork() with no other thread of this process inside a logging handler."""
    with _handlers_idle():
        return os.fork()


class InterProcessQueue(object):
    """Frames to and from forked workers: in the main process an input queue
    (the stop marker first) sent by one thread per worker and an output queue
    filled by the result thread; in a worker, its end of the socket pair."""

    TIMEOUT = 120

    def __init__(self, logger=None, finish_on_error=False):
        self.logger = logger or logging.getLogger(__name__)
        self.finish_on_error = finish_on_error
        self._input = _queue.PriorityQueue()
        self._output = _queue.Queue()
        self._sequence = itertools.count()
        self._worker = None
        self._workers = {}
        self._result_thread = None

    @property
    def in_worker(self):
        return self._worker is not None

    def fork(self):
        assert not self.in_worker, "Can fork from main process only"
        parent_end, child_end = socket.socketpair()
        for end in (parent_end, child_end):
            end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 0)
            end.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 0)
            end.settimeout(self.TIMEOUT)
        pid = _fork()
        if pid == 0:
            parent_end.close()
            for worker in self._workers.values():
                if worker is not None:
                    worker.socket.close()
            self._workers = {}
            self._input = _queue.PriorityQueue()
            self._result_thread = None
            self._worker = child_end
            return 0
        child_end.close()
        thread = threading.Thread(target=self._sender, args=(pid, parent_end), name="IPQ sender #%d" % pid)
        thread.daemon = True
        self._workers[pid] = Worker(parent_end, thread)
        thread.start()
        return pid

    def _sender(self, pid, sock):
        self.logger.info("Starting thread for worker process #%s", pid)
        try:
            while True:
                item = self._input.get()
                try:
                    _send_frame(sock, item[2])
                except Exception as ex:
                    self._input.put(item)
                    self.logger.error("Error occurred in worker thread for process #%s: %s", pid, ex)
                    return
                if item[0] == _STOP_RANK:
                    return
        finally:
            self.logger.info("Terminating thread for worker process #%s", pid)

    def _enqueue(self, data):
        rank = _STOP_RANK if data == _STOP else _DATA_RANK
        self._input.put((rank, next(self._sequence), data))

    def put(self, value):
        data = _frame(value)
        if self.in_worker:
            _send_frame(self._worker, data)
        else:
            self._enqueue(data)

    def get(self, timeout=None):
        if self.in_worker:
            deadline = None if timeout is None else time.time() + timeout
            while True:
                left = None if deadline is None else max(deadline - time.time(), 0)
                try:
                    ready, _, _ = select.select([self._worker], [], [], left)
                    break
                except InterruptedError:
                    continue
            if not ready:
                raise _queue.Empty()
            data = read_frame(self._worker)
        else:
            data = self._output.get(timeout=timeout)
        return pickle.loads(data) if data else data

    def put_to_output(self, value):
        self._output.put(_frame(value))

    def qsize(self):
        return self._input.qsize()

    def start(self):
        self._result_thread = threading.Thread(target=self._results, name="IPQ results")
        self._result_thread.daemon = True
        self._result_thread.start()

    def _live(self):
        return {worker.socket: pid for pid, worker in self._workers.items() if worker is not None}

    def _results(self):
        me = os.getpid()
        self.logger.info("Starting result thread of main process #%s", me)
        try:
            while True:
                live = self._live()
                if not live:
                    return
                try:
                    ready, _, _ = select.select(list(live), [], [], 1)
                except InterruptedError:
                    continue
                for sock in ready:
                    pid = live[sock]
                    try:
                        data = read_frame(sock)
                    except OSError as ex:
                        if ex.errno not in (errno.EPIPE, errno.ECONNRESET):
                            raise
                        data = b""
                    if data:
                        self._output.put(data)
                        continue
                    self.logger.warning("Removing worker #%s, probably socket closed by remote peer", pid)
                    self._workers[pid] = None
                    if self.finish_on_error:
                        self.logger.error("Worker %s failed, shutting down. Kill %s", pid, me)
                        os.kill(me, signal.SIGTERM)
                        return
        except Exception as ex:
            self.logger.error("Error occurred in result thread of main process #%s: %s", me, ex)
        finally:
            self.logger.info("Terminating result thread of main process #%s", me)

    def stop(self):
        for _ in self._workers:
            self._enqueue(_STOP)

    def join(self):
        for pid in self._workers:
            try:
                return os.waitpid(pid, 0)[1]
            except ChildProcessError:
                continue
        return None


# Pid files -----------------------------------------------------------------

def _cmdline(pid):
    try:
        with open("/proc/{}/cmdline".format(pid), "rb") as f:
            return f.read()
    except OSError:
        return None


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def write_pidfile(fd, pid=None):
    """Writes the pid padded with blanks (or only blanks) at the start of the file."""
    text = "" if pid is None else str(pid)
    os.lseek(fd, 0, os.SEEK_SET)
    os.write(fd, text.ljust(PIDFILE_WIDTH).encode("ascii"))
    os.fsync(fd)


def take_over_pidfile(path, logger, sleep=time.sleep):
    """Ends the previous instance named by the pid file and writes our pid there.

    The file is locked while this runs, and the process named there is ended
    only when it runs the same program as we do (its command line equals ours):
    a pid left in a stale file may by now belong to any other process."""
    me = os.getpid()
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            try:
                content = os.read(fd, 64).decode("ascii", "replace").strip()
                previous = int(content) if content else None
                if previous is not None and previous != me:
                    if _cmdline(previous) not in (None, _cmdline(me)):
                        logger.warning("Pid file %s names PID #%d, which runs another program: left alone",
                                       path, previous)
                    elif _pid_alive(previous):
                        logger.info("Killing previous instance with PID #%d", previous)
                        os.kill(previous, signal.SIGTERM)
                        while _pid_alive(previous) and _cmdline(previous) == _cmdline(me):
                            sleep(1)
                            os.kill(previous, signal.SIGKILL)
            except Exception:
                pass
            write_pidfile(fd, me)
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        os.close(fd)


def blank_pidfile(path):
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    except OSError:
        return
    try:
        write_pidfile(fd, None)
    finally:
        os.close(fd)


# Workers -------------------------------------------------------------------

class Process(object):
    def __init__(self, queue=None):
        self.pid = None
        self.queue = queue
        self._reaped = False

    def start(self):
        pid = self.queue.fork() if self.queue is not None else _fork()
        if pid:
            self.pid = pid
            return pid
        try:
            self.pid = os.getpid()
            self.run()
        finally:
            os._exit(0)

    def run(self):
        pass

    def join(self):
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        # Its pid may now name any other process: it is never signalled again.
        self._reaped = True

    def is_alive(self):
        return self.pid is not None and not self._reaped and _pid_alive(self.pid)


class Slave(Process):
    """A worker: takes values from the queue and processes them until the stop marker."""

    def __init__(self, log, pidfile, queue):
        super(Slave, self).__init__(queue)
        self.logger = log
        self.mypid = None
        self.pidfile = pidfile

    def _on_signal(self, signum, frame):
        self.logger.info("Process #%s worker: caught signal %d. Terminating.", self.mypid, signum)
        os._exit(signum)

    def run(self):
        self.mypid = os.getpid()
        for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, self._on_signal)
        if self.pidfile:
            take_over_pidfile(self.pidfile, self.logger)
        try:
            self.on_start()
        except Exception:
            self.logger.exception("Process #%s worker: unhandled exception during initialization.", self.mypid)
            return
        self.logger.info("Process #%s worker: started.", self.mypid)
        try:
            self.main()
        except Exception:
            self.logger.exception("Process #%s worker: unhandled exception in the main loop.", self.mypid)
        try:
            self.on_stop()
        except Exception:
            self.logger.exception("Process #%s worker: unhandled exception during finalization.", self.mypid)
        self.logger.info("Process #%s worker: stopped.", self.mypid)
        if self.pidfile:
            blank_pidfile(self.pidfile)

    def main(self):
        while True:
            data = self.queue.get()
            # The stop marker (None) or the end of the stream; other values,
            # 0 or "" included, are work.
            if data is None or data == b"":
                return
            self.process(data)

    def process(self, data):
        raise NotImplementedError

    def on_start(self):
        pass

    def on_stop(self):
        pass


class Master(metaclass=SingletonMeta):
    """The main process: builds, starts, feeds, stops and waits for its workers."""

    def __init__(self, logger):
        self.logger = logger
        self.queue = InterProcessQueue(logger, finish_on_error=self.finish_on_error)
        self.processes = None

    @property
    def finish_on_error(self):
        return False

    def _slaves_builder(self):
        raise NotImplementedError

    def init(self):
        if self.processes is not None:
            return
        self.logger.debug("Initializing sub-process workers.")
        processes = []
        for slave in self._slaves_builder():
            if not isinstance(slave, Slave):
                raise TypeError("First argument should be a subclass of `process.Slave` class.")
            processes.append(slave)
        self.processes = processes

    def start(self):
        for process in self.processes:
            process.start()
            self.logger.info("Started worker sub-process with PID #%d.", process.pid)
        self.queue.start()

    def stop(self):
        self.logger.info("Signaling %r sub-process workers.", [process.pid for process in self.processes or ()])
        self.queue.stop()

    def process(self, data):
        self.queue.put(data)

    def join(self, maxwait=None):
        self.logger.info("Waiting for sub-process workers to terminate" +
                         (" in maximum {}s".format(maxwait) if maxwait is not None else ""))
        done = threading.Event()
        if maxwait is not None:
            def watchdog():
                if not done.wait(maxwait):
                    self.logger.warning("Sub-process workers were not exited in reasonable time. Killing them.")
                    self.destroy()
            threading.Thread(target=watchdog, name="Master watchdog", daemon=True).start()
        for process in self.processes or ():
            process.join()
        done.set()
        self.logger.info("All sub-process workers are stopped.")

    def destroy(self):
        for process in self.processes or ():
            if process.is_alive():
                try:
                    os.kill(process.pid, signal.SIGKILL)
                    self.logger.info("Killed process worker #%d", process.pid)
                except OSError:
                    pass

    def __del__(self):
        try:
            self.destroy()
        except Exception:
            pass


# Restarting as root --------------------------------------------------------

# The environment a restarted local service keeps (sudo passes these and no others).
RUN_AS_ROOT_ENV = ("DROVIK_CONFIG", "LANG", "LC_ALL", "TZ")


def run_as_root():
    """In a local installation, restarts the process as root through password-less
    sudo, telling it the user who started it (DROVIK_USER)."""
    from drovik.common.config import Registry
    from drovik.common.os.user import SERVICE_USER_ENV, User

    if Registry().common.installation != "LOCAL" or os.environ.get(SERVICE_USER_ENV):
        return
    if os.geteuid() == 0 or not User.can_root:
        return
    args = [
        "[drovik] New Service",
        "--preserve-env=" + ",".join(RUN_AS_ROOT_ENV),
        "-n",
        "PYTHONPATH=/vantry",
        "{}={}".format(SERVICE_USER_ENV, getpass.getuser()),
        sys.executable,
        os.path.abspath(sys.argv[0]),
    ]
    try:
        os.execv("/usr/bin/sudo", args)
    except OSError:
        pass
