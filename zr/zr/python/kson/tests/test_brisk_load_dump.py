import codecs
import io
import struct

import kson_lib
import pytest

from __tests__.zr.zr.python.kson.tests.brisk_encoding import Table
from zr.kson.common import KsonError

EVENTS = Table(
    dense=[
        ("id", "int64", False),
        ("name", "string32", True),
        ("score", "double", True),
        ("flag", "boolean", False),
        ("payload", "kson32", True),
    ],
    sparse=[("count", "uint64"), ("tag", "string32")],
    other_columns=True,
)
USERS = Table(dense=[("login", "string32", False), ("visits", "uint64", False), ("delta", "int64", True)])

EVENT_ROWS = [
    {"id": -(2**63), "name": "é", "score": 1.5, "flag": True, "payload": {"a": [1, "x"]}, "count": 2**64 - 1},
    {"id": 2**63 - 1, "flag": False, "tag": "t"},
    {"id": 0, "name": "", "score": -0.0, "flag": True, "payload": None, "count": 0, "tag": ""},
]
USER_ROWS = [
    {"login": "root", "visits": 3, "delta": -5},
    {"login": "guest", "visits": 0},
]


class ChunkedReader:
    """Hands out at most `chunk` bytes per read, as a pipe may."""

    def __init__(self, data, chunk=None):
        self.stream = io.BytesIO(data)
        self.chunk = chunk
        self.reads = 0

    def read(self, size):
        self.reads += 1
        return self.stream.read(min(size, self.chunk) if self.chunk else size)


def load(data, schemas, chunk=None, **kwargs):
    return list(kson_lib.load_brisk(ChunkedReader(data, chunk), schemas, "@row_index", "@range_index", **kwargs))


def as_dict(record):
    return dict(record.items())


def expected(row):
    return {key: value for key, value in row.items() if value is not None}


def test_dump_matches_struct_encoding():
    schema = EVENTS.schema()
    stream = io.BytesIO()
    assert kson_lib.dump_brisk([EVENTS.record(schema, row) for row in EVENT_ROWS], [stream], [schema]) is None
    assert stream.getvalue() == b"".join(EVENTS.encode(row) for row in EVENT_ROWS)


def test_dump_switches_tables():
    events, users = EVENTS.schema(), USERS.schema()
    first, second = io.BytesIO(), io.BytesIO()
    switch = kson_lib.BriskTableSwitch
    objects = [
        switch(1),
        USERS.record(users, USER_ROWS[0]),
        switch(0),
        EVENTS.record(events, EVENT_ROWS[0]),
        switch(1),
        switch(1),
        USERS.record(users, USER_ROWS[1]),
    ]
    kson_lib.dump_brisk(iter(objects), [first, second], [events, users], "utf-8")
    # Every row of a stream carries the tag 0, whatever its table.
    assert first.getvalue() == EVENTS.encode(EVENT_ROWS[0])
    assert second.getvalue() == b"".join(USERS.encode(row) for row in USER_ROWS)


def test_dump_encodings_and_other_columns():
    schema = EVENTS.schema()
    record = EVENTS.record(schema, {"id": 1, "name": "é", "flag": True})
    record["extra"] = {"k": "é"}
    stream = io.BytesIO()
    kson_lib.dump_brisk([record], [stream], [schema], encoding="latin-1")
    # Other columns stay UTF-8 whatever the encoding of string fields.
    other = kson_lib.dumps({"extra": {"k": "é"}}, kson_format="binary")
    assert stream.getvalue() == EVENTS.encode({"id": 1, "name": "é", "flag": True}, other=other, encoding="latin-1")


@pytest.mark.parametrize("chunk", [None, 1])
def test_load_reads_struct_encoding_of_several_tables(chunk):
    other = kson_lib.dumps({"p": 1, "q": "r"}, kson_format="binary")
    data = (
        EVENTS.encode(EVENT_ROWS[0], 0, other=other)
        + USERS.encode(USER_ROWS[0], 1)
        + EVENTS.encode(EVENT_ROWS[1], 0)
        + EVENTS.encode(EVENT_ROWS[2], 0)
        + USERS.encode(USER_ROWS[1], 1)
    )
    events, users = EVENTS.schema(), USERS.schema()
    records = load(data, [events, users], chunk)
    assert [record.get_schema() for record in records] == [events, users, events, events, users]
    assert [as_dict(record) for record in records] == [
        dict(expected(EVENT_ROWS[0]), p=1, q="r"),
        expected(USER_ROWS[0]),
        expected(EVENT_ROWS[1]),
        expected(EVENT_ROWS[2]),
        expected(USER_ROWS[1]),
    ]
    assert records[1]["delta"] == -5 and records[4]["delta"] is None


