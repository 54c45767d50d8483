"""KSON value classes: Python values that carry an attribute map.

The native KSON module builds its results from these classes, so they stay
plain Python with no native dependency."""

from collections.abc import Mapping

from zr.common import ZrError

__all__ = [
    "KsonType",
    "KsonString",
    "KsonUnicode",
    "KsonIntegerBase",
    "KsonInt64",
    "KsonUint64",
    "KsonDouble",
    "KsonBoolean",
    "KsonList",
    "KsonMap",
    "KsonEntity",
    "KsonStringProxy",
    "NotUnicodeError",
    "is_unicode",
    "get_bytes",
    "make_byte_key",
]


class KsonType(object):
    """Mixin of every value class: the attribute map, created empty on first access."""

    @property
    def attributes(self):
        try:
            return self._attributes
        except AttributeError:
            self._attributes = {}
            return self._attributes

    @attributes.setter
    def attributes(self, value):
        self._attributes = value

    def has_attributes(self):
        return bool(getattr(self, "_attributes", None))

    def _attributes_equal(self, other):
        other_attributes = getattr(other, "_attributes", None) if isinstance(other, KsonType) else None
        if other_attributes:
            return getattr(self, "_attributes", None) == other_attributes
        return not self.has_attributes()

    def _hash_or_fail(self, base):
        if self.has_attributes():
            raise TypeError("unhashable type: KSON has non-trivial attributes")
        return base.__hash__(self)

    def _repr_with_attributes(self, plain, plain_repr=None):
        if self.has_attributes():
            return repr({"value": plain, "attributes": self._attributes})
        return repr(plain) if plain_repr is None else plain_repr


class KsonString(bytes, KsonType):
    def __eq__(self, other):
        if not isinstance(other, bytes):
            if isinstance(other, KsonStringProxy):
                return bytes(self) == other._bytes and self._attributes_equal(other)
            return False
        return bytes.__eq__(self, other) and self._attributes_equal(other)

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return self._hash_or_fail(bytes)

    def __repr__(self):
        return self._repr_with_attributes(bytes(self))


class KsonUnicode(str, KsonType):
    def __eq__(self, other):
        if not isinstance(other, str):
            return False
        return str.__eq__(self, other) and self._attributes_equal(other)

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return self._hash_or_fail(str)

    def __str__(self):
        return str.__str__(self)

    def __repr__(self):
        return self._repr_with_attributes(str.__str__(self))


class KsonIntegerBase(int, KsonType):
    def __eq__(self, other):
        if not isinstance(other, int):
            return False
        return int.__eq__(self, other) and self._attributes_equal(other)

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return self._hash_or_fail(int)

    def __str__(self):
        return int.__repr__(self)

    def __repr__(self):
        return self._repr_with_attributes(int(self))


class KsonInt64(KsonIntegerBase):
    pass


class KsonUint64(KsonIntegerBase):
    pass


class KsonDouble(float, KsonType):
    def __eq__(self, other):
        if not isinstance(other, (float, int)):
            return False
        return float.__eq__(self, float(other))

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return self._hash_or_fail(float)

    def __str__(self):
        return float.__repr__(self)

    def __repr__(self):
        return self._repr_with_attributes(float(self))


class KsonBoolean(int, KsonType):
    def __eq__(self, other):
        if not isinstance(other, int):
            return False
        return bool(self) == bool(other)

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return self._hash_or_fail(int)

    def __str__(self):
        return "true" if self else "false"

    def __repr__(self):
        return self._repr_with_attributes(bool(self), "true" if self else "false")


class KsonList(list, KsonType):
    def __eq__(self, other):
        return list.__eq__(self, other)

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        raise TypeError('unhashable type "KsonList"')

    def __repr__(self):
        return self._repr_with_attributes(list(self))


class KsonMap(dict, KsonType):
    def __eq__(self, other):
        return dict.__eq__(self, other)

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        raise TypeError('unhashable type "KsonMap"')

    def __repr__(self):
        return self._repr_with_attributes(dict(self))


class KsonEntity(KsonType):
    def __init__(self, value=None):
        if value is not None and isinstance(value, KsonType) and value.has_attributes():
            self.attributes = dict(value.attributes)

    def __eq__(self, other):
        if other is None:
            return not self.has_attributes()
        if isinstance(other, KsonEntity):
            return self._attributes_equal(other) and other._attributes_equal(self)
        return False

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return self._hash_or_fail(object)

    def __bool__(self):
        return False

    def __repr__(self):
        return self._repr_with_attributes("KsonEntity", "KsonEntity")

    __str__ = __repr__


class NotUnicodeError(ZrError, TypeError):
    pass


_PROXY_ALLOWED = frozenset(
    [
        "get_bytes",
        "is_unicode",
        "attributes",
        "has_attributes",
        "_attributes",
        "_bytes",
    ]
)


class KsonStringProxy(KsonType):
    """A string that could not be decoded with the requested encoding; holds the raw bytes."""

    def __init__(self, bytes_):
        self._bytes = bytes_

    def _not_allowed(self, name):
        value = self._bytes[:50] + (b"..." if len(self._bytes) >= 50 else b"")
        return NotUnicodeError(
            'Method "{}" is not allowed: KSON string "{}" could not be decoded to Unicode; '
            "read about non-Unicode strings in the user documentation of the Python client".format(name, value)
        )

    def __getattr__(self, name):
        if name not in _PROXY_ALLOWED and hasattr(str, name):
            raise self._not_allowed(name)
        raise AttributeError(name)

    def get_bytes(self):
        return self._bytes

    def __eq__(self, other):
        if isinstance(other, KsonStringProxy):
            return self._bytes == other._bytes and self._attributes_equal(other)
        if isinstance(other, bytes):
            return self._bytes == bytes(other) and self._attributes_equal(other)
        return False

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash(self._bytes)

    def __add__(self, other):
        raise self._not_allowed("__add__")

    def __radd__(self, other):
        raise self._not_allowed("__radd__")

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __repr__(self):
        return self._repr_with_attributes("<KsonStringProxy>" + repr(self._bytes), "<KsonStringProxy>" + repr(self._bytes))


def is_unicode(x):
    return isinstance(x, str)


def get_bytes(x, encoding="utf8"):
    if isinstance(x, str):
        return x.encode(encoding)
    if isinstance(x, KsonStringProxy):
        return x._bytes
    if isinstance(x, bytes):
        return x
    raise TypeError("get_bytes() expected str, bytes or KsonStringProxy, got <{}>{!r}".format(type(x), x))


def make_byte_key(s):
    return KsonStringProxy(s)


def _is_mapping(value):
    return isinstance(value, Mapping)


# What a process that restores another's failure without running code of its classes (zivozer's restore reads
# this table by its name, where its rules are written down) may make of these classes as the interpreter makes
# their bases, of the same value, items and attributes: their code reads only what an object holds. The
# string proxy is not among them: reaching for a text's method makes an error, which looks up the host.
RESTORE = {
    cls.__name__: {"value": True}
    for cls in (
        KsonType,
        KsonString,
        KsonUnicode,
        KsonIntegerBase,
        KsonDouble,
        KsonBoolean,
        KsonList,
        KsonMap,
        KsonEntity,
    )
}
