import pickle
import struct

import pytest

from zr.common import (
    PrettyPrintableDict,
    WaitFailed,
    ZrError,
    ZrResponseError,
    _env_bool,
    parts_to_uuid,
    underscore_case_to_camel_case,
    update,
    update_from_env,
    uuid_to_parts,
    wait,
)


def test_empty_error_and_text():
    error = ZrError()
    assert error.code == 1 and error.message == ""
    assert set(error.attributes) == {"host", "datetime"}
    assert "\n\n***** Details:\n" in str(error)


def test_transparent_levels_and_flat_form():
    tree = ZrError(
        "top",
        inner_errors=[
            ZrError("middle", attributes={"transparent": True}, inner_errors=[{"message": "leaf", "code": 500}]),
            {"message": "sibling", "code": 1},
        ],
    )
    text = str(tree)
    assert text.startswith("top\n    leaf\n    sibling\n")
    assert "middle" in text.split("***** Details:")[1]
    assert repr(tree) == "ZrError('top' ('leaf', 'sibling'))"
    assert tree.contains_code(500) and not tree.contains_code(7)


def test_attribute_formatting():
    error = ZrError("m", code=5, attributes={"long": "x" * 301, "tab": "a\tb", "pretty": PrettyPrintableDict(a=1)})
    details = str(error).split("***** Details:\n")[1]
    assert "    code            5" in details
    assert "x" * 300 + "...message truncated..." in details
    assert "a\\tb" in details
    assert '{\n                      "a": 1\n                    }' in details


def test_find_matching_error_checks_arguments():
    error = ZrError("a", inner_errors=[{"message": "b", "code": 3}])
    assert error.find_matching_error(code=3).message == "b"
    with pytest.raises(ValueError, match="Exactly one condition should be specified"):
        error.find_matching_error()
    assert error.is_request_timed_out()
    assert error.is_no_such_attribute() is None
    assert ZrError("x", code=1920, attributes={"attribute_name": "q"}).is_no_such_attribute(["q"]) is not None


class Subclass(ZrResponseError):
    pass


def test_response_error_round_trips_through_pickle():
    error = Subclass({"message": "inner", "code": 500}, attributes={"url": "u"})
    restored = pickle.loads(pickle.dumps(error))
    assert type(restored) is Subclass
    assert restored.error == {"message": "inner", "code": 500} and restored.url == "u"
    assert restored.is_resolve_error()
    plain = pickle.loads(pickle.dumps(ZrError("m", code=4)))
    assert plain.code == 4 and plain.message == "m"


def test_uuid_parts():
    hi, lo = uuid_to_parts("1-2-3-4")
    assert (hi, lo) == (3 * 2**32 + 4, 1 * 2**32 + 2)
    assert parts_to_uuid(hi, lo) == "1-2-3-4"


@pytest.mark.parametrize("text, expected", [("abc_def", "AbcDef"), ("a_1", "A_1"), ("x", "X")])
def test_camel_case(text, expected):
    assert underscore_case_to_camel_case(text) == expected


def test_wait():
    with pytest.raises(WaitFailed, match=r"Wait failed \(timeout = 0.05\)"):
        wait(lambda: False, timeout=0.05, sleep_backoff=0.01)
    with pytest.raises(WaitFailed, match=r"custom \(timeout = 0.03"):
        wait(lambda: False, error_message=lambda: "custom", iter=3, sleep_backoff=0.01)
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) < 3:
            raise RuntimeError("not yet")
        return True

    wait(flaky, ignore_exceptions=True, sleep_backoff=0.001)


@pytest.mark.parametrize(
    "text, expected",
    [("0", False), ("false", False), ("FALSE", False), ("", False), ("1", True), ("yes", True), ("2", True)],
)
def test_boolean_environment_values(monkeypatch, text, expected):
    assert _env_bool(text) is expected
    variables = {"FLAG": True, "NAME": None, "COUNT": 1}
    monkeypatch.setenv("ZR_FLAG", text)
    monkeypatch.setenv("ZR_NAME", "n")
    monkeypatch.setenv("ZR_COUNT", "7")
    update_from_env(variables)
    assert variables == {"FLAG": expected, "NAME": "n", "COUNT": 7}


def test_update_merges_recursively():
    assert update({"a": {"b": 1, "c": [1, 2]}}, {"a": {"c": [3], "d": 4}}) == {"a": {"b": 1, "c": [3, 2], "d": 4}}
    assert update(None, {"a": 1}) == {"a": 1}


def test_logger_level_from_environment(monkeypatch):
    import importlib

    import zr.logger
    import zr.logger_config

    monkeypatch.setenv("ZR_LOG_LEVEL", "trace")
    try:
        importlib.reload(zr.logger_config)
        importlib.reload(zr.logger)
        assert zr.logger.LOGGER.level == 10
        assert zr.logger_config.LOG_LEVEL == "DEBUG"
    finally:
        monkeypatch.delenv("ZR_LOG_LEVEL")
        importlib.reload(zr.logger_config)
        importlib.reload(zr.logger)


def test_wire_format_of_one_row():
    import io

    from zr.wire_format import (
        AttachmentStream,
        deserialize_rows_from_unversioned_wire_format,
        serialize_rows_to_unversioned_wire_format,
    )

    stream = io.BytesIO()
    serialize_rows_to_unversioned_wire_format(stream, [{"a": 1}], [{"name": "a", "type": "int64"}])
    assert stream.getvalue() == struct.pack("<IQQHBBIq", 32, 1, 1, 0, 3, 0, 8, 1)

    schema = [{"name": "a", "type": "int64"}, {"name": "s", "type": "string"}, {"name": "k", "type": "any"}]
    stream = io.BytesIO()
    serialize_rows_to_unversioned_wire_format(stream, [{"a": 5, "s": "abc", "k": {"x": [1]}}], schema)
    data = stream.getvalue()
    assert b"abc\0\0\0\0\0" in data
    rows = deserialize_rows_from_unversioned_wire_format(AttachmentStream(b"MSG" + data, 3), ["a", "s", "k"])
    assert rows == [{"a": 5, "s": "abc", "k": {"x": [1]}}]

    # A null row between two rows, the rowset spread over two attachments.
    row = struct.pack("<QHBBIq", 1, 0, 3, 0, 8, 7)
    rowset = struct.pack("<Q", 3) + row + struct.pack("<Q", 0xFFFFFFFFFFFFFFFF) + row
    half = len(rowset) // 2
    response = struct.pack("<I", half) + rowset[:half] + struct.pack("<I", 0xFFFFFFFF) + struct.pack("<I", len(rowset) - half) + rowset[half:]
    assert deserialize_rows_from_unversioned_wire_format(AttachmentStream(response, 0), ["a"]) == [{"a": 7}, None, {"a": 7}]


@pytest.mark.parametrize(
    "row, schema, message",
    [
        (None, [], "Row cannot be None"),
        ({"b": 1}, [{"name": "a", "type": "int64"}], 'Column "b" is not mentioned in schema'),
        ({"a": 1}, [{"name": "a", "type": "int64", "aggregate": "sum"}], 'Aggregate key "a" cannot be specified'),
        ({"a": "x"}, [{"name": "a", "type": "int64"}], 'Cannot serialize value of type "str" to "int64"'),
        ({"a": 1}, [{"name": "a", "type": "date"}], 'Incorrect type in schema: "date"'),
    ],
)
def test_wire_format_errors(row, schema, message):
    import io

    from zr.wire_format import serialize_rows_to_unversioned_wire_format

    with pytest.raises(ZrError, match=message):
        serialize_rows_to_unversioned_wire_format(io.BytesIO(), [row], schema)
