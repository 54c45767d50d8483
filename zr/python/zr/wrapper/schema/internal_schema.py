"""Schemas of row classes, matched against table schemas. The native Brisk
converters read these objects by their class and field names."""

import dataclasses
import typing

from zr.common import ZrError

from .types import Annotation, _DEFAULTS, is_compatible, is_zr_dataclass, ti


class PrimitiveSchema(object):
    def __init__(self, py_type, ti_type, to_zr_type=None, from_zr_type=None, annotation_ti_type=None):
        self._py_type = py_type
        self._ti_type = ti_type
        self._wire_type = _wire_type(ti_type)
        self._to_zr_type = to_zr_type
        self._from_zr_type = from_zr_type
        self._is_ti_type_optional = False
        self._annotation_ti_type = annotation_ti_type


class OptionalSchema(object):
    def __init__(self, item, is_ti_type_optional=True):
        self._item = item
        self._is_ti_type_optional = is_ti_type_optional


class StructField(object):
    def __init__(self, name, py_schema, zr_name=None):
        self._name = name
        self._py_schema = py_schema
        self._zr_name = zr_name if zr_name is not None else name


class StructSchema(object):
    def __init__(self, fields, py_type, other_columns_field=None):
        self._fields = fields
        self._py_type = py_type
        self._is_ti_type_optional = False
        self._other_columns_field = other_columns_field


class ListSchema(object):
    def __init__(self, item):
        self._item = item
        self._is_ti_type_optional = False


class DictSchema(object):
    def __init__(self, key, value):
        self._key = key
        self._value = value
        self._is_ti_type_optional = False


class RowSchema(object):
    _SYSTEM_COLUMNS = ("key_switch", "row_index", "range_index", "other_columns")

    def __init__(self, struct_schema, control_attributes=None):
        self._struct_schema = struct_schema
        self._control_attributes = control_attributes or {}
        self._is_ti_type_optional = False

    def get_columns_for_reading(self):
        """The columns the row type reads, or None (all columns) when it keeps the other columns."""
        if self._struct_schema._other_columns_field is not None:
            return None
        return [field._zr_name for field in self._struct_schema._fields if isinstance(field, StructField)]


class FieldMissingFromRowClass(object):
    def __init__(self, name, ti_type):
        self._name = name
        self._ti_type = ti_type


class FieldMissingFromSchema(object):
    def __init__(self, name, py_type):
        self._name = name
        self._py_type = py_type


_SIGNED = ("Int8", "Int16", "Int32", "Int64")
_UNSIGNED = ("Uint8", "Uint16", "Uint32", "Uint64")


def _wire_type(ti_type):
    name = ti_type.name
    if name in _SIGNED:
        return "int64"
    if name in _UNSIGNED:
        return "uint64"
    return {"String": "string32", "Utf8": "string32", "Kson": "kson32", "Float": "double", "Double": "double", "Bool": "boolean"}.get(name)


def _is_other_columns(py_type):
    try:
        from zr.brisk import BriskOtherColumns
    except ImportError:
        return False
    return py_type is BriskOtherColumns


def _split_annotation(py_type):
    if typing.get_origin(py_type) is typing.Annotated:
        args = typing.get_args(py_type)
        for meta in args[1:]:
            if isinstance(meta, Annotation):
                return args[0], meta
    return py_type, None


def _optional_item(py_type):
    if typing.get_origin(py_type) is typing.Union:
        args = [arg for arg in typing.get_args(py_type) if arg is not type(None)]
        if len(args) == 1 and len(typing.get_args(py_type)) == 2:
            return args[0]
    return None


def _create_py_schema(py_type, ti_type=None, field_name=None):
    optional = False
    if ti_type is not None and ti_type.name == "Optional":
        optional = True
        ti_type = ti_type.item
    item = _optional_item(py_type)
    if item is not None:
        schema = OptionalSchema(_create_py_schema(item, ti_type, field_name), is_ti_type_optional=optional or ti_type is None)
        return schema
    schema = _create_plain_schema(py_type, ti_type, field_name)
    if optional:
        schema._is_ti_type_optional = True
    return schema


