"""`Deblock`: calls of a blocking object run in a helper thread while the
calling greenlet waits cooperatively.

    d = Deblock(blockingClient)
    d.fetch(url)          # runs in the helper thread; other greenlets go on

One call at a time per wrapper. An idle helper thread ends after
`keepalive` seconds; the next call starts a new one.
"""

import os
import queue
import sys
import threading

from gevent.lock import Semaphore

from kernel.util.sys import atexit

__all__ = ["Deblock", "DeblockProxy"]

_STOP = object()


class DeblockProxy(object):
    def __init__(self, deblock, func):
        self._deblock = deblock
        self._func = func

    def __call__(self, *args, **kwargs):
        return self._deblock._call(self._func, args, kwargs)

    def __repr__(self):
        return "<DeblockProxy %r>" % (self._func,)


class Deblock(object):
    def __init__(self, obj, keepalive=10):
        self.__dict__.update(
            _obj=obj, _keepalive=keepalive, _thread=None, _queue=None, _pipe=None, _result=None,
            _lock=threading.Lock(), _semaphore=Semaphore(1), _atexitRegistered=False)

    def __getattr__(self, name):
        value = getattr(self._obj, name)
        return DeblockProxy(self, value) if callable(value) else value

    def __call__(self, *args, **kwargs):
        return self._call(self._obj, args, kwargs)

    def __repr__(self):
        return "<Deblock %r>" % (self._obj,)

    def _submit(self, call):
        """Puts a call on the queue of a running helper thread (started when
        there is none); under the lock, so an ending thread cannot drop it."""
        with self._lock:
            if self._thread is None or not self._thread.is_alive():
                if not self._atexitRegistered:
                    atexit.register(self._stop)
                    self._atexitRegistered = True
                self._pipe = os.pipe()
                self._queue = queue.Queue()
                thread = threading.Thread(target=self._loop, args=(self._queue, self._pipe),
                                          name="Deblock %s" % (self._obj,))
                thread.daemon = True
                self._thread = thread
                thread.start()
            self._queue.put(call)
            return self._pipe[0]

    def _call(self, func, args, kwargs):
        from gevent.socket import wait_read
        with self._semaphore:
            readFd = self._submit((func, args, kwargs))
            wait_read(readFd)
            flag = os.read(readFd, 1)
            result, self._result = self._result, None
        if flag == b"y":
            return result
        if flag == b"n":
            raise result[1].with_traceback(result[2])
        raise RuntimeError("Unknown error occured (%r)!" % (flag,))

    def _loop(self, calls, pipe):
        writeFd = pipe[1]
        while True:
            try:
                call = calls.get(timeout=self._keepalive)
            except queue.Empty:
                with self._lock:
                    if not calls.empty():
                        continue
                    if self._thread is threading.current_thread():
                        self._thread = self._queue = self._pipe = None
                for fd in pipe:
                    os.close(fd)
                return
            if call is _STOP:
                return
            func, args, kwargs = call
            try:
                self._result = func(*args, **kwargs)
                flag = b"y"
            except BaseException:
                self._result = sys.exc_info()
                flag = b"n"
            os.write(writeFd, flag)

    def _stop(self):
        with self._lock:
            thread, calls = self._thread, self._queue
        if thread is None:
            return
        calls.put(_STOP)
        thread.join(10)
        with self._lock:
            if self._thread is thread:
                self._thread = None
