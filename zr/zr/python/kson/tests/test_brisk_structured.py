"""Typed Brisk rows: load_brisk_structured and dump_brisk_structured of kson_lib with
the schema objects of zr.wrapper.schema.internal_schema."""

import dataclasses
import io
import struct
import typing

import kson_lib
import pytest

from zr.common import ZrError
from zr.kson.common import KsonError
from zr.wrapper.schema import BriskError, OutputRow
from zr.wrapper.schema import internal_schema as schemas
from zr.wrapper.schema.types import zr_dataclass


# Schema objects made by hand, so that every wire type and optional-ness can be chosen.


def prim(py_type, wire_type, ti_optional=False):
    result = schemas.PrimitiveSchema.__new__(schemas.PrimitiveSchema)
    result._py_type = py_type
    result._wire_type = wire_type
    result._is_ti_type_optional = ti_optional
    return result


def opt(item, ti_optional=True):
    return schemas.OptionalSchema(item, is_ti_type_optional=ti_optional)


def lst(item, ti_optional=False):
    result = schemas.ListSchema(item)
    result._is_ti_type_optional = ti_optional
    return result


def dct(key, value):
    return schemas.DictSchema(key, value)


def struct_of(cls, fields, other_columns=None, ti_optional=False):
    entries = []
    for entry in fields:
        if isinstance(entry, tuple):
            entries.append(schemas.StructField(entry[0], entry[1]))
        else:
            entries.append(entry)
    result = schemas.StructSchema(entries, cls, other_columns)
    result._is_ti_type_optional = ti_optional
    return result


def row_of(struct_schema, **control):
    return schemas.RowSchema(struct_schema, control)


def brisk_schema(row_schema, for_reading):
    return kson_lib.BriskSchema([schemas._row_py_schema_to_brisk_schema(row_schema, for_reading)])


def dump(rows, row_schemas):
    streams = [io.BytesIO() for _ in row_schemas]
    result = kson_lib.dump_brisk_structured(rows, streams, row_schemas, [brisk_schema(s, False) for s in row_schemas])
    assert result is None
    return [stream.getvalue() for stream in streams]


def load(data, row_schemas):
    return kson_lib.load_brisk_structured(io.BytesIO(data), row_schemas, [brisk_schema(s, True) for s in row_schemas])


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def messages(error):
    """The messages of an error tree, outermost first."""
    result = []

    def walk(node):
        if isinstance(node, BaseException):
            result.append(text(getattr(node, "message", node)))
            inner = getattr(node, "inner_errors", [])
        else:
            message = node["message"]
            result.append(text(message))
            inner = node.get("inner_errors", [])
        for item in inner:
            walk(item)

    walk(error)
    return result


def le(fmt, *values):
    return struct.pack("<" + fmt, *values)


def string32(data):
    return le("I", len(data)) + data


# Row classes.


@zr_dataclass
class Point:
    x: int
    y: float


@zr_dataclass
class Row:
    id: int
    name: str
    blob: bytes
    score: float
    flag: bool
    maybe: typing.Optional[int]
    tags: typing.List[str]
    weights: typing.Dict[str, typing.Optional[float]]
    point: Point
    path: typing.List[Point]


POINT = struct_of(Point, [("x", prim(int, "int64")), ("y", prim(float, "double"))])
ROW = row_of(
    struct_of(
        Row,
        [
            ("id", prim(int, "int64")),
            ("name", prim(str, "string32")),
            ("blob", prim(bytes, "string32")),
            ("score", prim(float, "double")),
            ("flag", prim(bool, "boolean")),
            ("maybe", opt(prim(int, "int64"))),
            ("tags", lst(prim(str, "string32"))),
            ("weights", dct(prim(str, "string32"), opt(prim(float, "double")))),
            ("point", POINT),
            ("path", lst(POINT)),
        ],
    )
)


def make_row(index):
    return Row(
        id=index,
        name="имя-{}".format(index),
        blob=bytes([index % 256, 0, 255]),
        score=index / 4,
        flag=index % 2 == 0,
        maybe=None if index % 3 == 0 else -index,
        tags=["t{}".format(i) for i in range(index % 4)],
        weights={"a": 0.5, "b": None} if index % 2 else {},
        point=Point(x=index, y=-1.5),
        path=[Point(x=i, y=float(i)) for i in range(index % 3)],
    )


