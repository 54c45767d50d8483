"""Conversions between Python values, KSON values and the JSON form of KSON."""

import copy
from collections.abc import Mapping

from .common import KsonError
from .kson_types import (
    KsonBoolean,
    KsonDouble,
    KsonEntity,
    KsonInt64,
    KsonList,
    KsonMap,
    KsonString,
    KsonStringProxy,
    KsonType,
    KsonUint64,
    KsonUnicode,
)

_INT64_MIN = -(2**63)
_UINT64_MAX = 2**64 - 1
_UINT64_FROM = 2**63


def check_integer_range(value):
    if value < _INT64_MIN or value > _UINT64_MAX:
        raise TypeError(
            "Integer {0} cannot be represented in KSON since it is out of range [-2^63, 2^64 - 1])".format(value)
        )


def to_kson_type(value, attributes=None, always_create_attributes=True, encoding="utf-8"):
    if attributes is None and not always_create_attributes:
        return value
    if isinstance(value, KsonType):
        if attributes is None:
            return value
        result = copy.deepcopy(value)
    elif isinstance(value, str):
        result = KsonUnicode(value)
    elif isinstance(value, bytes):
        result = KsonString(value)
    elif isinstance(value, bool):
        result = KsonBoolean(value)
    elif isinstance(value, int):
        result = _integer(value)
    elif isinstance(value, float):
        result = KsonDouble(value)
    elif isinstance(value, list):
        result = KsonList(value)
    elif isinstance(value, dict):
        result = KsonMap(value)
    else:
        result = KsonEntity()
    result.attributes = attributes if attributes is not None else {}
    return result


def _key_to_ascii(key, use_byte_strings):
    if use_byte_strings:
        return key.encode("ascii") if isinstance(key, str) else key
    return key.decode("ascii") if isinstance(key, bytes) else key


# Frames of the conversions below: each map and list being converted holds one
# on a stack of their own, so that a tree nested as deep as JSON goes takes no
# frame of the interpreter per level.
_LIST, _MAP, _VALUE = range(3)
_END = object()
_OPEN = object()    # a map or a list opened: its items come next
_NOTHING = object()


class _Bare(object):
    """A value to convert without its attributes, which are done."""

    def __init__(self, value):
        self.value = value


_SLOW = object()    # a value that a fast conversion leaves to open_value


def _convert(tree, open_value, fix_key, value_done, fast):
    """`tree` converted: open_value(tree, stack) gives the converted value of a
    scalar, or _OPEN once it has pushed the frame of a map ([_MAP, result, its
    items, None]) or a list ([_LIST, result, its items]), and may push frames of
    its own kind ([_VALUE, ...]) before; value_done(frame, done) takes a value
    done for such a frame and gives the next tree to open, or _END once the
    frame's value, in frame[1], is done. An item whose class `fast` holds is
    converted by that, unless it gives _SLOW."""
    stack = []
    done = open_value(tree, stack)
    while True:
        # the value done goes to the frame above it
        while done is not _OPEN:
            if not stack:
                return done
            frame = stack[-1]
            if frame[0] is _LIST:
                frame[1].append(done)
                break
            if frame[0] is _MAP:
                frame[1][frame[3]] = done
                break
            tree = value_done(frame, done)
            if tree is _END:
                stack.pop()
                done = frame[1]
            else:
                done = open_value(tree, stack)
        # then that frame's items, to the first that opens a frame of its own
        frame = stack[-1]
        done = _END
        if frame[0] is _LIST:
            append = frame[1].append
            for item in frame[2]:
                convert = fast.get(item.__class__)
                value = _SLOW if convert is None else convert(item)
                if value is _SLOW:
                    done = open_value(item, stack)
                    break
                append(value)
        else:
            result = frame[1]
            for key, item in frame[2]:
                key = fix_key(key)
                convert = fast.get(item.__class__)
                value = _SLOW if convert is None else convert(item)
                if value is _SLOW:
                    frame[3] = key
                    done = open_value(item, stack)
                    break
                result[key] = value
        if done is _END:
            stack.pop()
            done = frame[1]


def _integer(number):
    # an integer as the value that holds it; one that none holds is refused (TypeError)
    check_integer_range(number)
    return KsonUint64(number) if number >= _UINT64_FROM else KsonInt64(number)