@pytest.mark.parametrize("chunk", [None, 1])
def test_raw_rows_are_the_wire_bytes(chunk):
    rows = [EVENTS.encode(EVENT_ROWS[0], 0), USERS.encode(USER_ROWS[0], 1), EVENTS.encode(EVENT_ROWS[1], 0)]
    raw = load(b"".join(rows), [EVENTS.schema(), USERS.schema()], chunk, raw=True)
    assert raw == rows
    assert raw[1][:2] == b"\x01\x00"


def test_raw_row_spanning_blocks():
    table = Table(dense=[("blob", "string32", False), ("n", "int64", False)])
    rows = [table.encode({"blob": b"x" * 10, "n": 1}), table.encode({"blob": b"y" * (2_500_000), "n": 2})]
    assert load(b"".join(rows), [table.schema()], raw=True) == rows


def test_round_trip_of_several_tables():
    events, users = EVENTS.schema(), USERS.schema()
    streams = [io.BytesIO(), io.BytesIO()]
    objects = [EVENTS.record(events, row) for row in EVENT_ROWS]
    objects += [kson_lib.BriskTableSwitch(1)] + [USERS.record(users, row) for row in USER_ROWS]
    kson_lib.dump_brisk(objects, streams, [events, users])
    assert [as_dict(r) for r in load(streams[0].getvalue(), [events])] == [expected(row) for row in EVENT_ROWS]
    assert [as_dict(r) for r in load(streams[1].getvalue(), [users], chunk=1)] == [expected(row) for row in USER_ROWS]


def test_load_is_lazy_and_reads_until_an_empty_read():
    data = b"".join(USERS.encode(row) for row in USER_ROWS * 100)
    reader = ChunkedReader(data, chunk=7)
    iterator = kson_lib.load_brisk(reader, [USERS.schema()], "@row_index", "@range_index")
    assert reader.reads == 0 and iter(iterator) is iterator
    assert type(iterator).__name__ == "BriskIterator"
    assert len(list(iterator)) == 200
    with pytest.raises(StopIteration):
        next(iterator)
    # Empty stream.
    assert load(b"", [USERS.schema()]) == []


def test_string_encodings_of_the_reader():
    data = USERS.encode({"login": b"\xff", "visits": 1})
    assert load(data, [USERS.schema()], encoding=None)[0]["login"] == b"\xff"
    assert load(data, [USERS.schema()], encoding="latin-1")[0]["login"] == "ÿ"
    with pytest.raises(UnicodeDecodeError):
        load(data, [USERS.schema()], encoding="ascii")


def load_error(data, schemas, **kwargs):
    with pytest.raises(KsonError) as info:
        load(data, schemas, **kwargs)
    assert info.value.message == b"Brisk load failed"
    inner = info.value.inner_errors[0]
    return inner["message"].decode(), inner["attributes"]


@pytest.mark.parametrize("raw", [False, True])
def test_load_errors(raw):
    users = USERS.schema()
    message, attributes = load_error(b"\x02\x00", [users, users], raw=raw)
    assert message == "Unknown table index varint16 tag" and attributes["tag"] == 2
    message, _ = load_error(USERS.encode(USER_ROWS[0])[:-9] + b"\x07", [users], raw=raw)
    assert message == 'Found bad variant8 tag "7" when parsing optional field "delta"'
    sparse = Table(dense=[], sparse=[("a", "int64")])
    message, _ = load_error(b"\x00\x00\x05\x00", [sparse.schema()], raw=raw)
    assert message == 'Bad sparse field index "5", total sparse field count "1"'
    message, _ = load_error(USERS.encode(USER_ROWS[0])[:-3], [users], raw=raw)
    assert message.endswith("Premature end of stream while parsing Brisk")
    message, _ = load_error(b"", [], raw=raw)
    assert "at least one child" in message


def test_rows_before_an_error_are_returned_first():
    data = b"".join(USERS.encode(row) for row in USER_ROWS) + b"\x00\x00\x01"
    iterator = kson_lib.load_brisk(io.BytesIO(data), [USERS.schema()], "@row_index", "@range_index")
    assert [as_dict(next(iterator)) for _ in USER_ROWS] == [expected(row) for row in USER_ROWS]
    with pytest.raises(KsonError):
        next(iterator)
    with pytest.raises(StopIteration):
        next(iterator)


