"""`imtmap`: a map over worker threads. Results come in the order the
threads finish; an exception of the function ends the iteration."""

import queue
import threading
import traceback

__all__ = ["imtmap"]


class imtmap(object):
    class smartPolicy(object):
        pass

    class allThread(object):
        pass

    class singleThread(object):
        pass

    def __init__(self, functor, iterable, policy=smartPolicy):
        self.functor = functor
        self.it = iter(iterable)
        self.puted = 0
        self.yielded = 0
        self.requestQueue = queue.Queue()
        self.responseQueue = queue.Queue()
        self.spawnedThread = 0
        self.policy = policy

    def doPutRequests(self, needPuted=1):
        while True:
            try:
                item = next(self.it)
            except StopIteration:
                return False
            self.requestQueue.put(item)
            self.puted += 1
            if self.puted >= needPuted:
                return True

    def _worker(self):
        while True:
            request = self.requestQueue.get()
            try:
                if request is None:
                    return
                try:
                    result = self.functor(request)
                except BaseException as err:
                    err.traceback = traceback.format_exc()
                    self.responseQueue.put((None, err))
                    return
                self.responseQueue.put((result, None))
            finally:
                self.requestQueue.task_done()

    def _spawn(self):
        thread = threading.Thread(target=self._worker, name="iMtMap {0}".format(self.spawnedThread))
        thread.daemon = True
        self.spawnedThread += 1
        thread.start()

    def _handOut(self, response):
        result, error = response
        self.yielded += 1
        if error is not None:
            raise error
        return result

    def __iter__(self):
        if self.policy is imtmap.singleThread:
            return (self.functor(item) for item in self.it)
        if self.policy is imtmap.allThread:
            return self._allThread()
        return self._smart()

    def _smart(self):
        more = self.doPutRequests(5)
        self._spawn()
        self._spawn()
        try:
            while more or self.yielded < self.puted:
                yield self._handOut(self.responseQueue.get())
                if more and self.puted - self.yielded <= self.puted / 3.0:
                    previous = self.puted
                    target = max(previous + 1, -(-previous * 4 // 3))
                    more = self.doPutRequests(target)
                if 100 * self.spawnedThread < self.puted and self.spawnedThread < 100:
                    self._spawn()
        finally:
            for _ in range(self.spawnedThread):
                self.requestQueue.put(None)

    def _allThread(self):
        self._spawn()
        for item in self.it:
            self.requestQueue.put(item)
            self.puted += 1
            try:
                response = self.responseQueue.get_nowait()
            except queue.Empty:
                self._spawn()
            else:
                yield self._handOut(response)
        while self.yielded < self.puted:
            yield self._handOut(self.responseQueue.get())
