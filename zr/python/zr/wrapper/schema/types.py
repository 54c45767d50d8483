"""Row classes (`zr_dataclass`) and Python types tied to logical types."""

import dataclasses
import sys

from zr.common import ZrError

try:
    import corvith.type_info.typing as ti
except ImportError:
    ti = None

_ZR_DATACLASS_MARKER = "_ZR_DATACLASS_MARKER"


def zr_dataclass(cls):
    """Decorator: makes the class a dataclass with slots that typed jobs and typed reads accept as a row type."""
    data_class = dataclasses.dataclass(cls)
    names = [field.name for field in dataclasses.fields(data_class)]
    namespace = {"__slots__": tuple(names), _ZR_DATACLASS_MARKER: True}
    for name in names:
        namespace[name] = None
    result = type(cls.__name__, (data_class,), {"__slots__": (), _ZR_DATACLASS_MARKER: True})
    result.__qualname__ = cls.__qualname__
    result.__module__ = cls.__module__
    return result


def is_zr_dataclass(type_):
    """Whether `type_` is a class made by `zr_dataclass`."""
    return isinstance(type_, type) and getattr(type_, _ZR_DATACLASS_MARKER, False)


class Annotation(object):
    def __init__(self, ti_type, to_zr_type=None, from_zr_type=None):
        self._ti_type = ti_type
        self._to_zr_type = to_zr_type
        self._from_zr_type = from_zr_type

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_ti_type"] = ti.serialize_kson(self._ti_type) if ti is not None else self._ti_type
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if ti is not None and isinstance(self._ti_type, bytes):
            self._ti_type = ti.deserialize_kson(self._ti_type)


_COMPATIBLE = {}
_DEFAULTS = {}
if ti is not None:
    _COMPATIBLE = {
        int: ("Int8", "Int16", "Int32", "Int64", "Uint8", "Uint16", "Uint32", "Uint64"),
        str: ("Utf8", "String"),
        bytes: ("String", "Kson", "Utf8"),
        bool: ("Bool",),
        float: ("Float", "Double"),
    }
    _DEFAULTS = {int: ti.Int64, str: ti.Utf8, bytes: ti.String, bool: ti.Bool, float: ti.Double}


def is_compatible(py_type, ti_type):
    """Whether a field of the Python type may hold column values of the type_info type."""
    return ti_type.name in _COMPATIBLE.get(py_type, ())


def create_annotated_type(py_type, ti_type, to_zr_type=None, from_zr_type=None):
    """`py_type` annotated with the column type `ti_type` (typing.Annotated). A type that is not a type_info
    type raises TypeError, an incompatible one ZrError; conversion functions are not supported (ZrError)."""
    if to_zr_type is not None or from_zr_type is not None:
        raise ZrError("Conversion functions are not supported in annotations")
    if ti is None or not ti.is_valid_type(ti_type):
        raise TypeError("Expected ti_type to be a type_info type")
    if not is_compatible(py_type, ti_type):
        raise ZrError('Python type {} is not compatible with type "{}" from annotation'.format(py_type, ti_type))
    if sys.version_info >= (3, 9):
        from typing import Annotated

        return Annotated[py_type, Annotation(ti_type)]
    return py_type


if ti is not None:
    Int8 = create_annotated_type(int, ti.Int8)
    Int16 = create_annotated_type(int, ti.Int16)
    Int32 = create_annotated_type(int, ti.Int32)
    Int64 = create_annotated_type(int, ti.Int64)
    Uint8 = create_annotated_type(int, ti.Uint8)
    Uint16 = create_annotated_type(int, ti.Uint16)
    Uint32 = create_annotated_type(int, ti.Uint32)
    Uint64 = create_annotated_type(int, ti.Uint64)
    KsonBytes = create_annotated_type(bytes, ti.Kson)
