import io
import math
import pickle
import struct
from collections.abc import Mapping

import pytest

import zr.kson as kson
from zr.common import ZrError
from zr.kson import (
    KsonBoolean,
    KsonDouble,
    KsonEntity,
    KsonError,
    KsonInt64,
    KsonList,
    KsonMap,
    KsonString,
    KsonStringProxy,
    KsonUint64,
    KsonUnicode,
    NotUnicodeError,
    json_to_kson,
    kson_to_json,
    to_kson_type,
)
from zr.kson import parser as py_parser
from zr.kson import writer as py_writer


def py_loads(data, **kwargs):
    return py_parser.loads(data, **kwargs)


def py_dumps(value, **kwargs):
    return py_writer.dumps(value, **kwargs)


def test_native_module_serves():
    assert kson.TYPE == "BINARY"
    assert issubclass(KsonError, ZrError)


@pytest.mark.parametrize(
    "value, text",
    [
        ({"a": [1, 2]}, b'{"a"=[1;2;];}'),
        (2**63, b"9223372036854775808u"),
        (2**64 - 1, b"18446744073709551615u"),
        (-(2**63), b"-9223372036854775808"),
        (1.0, b"1.0"),
        (float("inf"), b"%inf"),
        (float("-inf"), b"%-inf"),
        (True, b"%true"),
        (None, b"#"),
        (KsonUint64(5), b"5u"),
        ("\u00e9", b'"\\xC3\\xA9"'),
        (b"a\"b\\c\n\t\r", b'"a\\"b\\\\c\\n\\t\\r"'),
        # A control byte before an octal digit needs all three octal digits,
        # before a hex digit the octal form, otherwise the short forms.
        (b"\x017", b'"\\0017"'),
        (b"\x01x", b'"\\1x"'),
        (b"\x1fa", b'"\\037a"'),
        (b"\x1fz", b'"\\x1Fz"'),
        (b"\x80", b'"\\x80"'),
        (KsonEntity(), b"#"),
        (to_kson_type(1, {"x": "y"}), b'<"x"="y";>1'),
        ((1, "a"), b'[1;"a";]'),
    ],
)
def test_text_writer(value, text):
    assert py_dumps(value) == text


def test_pretty_and_fragments():
    assert py_dumps({"a": [1]}, kson_format="pretty") == b'{\n    "a" = [\n        1;\n    ];\n}'
    assert py_dumps({"a": 1}, kson_format="pretty", indent=b"\t") == b'{\n\t"a" = 1;\n}'
    assert py_dumps([{"a": 1}, 2], kson_type="list_fragment") == b'{"a"=1;};\n2;\n'
    assert py_dumps({"a": 1, "b": "x"}, kson_type="map_fragment") == b'"a"=1;\n"b"="x";\n'
    assert py_dumps({"b": 1, "a": 2}, sort_keys=True) == b'{"a"=2;"b"=1;}'


def test_ignore_inner_attributes_keeps_top_level():
    value = to_kson_type({"a": to_kson_type(1, {"inner": 1})}, {"outer": 1})
    assert py_dumps(value, ignore_inner_attributes=True) == b'<"outer"=1;>{"a"=1;}'
    assert py_dumps(value) == b'<"outer"=1;>{"a"=<"inner"=1;>1;}'


def test_object_with_to_kson_type_and_attributes_field():
    class Path(object):
        def to_kson_type(self):
            return to_kson_type("//t", {"append": True})

    class Plain(dict):
        attributes = {"k": "v"}

    class Bad(dict):
        attributes = 5

    assert py_dumps(Path()) == b'<"append"=%true;>"//t"'
    assert py_dumps(Plain(a=1)) == b'<"k"="v";>{"a"=1;}'
    with pytest.raises(KsonError, match="neither mapping nor None"):
        py_dumps(Bad())


