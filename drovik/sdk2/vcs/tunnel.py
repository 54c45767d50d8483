"""One ssh master connection per (user, host, port), shared by every
Subversion command of the process through its control socket."""

import atexit
import logging
import os
import random
import string
import subprocess
import threading
import time
from urllib import parse as urlparse

from drovik.common import config as _config
from drovik.common import errors as ce

logger = logging.getLogger("vcs.tunnel")

CONTROL_PATH_PREFIX = "ssh_mux"
CONTROL_SOCKET_CHECK_TIMEOUT = 0.5
ESTABLISH_TIMEOUT = 30


class SshConnectionFailed(ce.DrovikException):
    pass


def _control_dir():
    return _config.Registry().common.dirs.runtime


class SshTunnel(object):
    def __init__(self, username, hostname, port, identity_file=None, on_terminate=None):
        self.username = username
        self.hostname = hostname
        self.port = int(port)
        self.identity_file = identity_file
        self.on_terminate = on_terminate
        suffix = "".join(random.choice(string.ascii_lowercase + string.digits) for _ in range(8))
        self.control_path = os.path.join(
            _control_dir(), "_".join((CONTROL_PATH_PREFIX, suffix, username, hostname, str(self.port))))
        self.remote_fqdn = None
        self.control_socket_is_broken = False
        self._process = None
        self._follower = None
        self._wait_lock = threading.Lock()

    def _command(self):
        cmd = ["ssh", "-o", "ConnectTimeout=60", "-o", "ControlMaster=yes", "-o", "ControlPersist=no",
               "-o", "ControlPath=" + self.control_path, "-6", "-p", str(self.port),
               "{}@{}".format(self.username, self.hostname)]
        if self.identity_file and os.path.exists(self.identity_file):
            cmd[-1:-1] = ["-i", self.identity_file]
        return cmd + ["tunnel"]

    def _read_greeting(self, proc):
        deadline = time.time() + ESTABLISH_TIMEOUT
        while time.time() < deadline:
            line = proc.stderr.readline()
            if not line:
                return None
            text = line.decode("utf-8", "replace").rstrip()
            logger.debug("[%s] tunnel said: %s", self.hostname, text)
            if "too long for Unix domain socket" in text:
                self.control_socket_is_broken = True
                return None
            if text.startswith("node:"):
                return text[len("node:"):].strip()
        return None

    def establish(self, retries=2):
        """Starts the master connection, trying `retries` more times after a failure; returns the tunnel once the
        remote side greets, None when the control socket's path is unusable, and raises SshConnectionFailed
        when no attempt is left."""
        for attempt in range(retries + 1):
            proc = subprocess.Popen(self._command(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            timer = threading.Timer(ESTABLISH_TIMEOUT, proc.kill)
            timer.start()
            try:
                node = self._read_greeting(proc)
            finally:
                timer.cancel()
            if node is not None:
                self.remote_fqdn = node
                self._process = proc
                self._follower = threading.Thread(target=self._follow, name="ssh tunnel follower", daemon=True)
                self._follower.start()
                atexit.register(self.close)
                return self
            with self._wait_lock:
                proc.kill()
                proc.wait()
            if self.control_socket_is_broken:
                logger.warning("Failed ot setup control socket, mark tunnel as broken")
                return None
        logger.warning("No attempts left, there will be no tunnel :(")
        raise SshConnectionFailed("Failed to setup master connection to {}@{}:{}".format(
            self.username, self.hostname, self.port))

    def _follow(self):
        proc = self._process
        for line in iter(proc.stderr.readline, b""):
            logger.debug("[%s] tunnel said: %s", self.hostname, line.decode("utf-8", "replace").rstrip())
        with self._wait_lock:
            code = proc.wait()
        logger.info("[%s] tunnel exited with code %s", self.hostname, code)
        if self.on_terminate:
            self.on_terminate(self)

    def alive(self):
        """Whether the master ssh process still runs."""
        return self._process is not None and self._process.poll() is None

    def close(self):
        """Stops the master connection (killed after 5 s) and waits for the thread that follows its output."""
        proc = self._process
        if proc is None:
            return
        with self._wait_lock:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self._follower is not None and self._follower is not threading.current_thread():
            self._follower.join()


class Tunnels(object):
    _lock = threading.Lock()
    _tunnels = {}

    @classmethod
    def _forget(cls, tunnel):
        key = (tunnel.username, tunnel.hostname, tunnel.port)
        with cls._lock:
            if cls._tunnels.get(key) is tunnel:
                del cls._tunnels[key]

    @classmethod
    def remove_dead_control_sockets(cls):
        """Removes the control sockets of these tunnels whose master no longer answers; one whose check hangs
        is kept, with a warning."""
        directory = _control_dir()
        try:
            names = os.listdir(directory)
        except OSError:
            return
        for name in names:
            if not name.startswith(CONTROL_PATH_PREFIX):
                continue
            path = os.path.join(directory, name)
            try:
                code = subprocess.call(["ssh", "-S", path, "-O", "check", "dummy"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, timeout=CONTROL_SOCKET_CHECK_TIMEOUT)
            except subprocess.TimeoutExpired:
                logger.warning("Didn't clean up control socket %s in %ss -- it may be blocked by a frozen process",
                               path, CONTROL_SOCKET_CHECK_TIMEOUT)
                continue
            if code:
                logger.info("Control socket %s is dead, remove it", path)
                try:
                    os.unlink(path)
                except OSError:
                    pass

    @classmethod
    def get_tunnel(cls, user, host, port, identity_file=None):
        """The live tunnel to user@host:port, established on first use and shared by the process; None when none
        can be made."""
        key = (user, host, int(port))
        with cls._lock:
            tunnel = cls._tunnels.get(key)
            if tunnel is not None and tunnel.alive():
                return tunnel
            cls.remove_dead_control_sockets()
            tunnel = SshTunnel(user, host, port, identity_file, on_terminate=cls._forget)
            try:
                if tunnel.establish() is None:
                    return None
            except SshConnectionFailed as ex:
                logger.warning("%s", ex)
                return None
            cls._tunnels[key] = tunnel
            return tunnel


def ensure_ssh_multiplexing_tunnel(url, identity_file):
    """The shared tunnel to the user and host of `url` (port 22 unless given); None when the URL names no
    user or host or no usable tunnel can be made."""
    parsed = urlparse.urlsplit(url)
    if not parsed.username or not parsed.hostname:
        return None
    tunnel = Tunnels.get_tunnel(parsed.username, parsed.hostname, parsed.port or 22, identity_file)
    if tunnel is None or tunnel.control_socket_is_broken:
        return None
    return tunnel
