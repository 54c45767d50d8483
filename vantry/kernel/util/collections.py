"""Case-insensitive text and dictionary."""

from collections.abc import MutableMapping

__all__ = ["CIStr", "CIDict"]


def _lowered(value):
    if isinstance(value, tuple):
        return tuple(v.lower() for v in value)
    return value.lower()


class CIStr(str):
    """Text that keeps its spelling but compares, hashes and searches
    case-insensitively."""

    def __new__(cls, value):
        obj = str.__new__(cls, value)
        obj._lower = str.lower(obj)
        return obj

    def __eq__(self, other):
        return self._lower == other.lower()

    def __ne__(self, other):
        return self._lower != other.lower()

    def __lt__(self, other):
        return self._lower < other.lower()

    def __le__(self, other):
        return self._lower <= other.lower()

    def __gt__(self, other):
        return self._lower > other.lower()

    def __ge__(self, other):
        return self._lower >= other.lower()

    def __hash__(self):
        return hash(self._lower)

    def __contains__(self, sub):
        return sub.lower() in self._lower

    def count(self, sub, *args):
        return self._lower.count(sub.lower(), *args)

    def find(self, sub, *args):
        return self._lower.find(sub.lower(), *args)

    def rfind(self, sub, *args):
        return self._lower.rfind(sub.lower(), *args)

    def index(self, sub, *args):
        return self._lower.index(sub.lower(), *args)

    def rindex(self, sub, *args):
        return self._lower.rindex(sub.lower(), *args)

    def startswith(self, prefix, *args):
        return self._lower.startswith(_lowered(prefix), *args)

    def endswith(self, suffix, *args):
        return self._lower.endswith(_lowered(suffix), *args)

    def lower(self):
        return self._lower

    def __repr__(self):
        return "CIStr(%s)" % str.__repr__(self)


class CIDict(MutableMapping):
    """A dictionary whose text keys differ only by letter case are one key;
    the spelling stored first is kept."""

    def __init__(self, *args, **kwargs):
        self._data = {}
        self.update(*args, **kwargs)

    def __setitem__(self, key, value):
        self._data[CIStr(key)] = value

    def __getitem__(self, key):
        return self._data[CIStr(key)]

    def __delitem__(self, key):
        del self._data[CIStr(key)]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def has_key(self, key):
        return key in self

    def __repr__(self):
        return "CIDict(%r)" % (dict(self._data),)