def test_round_trip_one_table_and_bytes_of_a_row():
    rows = [make_row(i) for i in range(50)]
    (data,) = dump(rows, [ROW])
    iterator = load(data, [ROW])
    assert list(iterator) == rows
    assert iterator.get_row_index() == 49 and iterator.get_table_index() == 0

    # The layout of one row, encoded independently.
    row = Row(
        id=-2, name="é", blob=b"", score=1.0, flag=True, maybe=7, tags=["a", "bc"],
        weights={"k": None}, point=Point(x=3, y=0.5), path=[],
    )
    expected = b"".join([
        le("H", 0),
        le("q", -2),
        string32("é".encode()),
        string32(b""),
        le("d", 1.0),
        b"\x01",
        b"\x01" + le("q", 7),
        b"\x00" + string32(b"a") + b"\x00" + string32(b"bc") + b"\xff",
        b"\x00" + string32(b"k") + b"\x00" + b"\xff",
        le("q", 3) + le("d", 0.5),
        b"\xff",
    ])
    assert dump([row], [ROW]) == [expected]
    assert list(load(expected, [ROW])) == [row]


def test_several_tables_written_apart_and_read_together():
    @zr_dataclass
    class Other:
        text: typing.Optional[str]

    other = row_of(struct_of(Other, [("text", opt(prim(str, "string32")))]))
    items = [make_row(0), OutputRow(Other(text="x"), table_index=1), OutputRow(make_row(1)), OutputRow(Other(text=None), 1)]
    first, second = dump(items, [ROW, other])
    assert second == b"\x00\x00\x01" + string32(b"x") + b"\x00\x00\x00"
    assert list(load(first, [ROW])) == [make_row(0), make_row(1)]

    # One stream of both tables: each row is preceded by its table's index.
    (row0,) = dump([make_row(0)], [ROW])
    (row1,) = dump([make_row(1)], [ROW])
    combined = row0 + b"\x01\x00" + b"\x01" + string32(b"x") + b"\x00\x00" + row1[2:] + b"\x01\x00\x00"
    iterator = load(combined, [ROW, other])
    seen = []
    for value, context in iterator.with_context():
        assert context is iterator
        seen.append((context.get_table_index(), context.get_row_index(), value))
    assert seen == [(0, 0, make_row(0)), (1, 1, Other(text="x")), (0, 2, make_row(1)), (1, 3, Other(text=None))]
    assert type(seen[1][2]) is Other

    # Fed one byte at a time.
    class OneByte(io.RawIOBase):
        def __init__(self, data):
            self._data = data

        def read(self, size=-1):
            piece, self._data = self._data[:1], self._data[1:]
            return piece

    assert [v for v in kson_lib.load_brisk_structured(OneByte(combined), [ROW, other], [brisk_schema(ROW, True)] * 2)] == [
        make_row(0), Other(text="x"), make_row(1), Other(text=None)
    ]


def test_system_columns_and_context():
    @zr_dataclass
    class Key:
        k: int

    row_schema = row_of(struct_of(Key, [("k", prim(int, "int64"))]), enable_key_switch=1, enable_row_index=True, enable_range_index=True)
    rows = [
        (1, True, b"\x01" + le("q", 1000), b"\x01" + le("q", 5)),
        (2, False, b"\x00", b"\x00"),
        (3, True, b"\x01" + le("q", -7), b"\x01" + le("q", 6)),
    ]
    data = b"".join(le("H", 0) + le("q", k) + bytes([ks]) + ri + rg for k, ks, ri, rg in rows)
    iterator = load(data, [row_schema])
    assert (iterator.get_table_index(), iterator.get_key_switch(), iterator.get_row_index(), iterator.get_range_index()) == (0, False, -1, 0)
    seen = [(value.k, iterator.get_key_switch(), iterator.get_row_index(), iterator.get_range_index()) for value in iterator]
    assert seen == [(1, True, 1000, 5), (2, False, 1001, 5), (3, True, -7, 6)]
    with pytest.raises(StopIteration):
        next(iterator)

    # Control attributes are never written.
    assert dump([Key(k=1)], [row_schema]) == [le("H", 0) + le("q", 1)]

    # A system column in the wrong order is an internal error of the build.
    class Reordered(schemas.RowSchema):
        _SYSTEM_COLUMNS = ("row_index", "key_switch", "range_index", "other_columns")

    with pytest.raises(KsonError) as error:
        load(b"", [Reordered(row_schema._struct_schema)])
    assert "It's a bug, please contact " in messages(error.value)[0]
    assert messages(error.value)[0].endswith('System column order mismatch for column "key_switch"')


