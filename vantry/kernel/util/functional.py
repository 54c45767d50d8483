"""Function wrappers of the suite: result caches with an optional expiry
(`memoized`, `cached`, `Cache`), a lock around a call (`threadsafe`),
once-only values (`singleton`), retries (`reliable`), objects refreshed when
stale (`CachedState`) and lazy values (`lazy`).

    @cached(60)
    def addresses(host): ...

    @reliable(5, (IOError,), 0.01)     # at most 6 calls, 10 ms apart
    def call(): ...
"""

import functools
import threading
import time
import weakref
from functools import partial, wraps  # noqa: F401  (re-exported)

_MISSING = object()


def _defaultTimefun():
    from kernel.util.sys.gettime import monoTime
    return monoTime


def _notImplemented(self, *args, **kwargs):
    raise NotImplementedError


class Cache(dict):
    """A dictionary whose entries expire `cachePeriod` seconds after they were
    stored (never when the period is None). Only item access, `in`, `get`,
    deletion, `len` and `clear` are offered."""

    def __init__(self, cachePeriod=None, timefun=None):
        dict.__init__(self)
        self.cachePeriod = cachePeriod
        if cachePeriod is not None and timefun is None:
            timefun = _defaultTimefun()
        self.timefun = timefun

    def _expire(self, key):
        item = dict.get(self, key, _MISSING)
        if item is not _MISSING and self.timefun() - item[0] > self.cachePeriod:
            dict.__delitem__(self, key)

    def __getitem__(self, key):
        if self.cachePeriod is None:
            return dict.__getitem__(self, key)
        self._expire(key)
        return dict.__getitem__(self, key)[1]

    def __setitem__(self, key, value):
        if self.cachePeriod is None:
            dict.__setitem__(self, key, value)
        else:
            dict.__setitem__(self, key, (self.timefun(), value))

    def __contains__(self, key):
        if self.cachePeriod is not None:
            self._expire(key)
        return dict.__contains__(self, key)

    def get(self, key, d=None):
        try:
            return self[key]
        except KeyError:
            return d

    __iter__ = has_key = copy = items = iteritems = viewitems = values = itervalues = viewvalues = \
        keys = iterkeys = viewkeys = pop = setdefault = update = _notImplemented

    @classmethod
    def fromkeys(cls, *args, **kwargs):
        raise NotImplementedError


def _cachedCall(cache, func, args, kwargs, obj=_MISSING):
    key = (args, tuple(sorted(kwargs.items())) if kwargs else ())
    try:
        if cache.cachePeriod is None:
            value = dict.get(cache, key, _MISSING)
        else:
            value = cache.get(key, _MISSING)
    except TypeError:  # an argument is not hashable: never cached
        return func(*args, **kwargs) if obj is _MISSING else func(obj, *args, **kwargs)
    if value is _MISSING:
        value = func(*args, **kwargs) if obj is _MISSING else func(obj, *args, **kwargs)
        cache[key] = value
    return value


def _docRepr(func, kind):
    doc = getattr(func, "__doc__", None)
    return doc if doc else "<%s %s>" % (kind, getattr(func, "__name__", func))


class memoized(object):
    """Caches results per argument key; as a method, per instance (the cache
    lives as long as the instance)."""

    def __init__(self, func, cachePeriod=None):
        self.func = func
        self.cachePeriod = cachePeriod
        self.cache = Cache(cachePeriod)
        self.instanceCaches = weakref.WeakKeyDictionary()
        functools.update_wrapper(self, func, updated=())

    def __call__(self, *args, **kwargs):
        cache = self.cache
        if not kwargs and cache.cachePeriod is None:
            # The common hit: one dictionary look-up.
            try:
                value = dict.get(cache, (args, ()), _MISSING)
            except TypeError:
                return self.func(*args)
            if value is not _MISSING:
                return value
        return _cachedCall(cache, self.func, args, kwargs)

    def __get__(self, obj, objtype=None):
        if obj is None:
            return self
        cache = self.instanceCaches.get(obj)
        if cache is None:
            cache = self.instanceCaches[obj] = Cache(self.cachePeriod)
        return MemoizedMethod(obj, self.func, cache)

    def __repr__(self):
        return _docRepr(self.func, "memoized")


class MemoizedMethod(object):
    """A `memoized` bound to an instance and that instance's cache."""

    def __init__(self, obj, func, cache):
        self.obj = obj
        self.func = func
        self.cache = cache

    def __call__(self, *args, **kwargs):
        return _cachedCall(self.cache, self.func, args, kwargs, self.obj)


def cached(cachePeriod):
    """`memoized` whose entries expire after cachePeriod seconds."""
    return lambda func: memoized(func, cachePeriod)


class threadsafe(object):
    """Runs every call of the function under one non-reentrant lock, shared
    by all instances when the function is a method."""

    def __init__(self, func, lock=None):
        self.func = func
        self.lock = threading.Lock() if lock is None else lock
        functools.update_wrapper(self, func, updated=())

    def __call__(self, *args, **kwargs):
        with self.lock:
            return self.func(*args, **kwargs)

    def __get__(self, obj, objtype=None):
        if obj is None:
            return self
        return threadsafe(partial(self.func, obj), self.lock)

    def __repr__(self):
        return _docRepr(self.func, "threadsafe")


