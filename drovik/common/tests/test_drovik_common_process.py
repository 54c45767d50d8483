"""drovik.common process, daemon and profiler: frames to forked workers, the
pid-file take-over, restarting under sudo, daemons and profiles."""

import base64
import logging
import marshal
import os
import pickle
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types
import zlib

import pytest
from vqtest.common.process import wait_for

from __tests__.drovik.common.tests import fakes

from drovik.common import process
from drovik.common.errors import DataSizeError
from drovik.common.process import InterProcessQueue, Master, Slave
from drovik.common.profiler import Profiler

logger = logging.getLogger("test_process")

# How long a test waits for something that takes milliseconds on an idle
# machine: far beyond what a loaded one needs, so that only a fault gets there.
PATIENCE = 60


def wait_until(predicate, what):
    wait_for(predicate, PATIENCE, what, sleep_time=0.01)


def run_fresh(code, timeout=60, **env):
    """Runs code in a fresh process of this executable."""
    environment = dict(os.environ, K_PYTHON_ENTRY_POINT=":main", **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment, capture_output=True,
                          text=True, timeout=timeout)


def read_or_empty(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def child_exits(pid):
    _, status = os.waitpid(pid, 0)
    return status


def test_frame_size_limit():
    overhead = len(pickle.dumps(b"x" * (1 << 20), pickle.HIGHEST_PROTOCOL)) - (1 << 20)
    assert len(pickle.dumps(b"x" * (2 << 20), pickle.HIGHEST_PROTOCOL)) - (2 << 20) == overhead
    q = InterProcessQueue(logger)
    q.put(b"x" * (process.DATA_LIMIT - overhead))
    assert q.qsize() == 1
    with pytest.raises(DataSizeError, match="Too large data size: {}".format(process.DATA_LIMIT + 1)):
        q.put(b"x" * (process.DATA_LIMIT - overhead + 1))
    assert q.qsize() == 1


def test_workers_echo_and_stop_markers_come_first():
    q = InterProcessQueue(logger)
    gate_out, gate_in = os.pipe()
    pid = q.fork()
    if pid == 0:
        try:
            os.read(gate_out, 1)    # the main process has queued everything
            seen = []
            while True:
                value = q.get()
                seen.append(len(value) if isinstance(value, bytes) else value)
                if value is None:
                    break
            q.put(seen)
            try:
                q.get(timeout=1)
                q.put("unexpected value")
            except queue.Empty:
                q.put("empty")
        finally:
            os._exit(0)
    os.close(gate_out)
    try:
        q.start()
        q.put(b"x" * (1 << 20))   # the sender thread is stuck on this one while the rest is queued
        wait_until(lambda: q.qsize() == 0, "the sender thread to take the first value")
        q.put("later 1")
        q.put("later 2")
        q.stop()
        os.write(gate_in, b"!")
    finally:
        os.close(gate_in)
    assert q.get(timeout=PATIENCE) == [1 << 20, None]   # the stop marker overtook the queued data
    assert q.get(timeout=PATIENCE) == "empty"
    assert os.WIFEXITED(q.join())
    assert q.qsize() == 2


class _WatchedLock(object):
    """A handler's lock that tells when a thread had to wait for it."""

    def __init__(self):
        self._lock = threading.RLock()
        self.contended = threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(blocking=False):
            return True
        self.contended.set()
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    def _at_fork_reinit(self):
        self._lock._at_fork_reinit()

    __enter__ = acquire

    def __exit__(self, *exc_info):
        self.release()


class _BufferedLike(logging.Handler):
    """Writes under a lock of its own, as a buffered stream does (no fork resets
    it); a line "hold" stays inside the write until `go_on` is set."""

    def __init__(self):
        super(_BufferedLike, self).__init__()
        self.lock = _WatchedLock()
        self.stream_lock = threading.Lock()
        self.inside = threading.Event()
        self.go_on = threading.Event()

    def emit(self, record):
        with self.stream_lock:
            if record.getMessage() == "hold":
                self.inside.set()
                self.go_on.wait()


def test_a_worker_forked_while_another_thread_logs_can_log():
    handler = _BufferedLike()
    log = logging.getLogger("test_process.fork")
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    q = InterProcessQueue(logger)
    forked = []

    def fork_worker():
        pid = q.fork()
        if pid == 0:
            try:
                log.info("the worker's own line")
                q.put("logged")
            finally:
                os._exit(0)
        forked.append(pid)

    holder = threading.Thread(target=log.info, args=("hold",))
    forker = threading.Thread(target=fork_worker)
    try:
        holder.start()
        assert handler.inside.wait(PATIENCE)
        forker.start()
        # The fork waits until the other thread has left the handler.
        assert handler.lock.contended.wait(PATIENCE), "forked while another thread was inside a handler"
        handler.go_on.set()
        forker.join(PATIENCE)
        q.start()
        assert q.get(timeout=PATIENCE) == "logged"
        q.stop()
        assert os.WIFEXITED(q.join())
        del forked[:]       # reaped
    finally:
        handler.go_on.set()
        holder.join(PATIENCE)
        forker.join(PATIENCE)
        for pid in forked:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        log.removeHandler(handler)


class EchoSlave(Slave):
    def process(self, data):
        self.queue.put((self.mypid, data * 2))


class EchoMaster(Master):
    def __init__(self, logger, pidfiles):
        self.pidfiles = pidfiles
        super(EchoMaster, self).__init__(logger)

    def _slaves_builder(self):
        for path in self.pidfiles:
            yield EchoSlave(self.logger, path, self.queue)


def test_master_and_slaves(tmp_path):
    pidfiles = [str(tmp_path / "w1.pid"), str(tmp_path / "w2.pid")]
    master = EchoMaster(logger, pidfiles)
    try:
        master.init()
        master.init()
        assert len(master.processes) == 2
        master.start()
        for value in range(6):      # 0 is work too, not a stop marker
            master.process(value)
        results = [master.queue.get(timeout=PATIENCE) for _ in range(6)]
        assert sorted(doubled for _, doubled in results) == [0, 2, 4, 6, 8, 10]
        pids = {pid for pid, _ in results} & {p.pid for p in master.processes}
        assert pids
        for path, worker in zip(pidfiles, master.processes):
            wait_until(lambda: read_or_empty(path) == str(worker.pid).ljust(16), "the pid in " + path)
        master.stop()
        master.join(maxwait=PATIENCE)
        for path in pidfiles:
            with open(path) as f:
                assert f.read() == " " * 16
    finally:
        master.destroy()
        del EchoMaster.instance


def test_a_joined_worker_is_left_alone(monkeypatch):
    worker = process.Process()
    worker.start()
    worker.join()
    monkeypatch.setattr(process, "_pid_alive", lambda pid: True)     # its pid taken by another process
    assert not worker.is_alive()
    killed = []
    monkeypatch.setattr(process.os, "kill", lambda pid, signum: killed.append(pid))
    Master.destroy(types.SimpleNamespace(processes=[worker], logger=logger))
    assert killed == []


def test_master_refuses_other_workers():
    class Wrong(Master):
        def _slaves_builder(self):
            yield object()

    try:
        with pytest.raises(TypeError, match="First argument should be a subclass of `process.Slave` class."):
            Wrong(logger).init()
    finally:
        del Wrong.instance


def test_pid_file_take_over_checks_the_command_line(tmp_path):
    path = str(tmp_path / "worker.pid")
    # A previous instance of this very program: its command line equals ours.
    twin = os.fork()
    if twin == 0:
        try:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            time.sleep(60)
        finally:
            os._exit(0)
    stranger = subprocess.Popen(["sleep", "60"])
    try:
        with open(path, "w") as f:
            f.write(str(stranger.pid).ljust(16))
        process.take_over_pidfile(path, logger, sleep=lambda seconds: time.sleep(0.05))
        assert stranger.poll() is None  # another program: left alone
        with open(path) as f:
            assert f.read() == str(os.getpid()).ljust(16)

        with open(path, "w") as f:
            f.write(str(twin).ljust(16))
        process.take_over_pidfile(path, logger, sleep=lambda seconds: time.sleep(0.05))
        status = child_exits(twin)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) in (signal.SIGTERM, signal.SIGKILL)
        twin = None
        process.blank_pidfile(path)
        with open(path) as f:
            assert f.read() == " " * 16
    finally:
        stranger.kill()
        stranger.wait()
        if twin:
            os.kill(twin, signal.SIGKILL)
            child_exits(twin)


