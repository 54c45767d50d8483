"""Code run in forked children, calls over pipes, and pools built on them.

    with Subprocess(title="worker", check_status=True) as sp:
        sp.result = compute()          # runs in a forked child
    sp.result                          # ... and comes back to the parent

The parent skips the block: only `result` (or the child's exception) comes
back. Pipe frames: a 4-byte little-endian length and the pickled value.
"""

import logging
import os
import pickle
import select
import signal
import struct
import sys
import threading
import time
import uuid

PROCESS_TITLE_DELIMITER = " :: "

__all__ = [
    "PROCESS_TITLE_DELIMITER", "Subprocess", "SubprocessAborted", "reinit_gevent", "reset_logging_locks",
    "PipeQueue", "PipeRPC", "PipeRPCServer", "PipeRPCException", "PipeRPCBusyError", "PipeRPCUnknownMethod",
    "SubprocessPool", "ThreadPool", "WorkersPool",
]


class SubprocessAborted(Exception):
    """The child ended without handing back a result (killed, crashed)."""


# Pipe frames -----------------------------------------------------------------

def _write_all(fd, data, using_gevent=False):
    view = memoryview(data)
    while view:
        try:
            if using_gevent:
                import gevent.os
                written = gevent.os.nb_write(fd, view)
            else:
                written = os.write(fd, view)
        except InterruptedError:
            continue
        view = view[written:]


def read_exactly(read, size):
    """Exactly `size` bytes from read(n) calls (interrupted ones repeated), or
    b"" when the stream ends first."""
    chunks = []
    while size:
        try:
            chunk = read(size)
        except InterruptedError:
            continue
        if not chunk:
            return b""
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def _read_exactly(fd, size, using_gevent=False):
    if using_gevent:
        import gevent.os
        return read_exactly(lambda n: gevent.os.nb_read(fd, n), size)
    return read_exactly(lambda n: os.read(fd, n), size)


def _write_frame(fd, value, using_gevent=False):
    data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    _write_all(fd, struct.pack("<I", len(data)) + data, using_gevent)


def _read_frame(fd, using_gevent=False):
    head = _read_exactly(fd, 4, using_gevent)
    if len(head) < 4:
        return b""
    (size,) = struct.unpack("<I", head)
    data = _read_exactly(fd, size, using_gevent)
    return pickle.loads(data) if data else b""


def _readable(fd, timeout, using_gevent=False):
    if using_gevent:
        import gevent.select
        ready, _, _ = gevent.select.select([fd], [], [], timeout)
        return bool(ready)
    deadline = None if timeout is None else time.time() + timeout
    while True:
        left = None if deadline is None else max(deadline - time.time(), 0)
        try:
            ready, _, _ = select.select([fd], [], [], left)
            return bool(ready)
        except InterruptedError:
            continue


def _close(*fds):
    for fd in fds:
        if fd is not None:
            try:
                os.close(fd)
            except OSError:
                pass


# Fork helpers ----------------------------------------------------------------

def reset_logging_locks():
    """Gives the logging module and every handler a fresh lock: a lock held by
    another thread at the fork would stay held for ever in the child."""
    logging._lock = threading.RLock()
    loggers = [logging.getLogger()] + [logger for logger in logging.Logger.manager.loggerDict.values()
                                       if isinstance(logger, logging.Logger)]
    for logger in loggers:
        for handler in logger.handlers:
            handler.createLock()


def reinit_gevent():
    """Makes the event library usable in a forked child with a fresh default hub."""
    for signum in range(1, signal.NSIG):
        if signum in (signal.SIGSTOP, signal.SIGKILL, signal.SIGPIPE):
            continue
        try:
            signal.signal(signum, signal.SIG_DFL)
        except (OSError, ValueError, RuntimeError):
            pass
    import gevent
    import greenlet
    gevent.reinit()
    hub = gevent.get_hub()
    hub._threadpool = None
    current = greenlet.getcurrent()
    if current.parent is not None:
        # Forked from a greenlet that runs on the hub: it goes on alone. The
        # dying hub returns to it instead of waking the other greenlets'
        # root, which belongs to the parent process's work.
        root = current
        while root.parent is not None:
            root = root.parent
        current.parent = root
        hub.parent = current
    print_exception = hub.print_exception
    hub.print_exception = lambda *args, **kwargs: None
    try:
        hub.destroy(destroy_loop=True)
    finally:
        hub.print_exception = print_exception
    hub = gevent.get_hub(default=True)
    if not getattr(hub.loop, "default", False):
        raise RuntimeError("Could not create libev default event loop.")