# Integers of every width, read and written.
INTEGER_CASES = [
    ("int8", "b", [-128, -1, 0, 127], [128, -129]),
    ("int16", "h", [-32768, 32767], [32768]),
    ("int32", "i", [-(2**31), 2**31 - 1], [2**31]),
    ("int64", "q", [-(2**63), 2**63 - 1], []),
    ("uint8", "B", [0, 255], [256]),
    ("uint16", "H", [65535], [65536]),
    ("uint32", "I", [2**32 - 1], [2**32]),
    ("uint64", "Q", [0, 2**64 - 1], []),
]


@zr_dataclass
class Value:
    v: typing.Any


def value_row(schema):
    return row_of(struct_of(Value, [("v", schema)]))


@pytest.mark.parametrize("wire_type,fmt,good,out_of_range", INTEGER_CASES)
def test_integer_widths(wire_type, fmt, good, out_of_range):
    schema = value_row(prim(int, wire_type))
    rows = [Value(v=v) for v in good]
    (data,) = dump(rows, [schema])
    assert data == b"".join(le("H", 0) + le(fmt, v) for v in good)
    assert [row.v for row in load(data, [schema])] == good
    for value in out_of_range:
        with pytest.raises(BriskError) as error:
            dump([Value(v=value)], [schema])
        low, high = (-(2 ** (8 * struct.calcsize(fmt) - 1)), 2 ** (8 * struct.calcsize(fmt) - 1) - 1) if fmt.islower() else (0, 2 ** (8 * struct.calcsize(fmt)) - 1)
        assert messages(error.value) == [
            "Python to Brisk conversion failed",
            'Failed to write field "Value.v" of Python type "int" as Brisk type "{}"'.format(wire_type),
            "Got integer value {} out of range [{}, {}]".format(value, low, high),
        ]


WRITE_ERRORS = [
    # (schema of Value.v, value, innermost message)
    (prim(int, "uint8"), -1, "Got too large integer value -1"),
    (prim(int, "int64"), 2**63, "Got too large integer value {}".format(2**63)),
    (prim(int, "uint64"), 2**64, "Got too large integer value {}".format(2**64)),
    (prim(int, "int64"), "12", "Expected value of type int, got '12'"),
    (prim(int, "int64"), 2.9, "Expected value of type int, got 2.9"),
    (prim(int, "int64"), None, "Expected value of type int, got None"),
    (prim(bool, "boolean"), 1, 'Expected value of type bool, got "1"'),
    (prim(int, "int64", ti_optional=True), None, "Malformed dataclass: None in required field"),
    (dct(prim(str, "string32"), prim(int, "int64")), [("a", 1)], "Expected value of type dict for field \"Value.v\", got [('a', 1)]"),
]


@pytest.mark.parametrize("schema,value,message", WRITE_ERRORS)
def test_write_errors(schema, value, message):
    with pytest.raises(BriskError) as error:
        dump([Value(v=value)], [value_row(schema)])
    assert messages(error.value)[0] == "Python to Brisk conversion failed"
    assert messages(error.value)[-1] == message


