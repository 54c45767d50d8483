"""Table schemas in the logical types of the type-info library."""

import builtins
import copy

from zr.common import ZrError
from zr.kson import to_kson_type

from .types import is_zr_dataclass, ti

ASCENDING = "ascending"
DESCENDING = "descending"


class SortColumn(object):
    def __init__(self, name, sort_order=ASCENDING):
        self.name = name
        self.sort_order = sort_order


def _row_class_to_struct(row_class):
    from .internal_schema import _create_py_schema, _py_schema_to_ti_type

    return _py_schema_to_ti_type(_create_py_schema(row_class))


class ColumnSchema(object):
    def __init__(self, name, type, sort_order=None, group=None):
        if is_zr_dataclass(type):
            type = _row_class_to_struct(type)
        elif ti is None or not ti.is_valid_type(type):
            raise TypeError(
                "Expected type_info type or class marked with @zr.wrapper.schema.zr_dataclass, got <{}>{!r}".format(
                    builtins.type(type), type
                )
            )
        self.name = name
        self.type = type
        self.sort_order = sort_order
        self.group = group

    def to_kson_type(self):
        """The column as the system stores it: name, type (type_v3), sort order and group when set."""
        from zr.kson import loads

        result = {"name": self.name, "type_v3": loads(ti.serialize_kson(self.type), always_create_attributes=False)}
        if self.sort_order is not None:
            result["sort_order"] = self.sort_order
        if self.group is not None:
            result["group"] = self.group
        return result

    @classmethod
    def from_kson_type(cls, obj):
        """A column from its stored form."""
        from zr.kson import dumps

        return cls(obj["name"], ti.deserialize_kson(dumps(obj["type_v3"])), obj.get("sort_order"), obj.get("group"))

    def __eq__(self, other):
        return (
            isinstance(other, ColumnSchema)
            and (self.name, self.sort_order, self.group) == (other.name, other.sort_order, other.group)
            and ti.serialize_kson(self.type) == ti.serialize_kson(other.type)
        )

    def __ne__(self, other):
        return not self == other

    def __reduce__(self):
        return (ColumnSchema.from_kson_type, (self.to_kson_type(),))


class TableSchema(object):
    def __init__(self, columns=None, strict=True, unique_keys=False):
        self.columns = list(columns or [])
        self.strict = strict
        self.unique_keys = unique_keys

    @classmethod
    def from_row_type(cls, row_type, strict=None, unique_keys=False):
        """The schema of a zr dataclass's columns; strict unless the class has an OtherColumns field, and a strict
        schema of such a class raises ZrError. Another type raises TypeError."""
        from .internal_schema import _create_py_schema, _py_schema_to_ti_type

        if not is_zr_dataclass(row_type):
            raise TypeError("Expected class marked with @zr.wrapper.schema.zr_dataclass, got {}".format(row_type))
        struct = _create_py_schema(row_type)
        has_other = struct._other_columns_field is not None
        if strict is None:
            strict = not has_other
        if strict and has_other:
            raise ZrError(
                'Cannot infer strict schema from zr_dataclass "{}" with field marked with "OtherColumns"'.format(
                    row_type.__qualname__
                )
            )
        schema = cls(strict=strict, unique_keys=unique_keys)
        for field in struct._fields:
            schema.add_column(ColumnSchema(field._zr_name, _py_schema_to_ti_type(field._py_schema)))
        return schema

    def add_column(self, *args, **kwargs):
        """Appends a column, given as a ColumnSchema or by its arguments; returns the schema."""
        if len(args) == 1 and not kwargs:
            if not isinstance(args[0], ColumnSchema):
                raise TypeError("If add_column() is called with single argument, it must be of type ColumnSchema")
            column = args[0]
        else:
            column = ColumnSchema(*args, **kwargs)
        self.columns.append(column)
        return self

    def _key_columns(self):
        return [column.name for column in self.columns if column.sort_order is not None]

    def build_schema_sorted_by(self, sort_columns):
        """A copy sorted by `sort_columns` (names or SortColumns): those columns first, in that order, the others
        unsorted after them; unique keys kept only when the old key columns are all among them. An unknown
        column raises ValueError."""
        sort_list = []
        for item in sort_columns:
            if isinstance(item, str):
                sort_list.append(SortColumn(item))
            elif isinstance(item, SortColumn):
                sort_list.append(item)
            else:
                raise TypeError("Expected sort_columns to be iterable over strings or SortColumn instances")
        by_name = dict((column.name, column) for column in self.columns)
        result = TableSchema(strict=self.strict)
        for sort_column in sort_list:
            if sort_column.name not in by_name:
                raise ValueError('Column "{}" is not found'.format(sort_column.name))
            column = copy.copy(by_name[sort_column.name])
            column.sort_order = sort_column.sort_order
            result.columns.append(column)
        names = set(column.name for column in sort_list)
        for column in self.columns:
            if column.name not in names:
                column = copy.copy(column)
                column.sort_order = None
                result.columns.append(column)
        result.unique_keys = self.unique_keys and set(self._key_columns()) <= names
        return result

    def is_empty_nonstrict(self):
        """Whether the schema says nothing: no columns and not strict."""
        return not self.columns and not self.strict

    def to_kson_type(self):
        """The schema as the system stores it: the columns with the strict and unique_keys attributes."""
        return to_kson_type(
            [column.to_kson_type() for column in self.columns], {"strict": self.strict, "unique_keys": self.unique_keys}
        )

    @classmethod
    def from_kson_type(cls, obj):
        """A schema from its stored form (strict unless it says otherwise)."""
        attributes = getattr(obj, "attributes", {}) or {}
        return cls(
            [ColumnSchema.from_kson_type(column) for column in obj],
            strict=bool(attributes.get("strict", True)),
            unique_keys=bool(attributes.get("unique_keys", False)),
        )
