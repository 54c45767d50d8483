"""Recurring building blocks: class-level and once-computed properties,
singleton and per-thread metaclasses, result caches, slotted records, named
tuples with defaults and the API registry."""

import abc
import collections
import copy
import functools
import operator
import os
import threading
import time

_UNSET = object()


class classproperty(object):
    """A read-only property computed on the class: getter(cls)."""

    def __init__(self, getter):
        self.getter = getter
        self.__doc__ = getattr(getter, "__doc__", None)

    def __get__(self, obj, owner=None):
        if owner is None:
            owner = type(obj)
        return self.getter(owner)


_singleton_classproperty_lock = threading.RLock()


class singleton_classproperty(classproperty):
    """A classproperty computed once, by the first class that reads it, then shared."""

    def __init__(self, getter):
        super(singleton_classproperty, self).__init__(getter)
        self._value = _UNSET

    def __get__(self, obj, owner=None):
        if self._value is _UNSET:
            with _singleton_classproperty_lock:
                if self._value is _UNSET:
                    self._value = self.getter(owner if owner is not None else type(obj))
        return self._value


_singleton_property_locks = {}
_singleton_property_locks_guard = threading.Lock()


def _singleton_property_lock():
    # One re-entrant lock per process: a forked child gets a fresh one.
    pid = os.getpid()
    lock = _singleton_property_locks.get(pid)
    if lock is None:
        with _singleton_property_locks_guard:
            lock = _singleton_property_locks.setdefault(pid, threading.RLock())
    return lock


class singleton_property(property):
    """A property computed once: per instance (kept in the instance's dictionary
    under the getter's name) or, on a class owner, once per descriptor."""

    def __init__(self, fget, doc=None):
        super(singleton_property, self).__init__(fget, None, None, doc if doc is not None else fget.__doc__)
        self._class_value = _UNSET

    @property
    def _name(self):
        return self.fget.__name__

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        if isinstance(obj, type):
            if self._class_value is _UNSET:
                with _singleton_property_lock():
                    if self._class_value is _UNSET:
                        self._class_value = self.fget(obj)
            return self._class_value
        storage = obj.__dict__
        name = self._name
        try:
            return storage[name]
        except KeyError:
            pass
        with _singleton_property_lock():
            if name not in storage:
                storage[name] = self.fget(obj)
            return storage[name]

    def __set__(self, obj, value):
        raise AttributeError("can't set attribute")

    def __delete__(self, obj):
        if isinstance(obj, type):
            self._class_value = _UNSET
        else:
            obj.__dict__.pop(self._name, None)


class SingletonMeta(abc.ABCMeta):
    """Classes of this metaclass have one instance, created by the first call."""

    @property
    def tag(cls):
        return "_" + cls.__module__ + "_" + cls.__name__ + "__instance"

    @property
    def instance(cls):
        return cls.__dict__.get(cls.tag)

    @instance.setter
    def instance(cls, value):
        if cls.instance is not None:
            raise AttributeError("Cannot set instance because it already exists")
        setattr(cls, cls.tag, value)

    @instance.deleter
    def instance(cls):
        setattr(cls, cls.tag, None)

    def __call__(cls, *args, **kwargs):
        instance = cls.instance
        if instance is None:
            instance = cls.__new__(cls, *args, **kwargs)
            # Stored before the initialiser runs: a re-entrant call gets the same object.
            setattr(cls, cls.tag, instance)
            if isinstance(instance, cls):
                instance.__init__(*args, **kwargs)
        return instance


_thread_safe_singleton_lock = threading.Lock()


class ThreadSafeSingletonMeta(SingletonMeta):
    """SingletonMeta whose creation runs under one lock shared by all its classes;
    the instance is published only after its initialiser returned."""

    def __call__(cls, *args, **kwargs):
        instance = cls.instance
        if instance is None:
            with _thread_safe_singleton_lock:
                instance = cls.instance
                if instance is None:
                    instance = cls.__new__(cls, *args, **kwargs)
                    if isinstance(instance, cls):
                        instance.__init__(*args, **kwargs)
                    setattr(cls, cls.tag, instance)
        return instance


class ThreadLocalMeta(type):
    """One instance per thread and per (class name, arguments)."""

    _storage = threading.local()

    def __call__(cls, *args, **kwargs):
        key = hex(hash((cls.__name__,) + args + tuple(sorted(kwargs.items()))))
        instances = ThreadLocalMeta._storage.__dict__
        instance = instances.get(key)
        if instance is None:
            instance = super(ThreadLocalMeta, cls).__call__(*args, **kwargs)
            instances[key] = instance
        return instance


def is_classproperty(cls, attrname):
    """The descriptor named attrname found first along the MRO, or None."""
    for klass in cls.__mro__:
        if attrname in klass.__dict__:
            value = klass.__dict__[attrname]
            return value if hasattr(value, "__get__") else None
    return None


def ttl_cache(ttl, external_cache=None, ignore_kws=False):
    """Caches results by arguments for ttl seconds (entries are never evicted)."""

    def decorator(func):
        cache = external_cache
        if cache is None:
            cache = getattr(func, "cache", None)
            if cache is None:
                cache = {}
            try:
                func.cache = cache
            except AttributeError:
                pass

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = (args, tuple(sorted(kwargs.items())) if kwargs and not ignore_kws else ())
            now = time.time()
            entry = cache.get(key)
            if entry is not None and entry[0] > now:
                return entry[1]
            value = func(*args, **kwargs)
            cache[key] = (now + ttl, value)
            return value

        wrapper.cache = cache
        return wrapper

    return decorator