def _create_plain_schema(py_type, ti_type, field_name):
    if is_zr_dataclass(py_type):
        return _create_struct_schema(py_type, ti_type, field_name, top_level=field_name is None)
    origin = typing.get_origin(py_type)
    if origin is list:
        if ti_type is not None and ti_type.name != "List":
            raise ZrError('Schema and row class mismatch for field "{}": expected "List" type, found "{}"'.format(field_name, ti_type))
        (item,) = typing.get_args(py_type)
        return ListSchema(_create_py_schema(item, ti_type.item if ti_type is not None else None, field_name))
    if origin is dict:
        if ti_type is not None and ti_type.name != "Dict":
            raise ZrError('Schema and row class mismatch for field "{}": expected "Dict" type, found "{}"'.format(field_name, ti_type))
        key, value = typing.get_args(py_type)
        return DictSchema(
            _create_py_schema(key, ti_type.key if ti_type is not None else None, field_name),
            _create_py_schema(value, ti_type.value if ti_type is not None else None, field_name),
        )
    base, annotation = _split_annotation(py_type)
    if base in (int, str, bytes, bool, float):
        annotation_ti_type = annotation._ti_type if annotation is not None else None
        if ti_type is not None:
            if not is_compatible(base, ti_type):
                raise ZrError(
                    'Python type {} is not compatible with type "{}" from table schema at field "{}"'.format(
                        base, ti_type, field_name
                    )
                )
            chosen = ti_type
        else:
            chosen = annotation_ti_type or _DEFAULTS[base]
        return PrimitiveSchema(base, chosen, annotation_ti_type=annotation_ti_type)
    raise ZrError('Cannot create py_schema for field "{}" from type {}'.format(field_name, py_type))


def _create_struct_schema(py_type, ti_type, field_name, top_level):
    fields = dataclasses.fields(py_type)
    hints = typing.get_type_hints(py_type, include_extras=True)
    other_columns = None
    entries = []
    if ti_type is None:
        for field in fields:
            field_type = hints.get(field.name, field.type)
            if _is_other_columns(field_type):
                if not top_level:
                    raise ZrError("Field of type OtherColumns is allowed only on top level", attributes={"field_name": field.name})
                other_columns = FieldMissingFromSchema(field.name, field_type)
                continue
            entries.append(StructField(field.name, _create_py_schema(field_type, None, field.name)))
        return StructSchema(entries, py_type, other_columns)
    if ti_type.name != "Struct":
        raise ZrError('Schema and row class mismatch for field "{}": expected "Struct" type, found "{}"'.format(field_name, ti_type))
    by_name = dict((field.name, field) for field in fields)
    used = set()
    for name, column_type in ti_type.items:
        if name in by_name:
            field_type = hints.get(name, by_name[name].type)
            entries.append(StructField(name, _create_py_schema(field_type, column_type, name)))
            used.add(name)
        else:
            entries.append(FieldMissingFromRowClass(name, column_type))
    for field in fields:
        if field.name in used:
            continue
        field_type = hints.get(field.name, field.type)
        if _is_other_columns(field_type):
            if not top_level:
                raise ZrError("Field of type OtherColumns is allowed only on top level", attributes={"field_name": field.name})
            other_columns = FieldMissingFromSchema(field.name, field_type)
            continue
        entries.append(FieldMissingFromSchema(field.name, field_type))
    return StructSchema(entries, py_type, other_columns)


def _create_row_py_schema(py_type, schema=None, control_attributes=None, column_renaming=None):
    if not is_zr_dataclass(py_type):
        raise TypeError("Expected type marked with @zr.wrapper.schema.zr_dataclass, got {}".format(py_type))
    ti_type = None
    if schema is not None and not schema.is_empty_nonstrict():
        renaming = column_renaming or {}
        ti_type = ti.Struct[tuple(slice(renaming.get(column.name, column.name), column.type) for column in schema.columns)]
    struct = _create_struct_schema(py_type, ti_type, None, top_level=True)
    return RowSchema(struct, control_attributes)


def _py_schema_to_ti_type(py_schema):
    if isinstance(py_schema, OptionalSchema):
        return ti.Optional[_py_schema_to_ti_type(py_schema._item)]
    if isinstance(py_schema, PrimitiveSchema):
        return py_schema._ti_type
    if isinstance(py_schema, ListSchema):
        return ti.List[_py_schema_to_ti_type(py_schema._item)]
    if isinstance(py_schema, DictSchema):
        return ti.Dict[_py_schema_to_ti_type(py_schema._key), _py_schema_to_ti_type(py_schema._value)]
    if isinstance(py_schema, StructSchema):
        return ti.Struct[
            tuple(slice(field._zr_name, _py_schema_to_ti_type(field._py_schema)) for field in py_schema._fields if isinstance(field, StructField))
        ]
    raise TypeError(py_schema)


def _is_nullable(ti_type):
    name = ti_type.name
    if name in ("Null", "Void", "Optional"):
        return True
    if name == "Tagged":
        return _is_nullable(ti_type.item)
    return False