def test_write_conversions_and_python_failures():
    @zr_dataclass
    class Mixed:
        a: int
        b: float
        c: bytes
        d: typing.Optional[typing.List[int]]

    schema = row_of(struct_of(Mixed, [
        ("a", prim(int, "int64")), ("b", prim(float, "double")), ("c", prim(bytes, "kson32")),
        ("d", opt(lst(prim(int, "int64")))),
    ]))
    (data,) = dump([Mixed(a=True, b=3, c=b"{}", d=(i for i in (1, 2)))], [schema])
    assert data == le("H", 0) + le("q", 1) + le("d", 3.0) + string32(b"{}") + b"\x01\x00" + le("q", 1) + b"\x00" + le("q", 2) + b"\xff"

    def failing():
        yield 1
        raise ValueError("boom")

    q = Mixed.__qualname__
    cases = [
        (Mixed(a=1, b=1.0, c="text", d=None), 'Failed to write field "{q}.c" of Python type "bytes" as Brisk type "string32"'.format(q=q)),
        (Mixed(a=1, b="x", c=b"", d=None), 'Failed to write field "{q}.b" of Python type "float" as Brisk type "double"'.format(q=q)),
        (Mixed(a=1, b=1.0, c=b"", d=failing()), 'Error occurred during iteration over "{q}.d.<optional-element>"'.format(q=q)),
        (Mixed(a=1, b=1.0, c=b"", d=5), 'Failed to iterate over "{q}.d.<optional-element>"'.format(q=q)),
    ]
    for row, message in cases:
        with pytest.raises(BriskError) as error:
            dump([row], [schema])
        assert messages(error.value)[1] == message
    obj = Mixed(a=1, b=1.0, c=b"", d=None)
    del obj.d
    with pytest.raises(BriskError) as error:
        dump([obj], [schema])
    assert messages(error.value)[1] == 'Failed to get field "{q}.d"'.format(q=q)
    assert text(error.value.inner_errors[0]["inner_errors"][0]["attributes"]["exception_type"]) == "<class 'AttributeError'>"

    @zr_dataclass
    class Text:
        t: str

    with pytest.raises(BriskError) as error:
        dump([Text(t="\udc80")], [row_of(struct_of(Text, [("t", prim(str, "string32"))]))])
    assert "surrogates not allowed" in messages(error.value)[-1]


def test_read_errors_and_failed_iterator():
    schema = value_row(opt(lst(prim(int, "int64"))))
    cases = [
        (b"\x00\x00\x02", ["Brisk to Python conversion failed", "Expected variant8 tag in range [0, 2), got 2"]),
        (b"\x00\x00\x01\x01", ["Brisk to Python conversion failed", "Expected tag 0 or 255 for repeated_variant8, got 1"]),
        (b"\x00\x00\x01\x00\x01\x00", [
            "Brisk to Python conversion failed",
            'Failed to parse field "Value.v.<optional-element>.<list-element>" of Python type "int" from wire type "int64"',
            "Premature end of stream while parsing Brisk",
        ]),
        (b"\x01\x00", ["Failed to parse Brisk table index", None]),
        (b"\x00", ["Failed to parse Brisk table index", "Premature end of stream while parsing Brisk"]),
    ]
    for data, expected in cases:
        iterator = load(data, [schema])
        with pytest.raises(BriskError) as error:
            next(iterator)
        found = messages(error.value)
        assert found[0] == expected[0]
        if expected[1] is None:
            assert found[1].startswith("It's a bug, please contact ")
            assert found[1].endswith("Brisk table index must be in range [0, 1), got 1")
        else:
            assert found[1:-1] == expected[1:-1] and found[-1].endswith(expected[-1])
        assert error.value.attributes["table_index"] == 0
        assert error.value.attributes["row_index"] == 0
        # The stream stands inside the row: the iterator does not go on from there.
        with pytest.raises(RuntimeError, match="cannot go on after a failed step"):
            next(iterator)

    text_schema = value_row(prim(str, "string32"))
    with pytest.raises(BriskError) as error:
        next(load(le("H", 0) + string32(b"\xff"), [text_schema]))
    assert messages(error.value)[1] == 'Failed to parse field "Value.v" of Python type "str" from wire type "string32"'
    assert text(error.value.inner_errors[0]["inner_errors"][0]["attributes"]["exception_type"]) == "<class 'UnicodeDecodeError'>"
    raw = value_row(prim(bytes, "kson32"))
    assert next(load(le("H", 0) + string32(b"\xff"), [raw])).v == b"\xff"


