"""Typed access to tables: table schemas in logical types, row classes, their
checks against table schemas and their Brisk schemas.

The features need the Brisk bindings and the type-info library; without them
every entry point raises '"zr.wrapper.schema" module is not available'."""

import sys

from zr.common import ZrError

from .table_schema import ASCENDING, DESCENDING, ColumnSchema, SortColumn, TableSchema  # noqa: F401
from .types import Annotation, create_annotated_type, is_zr_dataclass, zr_dataclass  # noqa: F401
from .types import ti as _ti

if _ti is not None:
    from .types import Int8, Int16, Int32, Int64, KsonBytes, Uint8, Uint16, Uint32, Uint64  # noqa: F401


class BriskError(ZrError):
    """Raised by the native Brisk converters."""


class OutputRow(object):
    """A job's output row tagged with its table. The native Brisk writer reads
    `_row` and `_table_index`."""

    def __init__(self, row, table_index=0):
        self._row = row
        self._table_index = table_index

    @property
    def row(self):
        return self._row

    @property
    def table_index(self):
        return self._table_index


try:
    from zr.brisk import BriskOtherColumns as OtherColumns  # noqa: F401
except ImportError:
    OtherColumns = None


def _missing_pieces(py3=True, brisk=True, check_ti=True):
    errors = []
    if py3 and sys.version_info[0] < 3:
        errors.append(ZrError("This functionality works only in Python 3"))
    if brisk:
        from zr.wrapper.brisk import check_brisk_bindings

        try:
            check_brisk_bindings()
        except ZrError as error:
            errors.append(error)
    if check_ti and _ti is None:
        errors.append(
            ZrError(
                'Package "corvith-type-info" is required to work with schemas; '
                'it can be installed as pip package "corvith-type-info"'
            )
        )
    return errors


def is_schema_module_available(py3=True, brisk=True, check_ti=True):
    """Whether typed rows can be used here (Python 3, the native Brisk module, the type_info module)."""
    return not _missing_pieces(py3, brisk, check_ti)


def check_schema_module_available(py3=True, brisk=True, check_ti=True):
    """Raises ZrError, naming what is missing, when typed rows cannot be used here."""
    errors = _missing_pieces(py3, brisk, check_ti)
    if errors:
        raise ZrError('"zr.wrapper.schema" module is not available', inner_errors=errors)


def _create_row_py_schema(py_type, schema=None, control_attributes=None, column_renaming=None):
    check_schema_module_available()
    from .internal_schema import _create_row_py_schema as create

    return create(py_type, schema, control_attributes, column_renaming)


def _validate_py_schema(py_schema, for_reading):
    check_schema_module_available()
    from .internal_schema import _validate_py_schema as validate

    return validate(py_schema, for_reading)


def _row_py_schema_to_brisk_schema(py_schema, for_reading):
    check_schema_module_available()
    from .internal_schema import _row_py_schema_to_brisk_schema as convert

    return convert(py_schema, for_reading)