def singleton(f):
    """Caches results by arguments for ever."""
    return ttl_cache(float("inf"))(f)


class Abstract(object):
    """A slotted record: subclasses declare __slots__ (field names) and __defs__ (one
    default per field). A supplied value that is not of its non-None default's type is
    converted by that type; defaults are shallow-copied."""

    __slots__ = ()
    __defs__ = ()
    __copier__ = staticmethod(copy.copy)

    def __init__(self, *args, **kwargs):
        cls = type(self)
        for index, (name, default) in enumerate(zip(cls.__slots__, cls.__defs__)):
            if index < len(args):
                value = args[index]
            elif name in kwargs:
                value = kwargs[name]
            else:
                setattr(self, name, cls.__copier__(default))
                continue
            if default is not None and not isinstance(value, type(default)):
                value = type(default)(value)
            setattr(self, name, value)

    def __iter__(self):
        for name in type(self).__slots__:
            yield name, getattr(self, name)

    def __repr__(self):
        return type(self).__name__ + repr(dict(self))

    def __eq__(self, other):
        try:
            return list(self) == list(other)
        except TypeError:
            return NotImplemented

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = None

    def itervalues(self):
        for _, value in self:
            yield value

    def copy(self):
        return type(self)(*self.itervalues())


_NAMED_TUPLE_RESERVED = (
    "__new__", "__init__", "__getnewargs__", "_fields", "_field_defaults", "_field_types",
    "_make", "_replace", "_asdict", "_source",
)


class NamedTupleMeta(type):
    """A class body with __slots__ (and optional __defs__) becomes a named tuple class
    of the same name; the body's other members are copied onto it."""

    def __new__(mcs, name, bases, namespace):
        if not any(isinstance(base, NamedTupleMeta) for base in bases):
            return super(NamedTupleMeta, mcs).__new__(mcs, name, bases, namespace)
        if "__slots__" not in namespace:
            raise TypeError("`__slots__` must be defined")
        slots = namespace["__slots__"]
        if isinstance(slots, str):
            slots = slots.split()
        slots = tuple(slots)
        defs = namespace.get("__defs__")
        if defs is not None:
            defs = tuple(defs)
            if len(defs) != len(slots):
                raise TypeError("When present, `__defs__` must have the same length as `__slots__`")
            for default in defs:
                hash(default)
        for attr in _NAMED_TUPLE_RESERVED:
            if attr in namespace:
                raise AttributeError("Cannot overwrite NamedTuple attribute " + attr)
        result = collections.namedtuple(name, slots, defaults=defs, module=namespace.get("__module__"))
        for key, value in namespace.items():
            if key in ("__slots__", "__defs__", "__module__", "__qualname__", "__dict__", "__weakref__"):
                continue
            setattr(result, key, value)
        if "__qualname__" in namespace:
            result.__qualname__ = namespace["__qualname__"]
        return result


class NamedTuple(metaclass=NamedTupleMeta):
    """Base of named-tuple declarations (see NamedTupleMeta)."""


class RWLock(abc.ABC):
    """Reader-writer lock interface."""

    @property
    @abc.abstractmethod
    def reader(self):
        """Context manager holding the lock for reading."""

    @property
    @abc.abstractmethod
    def writer(self):
        """Context manager holding the lock for writing."""

    @abc.abstractmethod
    def acquire_read(self):
        pass

    @abc.abstractmethod
    def acquire_write(self):
        pass

    @abc.abstractmethod
    def release(self):
        pass


def namedlist(name, fields):
    """A list subclass with one read-write property per field."""
    if isinstance(fields, str):
        fields = fields.split()
    fields = tuple(fields)

    def make_property(index):
        def setter(self, value):
            self[index] = value
        return property(operator.itemgetter(index), setter)

    def __repr__(self):
        return "{}({})".format(name, ", ".join("{}={!r}".format(field, self[i]) for i, field in enumerate(fields)))

    namespace = {"__slots__": (), "_fields": fields, "__repr__": __repr__}
    for index, field in enumerate(fields):
        namespace[field] = make_property(index)
    return type(name, (list,), namespace)


class ApiMeta(type):
    """Metaclass of Api: keeps the registry of API classes by class name."""

    __apis__ = {}

    @staticmethod
    def register(method):
        assert isinstance(method, (staticmethod, classmethod)), "API method must be a static or class method"
        method.__func__.__apimethod__ = True
        return method

    def __iter__(cls):
        return iter(list(ApiMeta.__apis__.items()))

    def __getitem__(cls, name):
        return ApiMeta.__apis__[name]


def _is_api_method(value):
    return isinstance(value, (staticmethod, classmethod)) and getattr(value.__func__, "__apimethod__", False)


class Api(type, metaclass=ApiMeta):
    """Metaclass of API classes: registers each class and collects its API methods."""

    def __new__(mcs, name, bases, namespace):
        cls = super(Api, mcs).__new__(mcs, name, bases, namespace)
        names = {key for key, value in namespace.items() if _is_api_method(value)}
        for base in bases:
            for inherited in getattr(base, "__apimethods__", ()):
                for klass in cls.__mro__:
                    if inherited in klass.__dict__:
                        if _is_api_method(klass.__dict__[inherited]):
                            names.add(inherited)
                        break
        cls.__apimethods__ = frozenset(names)
        ApiMeta.__apis__[name] = cls
        return cls

    @property
    def api_methods(cls):
        return cls.__apimethods__
