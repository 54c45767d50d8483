"""Detaching a process from its terminal, with a locked pid file."""

import fcntl
import os
import signal
import sys

PIDFILE_WIDTH = 16
# Files a daemon creates are not writable by others (the mask is never 0).
DAEMON_UMASK = 0o022


class Daemon(object):
    def __init__(self, pidfile_name, stdin="/dev/null", stdout="/dev/null", stderr="/dev/null", finalize_fn=None):
        self.pidfile_name = pidfile_name
        self.stdin, self.stdout, self.stderr = stdin, stdout, stderr
        self.finalize_fn = finalize_fn
        directory = os.path.dirname(os.path.abspath(pidfile_name))
        os.makedirs(directory, mode=0o755, exist_ok=True)
        fd = os.open(pidfile_name, os.O_RDWR | os.O_CREAT, 0o644)
        self.pidfile = os.fdopen(fd, "r+")
        signal.signal(signal.SIGTERM, self._on_term)

    def _on_term(self, signum, frame):
        if self.finalize_fn is not None:
            try:
                self.finalize_fn()
            except Exception as ex:
                sys.stderr.write("Error in finalize_fn: %s\n" % ex)
        try:
            fcntl.flock(self.pidfile.fileno(), fcntl.LOCK_UN)
        except Exception as ex:
            sys.stderr.write("Can't unlock pidfile: %s\n" % ex)
            sys.exit(1)
        self.pidfile.seek(0)
        self.pidfile.write(" " * PIDFILE_WIDTH)
        self.pidfile.flush()
        sys.exit(0)

    def _fork(self, number):
        try:
            if os.fork() > 0:
                os._exit(0)
        except OSError as ex:
            sys.stderr.write("fork #%d failed: %d (%s)\n" % (number, ex.errno, ex.strerror))
            sys.exit(1)

    def daemonize(self, ch_to="/"):
        fd = self.pidfile.fileno()
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
        except OSError:
            sys.stderr.write("Pidfile %s locked. Process already running?\n" % self.pidfile_name)
            sys.exit(1)
        self._fork(1)
        os.chdir(ch_to)
        os.setsid()
        os.umask(DAEMON_UMASK)
        self._fork(2)

        sys.stdout.flush()
        sys.stderr.flush()
        stdin = open(self.stdin, "rb")
        stdout = open(self.stdout, "ab")
        stderr = open(self.stderr, "ab", buffering=0)
        os.dup2(stdin.fileno(), sys.stdin.fileno())
        os.dup2(stdout.fileno(), sys.stdout.fileno())
        os.dup2(stderr.fileno(), sys.stderr.fileno())

        fcntl.flock(fd, fcntl.LOCK_EX)
        self.pidfile.seek(0)
        self.pidfile.write(str(os.getpid()).ljust(PIDFILE_WIDTH))
        self.pidfile.truncate()
        self.pidfile.flush()
        os.fsync(fd)
