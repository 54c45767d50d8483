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
        check_integer_range(value)
        result = KsonUint64(value) if value >= _UINT64_FROM else KsonInt64(value)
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

    def convert(tree):
        found = value_key(tree) if isinstance(tree, Mapping) else None
        if found is not None:
            value = convert(tree[found])
            attributes = tree.get("$attributes" if found == "$value" else b"$attributes")
            if attributes:
                value.attributes = convert(attributes)
            return value
        if isinstance(tree, str):
            return KsonString(tree.encode("utf-8")) if use_byte_strings else KsonUnicode(tree)
        if isinstance(tree, bytes):
            return KsonString(tree) if use_byte_strings else KsonUnicode(tree.decode("utf-8"))
        if isinstance(tree, bool):
            return KsonBoolean(tree)
        if isinstance(tree, int):
            return KsonUint64(tree) if tree >= _UINT64_FROM else KsonInt64(tree)
        if isinstance(tree, float):
            return KsonDouble(tree)
        if isinstance(tree, list):
            return KsonList(convert(item) for item in tree)
        if isinstance(tree, Mapping):
            return KsonMap((fix_key(key), convert(value)) for key, value in tree.items())
        if tree is None:
            return KsonEntity()
        raise KsonError("Unknown type: {0}".format(type(tree)))

    return convert(json_tree)


def kson_to_json(kson_tree, print_attributes=True):
    def fix_key(key):
        if isinstance(key, KsonStringProxy):
            key = key.get_bytes()
        if isinstance(key, bytes):
            key = key.decode("ascii")
        return "$" + key if key.startswith("$") else key

    def convert(tree, with_attributes=True):
        if with_attributes and print_attributes and isinstance(tree, KsonType) and tree.has_attributes():
            return {"$attributes": convert(tree.attributes), "$value": convert(tree, with_attributes=False)}
        if isinstance(tree, (KsonEntity, type(None))):
            return None
        if isinstance(tree, KsonStringProxy):
            return tree.get_bytes().decode("utf-8")
        if isinstance(tree, bytes):
            return bytes(tree).decode("utf-8")
        if isinstance(tree, (bool, KsonBoolean)):
            return bool(tree)
        if isinstance(tree, str):
            return str.__str__(tree)
        if isinstance(tree, int):
            return int(tree)
        if isinstance(tree, float):
            return float(tree)
        if isinstance(tree, Mapping):
            return dict((fix_key(key), convert(value)) for key, value in tree.items())
        if isinstance(tree, (list, tuple)):
            return [convert(item) for item in tree]
        return tree

    return convert(kson_tree)