def test_load_argument_errors():
    users = USERS.schema()
    with pytest.raises(TypeError) as info:
        kson_lib.load_brisk(io.BytesIO(), (users,), "@row_index", "@range_index")
    assert str(info.value) == '"schemas" should be a list'
    with pytest.raises(TypeError):
        kson_lib.load_brisk(io.BytesIO(), [users, 5], "@row_index", "@range_index")
    with pytest.raises(RuntimeError) as info:
        kson_lib.load_brisk(io.BytesIO(), [users], "r", "q", False, "utf-8", 7)
    assert str(info.value) == "Excessive positinal argument"
    with pytest.raises(TypeError) as info:
        list(kson_lib.load_brisk(io.StringIO("x"), [users], "r", "q"))
    assert str(info.value) == "Input stream should be binary"


def nested_calls(depth):
    # Every level goes through a C call (map), so that it takes native stack.
    return sum(map(nested_calls, [depth - 1])) if depth else 0


def deep_decode(data, errors="strict"):
    nested_calls(900)
    return bytes(data).decode("utf-8"), len(data)


def search_deep_codec(name):
    if name == "deep_stack_codec":
        return codecs.CodecInfo(name=name, encode=lambda text, errors="strict": (text.encode(), len(text)), decode=deep_decode)
    return None


def test_python_objects_are_built_off_the_parser_stack():
    # Python code that the reader runs for a value (a codec here) may take more native
    # stack than the parser's coroutine has; so does a deep KSON value.
    deep = []
    for _ in range(250):
        deep = [deep]
    table = Table(dense=[("k", "kson32", False), ("s", "string32", False)], other_columns=True)
    other = kson_lib.dumps({"d": deep}, kson_format="binary")
    data = table.encode({"k": deep, "s": "x"}, other=other) * 50
    codecs.register(search_deep_codec)
    try:
        records = load(data, [table.schema()], encoding="deep_stack_codec")
    finally:
        codecs.unregister(search_deep_codec)
    assert len(records) == 50 and records[-1]["k"] == deep and records[-1]["d"] == deep
    assert records[-1]["s"] == "x"


def test_dump_errors():
    users = USERS.schema()
    record = USERS.record(users, USER_ROWS[0])
    switch = kson_lib.BriskTableSwitch
    for streams, schemas, message in [((io.BytesIO(),), [users], '"streams" should be a list'), ([io.BytesIO()], (users,), '"schemas" should be a list')]:
        with pytest.raises(TypeError) as info:
            kson_lib.dump_brisk([record], streams, schemas)
        assert str(info.value) == message
    with pytest.raises(IndexError):
        kson_lib.dump_brisk([record], [io.BytesIO(), io.BytesIO()], [users])
    # Schemas beyond the streams are never looked at.
    streams = [io.BytesIO(), io.BytesIO()]
    with pytest.raises(KsonError) as info:
        kson_lib.dump_brisk([record, switch(2), record], streams, [users, users, 5])
    assert info.value.message == b"Invalid table index"
    assert info.value.inner_errors[0]["attributes"]["table_index"] == 2
    assert streams[0].getvalue() == USERS.encode(USER_ROWS[0])
    # A record of another table is written by position against the current one.
    narrow = Table(dense=[("n", "int64", False)])
    wide = Table(dense=[("n", "int64", False), ("m", "int64", False)])
    with pytest.raises(IndexError, match="^1$"):
        kson_lib.dump_brisk([narrow.record(narrow.schema(), {"n": 1})], [io.BytesIO()], [wide.schema()])
    with pytest.raises(KsonError) as info:
        kson_lib.dump_brisk([record], [], [])
    assert info.value.message == b"Invalid table index"
    with pytest.raises(KsonError) as info:
        kson_lib.dump_brisk([record], [io.BytesIO()], [users], None)
    assert info.value.message.startswith(b"Cannot encode unicode object 'root' to bytes")


def test_failed_row_leaves_nothing_in_the_stream():
    table = Table(dense=[("n", "int64", False), ("s", "string32", False)])
    schema = table.schema()
    good = table.record(schema, {"n": 1, "s": b"ok"})
    # Fails at its second field, after the first one was made.
    bad = table.record(schema, {"n": 2, "s": "str"})
    stream = io.BytesIO()
    with pytest.raises(KsonError):
        kson_lib.dump_brisk([good, bad, good], [stream], [schema], encoding=None)
    assert stream.getvalue() == table.encode({"n": 1, "s": b"ok"})
    stream = io.BytesIO()
    with pytest.raises(TypeError):
        kson_lib.dump_brisk([good, {"n": 3}], [stream], [schema])
    assert stream.getvalue() == table.encode({"n": 1, "s": b"ok"})