def singleton(func):
    """Computes func once per argument key, even under concurrent first calls;
    a failure is not remembered."""
    return memoized(threadsafe(memoized(func)))


def reliable(maxAttempts=3, exceptions=(), timeout=None, sleep=time.sleep):
    """Retries on the given exception classes: the function runs at most
    maxAttempts + 1 times, `timeout` seconds apart."""

    def decorator(func):
        @wraps(func)
        def wrapper(*args, **kwargs):
            remaining = maxAttempts
            while True:
                try:
                    return func(*args, **kwargs)
                except exceptions:
                    remaining -= 1
                    if remaining < 0:
                        raise
                    if timeout is not None:
                        sleep(timeout)

        return wrapper

    return decorator


class Reliable(object):
    """`reliable` with the standard sleep, as a class."""

    def __init__(self, maxAttempts=3, exceptions=(), timeout=None):
        self.decorator = reliable(maxAttempts, exceptions, timeout)

    def __call__(self, func):
        return self.decorator(func)


_CACHED_STATE_FIELDS = ("_csObj", "_csCallback", "_csLast", "_csPeriod", "_csTimefun", "_csFresh")


class CachedState(object):
    """Wraps an object and runs its refresh callback (a callable, or the name
    of a method of the object) before any use once the state is older than
    the period; without a period the callback runs once, at the first use."""

    _variants = {}

    def __new__(cls, obj, cb, cachePeriod=None, timefun=None):
        key = (cls, callable(obj), hasattr(obj, "__iter__"))
        variant = CachedState._variants.get(key)
        if variant is None:
            members = {"__slots__": (), "__doc__": CachedState.__dict__["__doc__"]}
            if key[1]:
                members["__call__"] = lambda self, *a, **k: self._csUse()(*a, **k)
            if key[2]:
                members["__iter__"] = lambda self: iter(self._csUse())
            variant = CachedState._variants[key] = type(cls.__name__, (cls,), members)
        return object.__new__(variant)

    def __init__(self, obj, cb, cachePeriod=None, timefun=None):
        if cachePeriod is not None and timefun is None:
            timefun = _defaultTimefun()
        for name, value in zip(_CACHED_STATE_FIELDS, (obj, cb, None, cachePeriod, timefun, False)):
            object.__setattr__(self, name, value)

    def _csUse(self):
        d = self.__dict__
        period = d["_csPeriod"]
        if not d["_csFresh"] or (period is not None and d["_csTimefun"]() - d["_csLast"] >= period):
            now = d["_csTimefun"]() if d["_csTimefun"] is not None else None
            callback = d["_csCallback"]
            if isinstance(callback, str):
                callback = getattr(d["_csObj"], callback)
            callback()
            d["_csLast"] = now
            d["_csFresh"] = True
        return d["_csObj"]

    @property
    def __doc__(self):
        return self.__dict__["_csObj"].__doc__

    def __getattr__(self, name):
        if name in _CACHED_STATE_FIELDS:
            raise AttributeError(name)
        return getattr(self._csUse(), name)

    def __setattr__(self, name, value):
        setattr(self._csUse(), name, value)

    def __delattr__(self, name):
        delattr(self._csUse(), name)

    def __str__(self):
        return str(self._csUse())

    def __repr__(self):
        return repr(self._csUse())


def lazy(func, *resultclasses):
    """A function of the same name that returns a proxy for func's result; the
    proxy calls func (anew each time) when one of the result classes' methods
    is used on it."""

    class Proxy(object):
        _prepared = False

        def __init__(self, args, kwargs):
            self._lazyArgs = args
            self._lazyKwargs = kwargs
            if not Proxy._prepared:
                Proxy._prepare()

        @classmethod
        def _prepare(cls):
            for resultclass in resultclasses:
                for name in resultclass.__dict__:
                    if not hasattr(cls, name):
                        setattr(cls, name, cls._promise(name))
            cls._prepared = True

        @classmethod
        def _promise(cls, name):
            def method(self, *args, **kwargs):
                result = func(*self._lazyArgs, **self._lazyKwargs)
                for t in type(result).__mro__:
                    if t in resultclasses:
                        return getattr(t, name)(result, *args, **kwargs)
                raise TypeError("Lazy object returned unexpected type.")

            return method

        def __str__(self):
            if str in resultclasses:
                return str(func(*self._lazyArgs, **self._lazyKwargs))
            return object.__str__(self)

        def __mod__(self, rhs):
            if str not in resultclasses:
                raise AssertionError("__mod__ not supported for non-string types")
            return str(self) % rhs

        def __deepcopy__(self, memo):
            memo[id(self)] = self
            return self

    @wraps(func)
    def wrapper(*args, **kwargs):
        return Proxy(args, kwargs)

    return wrapper
