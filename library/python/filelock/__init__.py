"""Inter-process exclusive lock on a named file."""

import errno
import logging
import os
import sys

import library.python.windows

logger = logging.getLogger(__name__)


def set_close_on_exec(stream):
    if library.python.windows.on_win():
        library.python.windows.set_handle_information(stream, inherit=False)
    else:
        import fcntl

        fcntl.fcntl(stream, fcntl.F_SETFD, fcntl.FD_CLOEXEC)


class AbstractFileLock(object):
    def __init__(self, path):
        self.path = path

    def acquire(self, blocking=True):
        raise NotImplementedError

    def release(self):
        raise NotImplementedError

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, type, value, traceback):
        self.release()


class _NixFileLock(AbstractFileLock):
    def __init__(self, path):
        super(_NixFileLock, self).__init__(path)
        # Appending never truncates; the file is created when missing and never removed.
        self._locked_file = open(path, 'a')
        set_close_on_exec(self._locked_file)

    def acquire(self, blocking=True):
        import fcntl

        try:
            fcntl.flock(self._locked_file, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
        except IOError as e:
            if e.errno not in (errno.EAGAIN, errno.EACCES):
                raise
            return False
        return True

    def release(self):
        import fcntl

        fcntl.flock(self._locked_file, fcntl.LOCK_UN)

    def __del__(self):
        locked_file = getattr(self, '_locked_file', None)
        if locked_file is not None:
            locked_file.close()


class _WinFileLock(AbstractFileLock):
    """
    Locks the first byte of the file; another holder is found by a failed lock.
    """

    _LOCKED_BYTES_NUM = 1

    def __init__(self, path):
        super(_WinFileLock, self).__init__(path)
        self._lock = None
        try:
            with open(path, 'w') as lock_file:
                lock_file.write(' ' * self._LOCKED_BYTES_NUM)
        except IOError as e:
            if e.errno != errno.EACCES or not os.path.isfile(path):
                raise

    def acquire(self, blocking=True):
        import time

        self._lock = open(self.path)
        set_close_on_exec(self._lock)

        while True:
            if library.python.windows.lock_file(self._lock, 0, self._LOCKED_BYTES_NUM, raises=False):
                return True
            if not blocking:
                return False
            time.sleep(0.5)

    def release(self):
        if self._lock:
            library.python.windows.unlock_file(self._lock, 0, self._LOCKED_BYTES_NUM, raises=False)
            self._lock.close()
            self._lock = None


class FileLock(AbstractFileLock):
    def __init__(self, path):
        super(FileLock, self).__init__(path)

        if sys.platform.startswith('win'):
            self._lock = _WinFileLock(path)
        else:
            self._lock = _NixFileLock(path)

    def acquire(self, blocking=True):
        logger.debug('Acquiring filelock (blocking=%s): %s', blocking, self.path)
        return self._lock.acquire(blocking)

    def release(self):
        logger.debug('Ensuring filelock released: %s', self.path)
        return self._lock.release()