def test_run_as_root_names_the_environment_it_keeps(monkeypatch, tmp_path):
    from drovik.common.os.user import User
    from __tests__.drovik.common.tests import fakes

    calls = []
    monkeypatch.setattr(os, "execv", lambda path, args: calls.append((path, args)))
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    monkeypatch.setattr(User, "can_root", True)
    monkeypatch.delenv("DROVIK_USER", raising=False)
    fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "LOCAL"}})
    try:
        process.run_as_root()
        (path, args), = calls
        assert path == "/usr/bin/sudo" and args[0] == "[drovik] New Service"
        assert args[1] == "--preserve-env=DROVIK_CONFIG,LANG,LC_ALL,TZ" and args[2] == "-n"
        assert not any(arg.startswith("-E") for arg in args)
        assert args[3] == "PYTHONPATH=/vantry" and args[4].startswith("DROVIK_USER=") and args[5] == sys.executable

        monkeypatch.setenv("DROVIK_USER", "someone")
        process.run_as_root()
        fakes.use_settings(monkeypatch, tmp_path, {"common": {"installation": "PRODUCTION"}})
        monkeypatch.delenv("DROVIK_USER")
        process.run_as_root()
        assert len(calls) == 1
    finally:
        fakes.reset_registry()


def test_daemon(tmp_path):
    pidfile = tmp_path / "run" / "daemon.pid"
    marker = tmp_path / "finalized"
    created = tmp_path / "created-by-daemon"
    result = run_fresh("""
        import os, sys, time
        from drovik.common.daemon import Daemon
        daemon = Daemon({pidfile!r}, stdout={out!r}, finalize_fn=lambda: open({marker!r}, "w").close())
        daemon.daemonize(ch_to={cwd!r})
        open({created!r}, "w").close()
        print("daemon running")
        sys.stdout.flush()
        time.sleep(3600)    # until the test ends it
    """.format(pidfile=str(pidfile), out=str(tmp_path / "out"), marker=str(marker), cwd=str(tmp_path),
               created=str(created)))
    assert result.returncode == 0, result.stderr
    wait_until(lambda: created.exists() and pidfile.read_text().strip(), "the daemon to start")
    content = pidfile.read_text()
    pid = int(content)
    try:
        assert len(content) == 16 and content == str(pid).ljust(16)
        assert oct(os.stat(pidfile.parent).st_mode & 0o777) == "0o755"
        assert os.stat(created).st_mode & 0o022 == 0   # umask 022, never 0

        again = run_fresh("""
            from drovik.common.daemon import Daemon
            Daemon({pidfile!r}).daemonize()
        """.format(pidfile=str(pidfile)))
        assert again.returncode == 1 and "locked. Process already running?" in again.stderr

        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: pidfile.read_text() == " " * 16, "the daemon to blank its pid file")
        assert marker.exists()
        assert (tmp_path / "out").read_text() == "daemon running\n"
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def busy(n):
    return sum(i * i for i in range(n))