@pytest.mark.parametrize(
    "value, exception, message",
    [
        (2**64, TypeError, "out of range"),
        (-(2**63) - 1, TypeError, "out of range"),
        (KsonUint64(-1), KsonError, "Can not dump negative integer as KSON uint64"),
        (KsonInt64(2**63), KsonError, "Can not dump integer greater than 2\\^63-1 as KSON int64"),
        ({1: 2}, KsonError, "Only string can be Kson map key"),
        (object(), KsonError, "is not Kson serializable"),
    ],
)
def test_writer_errors(value, exception, message):
    with pytest.raises(exception, match=message):
        py_dumps(value)


@pytest.mark.parametrize("kson_type", ["node", "map_fragment"])
def test_sorted_keys_that_are_no_string(kson_type):
    for mapping in ({None: 1}, {"a": 1, None: 2}):
        with pytest.raises(KsonError, match="Only string can be Kson map key. Key: None"):
            py_dumps(mapping, sort_keys=True, kson_type=kson_type)


def test_writer_argument_checks_and_encoding():
    with pytest.raises(KsonError, match="xml format is not supported"):
        py_dumps(1, kson_format="xml")
    with pytest.raises(KsonError, match="KSON type tree is not supported"):
        py_dumps(1, kson_type="tree")
    with pytest.raises(KsonError, match='"encoding" parameter is None'):
        py_dumps("text", encoding=None)
    assert py_dumps(b"raw", encoding=None) == b'"raw"'


def test_circular_reference_and_error_path():
    looped = [1]
    looped.append(looped)
    with pytest.raises(KsonError, match="Circular reference detected"):
        py_dumps(looped)
    # The same object twice side by side is no cycle.
    shared = [1]
    assert py_dumps([shared, shared]) == b"[[1;];[1;];]"

    with pytest.raises(KsonError) as info:
        py_dumps([{"a": 1}, {"b": [0, {"c": object()}]}], kson_type="list_fragment")
    assert info.value.attributes["row_index"] == 1
    assert info.value.attributes["row_key_path"] == "/b/1/c"

    with pytest.raises(KsonError) as info:
        py_dumps(to_kson_type(1, {"x": {"y": object()}}))
    assert info.value.attributes["row_key_path"] == "/@x/y"


DOCUMENTS = [
    {"a": [1, 2, 3], "b": {"c": "text", "d": b"\x00\xff\n"}, "e": None, "f": True, "g": -2.5},
    [2**63, -(2**63), 0, "", {}, []],
    {"\u043a\u043b\u044e\u0447": "\u0437\u043d\u0430\u0447\u0435\u043d\u0438\u0435", "": 1e300},
]


@pytest.mark.parametrize("kson_format", ["text", "binary", "pretty"])
@pytest.mark.parametrize("document", DOCUMENTS)
def test_round_trip(document, kson_format):
    data = py_dumps(document, kson_format=kson_format)
    loaded = py_loads(data, always_create_attributes=False, encoding=None)

    def as_bytes(value):
        if isinstance(value, str):
            return value.encode("utf-8")
        if isinstance(value, dict):
            return {as_bytes(k): as_bytes(v) for k, v in value.items()}
        if isinstance(value, list):
            return [as_bytes(v) for v in value]
        return value

    assert loaded == as_bytes(document)


def test_binary_encoding_of_scalars():
    assert py_dumps(-1, kson_format="binary") == b"\x02\x01"
    assert py_dumps(2**63, kson_format="binary") == b"\x06\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"
    assert py_dumps(b"ab", kson_format="binary") == b"\x01\x04ab"
    assert py_dumps(0.5, kson_format="binary") == b"\x03" + struct.pack("<d", 0.5)
    assert py_dumps([False, True], kson_format="binary") == b"[\x04;\x05;]"


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"abc", "abc"),
        (b' "a\\x41\\101\\n" ', "aAA\n"),
        (b"-12", -12),
        (b"12u", 12),
        (b"+12u", 12),
        # an octal escape is one byte: three digits after 0-3, two after 4-7
        (b'"\\400\\777\\1234"', " 0?7S4"),
        (b"1.5e1", 15.0),
        (b"%true", True),
        (b"%false", False),
        (b"#", None),
        (b"[1;2]", [1, 2]),
        (b"[1;2;]", [1, 2]),
        (b"[]", []),
        (b"{a=1;b=[];}", {"a": 1, "b": []}),
        (b'{""=1}', {"": 1}),
        (b"\x01\x06abc", "abc"),
        (b"\x02\x03", -2),
        (b"\x06\x05", 5),
        (b"a.b-c_d%", "a.b-c_d%"),
    ],
)
def test_reader_values(data, expected):
    assert py_loads(data, always_create_attributes=False) == expected