def _set_title(title):
    from kernel.util.console import setProcTitle
    setProcTitle(title)


# Subprocess --------------------------------------------------------------------

class Subprocess(object):
    """Runs the `with` block in a forked child; sets `result` in the parent from
    what the block set, or raises the child's exception."""

    recursive = False
    current = None
    lock = threading.RLock()
    MAX_STDERR_SIZE = 64 << 10

    def __init__(self, title=None, check_status=False, logger=None, using_gevent=False, privileged=False,
                 watchdog=False, on_fork=None, silent_exceptions=None):
        self.title = title
        self.check_status = check_status
        self.logger = logger or logging.getLogger(__name__)
        self.using_gevent = using_gevent
        self.privileged = privileged
        self.watchdog = watchdog
        self.on_fork = on_fork
        self.silent_exceptions = tuple(silent_exceptions or ())
        self.pid = None
        self.result = None
        self.exit_status = None
        self._in_place = False
        self._child = False
        self._result_r = self._result_w = None
        self._stderr_r = self._stderr_w = None
        self._signal_r = self._signal_w = None
        self._watchdog_event = threading.Event()
        self._skipped = None
        self._privileges = None

    def __enter__(self):
        if Subprocess.recursive:
            self._in_place = True
            return self
        with Subprocess.lock:
            self._result_r, self._result_w = os.pipe()
            self._stderr_r, self._stderr_w = os.pipe()
            self._signal_r, self._signal_w = os.pipe()
            if self.using_gevent:
                import gevent
                pid = gevent.fork()
            else:
                pid = os.fork()
        if pid == 0:
            self._enter_child()
            return self
        self.pid = pid
        _close(self._result_w, self._stderr_w, self._signal_w)
        self._result_w = self._stderr_w = self._signal_w = None
        if self.watchdog:
            self._start_watchdog()
        # The parent does not run the block.
        from drovik.common.context import SkippedBlock
        self._skipped = SkippedBlock(sys._getframe(1))
        return self

    def _enter_child(self):
        self._child = True
        reset_logging_locks()
        if self.on_fork is not None:
            self.on_fork()
        if self.using_gevent:
            reinit_gevent()
        _close(self._result_r, self._stderr_r, self._signal_r)
        self._result_r = self._stderr_r = self._signal_r = None
        Subprocess.recursive = True
        Subprocess.current = self
        if self.check_status:
            os.dup2(self._stderr_w, 2)
        if self.title:
            _set_title(self.title)
        if self.privileged:
            from drovik.common.os.user import User
            self._privileges = User.Privileges()
            self._privileges.__enter__()

    def _start_watchdog(self):
        event, pid, fd, seconds = self._watchdog_event, self.pid, self._signal_r, self.watchdog

        def killer():
            if not event.wait(seconds):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

        def listener():
            try:
                while os.read(fd, 4096):
                    pass
            except OSError:
                pass
            event.set()

        for target in (killer, listener):
            threading.Thread(target=target, name="Subprocess watchdog #%d" % pid, daemon=True).start()
        self._signal_r = None  # the listener owns it now

    def stop_watchdog(self):
        """In the child: ends the parent's supervision."""
        _close(self._signal_w)
        self._signal_w = None

    def __exit__(self, exc_type, exc_value, tb):
        if self._in_place:
            return False
        if self._child:
            self._exit_child(exc_type, exc_value, tb)
        skipped = self._skipped.end(exc_type)
        self._exit_parent()
        return skipped

    def _exit_child(self, exc_type, exc_value, tb):
        error = exc_value if exc_type is not None else None
        try:
            if error is not None and not isinstance(error, self.silent_exceptions):
                self.logger.error("Error in subprocess:", exc_info=(exc_type, exc_value, tb))
            try:
                data = pickle.dumps((self.result, error), pickle.HIGHEST_PROTOCOL)
            except Exception as ex:
                data = pickle.dumps((None, ex), pickle.HIGHEST_PROTOCOL)
            _write_all(self._result_w, data)
            _close(self._result_w, self._stderr_w, self._signal_w)
        except BaseException:
            self.logger.error("Error in subprocess:", exc_info=True)
        finally:
            os._exit(1 if error is not None else 0)

    def _exit_parent(self):
        # Both pipes are read together: a child that writes much to standard
        # error would otherwise block on it while we wait for its result.
        result, stderr = [], []
        stderr_size = [0]

        def keep(fd, chunk):
            if fd == self._result_r:
                result.append(chunk)
            elif stderr_size[0] < self.MAX_STDERR_SIZE:
                stderr.append(chunk[:self.MAX_STDERR_SIZE - stderr_size[0]])
                stderr_size[0] += len(stderr[-1])

        exited = _ChildExit(self.pid, self.using_gevent)
        try:
            _read_until_exit([self._result_r, self._stderr_r], exited, keep, self.using_gevent)
            status = exited.status()
        finally:
            exited.close()
        self.exit_status = status
        if status and self.check_status:
            self.logger.error("Subprocess '%s' exited with status %s, stderr: %s", self.title, status,
                              b"".join(stderr).decode("utf-8", "replace"))
        _close(self._result_r, self._stderr_r, self._signal_r)
        self._result_r = self._stderr_r = self._signal_r = None
        self._watchdog_event.set()
        data = b"".join(result)
        if not data:
            raise SubprocessAborted("Subprocess '{}' (pid {}) ended with status {} and no result".format(
                self.title, self.pid, status))
        self.result, error = pickle.loads(data)
        if error is not None:
            raise error


