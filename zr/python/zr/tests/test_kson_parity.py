"""The Python KSON reader and writer against the native module on the same
inputs: where the native module is missing, the Python ones serve in its
place and must give the same values and refuse the same input."""

import math

import pytest

from zr.kson import KsonError, KsonUint64
from zr.kson import parser as py_parser
from zr.kson import writer as py_writer

kson_lib = pytest.importorskip("kson_lib")

READER_CASES = [
    # numbers
    b"+5u", b"+0u", b"-5u", b"-0u", b"+5", b"-0", b"007", b"-007", b"00",
    b"18446744073709551615u", b"+18446744073709551615u", b"18446744073709551616u",
    b"-9223372036854775808", b"9223372036854775808", b"-9223372036854775809",
    b"1u5", b"5u ", b"++5", b"+-5", b"5-", b"1_0", b"0x10",
    b".5", b"+.5", b"-.5", b"1.", b"1e5", b"1E+5", b"+1e5", b"1e", b"5.u", b"1e5u", b"1.2.3",
    b"1e-400", b"1.7976931348623157e309",
    b"%inf", b"%+inf", b"%-inf", b"%true", b"%false", b"%tru", b"%x",
    # escapes
    b'"\\x41"', b'"\\x411"', b'"\\x4"', b'"\\x0g"', b'"\\0"', b'"\\08"', b'"\\1234"', b'"\\400"', b'"\\777"',
    b'"\\q"', b'"\\?"', b'"\\\'"', b'"a\\\\"', b'"\\"', b'"a\\"b"', b'"\\a\\b\\f\\n\\r\\t\\v"',
    # strings, containers, structure
    b"abc", b"a-b.c%", b"_x", b'"\xff"', b"\x01\x06abc", b"\x02\x03", b"\x06\x05", b"\x01\x08ab",
    b"[1;2;]", b"[1;2]", b"[1;;2]", b"[1;2", b"{a=1;b=[];}", b'{""=1}', b"{a 1}", b"<a=1>#",
    b"", b" ", b"\x00", b"1 2", b"!",
]


def _outcome(loads, data):
    try:
        value = loads(data)
    except KsonError:
        return "refused"
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return type(value).__name__, value


@pytest.mark.parametrize("data", READER_CASES)
def test_reader_agrees_with_the_native_one(data):
    assert _outcome(py_parser.loads, data) == _outcome(kson_lib.loads, data)


def test_unsigned_literal_with_plus_is_read_as_unsigned():
    value = py_parser.loads(b"+5u")
    assert type(value) is KsonUint64 and value == 5


@pytest.mark.parametrize("sort_keys", [False, True])
@pytest.mark.parametrize("mapping", [{None: 1}, {"a": 1, None: 2}, {b"a": 1, 3: 2}])
def test_writer_refuses_keys_that_are_no_string_as_the_native_one(mapping, sort_keys):
    for dumps in (py_writer.dumps, kson_lib.dumps):
        with pytest.raises(KsonError):
            dumps(mapping, sort_keys=sort_keys)
    with pytest.raises(KsonError, match="Only string can be Kson map key"):
        py_writer.dumps(mapping, sort_keys=sort_keys, kson_type="map_fragment")