def json_to_kson(json_tree, use_byte_strings=None):
    use_byte_strings = bool(use_byte_strings)

    def fix_key(key):
        text = key.decode("ascii") if isinstance(key, bytes) else key
        if text.startswith("$$"):
            text = text[1:]
        elif text.startswith("$"):
            raise KsonError("Keys should not start with single dollar sign")
        return _key_to_ascii(text, use_byte_strings)

    def value_key(tree):
        if "$value" in tree:
            return "$value"
        # where strings are bytes the JSON form's keys are bytes too; a map of
        # text keys alone may refuse to look a byte key up (os.environ does)
        if use_byte_strings:
            try:
                if b"$value" in tree:
                    return b"$value"
            except TypeError:
                pass
        return None

    def open_value(tree, stack):
        # a map holding "$value" is that value with the attributes beside it:
        # its frame holds them until the value is done, then the value
        while isinstance(tree, Mapping):
            found = value_key(tree)
            if found is None:
                break
            stack.append([_VALUE, tree.get("$attributes" if found == "$value" else b"$attributes"), _NOTHING])
            tree = tree[found]
        if isinstance(tree, str):
            return KsonString(tree.encode("utf-8")) if use_byte_strings else KsonUnicode(tree)
        if isinstance(tree, bytes):
            return KsonString(tree) if use_byte_strings else KsonUnicode(tree.decode("utf-8"))
        if isinstance(tree, bool):
            return KsonBoolean(tree)
        if isinstance(tree, int):
            return _integer(tree)
        if isinstance(tree, float):
            return KsonDouble(tree)
        if isinstance(tree, list):
            stack.append([_LIST, KsonList(), iter(tree)])
            return _OPEN
        if isinstance(tree, Mapping):
            stack.append([_MAP, KsonMap(), iter(tree.items()), None])
            return _OPEN
        if tree is None:
            return KsonEntity()
        raise KsonError("Unknown type: {0}".format(type(tree)))

    def value_done(frame, done):
        if frame[2] is _NOTHING and frame[1]:
            frame[2] = done
            return frame[1]
        if frame[2] is _NOTHING:
            frame[1] = done
        else:
            frame[2].attributes = done
            frame[1] = frame[2]
        return _END

    fast = {
        str: (lambda text: KsonString(text.encode("utf-8"))) if use_byte_strings else KsonUnicode,
        bytes: KsonString if use_byte_strings else lambda data: KsonUnicode(data.decode("utf-8")),
        int: _integer,
        float: KsonDouble,
        bool: KsonBoolean,
        type(None): lambda _: KsonEntity(),
    }
    return _convert(json_tree, open_value, fix_key, value_done, fast)


def kson_to_json(kson_tree, print_attributes=True):
    return _kson_to_json(kson_tree, print_attributes)


def _kson_to_json(kson_tree, print_attributes=True, byte_strings=False):
    """kson_to_json; with `byte_strings`, byte strings stay bytes, keys and the
    keys of the form of attributes too, for a writer that has a rule of its own
    for them."""
    attributes_key, value_key = (b"$attributes", b"$value") if byte_strings else ("$attributes", "$value")

    def fix_key(key):
        if isinstance(key, KsonStringProxy):
            key = key.get_bytes()
        if isinstance(key, bytes):
            if byte_strings:
                key = bytes(key)
                return b"$" + key if key.startswith(b"$") else key
            key = key.decode("ascii")
        return "$" + key if key.startswith("$") else key

    def open_value(tree, stack):
        if isinstance(tree, _Bare):
            tree = tree.value
        else:
            # {"$attributes": ..., "$value": ...}: its frame holds the map while
            # the attributes are done, then the value
            while print_attributes and isinstance(tree, KsonType) and tree.has_attributes():
                stack.append([_VALUE, {}, tree])
                tree = tree.attributes
        if isinstance(tree, (KsonEntity, type(None))):
            return None
        if isinstance(tree, KsonStringProxy):
            return tree.get_bytes() if byte_strings else tree.get_bytes().decode("utf-8")
        if isinstance(tree, bytes):
            return bytes(tree) if byte_strings else bytes(tree).decode("utf-8")
        if isinstance(tree, (bool, KsonBoolean)):
            return bool(tree)
        if isinstance(tree, str):
            return str.__str__(tree)
        if isinstance(tree, int):
            return int(tree)
        if isinstance(tree, float):
            return float(tree)
        if isinstance(tree, Mapping):
            stack.append([_MAP, {}, iter(tree.items()), None])
            return _OPEN
        if isinstance(tree, (list, tuple)):
            stack.append([_LIST, [], iter(tree)])
            return _OPEN
        return tree

    def value_done(frame, done):
        if attributes_key not in frame[1]:
            frame[1][attributes_key] = done
            return _Bare(frame[2])
        frame[1][value_key] = done
        return _END

    def plain(convert):
        # a value of KSON with attributes is left to open_value
        def fast(value):
            return _SLOW if print_attributes and getattr(value, "_attributes", None) else convert(value)
        return fast

    fast = {
        KsonUnicode: plain(str.__str__),
        KsonInt64: plain(int),
        KsonUint64: plain(int),
        KsonDouble: plain(float),
        KsonBoolean: plain(bool),
        KsonEntity: plain(lambda _: None),
        KsonString: plain(bytes if byte_strings else lambda data: bytes(data).decode("utf-8")),
        str: str.__str__,
        int: int,
        float: float,
        bool: bool,
        type(None): lambda _: None,
    }
    return _convert(kson_tree, open_value, fix_key, value_done, fast)
