import copy

import kson_lib
import pytest

from zr.kson.common import KsonError


def optional(wire_type):
    return {"wire_type": "variant8", "children": [{"wire_type": "nothing"}, {"wire_type": wire_type}]}


ROW = {
    "wire_type": "tuple",
    "children": [
        {"name": "a", "wire_type": "int64"},
        dict(optional("string32"), name="b"),
        {"name": "$key_switch", "wire_type": "boolean"},
        {
            "name": "$sparse_columns",
            "wire_type": "repeated_variant16",
            "children": [{"name": "c", "wire_type": "uint64"}, {"name": "d", "wire_type": "double"}],
        },
        {"name": "$other_columns", "wire_type": "kson32"},
    ],
}


def test_fields_other_columns_and_defaults():
    schema = kson_lib.BriskSchema([ROW])
    assert type(schema).__name__ == "BriskSchema"
    assert schema.get_field_names() == ["a", "b", "$key_switch", "c", "d"]
    assert schema.has_other_columns() is True
    strict = kson_lib.BriskSchema([{"wire_type": "tuple", "children": [{"name": "x", "wire_type": "int64"}]}])
    assert strict.has_other_columns() is False

    record = schema.create_record()
    assert record.get_schema() is schema
    assert len(record) == 3 and list(record) == []
    # Field indexes: dense fields first, then sparse fields.
    record[0] = 1
    record[3] = 2
    assert record["a"] == 1 and record["c"] == 2


def test_registry_references_and_keyword_order():
    registry = {"opt_string": dict(optional("string32"), name="comment")}
    row = {"wire_type": "tuple", "children": [{"name": "id", "wire_type": "int64"}, "$opt_string"]}
    # The registry as the only positional argument fills the first name no keyword gave.
    schema = kson_lib.BriskSchema(registry, table_brisk_schema=[row])
    assert schema.get_field_names() == ["id", "comment"]
    record = schema.create_record()
    record["comment"] = None


def test_copies_share_the_native_schema():
    schema = kson_lib.BriskSchema([ROW])
    for other in (copy.copy(schema), copy.deepcopy(schema), kson_lib.BriskSchema(schema)):
        assert other is not schema and type(other) is kson_lib.BriskSchema
        assert other.get_field_names() == schema.get_field_names()
    record = schema.create_record()
    del schema
    record["a"] = 3
    assert record["a"] == 3


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, RuntimeError, "Missing argument 'table_brisk_schema'"),
        (([],), {}, ValueError, '"table_brisk_schema" list should contain exactly one element'),
        (([ROW, ROW],), {}, ValueError, '"table_brisk_schema" list should contain exactly one element'),
        (([ROW], {}, "r", "w", 1), {}, RuntimeError, "Excessive positinal argument"),
        (([ROW],), {"colour": 1}, RuntimeError, "Excessive named argument 'colour'"),
        (([ROW],), {"range_index_column_name": 5}, RuntimeError, "Object '5' is not bytes or unicode string"),
        ((kson_lib.BriskSchema([ROW]), [ROW]), {}, RuntimeError, "Excessive positinal argument"),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        kson_lib.BriskSchema(*args, **kwargs)
    assert str(info.value) == message


def test_schema_errors_come_as_kson_errors():
    with pytest.raises(KsonError) as info:
        kson_lib.BriskSchema([{"wire_type": "int64"}])
    assert info.value.message == b'Invalid wire type for table row: expected "tuple", found "int64"'
    # The second row schema's own error comes before the count is checked.
    with pytest.raises(KsonError) as info:
        kson_lib.BriskSchema([ROW, "$missing"])
    assert info.value.message == b'Cannot resolve type reference "missing"'
    with pytest.raises(KsonError) as info:
        kson_lib.BriskSchema(
            [{"wire_type": "tuple", "children": [{"name": "a", "wire_type": "int64"}, {"name": "a", "wire_type": "int64"}]}]
        )
    assert info.value.message == b'Name "a" is found multiple times'
    # Column names given as bytes are accepted.
    kson_lib.BriskSchema([ROW], range_index_column_name=b"@r")
