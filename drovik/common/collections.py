"""Immutable and attribute-access dictionaries."""

from collections import abc as _abc


def _immutable(self, *args, **kwargs):
    raise NotImplementedError("{} is immutable".format(type(self).__name__))


class ImmutableDict(dict):
    """A dictionary that refuses every change with NotImplementedError."""

    __setitem__ = __delitem__ = _immutable
    clear = pop = popitem = setdefault = update = _immutable
    __ior__ = _immutable

    def __setattr__(self, name, value):
        raise NotImplementedError("{} is immutable".format(type(self).__name__))

    def __delattr__(self, name):
        raise NotImplementedError("{} is immutable".format(type(self).__name__))

    def __reduce__(self):
        return type(self), (dict(self),)

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        import copy
        return type(self)(copy.deepcopy(dict(self), memo))


class ImmutableOrderedDict(ImmutableDict):
    """An ImmutableDict that keeps the order of the items it was built from."""

    def __init__(self, items=()):
        if isinstance(items, _abc.Mapping):
            items = list(items.items())
        else:
            items = list(items)
        dict.__init__(self, items)
        keys = []
        seen = set()
        for key, _ in items:
            if key not in seen:
                seen.add(key)
                keys.append(key)
        object.__setattr__(self, "__keys__", tuple(keys))

    def __reduce__(self):
        return type(self), (list(self.iteritems()),)

    def __deepcopy__(self, memo):
        import copy
        return type(self)(copy.deepcopy(list(self.iteritems()), memo))

    def __iter__(self):
        return iter(self.__keys__)

    def __reversed__(self):
        return reversed(self.__keys__)

    def keys(self):
        return list(self.__keys__)

    def values(self):
        return [dict.__getitem__(self, key) for key in self.__keys__]

    def items(self):
        return [(key, dict.__getitem__(self, key)) for key in self.__keys__]

    def iterkeys(self):
        return iter(self.__keys__)

    def itervalues(self):
        return (dict.__getitem__(self, key) for key in self.__keys__)

    def iteritems(self):
        return ((key, dict.__getitem__(self, key)) for key in self.__keys__)


class AttrDict(dict):
    """A dictionary whose attributes are its items (a missing one raises KeyError)."""

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            # Protocol probes (copy, pickle) must see an ordinary missing attribute.
            raise AttributeError(name)
        return self[name]

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        del self[name]


class ImmutableAttrDict(AttrDict, ImmutableDict):
    """An immutable AttrDict."""

    __setattr__ = ImmutableDict.__setattr__
    __delattr__ = ImmutableDict.__delattr__


class ImmutableAttrOrderedDict(AttrDict, ImmutableOrderedDict):
    """An immutable, ordered AttrDict."""

    __setattr__ = ImmutableDict.__setattr__
    __delattr__ = ImmutableDict.__delattr__
