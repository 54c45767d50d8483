"""Name look-ups for the gevent scheduler: each `getaddrinfo` runs in a
small pool of threads while the calling greenlet waits for a thread-safe
result.

    with RetriedGeventResolver(workers=20, queueSize=40, retries=3) as r:
        r.getaddrinfo("localhost", 10000, timeout=60)

The pool grows while the queue holds more than twice the workers and
shrinks while the workers are more than twice the queue.
"""

import queue
import socket
import threading
import weakref

from kernel.util.gevent.threadsafe import AsyncResult
from kernel.util.sys.gettime import monoTime

__all__ = ["Resolver", "RetriedResolverMixin", "GeventResolverMixin", "RetriedGeventResolver"]


class _Worker(threading.Thread):
    def __init__(self, resolver):
        threading.Thread.__init__(self)
        self.name = "Resolver.Worker-{0}".format(id(self))
        self.daemon = True
        self.queue = resolver.queue
        self.semaphore = resolver.semaphore
        self.resolver = weakref.ref(resolver)

    def run(self):
        try:
            while True:
                self.semaphore.acquire()
                request = self.queue.get()
                if request is None:
                    return
                try:
                    value = request.task(*request.args)
                except Exception as err:
                    request.set_exception(err)
                else:
                    request.set(value)
                request = None
        except BaseException:
            resolver = self.resolver()
            if resolver is not None:
                resolver.workers -= 1
            raise


class Resolver(object):
    def __init__(self, workers=5, queueSize=None, ResultClass=AsyncResult):
        self.queue = queue.Queue(queueSize or 0)
        self.queueSize = queueSize
        self.semaphore = threading.Semaphore(0)
        self.workers = 0
        self.maxWorkers = workers
        self.ResultClass = ResultClass
        self.stopped = True
        self.start()

    def start(self):
        self.stopped = False

    def stop(self):
        self.stopped = True
        for _ in range(self.workers):
            self._retireOne()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def __del__(self):
        try:
            self.stop()
        except Exception:
            pass

    def _retireOne(self):
        self.queue.put(None)
        self.semaphore.release()
        self.workers -= 1

    def _adjustWorkers(self):
        while self.workers < self.maxWorkers and self.queue.qsize() > 2 * self.workers:
            self.workers += 1
            try:
                _Worker(self).start()
            except BaseException:
                self.workers -= 1
                raise
        while self.workers > 2 * self.queue.qsize() and self.workers > 1:
            self._retireOne()

    def _call(self, task, args, timeout):
        start = monoTime()
        request = self.ResultClass()
        request.task = task
        request.args = args
        self.semaphore.release()
        self.queue.put(request)
        self._adjustWorkers()
        if timeout is not None:
            timeout = max(0, timeout - (monoTime() - start))
        return request.get(timeout)

    def getaddrinfo(self, *args, **kwargs):
        return self._call(socket.getaddrinfo, args, kwargs.get("timeout"))


class RetriedResolverMixin(object):
    def __init__(self, *args, **kwargs):
        self.retries = kwargs.pop("retries", 1)
        super(RetriedResolverMixin, self).__init__(*args, **kwargs)

    def _call(self, task, args, timeout):
        start = monoTime()
        for attempt in range(self.retries):
            try:
                result = super(RetriedResolverMixin, self)._call(task, args, timeout)
            except Exception:
                if attempt == self.retries - 1:
                    raise
                if timeout is not None:
                    now = monoTime()
                    timeout -= now - start
                    start = now
                    if timeout <= 0:
                        raise
                continue
            if result:
                return result
        return None


class GeventResolverMixin(object):
    def __init__(self, *args, **kwargs):
        super(GeventResolverMixin, self).__init__(*args, **kwargs)
        from gevent.lock import Semaphore
        # Without a queue bound, calls are not limited: the queue never fills.
        self.geventSemaphore = Semaphore(self.queueSize) if self.queueSize else None

    def _call(self, task, args, timeout):
        if self.geventSemaphore is None:
            return super(GeventResolverMixin, self)._call(task, args, timeout)
        with self.geventSemaphore:
            return super(GeventResolverMixin, self)._call(task, args, timeout)


class RetriedGeventResolver(GeventResolverMixin, RetriedResolverMixin, Resolver):
    def __init__(self, workers=5, queueSize=None, ResultClass=AsyncResult, retries=1):
        super(RetriedGeventResolver, self).__init__(workers, queueSize, ResultClass, retries=retries)