def _check_primitive(schema, path, for_reading):
    annotation = schema._annotation_ti_type
    if annotation is None or annotation.name == schema._ti_type.name:
        return
    source, destination = (schema._ti_type, annotation) if for_reading else (annotation, schema._ti_type)
    integer = _SIGNED + _UNSIGNED
    if source.name in integer and destination.name in integer:
        if (source.name in _SIGNED) != (destination.name in _SIGNED):
            raise ZrError(
                'Type mismatch for field "{}": signedness of source type "{}" and destination type "{}" differ'.format(path, source, destination)
            )
        width = lambda name: int("".join(ch for ch in name if ch.isdigit()))  # noqa: E731
        if width(source.name) > width(destination.name):
            raise ZrError('Type mismatch for field "{}": source type "{}" is larger than destination type "{}"'.format(path, source, destination))
        return
    if source.name in integer or destination.name in integer:
        raise ZrError('Type mismatch for field "{}": source type "{}" is incompatible with destination type "{}"'.format(path, source, destination))
    raise ZrError('Type mismatch for field "{}": source type "{}" is incompatible with destination type "{}"'.format(path, source, destination))


def _validate(schema, path, for_reading, has_other_columns):
    if isinstance(schema, OptionalSchema):
        if not for_reading and not schema._is_ti_type_optional:
            raise ZrError('Schema and zr_dataclass mismatch: field "{}" is optional in zr_dataclass and required in table schema'.format(path))
        _validate(schema._item, path + ".<optional-element>", for_reading, False)
        return
    if for_reading and getattr(schema, "_is_ti_type_optional", False):
        raise ZrError('Schema and zr_dataclass mismatch: field "{}" is non-nullable in zr_dataclass and optional in table schema'.format(path))
    if isinstance(schema, PrimitiveSchema):
        _check_primitive(schema, path, for_reading)
    elif isinstance(schema, ListSchema):
        _validate(schema._item, path + ".<list-element>", for_reading, False)
    elif isinstance(schema, DictSchema):
        _validate(schema._key, path + ".<key>", for_reading, False)
        _validate(schema._value, path + ".<value>", for_reading, False)
    elif isinstance(schema, StructSchema):
        other = schema._other_columns_field is not None
        for field in schema._fields:
            field_path = path + "." + field._name
            if isinstance(field, StructField):
                _validate(field._py_schema, field_path, for_reading, False)
            elif isinstance(field, FieldMissingFromSchema):
                if for_reading:
                    if _optional_item(field._py_type) is None:
                        raise ZrError(
                            'Schema and zr_dataclass mismatch: struct schema is missing non-nullable field "{}"'.format(field_path),
                            attributes={"type": str(field._py_type)},
                        )
                else:
                    raise ZrError('Schema and zr_dataclass mismatch: struct schema is missing field "{}"'.format(field_path))
            elif isinstance(field, FieldMissingFromRowClass):
                if not for_reading and not other and not _is_nullable(field._ti_type):
                    raise ZrError(
                        'Schema and zr_dataclass mismatch: zr_dataclass is missing non-nullable field "{}"'.format(field_path),
                        attributes={"type_in_schema": str(field._ti_type)},
                    )


def _validate_py_schema(py_schema, for_reading):
    struct = py_schema._struct_schema
    _validate(struct, struct._py_type.__qualname__, for_reading, struct._other_columns_field is not None)


def _brisk_of(schema):
    """The Brisk schema of a value: a value that is optional in the table is a
    variant8 of nothing and the value, whatever its Python type."""
    if isinstance(schema, OptionalSchema):
        result = _brisk_of(schema._item)
    elif isinstance(schema, PrimitiveSchema):
        result = {"wire_type": schema._wire_type}
    elif isinstance(schema, ListSchema):
        result = {"wire_type": "repeated_variant8", "children": [_brisk_of(schema._item)]}
    elif isinstance(schema, DictSchema):
        result = {
            "wire_type": "repeated_variant8",
            "children": [{"wire_type": "tuple", "children": [_brisk_of(schema._key), _brisk_of(schema._value)]}],
        }
    elif isinstance(schema, StructSchema):
        children = []
        for field in schema._fields:
            if isinstance(field, StructField):
                child = _brisk_of(field._py_schema)
                child["name"] = field._zr_name
                children.append(child)
        result = {"wire_type": "tuple", "children": children}
    else:
        raise TypeError(schema)
    if schema._is_ti_type_optional:
        result = {"wire_type": "variant8", "children": [{"wire_type": "nothing"}, result]}
    return result


def _row_py_schema_to_brisk_schema(py_schema, for_reading):
    result = _brisk_of(py_schema._struct_schema)
    control = py_schema._control_attributes
    optional_int64 = {"wire_type": "variant8", "children": [{"wire_type": "nothing"}, {"wire_type": "int64"}]}
    if for_reading and control.get("enable_key_switch"):
        result["children"].append({"wire_type": "boolean", "name": "$key_switch"})
    if for_reading and control.get("enable_row_index"):
        result["children"].append(dict(optional_int64, name="$row_index"))
    if for_reading and control.get("enable_range_index"):
        result["children"].append(dict(optional_int64, name="$range_index"))
    if py_schema._struct_schema._other_columns_field is not None:
        result["children"].append({"wire_type": "kson32", "name": "$other_columns"})
    return result
