"""The per-thread request context of the server-side code, with its timers and spans."""

import collections
import functools
import logging
import threading
import time

__all__ = ("Context", "current", "set_current")


class Span(object):
    def __init__(self, name, duration, data=None):
        self.name = name
        self.duration = duration
        self.data = data

    def __repr__(self):
        return "<{}({}s)={}>".format(self.name, self.duration, self.data)


class Spans(object):
    def __init__(self):
        self.spans = []
        self.totals = collections.OrderedDict()

    def add_span(self, span):
        self.spans.append(span)
        self.totals[span.name] = self.totals.get(span.name, 0) + span.duration

    def total_duration_for(self, name):
        return self.totals.get(name, 0)

    def as_short_string(self, group_by_name=False):
        items = self.totals.items() if group_by_name else ((s.name, s.duration) for s in self.spans)
        return "|".join("{}={:.5f}".format(name, duration) for name, duration in items)


class Context(object):
    def __init__(self, logger, user):
        self.logger = logger
        self.user = user
        self._spans = Spans()
        self._timer = None

    @property
    def spans(self):
        return self._spans

    @property
    def timer(self):
        if self._timer is None:
            from drovik.common.context import Timer
            self._timer = Timer(auto_start_parent=True)
        return self._timer

    def reset_timer(self):
        self._timer = None

    def add_span(self, name, duration, data=None):
        self._spans.add_span(Span(name, duration, data))

    class _SpanContext(object):
        def __init__(self, context, name, data):
            self.context = context
            self.span = Span(name, 0, data)

        def __enter__(self):
            self._start = time.time()
            return self.span

        def __exit__(self, exc_type, exc_val, exc_tb):
            if exc_type is None:
                self.span.duration = time.time() - self._start
                self.context.spans.add_span(self.span)
            return False

    def span(self, name, data=None):
        return self._SpanContext(self, name, data)


_local = threading.local()


def set_current(value):
    assert value is None or isinstance(value, Context)
    _local.context = value
    return value


def _get_current():
    context = getattr(_local, "context", None)
    if context is None:
        context = set_current(Context(None, None))
    return context


class _CurrentProxy(object):
    def __getattr__(self, name):
        return getattr(_get_current(), name)

    def __setattr__(self, name, value):
        setattr(_get_current(), name, value)


current = _CurrentProxy()


def timer_decorator(timer_name=None, reset=False, logger=None, loglevel=logging.DEBUG):
    def decorator(func):
        name = timer_name or func.__name__

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            context = _get_current()
            if reset:
                context.reset_timer()
            timer = context.timer[name]
            timer.start()
            try:
                return func(*args, **kwargs)
            finally:
                timer.stop()
                log = logger or context.logger or logging
                log.log(loglevel, "Timer<%s>: %s", name, timer)
        return wrapper
    return decorator