def _read_until_exit(fds, exited, keep, using_gevent):
    """Reads the pipes to their end, handing each chunk to keep(fd, chunk).

    The end of a pipe is not the only way out: once the child has exited,
    everything it wrote already waits in the pipes. A copy of a write end in
    another process (a fork from another thread while the pipes were open)
    would otherwise keep the parent waiting for an end that never comes."""
    if using_gevent:
        import gevent.select
        wait_readable = gevent.select.select
    else:
        wait_readable = select.select
    fds = list(fds)
    while fds:
        watched = fds + exited.fds()
        try:
            ready, _, _ = wait_readable(watched, [], [], exited.poll_interval())
        except InterruptedError:
            continue
        if exited.ready(ready):
            _drain(fds, keep)
            return
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except InterruptedError:
                continue
            if chunk:
                keep(fd, chunk)
            else:
                fds.remove(fd)


def _drain(fds, keep):
    """What the pipes hold now, without waiting for more."""
    for fd in fds:
        os.set_blocking(fd, False)
        while True:
            try:
                chunk = os.read(fd, 65536)
            except (BlockingIOError, InterruptedError):
                break
            if not chunk:
                break
            keep(fd, chunk)


class _ChildExit(object):
    """Tells when a forked child has exited and collects its status.

    A process descriptor becomes readable when the child exits, whether or not
    anybody gets SIGCHLD: the event library learns of its children's ends
    only through that signal, and a process whose signal handler was replaced
    or whose signal went astray would wait for ever. Without process
    descriptors (an old kernel) the child is polled instead."""

    POLL_INTERVAL = 0.5

    def __init__(self, pid, using_gevent):
        self.pid = pid
        self.using_gevent = using_gevent
        self._fd = None
        self._status = None
        self._reaped = False
        try:
            self._fd = os.pidfd_open(pid)
        except (AttributeError, OSError):
            pass

    def fds(self):
        return [] if self._fd is None else [self._fd]

    def poll_interval(self):
        return None if self._fd is not None else self.POLL_INTERVAL

    def ready(self, readable):
        if self._fd is not None:
            return self._fd in readable
        return self._try_reap()

    def _try_reap(self):
        if self._reaped:
            return True
        try:
            pid, status = _raw_waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            # Reaped by the event library's SIGCHLD handler: its child watcher holds the status.
            self._reaped = True
            self._status = self._status_from_event_library()
            return True
        if pid == 0:
            return False
        self._reaped, self._status = True, status
        return True

    def status(self):
        """Waits for the child's end; its wait status (none when another reaper took it and
        kept nothing)."""
        if self._reaped:
            return self._status
        if self._fd is not None:
            # The pipes ended first: the child is on its way out.
            _wait_readable_for_ever(self._fd, self.using_gevent)
            if self._try_reap():
                return self._status
        while True:
            try:
                if self.using_gevent:
                    import gevent.os
                    return gevent.os.waitpid(self.pid, 0)[1]
                return os.waitpid(self.pid, 0)[1]
            except InterruptedError:
                continue
            except ChildProcessError:
                return None

    def _status_from_event_library(self):
        if not self.using_gevent:
            return None
        import gevent.os
        for _ in range(10):
            pid, status = gevent.os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return status
            # The watcher's callback runs on the event loop's next turn.
            gevent.sleep(0)
        return None

    def close(self):
        if self._fd is not None:
            _close(self._fd)
            self._fd = None