def test_brisk_error_attributes_name_table_and_row():
    @zr_dataclass
    class Key:
        k: int

    row_schema = row_of(struct_of(Key, [("k", prim(int, "int64"))]), enable_row_index=True, enable_range_index=True)

    def row(table, k, row_index=b"\x00", range_index=b"\x00"):
        return le("H", table) + le("q", k) + row_index + range_index

    # The third row, of table 1, breaks off in its range index; the rows before were of
    # table 0 (row index 10 from the stream) and of table 1 (row index counted on).
    data = row(0, 1, b"\x01" + le("q", 10)) + row(1, 2) + row(1, 3, range_index=b"\x01" + b"\x05")
    iterator = load(data, [row_schema, row_schema])
    assert [next(iterator).k, next(iterator).k] == [1, 2]
    with pytest.raises(BriskError) as error:
        next(iterator)
    assert isinstance(error.value, ZrError)
    assert error.value.message == b"Brisk to Python conversion failed"
    assert error.value.code == 1
    assert list(error.value.attributes)[:2] == ["row_index", "table_index"]
    assert error.value.attributes["row_index"] == 12
    assert error.value.attributes["table_index"] == 1
    assert set(error.value.attributes) == {"row_index", "table_index", "host", "datetime"}
    (inner,) = error.value.inner_errors
    assert text(inner["message"]) == 'Failed to parse system columns for class "{}" from Brisk'.format(Key.__qualname__)

    # A row that has no row index (-1) names its table only.
    data = row(1, 4, b"\x01" + le("q", -1), range_index=b"\x01")
    with pytest.raises(BriskError) as error:
        next(load(data, [row_schema, row_schema]))
    assert error.value.attributes["table_index"] == 1
    assert "row_index" not in error.value.attributes

    # A failure of writing belongs to no row read: only what every error carries.
    with pytest.raises(BriskError) as error:
        dump([Key(k="x")], [row_schema])
    assert error.value.message == b"Python to Brisk conversion failed"
    assert set(error.value.attributes) == {"host", "datetime"}


def test_optional_shapes_when_reading():
    cases = [
        # Python Optional over a required column: no tag, never None.
        (opt(prim(int, "int64"), ti_optional=False), le("q", 5), 5),
        # Optional column, required Python type: a tag, and None for 0.
        (prim(int, "int64", ti_optional=True), b"\x00", None),
        # Doubly optional column: two tags.
        (opt(prim(int, "int64", ti_optional=True)), b"\x00", None),
        (opt(prim(int, "int64", ti_optional=True)), b"\x01\x00", None),
        (opt(prim(int, "int64", ti_optional=True)), b"\x01\x01" + le("q", 9), 9),
        (dct(prim(int, "int64"), prim(int, "int64")), b"\x00" + le("qq", 1, 2) + b"\x00" + le("qq", 1, 3) + b"\xff", {1: 3}),
        (lst(prim(bool, "boolean")), b"\xff", []),
    ]
    for schema, body, expected in cases:
        (value,) = load(le("H", 0) + body, [value_row(schema)])
        assert value.v == expected


def test_doubly_optional_field_is_refused_when_writing():
    schema = value_row(opt(prim(int, "int64", ti_optional=True)))
    with pytest.raises(RuntimeError) as error:
        dump([], [schema])
    assert 'Can not write optional python field "Value.v" to doubly optional schema field' in str(error.value)
    with pytest.raises(RuntimeError) as error:
        dump([], [value_row(opt(prim(int, "int64"), ti_optional=False))])
    assert 'Can not write optional python field "Value.v" to non-optional schema field' in str(error.value)
    assert "It's a bug, please contact " in str(error.value)


def test_struct_reading_builds_without_init_and_missing_fields():
    @zr_dataclass
    class Strict:
        a: int
        missing: typing.Optional[int] = 5

        def __post_init__(self):
            raise AssertionError("not called")

    schema = row_of(struct_of(Strict, [
        schemas.FieldMissingFromRowClass("gone", None), ("a", prim(int, "int64")), schemas.FieldMissingFromSchema("missing", int),
    ]))
    (value,) = load(le("H", 0) + le("q", 4), [schema])
    assert (value.a, value.missing) == (4, None)

    @dataclasses.dataclass(frozen=True)
    class Frozen:
        a: int

    with pytest.raises(BriskError) as error:
        next(load(le("H", 0) + le("q", 4), [row_of(struct_of(Frozen, [("a", prim(int, "int64"))]))]))
    assert messages(error.value)[1] == 'Failed to set field "{}.a"'.format(Frozen.__qualname__)


