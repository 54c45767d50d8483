"""The naming metaclass, method helpers and the lazy REST query of the SDK."""

import functools

from drovik.common.format import ident

SDK_API_VERSION = "1.0"


def rest_client(version=None, **kwargs):
    """The REST client of the service (pinned to an API version when given)."""
    from drovik.common.rest import DispatchedClient
    if version is not None:
        kwargs["version"] = version
    return DispatchedClient(**kwargs)


class Type(type):
    """Names classes: the body's upper-case `name` or the class name in UPPER_SNAKE_CASE.
    Every class gets a metaclass instance of its own that holds the name."""

    def __new__(mcs, name, bases, namespace, **kwargs):
        type_name = namespace.pop("name", None)
        if type_name is not None and (not isinstance(type_name, str) or type_name.upper() != type_name):
            raise TypeError("Invalid attribute's 'name' value in class '{}': '{}'".format(name, type_name))
        own_meta = type.__new__(type, mcs.__name__, (mcs,), {"__module__": mcs.__module__,
                                                             "_type_name": type_name or ident(name)})
        return super(Type, mcs).__new__(own_meta, name, bases, namespace, **kwargs)

    def __init__(cls, name, bases, namespace, **kwargs):
        namespace.pop("name", None)
        super(Type, cls).__init__(name, bases, namespace)

    @property
    def name(cls):
        """The class's name for the service: the body's `name`, else the class name in UPPER_SNAKE_CASE."""
        return type(cls)._type_name


def memoized(func):
    """The first call's result is returned by every later call, whatever the arguments."""
    result = []

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        if not result:
            result.append(func(*args, **kwargs))
        return result[0]
    return wrapper


class dual_method(object):
    """The instance's method through an instance, the metaclass's method of the
    same name through the class."""

    def __init__(self, method):
        self.method = method
        functools.update_wrapper(self, method)

    def __get__(self, instance, owner):
        if instance is None:
            return getattr(type(owner), self.method.__name__).__get__(owner, type(owner))
        return self.method.__get__(instance, owner)


class overridable(object):
    """Marks a class-body value as one that subclasses may redefine."""

    def __init__(self, value):
        self.value = value


class SortedField(property):
    """A read-only property that is also a sort key of queries: `-Task.id`."""

    def __init__(self, fget, name=None):
        super(SortedField, self).__init__(fget)
        self.field_name = name or fget.__name__

    def __str__(self):
        return self.field_name

    def __neg__(self):
        name = self.field_name[1:] if self.field_name.startswith("-") else "-" + self.field_name
        return SortedField(self.fget, name)

    def __pos__(self):
        return self


class Query(object):
    """A lazy REST listing: each of limit, offset and order returns a copy."""

    TRIAL_SIZE = 100
    MAX_LIMIT = 3000

    def __init__(self, base, restore, constraints=None, headers=None, count_base=None):
        self.base = base
        self.restore = restore
        self.constraints = dict(constraints or {})
        self.headers = headers
        self.count_base = count_base
        self._limit = None
        self._offset = 0
        self._order = None

    def _copy(self, **changes):
        query = Query(self.base, self.restore, self.constraints, self.headers, self.count_base)
        query._limit, query._offset, query._order = self._limit, self._offset, self._order
        for name, value in changes.items():
            setattr(query, name, value)
        return query

    def limit(self, n):
        """A copy of the query that reads at most `n` items; 0 reads all of them (up to MAX_LIMIT)."""
        return self._copy(_limit=int(n))

    def offset(self, n):
        return self._copy(_offset=int(n))

    def order(self, *fields):
        """A copy of the query sorted by `fields` (`SortedField`s; `-Task.id` for descending); anything else
        raises TypeError."""
        for field in fields:
            if not isinstance(field, SortedField):
                raise TypeError("cannot order by {!r}".format(field))
        return self._copy(_order=",".join(str(f) for f in fields))

    def _read(self, base, limit, offset):
        params = dict(self.constraints, offset=offset, limit=limit)
        if self._order:
            params["order"] = self._order
        return base.read(params)

    def query(self, limit=None, offset=None):
        """The server's answer ("items" and "total") for this query's limit and offset, or the ones given. A limit
        of 0 reads everything up to MAX_LIMIT items after a trial read of TRIAL_SIZE; no limit at all raises
        ValueError."""
        offset = self._offset if offset is None else offset
        limit = self._limit if limit is None else limit
        if limit is None:
            raise ValueError("limit must be explicitly specified by method `limit()`")
        if limit == 0:
            trial = self._read(self.base, self.TRIAL_SIZE, offset)
            total = trial.get("total") or 0
            if total <= self.TRIAL_SIZE:
                return trial
            return self._read(self.base, min(total, self.MAX_LIMIT), offset)
        return self._read(self.base, limit, offset)

    def __iter__(self):
        for item in self.query()["items"]:
            yield self.restore(item)

    @property
    def count(self):
        """How many items the query matches (the server's total), whatever its limit."""
        return self._read(self.count_base or self.base, 0, self._offset).get("total")

    def first(self):
        """The first item, or None when nothing matches."""
        items = self.query(limit=1)["items"]
        return self.restore(items[0]) if items else None
