import copy
import io

import kson_lib
import pytest

from __tests__.zr.zr.python.kson.tests.brisk_encoding import Table
from zr.kson.common import KsonError

TABLE = Table(
    dense=[
        ("i", "int64", False),
        ("u", "uint64", True),
        ("d", "double", True),
        ("b", "boolean", True),
        ("s", "string32", True),
        ("k", "kson32", False),
    ],
    sparse=[("x", "int64"), ("y", "string32")],
)
OPEN_TABLE = Table(dense=[("a", "int64", True)], other_columns=True)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.fixture
def record():
    return TABLE.schema().create_record()


def refusal(record, key, value):
    with pytest.raises(KsonError) as info:
        record[key] = value
    error = info.value.inner_errors[0]
    return error["message"].decode(), {key: value for key, value in error["attributes"].items() if key in ("expected_type", "value")}


@pytest.mark.parametrize(
    "key, value",
    [("i", -(2**63)), ("i", 2**63 - 1), ("i", True), ("u", 0), ("u", 2**64 - 1), ("d", 1), ("d", "1.5"), ("d", True)]
    + [("b", False), ("s", b"x"), ("s", "x"), ("k", [1]), ("u", None), ("x", None)],
)
def test_admitted_values_are_stored_as_given(record, key, value):
    record[key] = value
    assert record[key] is value


def test_integers_are_admitted_as_the_writer_takes_them(record):
    # The writer takes integers only: a float or a numeric string would be stored
    # unconverted and fail only when written.
    for key, value in [("i", 2.9), ("i", "12"), ("u", 3.0), ("x", 1.0), ("i", [1])]:
        with pytest.raises(TypeError):
            record[key] = value
    record["i"] = Index(7)
    assert type(record["i"]) is int and record["i"] == 7


@pytest.mark.parametrize(
    "key, value, message, attributes",
    [
        ("u", -1, "Invalid value passed to BriskRecord, it must be in range [0, 2^64 - 1]", {"expected_type": b"uint64", "value": b"-1"}),
        ("u", 2**64, "Invalid value passed to BriskRecord, it must be in range [0, 2^64 - 1]", {"expected_type": b"uint64", "value": str(2**64).encode()}),
        ("i", 2**63, "Invalid value passed to BriskRecord, it must be in range [-2^63, 2^63 - 1]", {"expected_type": b"int64", "value": str(2**63).encode()}),
        ("i", -(2**63) - 1, "Invalid value passed to BriskRecord, it must be in range [-2^63, 2^63 - 1]", {"expected_type": b"int64", "value": str(-(2**63) - 1).encode()}),
        ("b", 1, "Invalid value passed to BriskRecord", {"expected_type": b"boolean", "value": b"1"}),
        ("s", 5, "Invalid value passed to BriskRecord", {"expected_type": b"string", "value": b"5"}),
        ("i", None, "Field is required, but None passed to BriskRecord", {}),
        ("k", None, "Field is required, but None passed to BriskRecord", {}),
    ],
)
def test_refused_values(record, key, value, message, attributes):
    record["i"] = 1
    assert refusal(record, key, value) == (message, attributes)
    assert record["i"] == 1


def test_conversion_errors_pass_unchanged(record):
    with pytest.raises(ValueError):
        record["d"] = "x"


def test_keys_indexes_and_deletion(record):
    assert len(record) == 6 and list(record) == []
    record[0] = 3
    record["x"] = None
    record["y"] = "why"
    assert record["i"] == 3 and record[6] is None and record["y"] == "why"
    assert len(record) == 8
    assert dict(record.items()) == {"i": 3, "x": None, "y": "why"}
    del record["y"]
    del record["s"]
    assert record["s"] is None and len(record) == 7
    with pytest.raises(KsonError):
        del record["i"]
    with pytest.raises(IndexError, match="^8$"):
        record[8]
    with pytest.raises(KeyError):
        record["unknown"]
    with pytest.raises(KeyError):
        record["unknown"] = 1
    open_record = OPEN_TABLE.schema().create_record()
    open_record["unknown"] = [1]
    assert open_record["unknown"] == [1] and dict(open_record.items()) == {"unknown": [1]}


