"""Greenlet groups that run at most `size` greenlets and keep the rest
waiting: in arrival order (`Queue`) or by priority (`PriorityQueue`, lower
values first, equal ones in arrival order)."""

import collections
import heapq
import itertools

from gevent import GreenletExit, getcurrent
from gevent.event import Event
from gevent.pool import Group

from kernel.util.gevent.linkable import FailureGreenletLink, GreenletLink, SuccessGreenletLink

__all__ = ["Queue", "PriorityQueue"]


class _BoundedGroup(Group):
    def __init__(self, size=1, greenlet_class=None):
        Group.__init__(self)
        self.size = size
        if greenlet_class is not None:
            self.greenlet_class = greenlet_class
        self._available = Event()
        self._available.set()

    # The waiting list, by subclass.
    def _push(self, greenlet, priority):
        raise NotImplementedError

    def _popNext(self):
        raise NotImplementedError

    def _popLast(self):
        raise NotImplementedError

    def _removeWaiting(self, greenlet):
        raise NotImplementedError

    def iterQueued(self):
        raise NotImplementedError

    def _add(self, greenlet, priority=0):
        if len(self.greenlets) < self.size:
            Group.add(self, greenlet)
            if not greenlet.started and not greenlet.dead:
                greenlet.start()
            if len(self.greenlets) >= self.size:
                self._available.clear()
        else:
            self._available.clear()
            self._push(greenlet, priority)

    def _discard(self, greenlet):
        Group._discard(self, greenlet)
        while len(self.greenlets) < self.size:
            waiting = self._popNext()
            if waiting is None:
                break
            Group.add(self, waiting)
            if not waiting.started and not waiting.dead:
                waiting.start()
        if len(self.greenlets) < self.size:
            self._available.set()

    def discard(self, greenlet):
        Group.discard(self, greenlet)

    def full(self):
        return len(self.greenlets) >= self.size

    def wait_available(self, timeout=None):
        return self._available.wait(timeout)

    def kill(self, exception=GreenletExit, block=True, timeout=None):
        while True:
            waiting = self._popLast()
            if waiting is None:
                break
            waiting.kill(exception, block=block, timeout=timeout)
        Group.kill(self, exception, block, timeout)

    def killone(self, greenlet, exception=GreenletExit, block=True, timeout=None):
        if self._removeWaiting(greenlet):
            greenlet.kill(exception, block=block, timeout=timeout)
            return
        Group.killone(self, greenlet, exception, block, timeout)

    def iterRunning(self):
        return iter(list(self.greenlets))

    def __iter__(self):
        return itertools.chain(self.iterRunning(), self.iterQueued())

    def __len__(self):
        return len(self.greenlets) + len(list(self.iterQueued()))

    def _spawn(self, priority, args, kwargs, linkClass=None):
        greenlet = self.greenlet_class(*args, **kwargs)
        self._add(greenlet, priority)
        if linkClass is not None:
            greenlet.rawlink(linkClass(getcurrent()))
        return greenlet


class Queue(_BoundedGroup):
    def __init__(self, size=1, greenlet_class=None):
        _BoundedGroup.__init__(self, size, greenlet_class)
        self._waiting = collections.deque()

    def _push(self, greenlet, priority):
        self._waiting.append(greenlet)

    def _popNext(self):
        return self._waiting.popleft() if self._waiting else None

    def _popLast(self):
        return self._waiting.pop() if self._waiting else None

    def _removeWaiting(self, greenlet):
        try:
            self._waiting.remove(greenlet)
            return True
        except ValueError:
            return False

    def iterQueued(self):
        return iter(list(self._waiting))

    def add(self, greenlet):
        self._add(greenlet)

    start = add

    def spawn(self, *args, **kwargs):
        return self._spawn(0, args, kwargs)

    def spawn_link(self, *args, **kwargs):
        return self._spawn(0, args, kwargs, GreenletLink)

    def spawn_link_value(self, *args, **kwargs):
        return self._spawn(0, args, kwargs, SuccessGreenletLink)

    def spawn_link_exception(self, *args, **kwargs):
        return self._spawn(0, args, kwargs, FailureGreenletLink)


class PriorityQueue(_BoundedGroup):
    def __init__(self, size=1, greenlet_class=None):
        _BoundedGroup.__init__(self, size, greenlet_class)
        self._heap = []
        self._counter = itertools.count()

    def _push(self, greenlet, priority):
        heapq.heappush(self._heap, (priority, next(self._counter), greenlet))

    def _popNext(self):
        return heapq.heappop(self._heap)[2] if self._heap else None

    def _popLast(self):
        return self._heap.pop()[2] if self._heap else None

    def _removeWaiting(self, greenlet):
        for i, entry in enumerate(self._heap):
            if entry[2] is greenlet:
                self._heap[i] = self._heap[-1]
                self._heap.pop()
                heapq.heapify(self._heap)
                return True
        return False

    def iterQueued(self):
        return iter([entry[2] for entry in sorted(self._heap, key=lambda e: e[:2])])

    def add(self, greenlet, priority=0):
        self._add(greenlet, priority)

    def start(self, greenlet, priority=0):
        self._add(greenlet, priority)

    def spawn(self, priority=0, *args, **kwargs):
        return self._spawn(priority, args, kwargs)

    def spawn_link(self, priority=0, *args, **kwargs):
        return self._spawn(priority, args, kwargs, GreenletLink)

    def spawn_link_value(self, priority=0, *args, **kwargs):
        return self._spawn(priority, args, kwargs, SuccessGreenletLink)

    def spawn_link_exception(self, priority=0, *args, **kwargs):
        return self._spawn(priority, args, kwargs, FailureGreenletLink)