def test_failing_final_write_raises():
    class Failing:
        def write(self, data):
            raise OSError("disk full")

    users = USERS.schema()
    with pytest.raises(OSError, match="disk full"):
        kson_lib.dump_brisk([USERS.record(users, USER_ROWS[0])], [Failing()], [users])


def test_dump_field_conversions():
    table = Table(dense=[("i", "int64", True), ("d", "double", False), ("b", "boolean", False), ("k", "kson32", False)])
    schema = table.schema()
    record = schema.create_record()
    record["d"], record["b"], record["k"] = 3, True, [1]
    stream = io.BytesIO()
    kson_lib.dump_brisk([record], [stream], [schema])
    assert stream.getvalue() == struct.pack("<HB", 0, 0) + struct.pack("<d?", 3.0, True) + struct.pack("<I", 4) + b"[1;]"
    record["i"] = 5
    stream = io.BytesIO()
    kson_lib.dump_brisk([record], [stream], [schema])
    assert stream.getvalue()[2:11] == b"\x01\x05\x00\x00\x00\x00\x00\x00\x00"


def test_required_kson32_column_refuses_none_when_writing():
    table = Table(dense=[("n", "int64", False), ("k", "kson32", False)])
    schema = table.schema()
    good = table.record(schema, {"n": 1, "k": {"a": 1}})
    unset = schema.create_record()
    unset["n"] = 2
    stream = io.BytesIO()
    with pytest.raises(KsonError) as info:
        kson_lib.dump_brisk([good, unset, good], [stream], [schema])
    assert info.value.message == b'Column "k" is required, but holds None'
    assert stream.getvalue() == table.encode({"n": 1, "k": {"a": 1}})
    # What was written loads again.
    stream.seek(0)
    assert [as_dict(record) for record in load(stream.getvalue(), [schema])] == [{"n": 1, "k": {"a": 1}}]


def test_dump_writes_only_what_load_reads():
    # A value of the other columns lies inside their map, a level of its own: 254 levels
    # more are written and read back, 255 are refused. The value may also be one kept as
    # KSON, by a lazy map or an other-columns object.
    def maps(depth):
        value = 1
        for _ in range(depth):
            value = {"a": value}
        return value

    table = Table(dense=[("n", "int64", False)], other_columns=True)
    schema = table.schema()
    cases = (
        lambda value: value,
        lambda value: kson_lib.loads(kson_lib.dumps(value, "binary"), lazy=True),
        lambda value: kson_lib.BriskOtherColumns(kson_lib.dumps(value, "binary")),
    )
    for make in cases:
        record = table.record(schema, {"n": 1})
        record["x"] = make(maps(254))
        stream = io.BytesIO()
        kson_lib.dump_brisk([record], [stream], [schema])
        [read] = load(stream.getvalue(), [schema])
        assert read["x"] == maps(254)
        record["x"] = make(maps(255))
        with pytest.raises(KsonError, match="Depth limit exceeded while serializing KSON: more than 255 levels"):
            kson_lib.dump_brisk([record], [io.BytesIO()], [schema])


def test_client_brisk_format_round_trip():
    from zr.wrapper.format import BriskFormat

    client_format = BriskFormat(schemas=[USERS.row_schema()])
    schema = client_format.get_schemas()[0]
    stream = io.BytesIO()
    client_format.dump_rows([USERS.record(schema, row) for row in USER_ROWS], stream)
    assert stream.getvalue() == b"".join(USERS.encode(row) for row in USER_ROWS)
    stream.seek(0)
    assert [as_dict(record) for record in client_format.load_rows(stream)] == [expected(row) for row in USER_ROWS]
    stream.seek(0)
    assert list(client_format.load_rows(stream, raw=True)) == [USERS.encode(row) for row in USER_ROWS]


def test_wire_types_without_a_python_reader_or_writer_are_refused():
    table = Table(dense=[("n", "int32", True)])
    schema = table.schema()
    with pytest.raises(KsonError) as info:
        kson_lib.load_brisk(io.BytesIO(), [schema], "@row_index", "@range_index")
    assert info.value.message == b"Brisk load failed"
    record = schema.create_record()
    stream = io.BytesIO()
    # None of an optional field is written as its tag alone; a value cannot be.
    kson_lib.dump_brisk([record], [stream], [schema])
    assert stream.getvalue() == b"\x00\x00\x00"
    with pytest.raises(KsonError) as info:
        record["n"] = 5
    assert b"int32" in info.value.message