def test_rows_are_committed_whole():
    schema = value_row(prim(int, "int8"))
    stream = io.BytesIO()
    with pytest.raises(BriskError):
        kson_lib.dump_brisk_structured([Value(v=1), Value(v=2), Value(v=1000)], [stream], [schema], [brisk_schema(schema, False)])
    # The two good rows reached the stream, nothing of the third.
    assert stream.getvalue() == b"\x00\x00\x01\x00\x00\x02"


def test_failing_final_write_raises_and_big_output():
    class Failing(object):
        def write(self, data):
            raise OSError("disk full")

    schema = value_row(prim(bytes, "string32"))
    with pytest.raises(OSError, match="disk full"):
        kson_lib.dump_brisk_structured([Value(v=b"x")], [Failing()], [schema], [brisk_schema(schema, False)])

    class Collecting(object):
        def __init__(self):
            self.calls = []

        def write(self, data):
            self.calls.append(len(data))

    stream = Collecting()
    blob = b"z" * 100000
    kson_lib.dump_brisk_structured((Value(v=blob) for _ in range(30)), [stream], [schema], [brisk_schema(schema, False)])
    assert sum(stream.calls) == 30 * (2 + 4 + len(blob))
    # Buffered: far fewer writes than rows, none above the buffer's size.
    assert len(stream.calls) < 10 and max(stream.calls) <= 1 << 20


def test_arguments():
    schema = value_row(prim(int, "int64"))
    brisk = brisk_schema(schema, False)
    cases = [
        (dict(objects=[], streams=(io.BytesIO(),), py_schemas=[schema], brisk_schemas=[brisk]), TypeError, '"streams" should be a list'),
        (dict(objects=[], streams=[], py_schemas=(), brisk_schemas=[]), TypeError, '"py_schemas" should be a list'),
        (dict(objects=[], streams=[], py_schemas=[schema], brisk_schemas=[]), RuntimeError,
         'Length of "py_schemas" and of "brisk_schemas" must be the same, got 1 != 0'),
        (dict(objects=[], streams=[], py_schemas=[], brisk_schemas=[], extra=1), RuntimeError, "Excessive named argument 'extra'"),
        (dict(objects=[object()], streams=[io.BytesIO()], py_schemas=[schema], brisk_schemas=[brisk]), TypeError,
         "Expected an object of type zr.wrapper.Row or a class marked with @zr_dataclass, got <object object"),
        (dict(objects=[OutputRow(Value(v=1), table_index=1)], streams=[io.BytesIO()], py_schemas=[schema, schema], brisk_schemas=[brisk, brisk]),
         RuntimeError, "Invalid table index 1, expected it to be in range [0, 1)"),
        (dict(objects=[Value(v=1)], streams=[], py_schemas=[], brisk_schemas=[]), RuntimeError, "Invalid table index 0, expected it to be in range [0, 0)"),
        (dict(objects=[], streams=[io.BytesIO(), io.BytesIO()], py_schemas=[schema], brisk_schemas=[brisk]), IndexError, ""),
    ]
    for kwargs, error_type, message in cases:
        with pytest.raises(error_type) as error:
            kson_lib.dump_brisk_structured(**kwargs)
        assert str(error.value).startswith(message)

    stream = io.BytesIO()
    kson_lib.dump_brisk_structured([OutputRow(Value(v=3), table_index="0")], [stream], py_schemas=[schema], brisk_schemas=[brisk])
    assert stream.getvalue() == b"\x00\x00" + le("q", 3)

    with pytest.raises(TypeError, match='"brisk_schemas" should be a list'):
        kson_lib.load_brisk_structured(io.BytesIO(), [schema], None)
    with pytest.raises(RuntimeError, match="Excessive positinal argument"):
        kson_lib.load_brisk_structured(io.BytesIO(), [schema], [brisk], 1)
    # By keyword in any order; more row schemas than Brisk schemas is accepted.
    iterator = kson_lib.load_brisk_structured(brisk_schemas=[brisk], py_schemas=[schema, schema], stream=io.BytesIO(b"\x01\x00" + le("q", 2)))
    assert [row.v for row in iterator] == [2]
    with pytest.raises(TypeError, match="takes 1 argument"):
        type(iterator.with_context())()
    # An iterator made by calling its type has nothing to read.
    bare = type(iterator)()
    assert bare.get_row_index() == -1
    with pytest.raises(RuntimeError, match="not initialized"):
        next(bare)