def test_profiler(tmp_path):
    log = tmp_path / "profile.log"
    profiler = Profiler("calc", str(log))
    profiler.enable()
    busy(1000)
    profiler.disable()
    assert "busy" in profiler.dump_to_str()
    profiler.dump_to_file()

    @Profiler.profiler(str(log))
    def failing():
        busy(10)
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError):
        failing()
    lines = log.read_text().splitlines()
    assert len(lines) == 2
    stamp, name, data = lines[0].split("\t")
    assert name == "calc" and float(stamp) > 0
    stats = marshal.loads(zlib.decompress(base64.b64decode(data)))
    assert any(function[2] == "busy" for function in stats)
    assert lines[1].split("\t")[1] == "failing"
    assert Profiler().log_path == "/var/tmp/drovik_profiler_default.log"


def test_profiler_log_is_never_written_through_a_link(scratch_dir, monkeypatch):
    """The default log lies in /var/tmp: a link another user put at its name is not
    followed; the profile goes to a private directory beside it."""
    links = fakes.PlantedLinks(scratch_dir)
    monkeypatch.setattr(Profiler, "LOG_FILE_NAME", os.path.join(links.shared, "drovik_profiler_{0}.log"))
    links.plant("drovik_profiler_calc.log")
    old_umask = os.umask(0)
    try:
        for name in ("calc", "calc", "plain"):
            profiler = Profiler(name)
            profiler.enable()
            busy(10)
            profiler.disable()
            profiler.dump_to_file()
    finally:
        os.umask(old_umask)
    assert links.untouched()
    [instead] = links.written("drovik_profiler_calc.log")
    plain = os.path.join(links.shared, "drovik_profiler_plain.log")
    for path, count, name in ((instead, 2, "calc"), (plain, 1, "plain")):
        with open(path) as f:
            lines = f.read().splitlines()
        assert [line.split("\t")[1] for line in lines] == [name] * count
        assert os.stat(path).st_mode & 0o7777 == 0o600
