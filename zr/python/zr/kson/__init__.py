"""KSON for Python: value classes with attributes, conversions, and a reader and
writer of text and binary KSON.

The native module (through `zr_kson_bindings`) serves `load`, `loads`, `dump`
and `dumps` when it can be imported (`TYPE` "BINARY"); otherwise the Python
reader and writer do (`TYPE` "PYTHON")."""

import sys

from .common import KsonError  # noqa: F401
from .convert import json_to_kson, kson_to_json, to_kson_type  # noqa: F401
from .kson_types import (  # noqa: F401
    KsonBoolean,
    KsonDouble,
    KsonEntity,
    KsonInt64,
    KsonIntegerBase,
    KsonList,
    KsonMap,
    KsonString,
    KsonStringProxy,
    KsonType,
    KsonUint64,
    KsonUnicode,
    NotUnicodeError,
    get_bytes,
    is_unicode,
    make_byte_key,
)
from .parser import load, loads  # noqa: F401
from .writer import dump, dumps  # noqa: F401

TYPE = "PYTHON"

_MISSING_NATIVE_NAMES = ("zr_kson_bindings", "kson_lib", "zr_kson_bindings.kson_lib")

try:
    import zr_kson_bindings as _bindings
except ImportError as _error:
    if not (isinstance(_error, ModuleNotFoundError) and _error.name in _MISSING_NATIVE_NAMES):
        print("Warning! Failed to import KSON bindings: " + str(_error), file=sys.stderr)
else:
    load = _bindings.load  # noqa: F811
    loads = _bindings.loads  # noqa: F811
    dump = _bindings.dump  # noqa: F811
    dumps = _bindings.dumps  # noqa: F811
    TYPE = "BINARY"


def _loads_from_native_str(string, encoding="utf-8", **kwargs):
    if isinstance(string, str):
        string = string.encode(encoding)
    return loads(string, encoding=encoding, **kwargs)


def _dumps_to_native_str(obj, encoding="utf-8", **kwargs):
    return dumps(obj, encoding=encoding, **kwargs).decode(encoding)
