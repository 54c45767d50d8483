"""Asynchronous reads of file ranges: `aioRead(fd, offset, bytes, cb)` calls
cb(data, None) or cb(None, OSError) later on the module's callback thread.

On this system a wait thread performs each read with `pread` (the data of
one request in one call, without O_DIRECT so that any offset and length
work) and hands the result to the callback thread; callbacks run one at a
time, in completion order, never on the caller's thread.
"""

import os
import queue
import threading

from kernel.util.errors import sFail
from kernel.util.functional import memoized

__all__ = ["aioRead"]


class _Reader(object):
    def __init__(self):
        self.waitQueue = queue.Queue()
        self.readyQueue = queue.Queue()
        self.callbacks = {}
        self.waitThread = self._start(self.waitMain, "aio.wait")
        self.readyThread = self._start(self.readyMain, "aio.ready")

    @staticmethod
    def _start(target, name):
        thread = threading.Thread(target=target, name=name)
        thread.daemon = True
        thread.start()
        return thread

    def submit(self, fd, offset, nbytes, cb, toClose):
        request = object()
        self.callbacks[id(request)] = (cb, toClose)
        self.waitQueue.put((request, fd, offset, nbytes))

    def waitMain(self):
        while True:
            request, fd, offset, nbytes = self.waitQueue.get()
            cb, toClose = self.callbacks.pop(id(request))
            try:
                data = os.pread(fd, nbytes, offset)
                self.readyQueue.put((cb, data, None))
            except OSError as err:
                self.readyQueue.put((cb, None, OSError(err.errno, err.strerror)))
            except Exception as err:
                print("Error in aio.waitMain: {0}".format(err))
            if toClose is not None:
                try:
                    os.close(toClose)
                except OSError:
                    pass

    def readyMain(self):
        while True:
            cb, data, error = self.readyQueue.get()
            try:
                cb(data, error)
            except Exception as err:
                print("Error in aio.readyMain: {0}".format(err))


@memoized
def _reader():
    return _Reader()


def aioRead(fd, offset, bytes, cb):
    toClose = None
    if hasattr(fd, "fileno"):
        fd = fd.fileno()
    elif isinstance(fd, int):
        pass
    elif isinstance(fd, str):
        fd = toClose = os.open(fd, os.O_RDONLY)
    else:
        sFail("Unexpected type of fd: {0}".format(type(fd)))
    _reader().submit(fd, offset, bytes, cb, toClose)


_reader()