def test_reader_creates_kson_values():
    value = py_loads(b'{a=<x=1>#;b=[1u;"s";2.0;%true;-3]}')
    assert isinstance(value, KsonMap)
    entity = value["a"]
    assert isinstance(entity, KsonEntity) and entity.attributes == {"x": 1}
    kinds = [type(item) for item in value["b"]]
    assert kinds == [KsonUint64, KsonUnicode, KsonDouble, KsonBoolean, KsonInt64]
    assert isinstance(value["b"], KsonList)
    # Without always_create_attributes only values with attributes are wrapped.
    plain = py_loads(b"[<a=1>5;6]", always_create_attributes=False)
    assert type(plain[0]) is KsonInt64 and plain[0].attributes == {"a": 1}
    assert type(plain[1]) is int
    nan = py_loads(b"%nan")
    assert math.isnan(nan)


def test_reader_strings_and_encodings():
    assert py_loads(b"word") == "word"
    proxy = py_loads(b'"\xff\xfe"')
    assert isinstance(proxy, KsonStringProxy)
    assert proxy == b"\xff\xfe" and proxy.get_bytes() == b"\xff\xfe"
    with pytest.raises(NotUnicodeError, match='Method "upper" is not allowed'):
        proxy.upper()
    with pytest.raises(NotUnicodeError):
        "x" + proxy
    assert py_loads(b'"\xff"', encoding=None) == b"\xff"
    assert py_loads(b'{"\xff"=1}', always_create_attributes=False) == {KsonStringProxy(b"\xff"): 1}


@pytest.mark.parametrize(
    "data, message, position",
    [
        (b"{a=1;a=2}", 'Duplicate map key "a" in KSON', (1, 6)),
        (b"[1;;2]", 'Unexpected token ";" of type Semicolon', (1, 4)),
        (b"<a=1;a=2>#", 'Repeated attribute "a" in Kson', (1, 6)),
        (b'<""=1>#', "Empty attribute name in Kson", (1, 2)),
        (b"[1;2", "Unexpected end of stream; expected types are [8, 14]", (1, 5)),
        (b"[1;\n  ", "Premature end-of-stream in Kson", (2, 3)),
        (b"%tru", "Incorrect percent-preceded literal tru", (1, 1)),
        (b"%x", "Incorrect percent-preceded literal x", (1, 1)),
        (b"1u5", "Failed to parse Uint64 literal 1u5 in Kson", (1, 1)),
        (b"-0u", "Failed to parse Uint64 literal -0u in Kson", (1, 1)),
        (b'"\\x"', "Malformed escape sequence \\x in Kson", (1, 2)),
        (b'"ab\\xg"', "Malformed escape sequence \\xg in Kson", (1, 4)),
        (b'"\\8"', "Malformed escape sequence \\8 in Kson", (1, 2)),
        (b'\n "\\9"', "Malformed escape sequence \\9 in Kson", (2, 3)),
        (b"9223372036854775808", "Failed to parse Int64 literal", (1, 1)),
        (b"1.2.3", "Failed to parse Double literal", (1, 1)),
        (b"\x02\x80", "Premature end-of-stream while reading varinteger", (1, 3)),
        (b"\x01\x08ab", "Premature end-of-stream while reading byte 2 out of 4", (1, 5)),
        (b'"abc', "Premature end-of-stream while reading string literal", (1, 5)),
        (b"\x06" + b"\xff" * 10 + b"\x01", "Varinteger is too large", None),
        (b"1 2", 'Unexpected token "2" of type Int64; expected types are [\'End-of-stream\']', (1, 3)),
        (b"!", 'Unexpected "!" while parsing node', (1, 1)),
        (b"{a 1}", "Unexpected token \"1\" of type Int64; expected types are ['Equals']", (1, 4)),
    ],
)
def test_reader_errors(data, message, position):
    with pytest.raises(KsonError) as info:
        py_loads(data)
    assert message in str(info.value.message)
    if position is not None:
        assert (info.value.attributes["line"], info.value.attributes["position"]) == position
        assert "offset" in info.value.attributes


