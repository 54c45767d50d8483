"""Typed rows through the client's entry points: row classes matched against table
schemas, the structured Brisk format and zr.wrapper.brisk, over the native bindings."""

import io
import typing

import pytest

ti = pytest.importorskip("corvith.type_info.typing")

import zr.brisk  # noqa: E402
from zr.common import ZrError  # noqa: E402
from zr.wrapper import brisk  # noqa: E402
from zr.wrapper.format import StructuredBriskFormat  # noqa: E402
from zr.wrapper.schema import (  # noqa: E402
    BriskError,
    ColumnSchema,
    Int8,
    OtherColumns,
    OutputRow,
    TableSchema,
    _create_row_py_schema,
    _row_py_schema_to_brisk_schema,
    is_schema_module_available,
    zr_dataclass,
)


@zr_dataclass
class Event:
    id: int
    user: str
    tags: typing.List[str]
    level: typing.Optional[Int8]


@zr_dataclass
class Note:
    text: typing.Optional[str]
    rest: OtherColumns


TABLE = TableSchema(
    [
        ColumnSchema("id", ti.Int64),
        ColumnSchema("user", ti.Utf8),
        ColumnSchema("tags", ti.List[ti.Utf8]),
        ColumnSchema("level", ti.Optional[ti.Int8]),
    ]
)


def test_bindings_are_available():
    assert zr.brisk.AVAILABLE and is_schema_module_available()
    brisk.check_brisk_bindings()


def test_structured_format_round_trip_of_two_tables():
    events = [Event(id=i, user="u{}".format(i), tags=["a"] * (i % 3), level=None if i % 2 else -i) for i in range(20)]
    notes = [Note(text="n", rest=None), Note(text=None, rest=None)]
    write_schemas = [_create_row_py_schema(Event, TABLE), _create_row_py_schema(Note)]
    writer = StructuredBriskFormat(write_schemas, for_reading=False)
    streams = [io.BytesIO(), io.BytesIO()]
    writer.dump_rows(events[:10] + [OutputRow(note, table_index=1) for note in notes] + events[10:], streams)

    reader = StructuredBriskFormat([_create_row_py_schema(Event, TABLE)], for_reading=True)
    assert list(reader.load_rows(io.BytesIO(streams[0].getvalue()))) == events
    read_notes = list(StructuredBriskFormat([_create_row_py_schema(Note)], for_reading=True).load_rows(io.BytesIO(streams[1].getvalue())))
    assert [note.text for note in read_notes] == ["n", None]
    assert all(type(note.rest) is OtherColumns and len(note.rest) == 0 for note in read_notes)

    # The forwarding entry points of zr.wrapper.brisk give the same bytes.
    again = io.BytesIO()
    brisk.dump_structured(events, [again], write_schemas[:1], writer._brisk_schema_objects()[:1])
    assert again.getvalue() == streams[0].getvalue()
    assert list(brisk.load_structured(io.BytesIO(again.getvalue()), reader._py_schemas, reader._brisk_schema_objects())) == events


def test_values_checked_against_the_table_when_writing():
    writer = StructuredBriskFormat([_create_row_py_schema(Event, TABLE)], for_reading=False)
    with pytest.raises(BriskError) as error:
        writer.dump_rows([Event(id=1, user=5, tags=[], level=None)], [io.BytesIO()])
    assert error.value.message == b"Python to Brisk conversion failed"

    @zr_dataclass
    class Loose:
        id: typing.Optional[int]

    with pytest.raises(ZrError, match='field ".*Loose.id" is optional in zr_dataclass and required in table schema'):
        StructuredBriskFormat([_create_row_py_schema(Loose, TableSchema([ColumnSchema("id", ti.Int64)]))], for_reading=False)


def test_brisk_schemas_of_optional_shapes():
    @zr_dataclass
    class Shapes:
        required_column: typing.Optional[int]
        optional_column: typing.Optional[int]
        twice: typing.Optional[int]

    table = TableSchema(
        [
            ColumnSchema("required_column", ti.Int64),
            ColumnSchema("optional_column", ti.Optional[ti.Int64]),
            ColumnSchema("twice", ti.Optional[ti.Optional[ti.Int64]]),
        ]
    )
    py_schema = _create_row_py_schema(Shapes, table)
    nothing = {"wire_type": "nothing"}
    int64 = {"wire_type": "int64"}
    assert _row_py_schema_to_brisk_schema(py_schema, for_reading=True)["children"] == [
        dict(int64, name="required_column"),
        {"wire_type": "variant8", "children": [nothing, int64], "name": "optional_column"},
        {"wire_type": "variant8", "children": [nothing, {"wire_type": "variant8", "children": [nothing, int64]}], "name": "twice"},
    ]
    # Read in the layout of that schema: no tag, then one tag. (A doubly optional column
    # needs an Optional[Optional[...]] Python type, which reading refuses.)
    with pytest.raises(ZrError, match="non-nullable in zr_dataclass and optional in table schema"):
        StructuredBriskFormat([py_schema], for_reading=True)
    py_schema._struct_schema._fields.pop()
    data = b"\x00\x00" + (5).to_bytes(8, "little") + b"\x00" + b"\x00\x00" + (6).to_bytes(8, "little") + b"\x01" + (7).to_bytes(8, "little")
    rows = StructuredBriskFormat([py_schema], for_reading=True).load_rows(io.BytesIO(data))
    assert [(row.required_column, row.optional_column) for row in rows] == [(5, None), (6, 7)]
