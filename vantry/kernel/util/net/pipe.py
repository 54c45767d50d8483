"""`Pipe`: a pair of pipe descriptors that wait cooperatively (through the
gevent scheduler) when non-blocking."""

import errno
import fcntl
import os

__all__ = ["Pipe"]

_WOULD_BLOCK = (errno.EAGAIN, errno.EWOULDBLOCK)


def _waitRead(fd):
    from gevent.socket import wait_read
    wait_read(fd)


def _waitWrite(fd):
    from gevent.socket import wait_write
    wait_write(fd)


class Pipe(object):
    def __init__(self, r=None, w=None):
        self.r = r
        self.w = w
        self.blocking = True

    def setBlocking(self, blocking=True):
        self.blocking = blocking
        for fd in (self.r, self.w):
            if fd is None:
                continue
            flags = fcntl.fcntl(fd, fcntl.F_GETFL)
            flags = flags & ~os.O_NONBLOCK if blocking else flags | os.O_NONBLOCK
            fcntl.fcntl(fd, fcntl.F_SETFL, flags)

    def open(self):
        if self.r is not None or self.w is not None:
            return
        self.r, self.w = os.pipe()
        self.setBlocking(self.blocking)

    def read(self, l):
        while True:
            try:
                return os.read(self.r, l)
            except TypeError:
                return b""  # the read end was closed meanwhile
            except OSError as err:
                if err.errno == errno.EBADF:
                    return b""
                if self.blocking or err.errno not in _WOULD_BLOCK:
                    raise
            try:
                _waitRead(self.r)
            except OSError as err:
                if err.errno == errno.EBADF:
                    return b""
                raise

    def write(self, d):
        try:
            return os.write(self.w, d)
        except OSError as err:
            if self.blocking or err.errno not in _WOULD_BLOCK:
                raise
        try:
            _waitWrite(self.w)
        except OSError as err:
            if err.errno == errno.EBADF:
                return 0
            raise
        try:
            return os.write(self.w, d)
        except OSError as err:
            if err.errno in _WOULD_BLOCK:
                return 0
            raise

    def readExact(self, l):
        pieces = []
        while l > 0:
            data = Pipe.read(self, l)
            if not data:
                raise IOError(errno.ECONNRESET, "Broken pipe")
            pieces.append(data)
            l -= len(data)
        return b"".join(pieces)

    def writeAll(self, d):
        if isinstance(d, str):
            d = d.encode("latin-1")
        view = memoryview(d)
        while len(view):
            view = view[Pipe.write(self, view):]

    def closeR(self):
        if self.r is not None:
            fd, self.r = self.r, None
            os.close(fd)

    def closeW(self):
        if self.w is not None:
            fd, self.w = self.w, None
            os.close(fd)

    def close(self):
        self.closeR()
        self.closeW()

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *exc):
        self.close()
        return False
