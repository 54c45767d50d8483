"""Waiting for groups of asynchronous tasks: tasks that signal "destroyed"
(`SimpleTaskPoll`) and tasks that answer `finished()` (`CopyTaskPoll`)."""

import time

__all__ = ["SimpleTaskPoll", "CopyTaskPoll"]


class _Poll(object):
    def __init__(self, tasks=None):
        self._held = set()
        self._finished = []
        for task in tasks or ():
            self.add(task)

    def takeFinished(self):
        finished, self._finished = self._finished, []
        return finished


class SimpleTaskPoll(_Poll):
    def add(self, task):
        if task not in self._held:
            self._held.add(task)
            task.connect("destroyed", self._destroyed, obj=task)

    def remove(self, task):
        if task in self._held:
            task.disconnect("destroyed", self._destroyed)
            self._held.discard(task)

    def _destroyed(self, *args, **kwargs):
        task = kwargs.get("obj")
        if task in self._held:
            self._held.discard(task)
            self._finished.append(task)

    def finished(self):
        return not self._held

    def poll(self, timeout=None):
        import gevent
        deadline = None if timeout is None else time.time() + timeout
        while deadline is None or time.time() < deadline:
            if not self._held or (timeout is None and self._finished):
                return self.takeFinished()
            gevent.sleep(0)
        return self.takeFinished()


class CopyTaskPoll(_Poll):
    def add(self, task):
        self._held.add(task)

    def remove(self, task):
        self._held.discard(task)

    def _pass(self, budget):
        start = time.time()
        while True:
            done = [task for task in self._held if task.finished()]
            for task in done:
                self._held.discard(task)
                self._finished.append(task)
            spent = time.time() - start
            if done or spent >= budget:
                return
            time.sleep(max(0, min(budget - spent, 0.1)))

    def finished(self):
        self._pass(0)
        return not self._held

    def poll(self, timeout=None):
        deadline = None if timeout is None else time.time() + timeout
        while deadline is None or time.time() < deadline:
            budget = 0.1 if deadline is None else max(0, min(0.1, deadline - time.time()))
            self._pass(budget)
            if not self._held or (timeout is None and self._finished):
                return self.takeFinished()
        return self.takeFinished()
