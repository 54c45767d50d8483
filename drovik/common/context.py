"""Small context managers: a nested stopwatch with a time budget, a garbage
collector pause, a temporary logger level, a do-nothing context and a guard
that skips code inside the single-file executable."""

import collections.abc
import functools
import gc
import logging
import sys
import time
import uuid
import weakref

logger = logging.getLogger(__name__)


class Timer(collections.abc.MutableMapping):
    """A stopwatch with named sub-stages:

        with Timer() as timer:
            with timer["download"]:
                ...
        str(timer)    # "1.25s:1 (download:1.2s:1) [<tracking id>]"
    """

    def __init__(self, countdown=0, tracking_id=None, root_timer=None, auto_start_parent=False):
        self._given_tracking_id = tracking_id
        self._tracking_id = tracking_id or uuid.uuid4().hex
        self._root_timer = weakref.ref(root_timer) if root_timer is not None else None
        self._auto_start_parent = auto_start_parent
        self._countdown = countdown
        self._initial_countdown = countdown
        self._started = self._stopped = None
        self._iterations = 0
        self._total_time = 0.0
        self._subruns = collections.OrderedDict()
        self._stack = [self] if root_timer is None else None

    @property
    def _root(self):
        return self._root_timer() if self._root_timer is not None else self

    def start(self):
        if self._started is None or self._stopped is not None:
            self._started = time.time()
            self._stopped = None
        root = self._root
        root._stack = [timer for timer in root._stack if timer.running or timer is root]
        if self is not root:
            root._stack.append(self)
        self._iterations += 1
        return self

    def stop(self):
        if self._started is not None and self._stopped is None:
            self._stopped = time.time()
            self._total_time += self._stopped - self._started
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def running(self):
        return self._started is not None and self._stopped is None

    @property
    def current(self):
        root = self._root
        if self is not root:
            return root.current
        root._stack = [timer for timer in root._stack if timer.running or timer is root]
        return root._stack[-1]

    def __getitem__(self, name):
        current = self.current
        if not current.running:
            if not self._auto_start_parent and not current._auto_start_parent:
                raise KeyError("Cannot start subtimer on not started timer object.")
            current.start()
        sub = current._subruns.get(name)
        if sub is None:
            sub = current._subruns[name] = Timer(tracking_id=self._tracking_id, root_timer=self._root,
                                                 auto_start_parent=self._auto_start_parent)
        return sub

    def __setitem__(self, name, value):
        raise NotImplementedError("Timer does not allow to set items explicitly.")

    def __delitem__(self, name):
        del self._subruns[name]

    def __len__(self):
        return len(self._subruns)

    def __iter__(self):
        return iter(self._subruns)

    def __contains__(self, name):
        return name in self._subruns

    @property
    def secs(self):
        if self._started is None:
            return None
        if self.running:
            return time.time() - self._started
        return self._total_time

    def __float__(self):
        return float(self.secs)

    @property
    def left(self):
        if not self._countdown:
            return None
        self._countdown -= self.secs or 0
        return self._countdown

    @property
    def iterations(self):
        return self._iterations

    @property
    def tracking_id(self):
        return self._tracking_id

    def reset(self):
        self._started = self._stopped = None
        self._iterations = 0
        self._total_time = 0.0
        self._subruns.clear()
        self._countdown = self._initial_countdown
        if self._root is self:
            self._stack = [self]
        self._tracking_id = self._given_tracking_id or uuid.uuid4().hex

    def _text(self):
        text = "{:.4g}s:{}".format(self.secs, self._iterations) if self._started is not None \
            else object.__repr__(self)
        if self._subruns:
            text += " (" + "/".join("{}:{}".format(name, sub._text()) for name, sub in self._subruns.items()) + ")"
        return text

    def __str__(self):
        return self._text() + " [" + self._tracking_id + "]"

    __repr__ = __str__


def call_with(context_manager, func, *args, **kws):
    with context_manager:
        return func(*args, **kws)


class disabled_gc(object):
    """No automatic garbage collection inside the block."""

    def __enter__(self):
        self._thresholds = gc.get_threshold()
        gc.set_threshold(0)
        return self

    def __exit__(self, *exc):
        gc.set_threshold(*self._thresholds)


class LoggerLevelChanger(object):
    def __init__(self, logger_to_change, level):
        self.logger = logger_to_change
        self.level = level
        self.previous = logger_to_change.level

    def __enter__(self):
        self.logger.setLevel(self.level)
        return self

    def __exit__(self, *exc):
        self.logger.setLevel(self.previous)


class NullContextmanager(object):
    """Accepts anything and does nothing; entering returns enter_obj when given."""

    def __init__(self, *args, **kwargs):
        self._enter_obj = kwargs.get("enter_obj")

    def __enter__(self):
        return self._enter_obj if self._enter_obj is not None else self

    def __exit__(self, *exc):
        return False


class BlockSkipped(Exception):
    """Raised into the first line of a `with` block that is not to run."""


class SkippedBlock(object):
    """Makes the `with` block of a frame end before its first line: a trace
    function raises BlockSkipped there, which the context manager's __exit__
    swallows after calling end()."""

    def __init__(self, frame):
        self.frame = frame
        self.saved_trace = sys.gettrace()

        def skip(frame, event, arg):
            raise BlockSkipped()

        sys.settrace(lambda *args: None)   # per-frame tracing needs a global trace function
        frame.f_trace = skip

    def end(self, exc_type):
        """Restores tracing; true when the exception was the skip."""
        sys.settrace(self.saved_trace)
        self.frame.f_trace = None
        return exc_type is None or issubclass(exc_type, BlockSkipped)


class skip_if_binary(object):
    """Inside the single-file executable the block (or decorated function) is not
    run; the function then returns return_value."""

    def __init__(self, description, return_value=None):
        self.description = description
        self.return_value = return_value
        self._skipped = None

    @staticmethod
    def _inside():
        from drovik.common.system import inside_the_binary
        return inside_the_binary()

    def __call__(self, function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            if self._inside():
                logger.debug("Binary detected, skipping: %s", self.description)
                return self.return_value
            return function(*args, **kwargs)
        return wrapper

    def __enter__(self):
        self._skipped = None
        if self._inside():
            logger.debug("Binary detected, skipping: %s", self.description)
            self._skipped = SkippedBlock(sys._getframe(1))
        return self

    def __exit__(self, exc_type, exc_value, tb):
        if self._skipped is not None:
            return self._skipped.end(exc_type)
        return False