def _wait_readable_for_ever(fd, using_gevent):
    if using_gevent:
        import gevent.select
        wait_readable = gevent.select.select
    else:
        wait_readable = select.select
    while True:
        try:
            wait_readable([fd], [], [])
            return
        except InterruptedError:
            continue


def _raw_waitpid(pid, options):
    """The system's waitpid, also where the event library replaced os.waitpid (never importing
    the library: its first import decides which thread owns the default event loop)."""
    monkey = sys.modules.get("gevent.monkey")
    if monkey is not None and monkey.is_module_patched("os"):
        return monkey.get_original("os", "waitpid")(pid, options)
    return os.waitpid(pid, options)


# Pipe queue and RPC ------------------------------------------------------------

class PipeQueue(object):
    """Two pipes between a process and a forked worker, with at most `size`
    requests outstanding from the main side."""

    def __init__(self, size=1, using_gevent=False):
        self.size = size
        self.using_gevent = using_gevent
        self.outstanding = 0
        self._to_worker_r, self._to_worker_w = os.pipe()
        self._to_main_r, self._to_main_w = os.pipe()
        if using_gevent:
            for fd in (self._to_worker_r, self._to_worker_w, self._to_main_r, self._to_main_w):
                os.set_blocking(fd, False)

    def main_put(self, data):
        if self.outstanding >= self.size:
            return False
        self.outstanding += 1
        try:
            _write_frame(self._to_worker_w, data, self.using_gevent)
        except BaseException:
            self.outstanding -= 1
            raise
        return True

    def main_get(self, timeout=None):
        if not _readable(self._to_main_r, timeout, self.using_gevent):
            return False, None
        value = _read_frame(self._to_main_r, self.using_gevent)
        self.outstanding -= 1
        return True, value

    def worker_put(self, data):
        _write_frame(self._to_main_w, data, self.using_gevent)

    def worker_get(self, timeout=None):
        if not _readable(self._to_worker_r, timeout, self.using_gevent):
            return False, None
        return True, _read_frame(self._to_worker_r, self.using_gevent)


class PipeRPCException(Exception):
    pass


class PipeRPCBusyError(PipeRPCException):
    pass


class PipeRPCUnknownMethod(PipeRPCException):
    pass


class PipeRPC(PipeQueue):
    """Calls a method of the PipeRPCServer on the other side, one call at a time."""

    def __init__(self, using_gevent=False):
        super(PipeRPC, self).__init__(1, using_gevent)
        self.lock = threading.RLock()

    def __call__(self, method, *args, **kwargs):
        with self.lock:
            if not self.main_put((method, args, kwargs)):
                raise PipeRPCBusyError("Cannot make call: pipe is busy")
            _, answer = self.main_get()
        result, error = answer
        if error is not None:
            raise error
        return result


class PipeRPCServer(object):
    """Serves the calls arriving over a PipeRPC with its own methods."""

    def __init__(self, rpc):
        self.rpc = rpc
        self.running = False

    def __stop__(self):
        self.running = False

    def __call__(self, timeout=None):
        self.running = True
        while self.running:
            ok, call = self.rpc.worker_get(timeout)
            if not ok:
                continue
            if not call:
                return  # the other side is gone
            name, args, kwargs = call
            result, error = None, None
            try:
                method = getattr(self, name, None)
                if method is None or not callable(method):
                    raise PipeRPCUnknownMethod("method '{}' not found".format(name))
                result = method(*args, **kwargs)
            except BaseException as ex:
                error = ex
            try:
                self.rpc.worker_put((result, error))
            except (pickle.PicklingError, TypeError, AttributeError) as ex:
                self.rpc.worker_put((None, ex))


# Pools -----------------------------------------------------------------------

def _spawn(target, using_gevent):
    if using_gevent:
        import gevent
        return gevent.spawn(target)
    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread


class SubprocessPool(object):
    """Jobs, each in its own forked child, at most `size` of them uncollected."""

    def __init__(self, size, using_gevent=False, logger=None, silent_exceptions=None):
        self.size = size
        self.using_gevent = using_gevent
        self.logger = logger or logging.getLogger(__name__)
        self.silent_exceptions = silent_exceptions
        self._workers = {}
        self._subprocesses = {}
        self._results = {}
        self._pending = set()

    def _run(self, job_id, func, args, kws, title, watchdog):
        sp = Subprocess(title=title, logger=self.logger, using_gevent=self.using_gevent,
                        silent_exceptions=self.silent_exceptions, watchdog=watchdog)
        self._subprocesses[job_id] = sp
        try:
            with sp:
                sp.result = func(*args, **kws)
            return sp.result, None
        except BaseException as ex:
            return None, ex

    def spawn(self, func, args=(), kws=None, title=None, watchdog=None):
        if len(self._workers) >= self.size:
            return None
        job_id = uuid.uuid4().hex
        kws = kws or {}

        def job():
            self.logger.debug("Starting subprocess job %s", job_id)
            outcome = self._run(job_id, func, args, kws, title, watchdog)
            self._results[job_id] = outcome
            self._pending.discard(job_id)
            self.logger.debug("Subprocess job %s finished", job_id)

        self._pending.add(job_id)
        self._workers[job_id] = _spawn(job, self.using_gevent)
        return job_id

    def pending_jobs(self):
        return [job_id for job_id in self._workers if job_id not in self._results]

    def ready_jobs(self):
        return [job_id for job_id in self._workers if job_id in self._results]

    def raw_result(self, job_id):
        outcome = self._results.pop(job_id)
        self._workers.pop(job_id, None)
        self._subprocesses.pop(job_id, None)
        return outcome

    def result(self, job_id):
        result, error = self.raw_result(job_id)
        if error is not None:
            raise error
        return result

    def kill(self, job_id, sig=signal.SIGTERM):
        sp = self._subprocesses.get(job_id)
        if sp is not None and sp.pid:
            try:
                os.kill(sp.pid, sig)
            except OSError:
                pass


class ThreadPool(SubprocessPool):
    """The same interface; jobs run directly in their threads (or greenlets)."""

    def _run(self, job_id, func, args, kws, title, watchdog):
        try:
            return func(*args, **kws), None
        except BaseException as ex:
            return None, ex

    def kill(self, job_id, sig=signal.SIGTERM):
        pass


class WorkersPool(object):
    """Worker processes, each serving calls with its own thread pool running `func`."""

    class RPCServer(PipeRPCServer):
        def __init__(self, rpc, func, threads_pool_size, using_gevent, logger):
            super(WorkersPool.RPCServer, self).__init__(rpc)
            self.func = func
            self.pool = ThreadPool(threads_pool_size, using_gevent=using_gevent, logger=logger)

        def ping(self):
            return True

        def spawn(self, *args, **kwargs):
            return self.pool.spawn(self.func, args, kwargs)

        def ready_jobs(self):
            return self.pool.ready_jobs()

        def result(self, job_id):
            return self.pool.result(job_id)

    def __init__(self, func, size, threads_pool_size, using_gevent=False, title=None, logger=None,
                 silent_exceptions=None):
        self.func = func
        self.size = size
        self.threads_pool_size = threads_pool_size
        self.using_gevent = using_gevent
        self.title = title or "WorkersPool"
        self.logger = logger or logging.getLogger(__name__)
        self.silent_exceptions = silent_exceptions
        self._rpcs = []
        self._pool = None
        self._jobs = {}

    def _serve(self, rpc):
        WorkersPool.RPCServer(rpc, self.func, self.threads_pool_size, self.using_gevent, self.logger)()

    def start(self):
        if self._pool is not None:
            return
        self._pool = SubprocessPool(self.size, using_gevent=self.using_gevent, logger=self.logger,
                                    silent_exceptions=self.silent_exceptions)
        for index in range(self.size):
            rpc = PipeRPC(using_gevent=self.using_gevent)
            self._pool.spawn(self._serve, (rpc,), {}, title="{} #{}".format(self.title, index))
            self._rpcs.append(rpc)
        for rpc in self._rpcs:
            assert rpc("ping"), "worker does not answer"

    def stop(self):
        for rpc in self._rpcs:
            rpc("__stop__")

    def kill(self, sig=signal.SIGTERM):
        for job_id in list(self._pool._subprocesses if self._pool else ()):
            self._pool.kill(job_id, sig)

    def spawn(self, *args, **kwargs):
        for rpc in self._rpcs:
            job_id = rpc("spawn", *args, **kwargs)
            if job_id is not None:
                self._jobs[job_id] = rpc
                return job_id
        return None

    def ready_jobs(self):
        return [job_id for rpc in self._rpcs for job_id in rpc("ready_jobs")]

    def result(self, job_id):
        return self._jobs.pop(job_id)("result", job_id)
