"""A fixed pool of daemon worker threads with one ordered or unordered result
iterator at a time and a bounded store of results."""

import queue
import threading

RUNNING = "running"
TERMINATING = "terminating"
TERMINATED = "terminated"


class _ResultStore(object):
    """Results keyed by task index; storing waits while the store is full, unless
    the reader waits for exactly that index."""

    def __init__(self, max_size):
        self._max_size = max_size
        self._results = {}
        self._lock = threading.Lock()
        self._room = threading.Condition(self._lock)
        self._available = threading.Condition(self._lock)
        self._wanted = None

    def put(self, index, result, is_running):
        with self._lock:
            while (
                self._max_size > 0
                and len(self._results) >= self._max_size
                and self._wanted != index
                and is_running()
            ):
                self._room.wait(0.1)
            self._results[index] = result
            self._available.notify_all()

    def take(self, index, is_running):
        """The result of `index`, or of any index when None; None once not running."""
        with self._lock:
            self._wanted = index
            self._room.notify_all()
            try:
                while True:
                    if index is None:
                        if self._results:
                            key = next(iter(self._results))
                            value = self._results.pop(key)
                            self._room.notify()
                            return value
                    elif index in self._results:
                        value = self._results.pop(index)
                        self._room.notify()
                        return value
                    if not is_running():
                        return None
                    self._available.wait(0.1)
            finally:
                self._wanted = None

    def clear(self):
        with self._lock:
            self._results.clear()
            self._room.notify_all()


class _Worker(threading.Thread):
    def __init__(self, pool, initfunc, initargs):
        super(_Worker, self).__init__(daemon=True)
        self.pool = pool
        self.state = RUNNING
        self.func = None
        self._initfunc = initfunc
        self._initargs = initargs

    def run(self):
        try:
            if self._initfunc is not None:
                self._initfunc(*self._initargs)
            while self.state == RUNNING:
                task = self.pool._tasks.get()
                if self.state != RUNNING or task is None:
                    break
                index, item = task
                try:
                    result = (self.func(item), None)
                except Exception as exception:
                    result = (None, exception)
                self.pool._results.put(index, result, lambda: self.state == RUNNING)
        finally:
            self.state = TERMINATED


class ThreadPool(object):
    def __init__(self, thread_count, initfunc=None, initargs=(), max_queue_size=0):
        if thread_count < 1:
            raise ValueError("Number of threads must be at least 1")
        self._state = RUNNING
        self._tasks = queue.Queue()
        self._results = _ResultStore(max_queue_size)
        self._iterator_active = False
        self._workers = [_Worker(self, initfunc, initargs) for _ in range(thread_count)]
        for worker in self._workers:
            worker.start()

    def get_thread_count(self):
        """The number of worker threads."""
        return len(self._workers)

    def _running(self):
        return self._state == RUNNING

    def _start_iterator(self, func):
        if self._state != RUNNING:
            raise RuntimeError("Pool is closed")
        if self._iterator_active:
            raise RuntimeError("Cannot run more than one imap simultaneously")
        self._iterator_active = True
        for worker in self._workers:
            worker.func = func

    def _iterate(self, func, iterable, ordered):
        self._start_iterator(func)
        return self._generate(iter(iterable), ordered)

    def _generate(self, items, ordered):
        released = [False]
        queued = 0
        consumed = 0

        def queue_next():
            try:
                item = next(items)
            except StopIteration:
                return False
            self._tasks.put((queued_counter[0], item))
            queued_counter[0] += 1
            return True

        queued_counter = [0]
        for _ in range(len(self._workers)):
            if not queue_next():
                break

        try:
            while True:
                queued = queued_counter[0]
                if consumed >= queued:
                    break
                if self._state != RUNNING or released[0]:
                    raise RuntimeError("Pool is not running")
                value = self._results.take(consumed if ordered else None, self._running)
                if value is None:
                    raise RuntimeError("Pool is not running")
                result, exception = value
                consumed += 1
                if exception is not None:
                    raise exception
                queue_next()
                yield result
        finally:
            released[0] = True
            self._iterator_active = False

    def imap(self, func, iterable):
        """`func` of each item, computed by the workers, in the items' order."""
        return self._iterate(func, iterable, ordered=True)

    def imap_unordered(self, func, iterable):
        """`func` of each item, computed by the workers, as they finish."""
        return self._iterate(func, iterable, ordered=False)

    def close(self):
        """Stops the workers and drops the tasks and results not yet taken."""
        if self._state == TERMINATED:
            return
        self._state = TERMINATING
        for worker in self._workers:
            if worker.state == RUNNING:
                worker.state = TERMINATING
        main_thread = threading.main_thread()
        while True:
            self._results.clear()
            self._tasks.put(None)
            alive = [worker for worker in self._workers if worker.state != TERMINATED and worker.is_alive()]
            if not alive or not main_thread.is_alive():
                break
            alive[0].join(0.05)
        while True:
            try:
                self._tasks.get_nowait()
            except queue.Empty:
                break
        self._results.clear()
        self._state = TERMINATED
        self._iterator_active = False

    def join(self):
        """Waits for the workers to end."""
        for worker in self._workers:
            worker.join()

    def __del__(self):
        if getattr(self, "_state", TERMINATED) == RUNNING:
            self.close()