def test_copies(record):
    record["k"] = [1, 2]
    shallow = copy.copy(record)
    shallow["i"] = 5
    assert record["i"] == 5
    deep = copy.deepcopy(record)
    deep["i"] = 6
    assert record["i"] == 5
    assert deep["k"] == [1, 2] and deep["k"] is not record["k"]
    assert deep.get_schema() is not record.get_schema()
    assert deep.get_schema().get_field_names() == record.get_schema().get_field_names()


def test_uninitialised_objects_raise():
    bare = kson_lib.BriskRecord(TABLE.schema())
    with pytest.raises(RuntimeError):
        len(bare)
    with pytest.raises(RuntimeError):
        kson_lib.BriskRecord()


def test_table_switch():
    switch = kson_lib.BriskTableSwitch
    assert switch.__name__ == "BriskTableSwitcher"
    for value in (0, 65535, 2.9, "7", True):
        switch(value)
    switch(table_index=3)
    for value in (-1, 65536, 2**70):
        with pytest.raises(KsonError) as info:
            switch(value)
        assert info.value.message == b"Invalid table index, it must fit into ui16"
        assert info.value.inner_errors[0]["attributes"]["table_index"] == max(min(value, 2**63 - 1), -1)
    with pytest.raises(RuntimeError, match="Missing argument 'table_index'"):
        switch()
    with pytest.raises(RuntimeError, match="Excessive positinal argument"):
        switch(1, 2)
    with pytest.raises(RuntimeError, match="Excessive named argument 'other'"):
        switch(1, other=2)
    with pytest.raises(ValueError):
        switch("x")
    with pytest.raises(AttributeError):
        switch(1).table_index


def test_other_columns():
    columns_type = kson_lib.BriskOtherColumns
    data = kson_lib.dumps({"a": 1, "b": [2]}, kson_format="binary")
    columns = columns_type(data)
    assert copy.deepcopy(columns) is not columns
    assert len(columns) == 2 and "a" in columns and columns["b"] == [2]
    assert [] not in columns
    source = {"x": 1}
    shared = columns_type(source)
    shared["y"] = 2
    assert source == {"x": 1, "y": 2}
    empty = columns_type()
    with pytest.raises(RuntimeError, match="TBriskOtherColumns is unitilialized, GetKsonString should not be called"):
        copy.deepcopy(empty)
    assert len(empty) == 0
    with pytest.raises(TypeError, match='must have type "bytes" or be a mapping'):
        columns_type(5)
    with pytest.raises(TypeError, match="takes exactly 1 argument"):
        columns_type(b"", b"")
    broken = columns_type(b"{a=}")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Failed to parse lazy kson: "):
            len(broken)
    # Written as the KSON it holds; a touched one as its map.
    assert kson_lib.loads(kson_lib.dumps({"o": columns_type(data)})) == {"o": {"a": 1, "b": [2]}}
    assert kson_lib.loads(kson_lib.dumps({"o": shared})) == {"o": {"x": 1, "y": 2}}


def test_zr_brisk_is_available():
    import zr.brisk

    assert zr.brisk.AVAILABLE
    assert zr.brisk.BriskSchema is kson_lib.BriskSchema and zr.brisk.dump is kson_lib.dump_brisk


def test_types_of_the_module():
    schema = TABLE.schema()
    for name in ("BriskRecord", "BriskSchema", "BriskTableSwitch", "BriskOtherColumns", "load_brisk", "dump_brisk"):
        assert hasattr(kson_lib, name)
    for name in ("BriskIterator", "BriskRawIterator", "BriskRecordIterator"):
        assert not hasattr(kson_lib, name)
    record = schema.create_record()
    assert type(record).__doc__ == "Brisk record" and type(schema).__doc__ == "Brisk schema"
    assert type(record.items()).__name__ == "BriskRecordIterator"
    iterators = [
        kson_lib.load_brisk(io.BytesIO(), [schema], "r", "q", raw) for raw in (False, True)
    ]
    assert [type(it).__name__ for it in iterators] == ["BriskIterator", "BriskRawIterator"]
    for it in iterators:
        assert type(it).__doc__ == "Iterates over stream with Brisk rows" and iter(it) is it
        # Made by calling the type, an iterator reads nothing and raises.
        with pytest.raises(RuntimeError):
            next(type(it)())
