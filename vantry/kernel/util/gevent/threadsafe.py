"""An asynchronous result that any thread may set and a greenlet waits for
cooperatively (the setter wakes the waiter through a pipe)."""

import errno

from kernel.util.net.pipe import Pipe

__all__ = ["AsyncResult"]

_UNKNOWN, _VALUE, _EXCEPTION = range(3)


class AsyncResult(object):
    class Timeout(Exception):
        pass

    def __init__(self):
        self._pipe = Pipe()
        self._pipe.open()
        self._kind = _UNKNOWN
        self._value = None

    def _store(self, kind, value):
        self._value = value
        self._kind = kind
        try:
            self._pipe.write(b"1")
            self._pipe.closeW()
        except OSError as err:
            if err.errno not in (errno.EBADF, errno.EPIPE):
                raise

    def set(self, value=None):
        self._store(_VALUE, value)

    def setException(self, value):
        self._store(_EXCEPTION, value)

    set_exception = setException

    def get(self, timeout=None):
        if self._kind == _UNKNOWN:
            from gevent.socket import wait_read
            if timeout is not None and timeout < 0:
                timeout = 0
            fd = self._pipe.r
            if fd is not None:
                try:
                    wait_read(fd, timeout, timeout_exc=self.Timeout())
                except self.Timeout:
                    pass
                else:
                    self._pipe.read(1)
                    self._pipe.closeR()
        if self._kind == _UNKNOWN:
            raise self.Timeout()
        if self._kind == _EXCEPTION:
            raise self._value
        return self._value

    wait = get

    def is_set(self):
        return self._kind != _UNKNOWN

    isSet = is_set

    def clear(self):
        self._pipe.close()
        self._pipe = Pipe()
        self._pipe.open()
        self._kind = _UNKNOWN
        self._value = None

    def __del__(self):
        pipe = getattr(self, "_pipe", None)
        if pipe is not None:
            try:
                pipe.close()
            except OSError:
                pass