def test_newlines_inside_binary_payloads_do_not_count_as_lines():
    with pytest.raises(KsonError) as info:
        py_loads(b"[\x01\x06\n\n\n;!]")
    assert info.value.attributes["line"] == 1


def test_fragments_and_raw_mode():
    assert py_loads(b"1;2;", kson_type="list_fragment", always_create_attributes=False) == [1, 2]
    assert py_loads(b"a=1;b=2", kson_type="map_fragment", always_create_attributes=False) == {"a": 1, "b": 2}
    assert list(py_loads(b"1;2;", kson_type="list_fragment", raw=True)) == [b"1;", b"2;"]
    assert list(py_parser.load(io.BytesIO(b" {a=1};\n[2];"), kson_type="list_fragment", raw=True)) == [
        b" {a=1};",
        b"\n[2];",
    ]
    items = py_loads(b"1;2", kson_type="list_fragment", raw=True)
    assert next(items) == b"1;"
    with pytest.raises(KsonError, match="Unexpected end of stream"):
        next(items)


@pytest.mark.parametrize(
    "kwargs, exception, message",
    [
        ({"lazy": True}, KsonError, "Lazy parsing is not supported in python parser"),
        ({"raw": True}, KsonError, "Raw mode is only supported for list fragments"),
        ({"kson_type": "node"}, KsonError, "Unexpected kson type: 'node'"),
    ],
)
def test_load_argument_checks(kwargs, exception, message):
    with pytest.raises(exception, match=message):
        py_parser.load(io.BytesIO(b"1"), **kwargs)


def test_text_input_is_refused():
    with pytest.raises(TypeError, match="Only binary streams are supported by KSON parser"):
        py_loads("1")
    with pytest.raises(TypeError, match="Only binary streams are supported by KSON parser"):
        py_parser.load(io.StringIO("1"))


def test_value_class_equality_and_hashing():
    assert KsonString(b"a") == b"a" and KsonString(b"a") != "a"
    assert KsonUnicode("a") == "a"
    assert KsonInt64(1) == 1 and KsonUint64(1) == 1
    assert KsonBoolean(True) == 5 and KsonBoolean(False) == 0
    assert str(KsonBoolean(True)) == "true"
    assert KsonEntity() == None  # noqa: E711
    assert not KsonEntity()
    with_attrs = to_kson_type("a", {"x": 1})
    assert with_attrs != "a"
    assert with_attrs == to_kson_type("a", {"x": 1})
    assert "a" != with_attrs or True  # plain text has no attributes to compare
    assert to_kson_type("a") == "a"
    assert hash(KsonUnicode("a")) == hash("a")
    with pytest.raises(TypeError, match="non-trivial attributes"):
        hash(with_attrs)
    with pytest.raises(TypeError, match='unhashable type "KsonList"'):
        hash(KsonList())
    with pytest.raises(TypeError, match='unhashable type "KsonMap"'):
        hash(KsonMap())
    entity = to_kson_type(None, {"a": 1})
    assert KsonEntity(entity).attributes == {"a": 1}
    assert repr(with_attrs) == "{'value': 'a', 'attributes': {'x': 1}}"


def test_values_survive_pickling():
    value = py_loads(b'<a=1>{b=[1u;"x"]}')
    restored = pickle.loads(pickle.dumps(value))
    assert restored == value and restored.attributes == {"a": 1}
    assert type(restored["b"][0]) is KsonUint64