class CountingPrimitive(schemas.PrimitiveSchema):
    reads = 0

    def __getattribute__(self, name):
        if name.startswith("_") and not name.startswith("__"):
            CountingPrimitive.reads += 1
        return object.__getattribute__(self, name)


def test_converters_are_built_once_per_schema():
    leaf = CountingPrimitive.__new__(CountingPrimitive)
    leaf._py_type, leaf._wire_type, leaf._is_ti_type_optional = int, "int64", False
    schema = value_row(lst(leaf))
    brisk = brisk_schema(schema, False)

    def reads_for(count):
        CountingPrimitive.reads = 0
        stream = io.BytesIO()
        kson_lib.dump_brisk_structured([Value(v=[1, 2, 3])] * count, [stream], [schema], [brisk])
        assert list(row.v for row in kson_lib.load_brisk_structured(io.BytesIO(stream.getvalue()), [schema], [brisk])) == [[1, 2, 3]] * count
        return CountingPrimitive.reads

    assert reads_for(1) == reads_for(200) > 0


def test_deep_python_code_while_reading():
    """Python code that the rows run while they are built (here a recursive
    __setattr__) has the caller's whole stack."""

    class Deep:
        def __setattr__(self, name, value):
            def recurse(depth):
                return depth if depth == 0 else recurse(depth - 1)

            recurse(700)
            object.__setattr__(self, name, value)

    schema = row_of(struct_of(Deep, [("a", prim(int, "int64")), ("b", lst(prim(int, "int64")))]))
    data = (le("H", 0) + le("q", 1) + b"\x00" + le("q", 2) + b"\xff") * 100
    rows = list(load(data, [schema]))
    assert len(rows) == 100 and rows[-1].a == 1 and rows[-1].b == [2]


def test_other_columns():
    @zr_dataclass
    class Loose:
        a: int
        extra: kson_lib.BriskOtherColumns

    struct_schema = struct_of(Loose, [("a", prim(int, "int64"))], other_columns=schemas.FieldMissingFromSchema("extra", None))
    schema = row_of(struct_schema)
    data = le("H", 0) + le("q", 1) + string32(b"{x=5}") + le("H", 0) + le("q", 2) + string32(b"")
    first, second = load(data, [schema])
    assert first.a == 1 and type(first.extra) is kson_lib.BriskOtherColumns and first.extra["x"] == 5
    assert second.a == 2 and type(second.extra) is kson_lib.BriskOtherColumns

    # Written back unchanged when not looked into; None is the empty map.
    (untouched, _) = load(data, [schema])
    (written,) = dump([untouched, Loose(a=3, extra=None)], [schema])
    assert written == le("H", 0) + le("q", 1) + string32(b"{x=5}") + le("H", 0) + le("q", 3) + string32(b"{}")

    with pytest.raises(TypeError):
        dump([Loose(a=3, extra={"x": 5})], [schema])
    obj = Loose(a=3, extra=None)
    del obj.extra
    with pytest.raises(BriskError) as error:
        dump([obj], [schema])
    assert messages(error.value)[1] == 'Failed to get OtherColumns field "{}.extra"'.format(Loose.__qualname__)

    # A failure in the other columns is one of the system columns'.
    with pytest.raises(BriskError) as error:
        next(load(le("H", 0) + le("q", 1) + b"\x01", [schema]))
    assert messages(error.value)[1] == 'Failed to parse system columns for class "{}" from Brisk'.format(Loose.__qualname__)