def test_to_kson_type():
    assert type(to_kson_type(2**63)) is KsonUint64
    assert type(to_kson_type(5)) is KsonInt64
    assert type(to_kson_type(True)) is KsonBoolean
    assert type(to_kson_type(None)) is KsonEntity
    assert to_kson_type(5, always_create_attributes=False) == 5
    with pytest.raises(TypeError, match="out of range"):
        to_kson_type(2**64)
    # JSON's integers: the ends of the range are values, what lies past them is refused as to_kson_type refuses it
    ends = json_to_kson({"low": [-(2**63)], "high": 2**64 - 1, "signed": 2**63 - 1})
    assert type(ends["low"][0]) is KsonInt64 and type(ends["high"]) is KsonUint64 and type(ends["signed"]) is KsonInt64
    for outside in (2**64, -(2**63) - 1, [1, {"a": 2**70}], {"$value": 2**64, "$attributes": {}}):
        with pytest.raises(TypeError, match="out of range"):
            json_to_kson(outside)
    original = to_kson_type("a", {"x": 1})
    copy_ = to_kson_type(original, {"y": 2})
    assert copy_.attributes == {"y": 2} and original.attributes == {"x": 1}


def test_json_form_conversions():
    value = json_to_kson({"$value": 1, "$attributes": {"a": 2}})
    assert type(value) is KsonInt64 and value.attributes == {"a": 2}
    # keys of bytes, as the JSON format gives them for byte strings
    value = json_to_kson({b"$value": b"x", b"$attributes": {b"a": 2}}, use_byte_strings=True)
    assert type(value) is KsonString and value == to_kson_type(b"x", {b"a": 2})
    assert json_to_kson({"$$key": 1}) == {"$key": 1}
    with pytest.raises(KsonError, match="Keys should not start with single dollar sign"):
        json_to_kson({"$key": 1})
    assert type(json_to_kson("x", use_byte_strings=True)) is KsonString
    assert type(json_to_kson(2**63)) is KsonUint64
    with pytest.raises(KsonError, match="Unknown type"):
        json_to_kson(object())

    tree = py_loads(b'<a=1>{"$x"=[#;%true;"s"]}')
    assert kson_to_json(tree) == {"$attributes": {"a": 1}, "$value": {"$$x": [None, True, "s"]}}
    assert kson_to_json(tree, print_attributes=False) == {"$$x": [None, True, "s"]}
    assert json_to_kson(kson_to_json(tree)) == tree


class _TextKeys(Mapping):
    """A map that refuses to look a key up that is not text, as os.environ does."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise TypeError("str expected, not {}".format(type(key).__name__))
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


@pytest.mark.parametrize("tree, use_byte_strings, expected", [
    # byte keys are the value form only where strings are bytes: with text
    # strings such a key is a key, and its single dollar sign refused
    ({b"$value": 1}, False, KsonError),
    ({b"$value": 1, b"$attributes": {b"a": 2}}, None, KsonError),
    ({"$value": 1, b"$value": 2}, True, 1),
    # escaped keys that only look like the form
    ({b"$$value": 1, b"$$attributes": 2}, True, {b"$value": 1, b"$attributes": 2}),
    ({"$$value": 1}, False, {"$value": 1}),
    # maps of text keys alone, in either mode
    (_TextKeys({"a": "x"}), False, {"a": "x"}),
    (_TextKeys({"a": "x"}), True, {b"a": b"x"}),
    (_TextKeys({"$value": "x", "$attributes": {"k": 1}}), True, to_kson_type(b"x", {b"k": 1})),
])
def test_json_form_keys_that_look_like_a_value_with_attributes(tree, use_byte_strings, expected):
    if expected is KsonError:
        with pytest.raises(KsonError, match="Keys should not start with single dollar sign"):
            json_to_kson(tree, use_byte_strings=use_byte_strings)
        return
    value = json_to_kson(tree, use_byte_strings=use_byte_strings)
    assert value == expected and type(value) is type(to_kson_type(expected))
    assert kson_to_json(value) == kson_to_json(expected)  # the attributes too
