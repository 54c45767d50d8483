import ast
import glob
import io
import json
import os
import pickle
import random
import re
import sys
import tracemalloc

import pytest

from zr.common import ZrError
from zr.kpath import KPathError, parse_kpath
from zr.kson import KsonError
from zr.wrapper import format as formats
from zr.wrapper.client_state import ClientState
from zr.wrapper.default_config import get_default_config
from zr.wrapper.kpath import KPath, TablePath, escape_kpath_literal, kpath_join, kpath_split


class Client(ClientState):
    def __init__(self, prefix=None):
        super(Client, self).__init__()
        self.config = get_default_config()
        self.config["prefix"] = prefix


def test_parse_kpath_ranges_and_columns():
    path = parse_kpath('<append=%true> //home/t{a,b}[(x, 1):(y), #5:#10]')
    assert str(path) == "//home/t"
    assert path.attributes == {
        "append": True,
        "columns": ["a", "b"],
        "ranges": [
            {"lower_limit": {"key": ["x", 1]}, "upper_limit": {"key": ["y"]}},
            {"lower_limit": {"row_index": 5}, "upper_limit": {"row_index": 10}},
        ],
    }
    assert parse_kpath("//t[]").attributes == {"ranges": [{}]}
    assert parse_kpath("//t[abc]").attributes == {"ranges": [{"exact": {"key": ["abc"]}}]}


@pytest.mark.parametrize(
    "text, message",
    [
        ("[1]", "Path should be non-empty"),
        ("//a\\", "Unexpected end-of-string in KPath while parsing escape sequence"),
        ("//a\\q", "Malformed escape sequence \\q in KPath"),
    ],
)
def test_parse_kpath_errors(text, message):
    with pytest.raises(KPathError) as info:
        parse_kpath(text)
    assert message in str(info.value)


def test_relative_paths_and_prefix():
    assert str(KPath("t", client=Client("//home/"))) == "//home/t"
    with pytest.raises(ZrError, match="should end with /"):
        KPath("t", client=Client("//home"))
    with pytest.raises(ZrError, match="should be absolute or you should specify a prefix"):
        KPath("t", client=Client())


@pytest.mark.parametrize(
    "parts, expected",
    [(("//a/", "/b"), "//a/b"), (("//a", "//b"), "//b"), (("/", "a"), "//a"), (("//a", "b", "c"), "//a/b/c")],
)
def test_kpath_join(parts, expected):
    assert kpath_join(*parts) == expected


def test_kpath_split_and_escape():
    client = Client()
    assert kpath_split("//a/b") == ("//a", "b")
    assert kpath_split("//a") == ("/", "a")
    with pytest.raises(ZrError, match='Unexpected "/" at the end of KPath'):
        kpath_split("//a/b/")
    assert escape_kpath_literal("a/b") == "a\\/b"
    assert escape_kpath_literal(b"\x80") == b"\\x80"
    _ = client


def test_table_path_ranges():
    path = TablePath("//t", exact_index=5)
    path.canonize_exact_ranges()
    assert path.ranges == [{"lower_limit": {"row_index": 5}, "upper_limit": {"row_index": 6}}]
    path = TablePath("//t", exact_key="k", append=True, columns=["a"])
    assert path.append is True and path.has_key_limit_in_ranges() and path.has_delimiters()
    assert repr(path).startswith("<") and str(path) == "//t"
    with pytest.raises(ZrError, match="Option 'start_index' cannot be specified with 'ranges' option"):
        TablePath("//t", ranges=[], start_index=1)
    with pytest.raises(ZrError, match="TablePath does not support binary strings"):
        TablePath(b"//t")


def test_dsv_and_json_formats():
    dsv = formats.DsvFormat()
    assert dsv.loads_row(b"a\\=b=c\\=d\tx=1\n") == {"a=b": "c=d", "x": "1"}
    assert dsv.dumps_row({"k": "v\tw"}) == b"k=v\\tw\n"
    as_bytes = formats.JsonFormat(encoding=None)
    assert as_bytes.loads_row(b'{"a": "\\u00ff"}\n') == {b"a": b"\xff"}
    assert formats.JsonFormat().loads_row(b'{"a": "\\u00c3\\u00a9"}\n') == {"a": "\u00e9"}
    json_format = formats.JsonFormat(control_attributes_mode="row_fields")
    rows = [{"a": 1, "@table_index": 0}, {"a": 2, "@table_index": 1}, {"a": 3, "@table_index": 1}]
    written = json_format.dumps_rows(rows)
    assert written.count(b"table_index") == 1
    assert list(json_format.load_rows(io.BytesIO(written))) == [
        {"a": 1, "@table_index": 0},
        {"a": 2, "@table_index": 1},
        {"a": 3, "@table_index": 1},
    ]


def test_kson_format_without_bindings_and_create_format(monkeypatch):
    monkeypatch.setattr(formats, "_kson_bindings_available", lambda: False)
    with pytest.raises(formats.ZrFormatError, match="KSON bindings required"):
        formats.KsonFormat().dumps_row({"a": 1})
    kson_format = formats.KsonFormat(format="text", require_kson_bindings=False, control_attributes_mode="row_fields")
    rows = list(kson_format.load_rows(io.BytesIO(b"{a=1};<table_index=1>#;{a=2};")))
    assert [row["@table_index"] for row in rows] == [0, 1]
    kamr = formats.create_format("<lenval=%true>kamr")
    assert isinstance(kamr, formats.KamrFormat) and bool(kamr.attributes["lenval"]) is True
    with pytest.raises(formats.ZrFormatError, match="Incomplete record in kamr lenval"):
        list(kamr.load_rows(io.BytesIO(b"\x01\x00")))
    with pytest.raises(formats.ZrFormatError, match="Incorrect format xml"):
        formats.create_format("xml")


def test_schema_module_reports_missing_brisk_bindings(monkeypatch):
    import zr.brisk
    from zr.wrapper import schema
    from zr.wrapper.brisk import convert_to_brisk_schema

    # As a build without the native Brisk bindings has it.
    monkeypatch.setattr(zr.brisk, "AVAILABLE", False)

    with pytest.raises(ZrError, match='"zr.wrapper.schema" module is not available') as info:
        schema.check_schema_module_available()
    assert any("Brisk bingings are not available" in e.message for e in info.value.inner_errors)
    assert not schema.is_schema_module_available()
    with pytest.raises(ZrError, match='"zr.wrapper.schema" module is not available'):
        formats.StructuredBriskFormat([], for_reading=True)

    from zr.kson import to_kson_type

    old = to_kson_type([{"name": "s", "type": "string"}], {"strict": False})
    assert convert_to_brisk_schema(old) == {
        "wire_type": "tuple",
        "children": [
            {"wire_type": "variant8", "children": [{"wire_type": "nothing"}, {"wire_type": "string32"}], "name": "s"},
            {"wire_type": "kson32", "name": "$other_columns"},
        ],
    }


def test_table_schema_sorting():
    ti = pytest.importorskip("corvith.type_info.typing")
    from zr.wrapper.schema import ColumnSchema, TableSchema

    table = TableSchema(unique_keys=True).add_column("a", ti.Int64, sort_order="ascending").add_column("b", ti.Utf8)
    assert table.build_schema_sorted_by(["b"]).unique_keys is False
    resorted = table.build_schema_sorted_by(["a", "b"])
    assert resorted.unique_keys is True and [c.sort_order for c in resorted.columns] == ["ascending", "ascending"]
    with pytest.raises(ValueError, match='Column "c" is not found'):
        table.build_schema_sorted_by(["c"])
    with pytest.raises(TypeError, match="must be of type ColumnSchema"):
        table.add_column("a")
    assert ColumnSchema.from_kson_type(table.columns[0].to_kson_type()) == table.columns[0]


# JSON text that the system's form cannot carry: a character above U+00FF (each
# character stands for one byte), or characters whose bytes are not text in the
# encoding; the format's error names where the string stands and what to change.
@pytest.mark.parametrize("data, options, codec_error, parts", [
    ('{"a": ["x", "it\u2019s"]}', {}, UnicodeEncodeError,
     ["Unicode symbols with codes greater than 255 are not supported: '\u2019' (U+2019) at character 2 of the "
      'string at "/a/1"; consider using encode_utf8=false in format options']),
    ('"\U0001F1E6"', {}, UnicodeEncodeError, ["(U+1F1E6) at character 0 of the string;"]),
    ('{"ok": 1, "caf\u00e9": 1}', {}, UnicodeDecodeError,
     ["The key 'caf\u00e9' is not utf-8 text once each of its characters stands for a byte: byte 0xe9 at offset 3",
      "consider using encode_utf8=false in format options for text, or encoding=None for byte strings"]),
    ('{"a/b": {"c": "\u00e9t\u00e9"}}', {"encoding": "ascii", "encode_utf8": False}, UnicodeDecodeError,
     ['The string at "/a\\/b/c" is not ascii text: byte 0xc3 at offset 0', "name the data's encoding"]),
    ('["\\ud800"]', {"encoding": "ascii", "encode_utf8": False}, UnicodeEncodeError,
     ["Cannot encode '\\ud800' (U+D800) at character 0 of the string at \"/0\" as utf-8: surrogates not allowed"]),
], ids=["above U+00FF", "at the top", "key not UTF-8", "not the encoding", "lone surrogate"])
def test_json_text_the_format_cannot_carry(data, options, codec_error, parts):
    json_format = formats.JsonFormat(**options)
    for load in (json_format.loads_node, json_format.loads_row):
        with pytest.raises(formats.ZrFormatError) as info:
            load(data.encode("utf-8"))
        # the codec's error as well, for callers that catch that
        assert isinstance(info.value, codec_error) and isinstance(info.value.__cause__, codec_error)
        assert all(part in info.value.message for part in parts), info.value.message
        assert str(info.value).startswith(info.value.message)
        copy = pickle.loads(pickle.dumps(info.value))
        assert type(copy) is type(info.value) and copy.message == info.value.message
    rows = json_format.load_rows(io.BytesIO(b'{"x": 1}\n' + data.encode("utf-8") + b"\n"))
    assert next(rows) == {"x": 1}
    with pytest.raises(formats.ZrFormatError) as info:
        next(rows)
    if codec_error is UnicodeDecodeError:  # the rows' own advice, this error behind it
        assert info.value.message.startswith("Failed to decode string")
        assert info.value.__context__.message == copy.message
    else:
        assert info.value.message == copy.message


# Where strings are bytes (encoding=None) keys are ASCII: a key outside it is the
# format's error naming it and where it stands, whatever encode_utf8 says.
@pytest.mark.parametrize("data, message", [
    ('{"a": {"caf\u00e9": 1}}', "The key 'caf\u00e9' of the map at \"/a\" is not ASCII text: '\u00e9' (U+00E9) at "
     "character 3"),
    ('{"a/b": [0, {"ok": 1, "\u00ff": 2}]}', "The key '\u00ff' of the map at \"/a\\/b/1\" is not ASCII text"),
    ('{"\u00c3\u00a9": 1}', "The key '\u00c3\u00a9' is not ASCII text: '\u00c3' (U+00C3) at character 0"),
    # a value with attributes: keys beside them are not read, and not named
    ('{"\u00fc": 1, "$value": {"caf\u00e9": 1}, "$attributes": {"\u00f6": 2}}', "The key 'caf\u00e9' of the map at "
     "\"/$value\" is not ASCII text"),
    ('{"\u00fc": 1, "$value": 1, "$attributes": {"\u00f6": 2}}', "The key '\u00f6' of the map at \"/$attributes\""),
], ids=["under a map", "under a list", "at the top", "in a value", "in its attributes"])
def test_json_keys_outside_ascii_with_byte_strings(data, message):
    for options in ({"encoding": None}, {"encoding": None, "encode_utf8": False}):
        with pytest.raises(formats.ZrFormatError) as info:
            formats.JsonFormat(**options).loads_node(data.encode("utf-8"))
        # the codec's kind of error, which callers caught before it was named
        assert isinstance(info.value, UnicodeDecodeError) and isinstance(info.value.__cause__, UnicodeDecodeError)
        assert info.value.message.startswith(message), info.value.message
        assert info.value.message.endswith("; keys are ASCII when strings are bytes (encoding=None)")
        _check_named_string(json.loads(data), info.value.message)


def test_generated_keys_outside_ascii_are_named():
    # keys of every kind of escape in the text, and one key outside ASCII
    # somewhere; where strings are text the same trees load as they read
    from zr.kson import json_to_kson

    rng = random.Random(20271229)
    alphabet = ["a", "/", "\\", "@", "~", "\"", "\n", "\t", "\u0000", "\u007f", " "]
    for _ in range(80):
        def key():
            return "k" + "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))

        spot = key()
        place = rng.randrange(len(spot) + 1)
        node = {key(): 1, spot[:place] + rng.choice(["\u00e9", "\u00ff", "\u00c3\u00a9", "\u0080"]) + spot[place:]: 2}
        for _ in range(rng.choice([1, 5, 40])):
            if rng.random() < 0.5:
                node = [0] * rng.randint(0, 3) + [node, "x"]
            else:
                node = {key(): None, "m" + key(): node}
        text = json.dumps(node, ensure_ascii=rng.random() < 0.5).encode("utf-8")
        for options in ({"encoding": None}, {"encoding": None, "encode_utf8": False}):
            with pytest.raises(formats.ZrFormatError, match="keys are ASCII when strings are bytes") as info:
                formats.JsonFormat(**options).loads_node(text)
            _check_named_string(node, info.value.message)
        assert formats.JsonFormat(encode_utf8=False).loads_node(text) == json_to_kson(node)


def test_json_nodes_with_attributes_load_back_in_every_mode():
    from zr.kson import kson_to_json, to_kson_type

    node = to_kson_type({"k": to_kson_type("v", {"b": 2}), "$x": [1, None]}, {"a": to_kson_type(1, {"c": 3})})
    for options in ({}, {"encode_utf8": False}, {"encoding": None}):
        json_format = formats.JsonFormat(**options)
        text = json_format.dumps_node(node)
        back = json_format.loads_node(text)
        assert kson_to_json(back) == kson_to_json(node) and json_format.dumps_node(back) == text, options


# The format's modes: where strings are text (each character of the JSON form a
# byte of UTF-8, or text as any reader reads it), where they are bytes (each
# character a byte, or the UTF-8 of the text), and text in another encoding.
_JSON_MODES = {
    "text": {},
    "text as read": {"encode_utf8": False},
    "bytes": {"encoding": None},
    "bytes of text": {"encoding": None, "encode_utf8": False},
    "latin-1": {"encoding": "latin-1"},
}


def _deep_list(levels):
    return b"[" * levels + b"]" * levels


# JSON that no mode reads: the format's error, worded as the system's JSON
# parser words it ("Error parsing JSON", the fault, the text around it and a
# mark under where it stands), of the kind of error that callers caught before
# (the codec's, json's) where there was one.
@pytest.mark.parametrize("data, kind, fault, offset, shown", [
    ('{"name": "caf\u00e9"}'.encode("latin-1"), UnicodeDecodeError, "lexical error: invalid bytes in UTF8 string.",
     13, "?"),
    (b'{"a": [1, 2}', json.JSONDecodeError, "parse error: after array element, I expect ',' or ']'", 11, "}"),
    (b'{"a": 1 "b": 2}', json.JSONDecodeError, "parse error: after key and value, inside map, I expect ',' or '}'", 8,
     '"'),
    (b'{"a": 1,}', json.JSONDecodeError, "parse error: invalid object key (must be a string)", 8, "}"),
    (b'{"a": [1, 2', json.JSONDecodeError, "parse error: premature EOF", 11, None),
    (b'{"a": 1} {"b": 2}', json.JSONDecodeError, "parse error: trailing garbage", 9, "{"),
    (b'["a\\qb"]', json.JSONDecodeError,
     "lexical error: inside a string, '\\' occurs before a character which it may not.", 3, "\\"),
    (_deep_list(1000), None, "parse error: nesting of arrays and objects deeper than 512 levels", 512, "["),
    (b'{"k": ' * 513 + b"1" + b"}" * 513, None, "parse error: nesting of arrays and objects deeper than 512 levels",
     512 * 6, "{"),
    (_deep_list(100000)[:100000], None, "parse error: nesting of arrays and objects deeper than 512 levels", 512, "["),
    # where it fails in the bytes read: text of more bytes than characters before it
    ('{"a": "\u00e9t\u00e9", x}'.encode("utf-8"), json.JSONDecodeError,
     "parse error: invalid object key (must be a string)", 15, "x"),
    ('{"\u00e9": 1,\r\n "\u2019": x}'.encode("utf-8"), json.JSONDecodeError,
     "parse error: unallowed token at this point in JSON text", 19, "x"),
    (b'\xef\xbb\xbf{"a": x}', json.JSONDecodeError, "parse error: unallowed token at this point in JSON text", 9, "x"),
    ('{"a": x}'.encode("utf-16"), json.JSONDecodeError, "parse error: unallowed token at this point in JSON text", 14,
     "x"),
    (('["\u00e9", ' * 513 + "1" + "]" * 513).encode("utf-8"), None,
     "parse error: nesting of arrays and objects deeper than 512 levels", 512 * 7, "["),
    # an integer of more digits than the interpreter reads in one
    (b'{"a": [1, ' + b"7" * 5000 + b']}', json.JSONDecodeError, "parse error: integer overflow", 10, "7"),
    (b'["' + b"1" * 5000 + b'", 1.' + b"1" * 5000 + b', -' + b"2" * 4301 + b']', json.JSONDecodeError,
     "parse error: integer overflow", 10009, "-"),
    # an integer that no value holds, as the system's parser refuses it
    (b'{"a": 18446744073709551616}', json.JSONDecodeError, "parse error: integer overflow", 6, "1"),
    (b'["-9223372036854775809", 1e19, -9223372036854775809]', json.JSONDecodeError, "parse error: integer overflow",
     31, "-"),
], ids=["not UTF-8", "list not closed", "no comma in a map", "no key", "cut short", "two values",
        "escape of nothing", "1,000 levels", "513 levels of maps", "100,000 levels open",
        "after characters of two bytes", "on a line after characters of two and three bytes", "after a byte order mark",
        "in UTF-16", "513 levels after characters of two bytes", "an integer of 5,000 digits",
        "an integer of 4,301 digits after digits in a string and a fraction", "2**64",
        "below -2**63 after its digits in a string and a number of 19 digits"])
def test_json_the_format_cannot_read_is_named_where_it_fails(data, kind, fault, offset, shown):
    for mode, options in _JSON_MODES.items():
        json_format = formats.JsonFormat(**options)
        # a row is a line: text of more lines is a node's
        for load in (json_format.loads_node,) + (() if b"\n" in data else (json_format.loads_row,)):
            with pytest.raises(formats.ZrFormatError) as info:
                load(data)
            error = info.value
            assert kind is None or isinstance(error, kind), (mode, error)
            assert error.message == "Error parsing JSON" and len(error.inner_errors) == 1, (mode, error)
            [inner] = error.inner_errors
            first, context, mark = inner.message.split("\n")[:3]
            assert first == fault and mark == " " * 21 + "(right here) ------^", (mode, inner.message)
            # the mark stands under the character (the byte) where it failed
            assert inner.attributes["offset"] == offset and (shown is None or context[40] == shown), inner.message
            line = data[:offset].count(b"\n")
            assert (inner.attributes["line"], inner.attributes["column"]) == (
                line + 1, offset - (data.rfind(b"\n", 0, offset) + 1) + 1)
            assert "Error parsing JSON" in str(error) and fault in str(error)
        # a row of a stream is named where it stands in the stream (a row in
        # UTF-16 is one only alone)
        if b"\n" in data or data.startswith((b"\xff\xfe", b"\xfe\xff")):
            continue
        before = b'{"x": 1}\n\n'
        rows = json_format.load_rows(io.BytesIO(before + data))
        next(rows)
        with pytest.raises(formats.ZrFormatError) as info:
            next(rows)
        # the codec's error is behind the rows' own advice
        error = info.value.__context__ if kind is UnicodeDecodeError else info.value
        [inner] = error.inner_errors
        assert (inner.attributes["offset"], inner.attributes["line"], inner.attributes["column"]) == (
            len(before) + offset, 3, offset + 1), (mode, inner.attributes)


# A key that the format's encoding reads as one of a single "$" is the format's
# error too, named as the encoding read it.
def _in_ebcdic(tree):
    """The JSON text of `tree`, each string in EBCDIC a character for each byte."""
    def written(value):
        if isinstance(value, dict):
            return {written(key): written(item) for key, item in value.items()}
        return value.encode("cp037").decode("latin-1") if isinstance(value, str) else value
    return json.dumps(written(tree)).encode()


@pytest.mark.parametrize("encoding, data, where", [
    ("cp037", _in_ebcdic({"a": {"$x": 1}}), "the key '$x' of the map at \"/a\""),
    ("utf-16-be", b'{"\\u0000$\\u0000x": [1]}', "the key '$x'"),
    ("cp037", _in_ebcdic({"$value": {"$": 1}, "$attributes": {"b": 2}}), "the key '$' of the map at \"/$value\""),
], ids=["a bracket in EBCDIC", "two bytes in UTF-16", "inside a value of the form"])
def test_json_a_key_that_the_encoding_reads_as_a_dollar_key_is_named(encoding, data, where):
    with pytest.raises(formats.ZrFormatError) as info:
        formats.JsonFormat(encoding=encoding).loads_node(data)
    assert isinstance(info.value, KsonError)
    assert info.value.message == ("Keys should not start with single dollar sign: {} in the JSON text; a key that "
                                  "begins with \"$\" is written with \"$$\"".format(where)), info.value.message


# What each mode reads back of what it wrote: JSON text (a byte string where
# strings are bytes) as deep as the bound, and text above U+00FF, which only
# text as read carries; where strings are the UTF-8 of text, the format's rule
# for bytes writes ASCII alone (the format's error, naming it).
_ABOVE_FF = '{"a": ["it\u2019s", {"b": "\u00e9t\u00e9"}]}'.encode("utf-8")
_BYTES_OF_TEXT_REFUSED = "Cannot interpret binary non-ascii string as bytes when 'encode_utf8' disabled"


@pytest.mark.parametrize("data, outcomes", [
    (_ABOVE_FF, {"text": "Unicode symbols with codes greater than 255 are not supported", "text as read": None,
                 "bytes": "Unicode symbols with codes greater than 255 are not supported",
                 "bytes of text": _BYTES_OF_TEXT_REFUSED,
                 "latin-1": "Unicode symbols with codes greater than 255 are not supported"}),
    ('{"a": "\u00a0", "\u00ff": ["\u00c3\u00a9"]}'.encode("utf-8"), {
        "text": "is not utf-8 text once each of its characters stands for a byte", "text as read": None,
        "bytes": "keys are ASCII when strings are bytes", "bytes of text": "keys are ASCII when strings are bytes",
        "latin-1": None}),
    ('{"a": "\u00a0", "b": ["\u00c3\u00a9", "\u00ff"]}'.encode("utf-8"), {
        "text": "is not utf-8 text once each of its characters stands for a byte", "text as read": None,
        "bytes": None, "bytes of text": _BYTES_OF_TEXT_REFUSED, "latin-1": None}),
    (_deep_list(512), {mode: None for mode in _JSON_MODES}),
    (b'[18446744073709551615, -9223372036854775808, "18446744073709551616"]', {mode: None for mode in _JSON_MODES}),
    (b'{"k": ' * 511 + b'["x"]' + b"}" * 511, {mode: None for mode in _JSON_MODES}),
    # "$" begins the form's own keys: a key's own is written "$$"
    (b'{"a": [{"$$ok": 1, "$x": 2}]}', {mode: 'Keys should not start with single dollar sign: the key \'$x\' of the '
                                               'map at "/a/0"' for mode in _JSON_MODES}),
    (b'{"$value": 1, "$attributes": {"$$ok": 1, "$k": 2}}', {
        mode: "Keys should not start with single dollar sign: the key '$k' of the map at \"/$attributes\"" for mode in
        _JSON_MODES}),
], ids=["text above U+00FF", "a key above U+007F", "bytes above 0x7F", "512 levels", "the ends of the integers",
        "512 levels of maps",
        "a key of a single dollar sign", "an attribute of a single dollar sign"])
def test_json_the_format_reads_it_writes_back_in_every_mode(data, outcomes):
    for mode, options in _JSON_MODES.items():
        json_format = formats.JsonFormat(**options)
        try:
            written = json_format.dumps_node(json_format.loads_node(data))
        except formats.ZrFormatError as error:
            assert outcomes[mode] is not None and outcomes[mode] in error.message, (mode, error.message)
            # the conversion's error too, that callers caught before
            assert "single dollar sign" not in outcomes[mode] or isinstance(error, KsonError), (mode, error)
            continue
        assert outcomes[mode] is None, mode
        assert json.loads(written) == json.loads(data), mode


def test_json_deeper_than_the_bound_is_not_written():
    from zr.kson import to_kson_type

    node = to_kson_type(b"x", {b"a": 1})  # two levels: the value's map, and its attributes
    for _ in range(formats.JSON_NESTING_LIMIT - 2):
        node = [node]
    for value, path in ([node, None], [[node], "/0" * 511 + "/$attributes"], [{b"k": [node]}, "/k" + "/0" * 511]):
        for mode, options in _JSON_MODES.items():
            json_format = formats.JsonFormat(**options)
            for dump in (json_format.dumps_node, json_format.dumps_row):
                if path is None:
                    assert json_format.loads_node(dump(to_kson_type(value))) is not None, mode
                    continue
                with pytest.raises(formats.ZrFormatError) as info:
                    dump(to_kson_type(value))
                assert info.value.message == "JSON maximal depth exceeded 512", mode
                assert info.value.attributes["path"] == path, mode


def _at_depth(frames, action):
    return action() if frames == 0 else _at_depth(frames - 1, action)


def test_json_within_the_bound_from_a_caller_deep_in_frames_is_the_formats_error():
    # the interpreter's json descends a frame a level: from 700 frames down,
    # 400 levels are more than it has room for
    from zr.kson import to_kson_type

    json_format = formats.JsonFormat()
    with pytest.raises(formats.ZrFormatError) as info:
        _at_depth(700, lambda: json_format.loads_node(_deep_list(400)))
    assert "deeper than the interpreter's json reads from here" in info.value.inner_errors[0].message
    node = to_kson_type([])
    for _ in range(399):
        node = [node]
    with pytest.raises(formats.ZrFormatError, match="deeper than the interpreter's json writes from here"):
        _at_depth(700, lambda: json_format.dumps_node(node))
    assert json.loads(json_format.dumps_node(json_format.loads_node(_deep_list(400)))) == json.loads(_deep_list(400))


# A seeded set of JSON values of every kind that the system's JSON form holds
# (maps, lists, values with attributes, keys of "$", numbers to the unsigned
# range, strings of what each mode carries), some as deep as the bound: each
# mode writes back JSON equal to what it read; where strings are the UTF-8 of
# text, text outside ASCII is refused writing it back, by the format's rule.

_TEXT_SAMPLES = ["a", "Z", " ", "\\", '"', "\n", "\u0000", "\u007f", "\u00e9", "\u00ff", "\u0100", "\u2019", "\u4e2d",
                 "\U0001f600", "$"]


def _json_depth(value):
    if isinstance(value, list):
        return 1 + max(map(_json_depth, value), default=0)
    if isinstance(value, dict):
        return 1 + max(map(_json_depth, value.values()), default=0)
    return 0


def _generated_json(rng, mode, depth=0, attributes_taken=False):
    def text(keys=False):
        chars = "".join(rng.choice(_TEXT_SAMPLES) for _ in range(rng.randint(0, 6)))
        if keys and mode.startswith("bytes"):  # keys of bytes are ASCII
            return "".join(char if ord(char) < 128 else "~" for char in chars)
        if mode == "text":  # the UTF-8 of text, a character for each byte
            return chars.encode("utf-8").decode("latin-1")
        if mode in ("bytes", "latin-1"):
            return "".join(char if ord(char) < 256 else "~" for char in chars)
        return chars

    def key():
        name = text(keys=mode.startswith("bytes"))
        return "$" + name if name.startswith("$") else name

    kind = rng.random() if depth < 12 else 1
    if kind < 0.2:
        return [_generated_json(rng, mode, depth + 1) for _ in range(rng.randint(0, 4))]
    if kind < 0.4:
        return {key(): _generated_json(rng, mode, depth + 1) for _ in range(rng.randint(0, 4))}
    if kind < 0.45 and not attributes_taken:  # a value holds one set of attributes
        attributes = {key(): _generated_json(rng, mode, depth + 1) for _ in range(rng.randint(1, 3))}
        return {"$attributes": attributes, "$value": _generated_json(rng, mode, depth + 1, True)}
    return rng.choice([None, True, False, 0, -1, 2**63 - 1, 2**63, 2**64 - 1, -(2**63), 1.5, -0.25, 1e300, text()])


def test_generated_json_is_written_back_as_read_in_every_mode():
    rng = random.Random(20271230)
    refused = 0
    for mode, options in _JSON_MODES.items():
        json_format = formats.JsonFormat(**options)
        for number in range(60):
            value = _generated_json(rng, mode)
            if number % 20 == 0:  # as deep as the bound
                for _ in range(formats.JSON_NESTING_LIMIT - _json_depth(value)):
                    value = [value] if rng.random() < 0.5 else {"k": value}
            data = json.dumps(value, ensure_ascii=rng.random() < 0.5).encode("utf-8")
            node = json_format.loads_node(data)
            ascii_text = json.dumps(value, ensure_ascii=False).isascii()
            try:
                written = json_format.dumps_node(node)
            except formats.ZrFormatError as error:
                assert mode == "bytes of text" and not ascii_text, (mode, error.message)
                assert error.message == _BYTES_OF_TEXT_REFUSED
                refused += 1
                continue
            assert mode != "bytes of text" or ascii_text, data[:300]
            assert json.loads(written) == value, (mode, data[:300])
    assert refused > 0


# A seeded set of JSON texts of every kind (characters of one to four bytes
# among them), each with one fault put in where a token begins: a character that
# begins no token, or an integer of more digits than the interpreter reads. Read
# from bytes in each encoding that json tells, the mark stands under the first
# byte of the fault, and the line and the column are those of that byte.

def _faulty_json(rng):
    """(JSON text with one fault, where the fault begins, the fault)."""
    value = _generated_json(rng, "text as read")
    marker = '"@@fault@@"'   # a string that no generated text holds
    long_integer = rng.random() < 0.3
    if long_integer:   # in place of a value
        value = [value, marker[1:-1]] if rng.random() < 0.5 else {"k": marker[1:-1], "v": value}
    text = json.dumps(value, ensure_ascii=rng.random() < 0.3, indent=rng.choice([None, None, 1]))
    if long_integer:
        fault = rng.choice(["", "-"]) + rng.choice("123456789") + "0" * sys.get_int_max_str_digits()
        position = text.index(marker)
        return text[:position] + fault + text[position + len(marker):], position, fault
    # where a token begins outside strings: before a bracket, a comma or a colon,
    # and at either end
    starts, in_string, escaped = [0, len(text)], False, False
    for index, char in enumerate(text):
        if in_string:
            in_string = escaped or char != '"'
            escaped = not escaped and char == "\\"
        elif char == '"':
            in_string = True
        elif char in "[]{},:":
            starts.append(index)
    position = rng.choice(starts)
    # (json tells UTF-16 and UTF-32 without a byte order mark by a first
    # character of ASCII)
    fault = rng.choice(["x", "#", "@"] + ["\u00e9", "\u2019"] * (position > 0))
    return text[:position] + fault + text[position:], position, fault


def test_generated_json_faults_are_named_at_their_first_byte():
    rng = random.Random(20270104)
    encodings = ["utf-8", "utf-8-sig", "utf-16", "utf-16-be", "utf-32-le"]
    modes = list(_JSON_MODES.items())
    for number in range(300):
        text, position, fault = _faulty_json(rng)
        encoding = encodings[number % len(encodings)]
        data = text.encode(encoding)
        mode, options = modes[number // len(encodings) % len(modes)]
        with pytest.raises(formats.ZrFormatError) as info:
            formats.JsonFormat(**options).loads_node(data)
        [inner] = info.value.inner_errors
        offset = inner.attributes["offset"]
        # the bytes there are the fault's, and the mark stands under the first
        fault_bytes = fault.encode(encoding)[len("".encode(encoding)):]
        assert data[offset:offset + len(fault_bytes)] == fault_bytes, (mode, encoding, text[:200], inner.message)
        context = inner.message.split("\n")[1]
        assert context[40] == (chr(data[offset]) if 0x20 <= data[offset] < 0x7F else "?"), inner.message
        assert (inner.attributes["line"], inner.attributes["column"]) == (
            data.count(b"\n", 0, offset) + 1, offset - (data.rfind(b"\n", 0, offset) + 1) + 1), text[:200]


def _real_json_files():
    """JSON files of Debian packages of this system: the smaller data files of the
    cloud client library that the tree depends on, and the code lists of
    iso-codes where it is installed (text in many scripts)."""
    data = "/usr/lib/python3/dist-packages/botocore/data"
    files = sorted(os.path.join(top, name) for top, _, names in os.walk(data) for name in names
                   if name.endswith(".json") and os.path.getsize(os.path.join(top, name)) < 24 << 10)
    return files + sorted(glob.glob("/usr/share/iso-codes/json/*.json"))


def _outcome(load):
    try:
        return "value", load()
    except (ZrError, UnicodeError) as error:
        return "error", type(error).__mro__[1] if isinstance(error, formats.ZrFormatError) else type(error)


def test_json_format_on_real_files():
    from zr.kson import json_to_kson

    def latin_1_text(tree):  # the strings as the system's JSON form reads them, one byte per character
        if isinstance(tree, str):
            return tree.encode("latin-1").decode("utf-8")
        if isinstance(tree, list):
            return [latin_1_text(item) for item in tree]
        if isinstance(tree, dict):
            return {latin_1_text(key): latin_1_text(item) for key, item in tree.items()}
        return tree

    files = _real_json_files()
    assert len(files) > 100
    refused = 0
    for path in files:
        with open(path, "rb") as stream:
            data = stream.read()
        tree = json.loads(data)
        # encode_utf8=false reads text as any JSON reader does
        assert _outcome(lambda: formats.JsonFormat(encode_utf8=False).loads_node(data)) == _outcome(
            lambda: json_to_kson(tree)), path
        outcome = _outcome(lambda: formats.JsonFormat().loads_node(data))
        expected = _outcome(lambda: json_to_kson(latin_1_text(tree)))
        assert outcome == expected, path
        if outcome[0] == "error" and issubclass(outcome[1], UnicodeError):
            refused += 1
            with pytest.raises(formats.ZrFormatError, match="consider using encode_utf8=false in format options") as info:
                formats.JsonFormat().loads_node(data)
            _check_named_string(tree, info.value.message)
    assert refused > 0


def _check_named_string(tree, message):
    """The string (or the key) that the format's message names is in `tree` where
    it says, and holds what it says."""
    place = (r"(?:string(?: at \"(?P<path>.*)\")?|key (?P<key>'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\")"
             r"(?: of the map at \"(?P<map>.*)\")?)")
    found = re.search(r"(?P<symbol>'(?:[^'\\]|\\.)+') \(U\+[0-9A-F]+\) at character (?P<index>\d+) of the " + place +
                      "; consider", message) or re.search(
        r"The " + place + r" is not ASCII text: (?P<symbol>'(?:[^'\\]|\\.)+') \(U\+[0-9A-F]+\) at character "
        r"(?P<index>\d+); keys are ASCII when strings are bytes", message) or re.search(
        r"The " + place + r" is not utf-8 text .* byte 0x(?P<byte>[0-9a-f]{2}) at offset (?P<offset>\d+)", message)
    assert found, message
    found = found.groupdict()
    value = tree
    for part in re.findall(r"/((?:\\.|[^\\/])*)", found["path"] or found["map"] or ""):
        literal = re.sub(r"\\x([0-9a-f]{2})|\\(.)", lambda m: chr(int(m.group(1), 16)) if m.group(1) else m.group(2),
                         part).encode("latin-1").decode("utf-8")
        value = value[int(literal)] if isinstance(value, list) else value[literal]
    if found["key"] is not None:  # keys and symbols as the message shows them: printable or escaped
        key = ast.literal_eval(found["key"])
        assert isinstance(value, dict) and key in value, message
        value = key
    if "symbol" in found:
        assert value[int(found["index"])] == ast.literal_eval(found["symbol"]), message
    else:
        assert value.encode("latin-1")[int(found["offset"])] == int(found["byte"], 16), message


# Where the format's error says a string stands is made for that string alone:
# made on the way for every value, long keys times many values would cost far
# more than the document. Named shapes, and a seeded set of trees of maps and
# lists with one string that the format cannot carry somewhere (a value, or a
# key), under keys long and short, deep or wide: the error names that string,
# and the load takes memory within a few times that of the text and the tree.

def _traced_peak(action):
    """The peak of memory that `action` takes, and the format's error it raised."""
    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    error = None
    try:
        action()
    except formats.ZrFormatError as raised:
        error = raised
    peak = tracemalloc.get_traced_memory()[1] - before
    if not tracing:
        tracemalloc.stop()
    return peak, error


def _check_refused_within_bounds(text):
    tree_peak, _ = _traced_peak(lambda: json.loads(text))
    peak, error = _traced_peak(lambda: formats.JsonFormat().loads_node(text))
    assert error is not None and "consider using encode_utf8=false in format options" in error.message, text[:200]
    _check_named_string(json.loads(text), error.message)
    # the message names the path and the symbol: a symbol past U+FFFF makes its
    # every character four bytes, and it is made twice (the text, the error's)
    message = 2 * sys.getsizeof(error.message)
    assert peak <= 2 * tree_peak + 8 * len(text) + message + (1 << 20), (peak, tree_peak, len(text), message)


def _nested_under(key, depth, inner):
    return '{{"{}": '.format(key) * depth + inner + "}" * depth


@pytest.mark.parametrize("text", [
    _nested_under("k" * 5000, 200, '"\\u2019"'),
    _nested_under("k" * 100000, 1, "[" + "0, " * 20000 + '"\\u2019"]'),
    _nested_under("k" * 2000, 100, '{"a": 1, "caf\\u00e9": 2}'),
    _nested_under("k/\\\\\\u00c3\\u00a9" * 300, 50, '["x", "\\u3000"]'),
], ids=["deep under long keys", "wide under a long key", "a key deep under long keys", "keys to escape"])
def test_where_text_fails_is_named_within_bounds(text):
    _check_refused_within_bounds(text)


def _generated_refused_tree(rng):
    """A JSON text of nested maps and lists around one string, or one key, that
    the format cannot carry: a character above U+00FF, or one that stands for a
    byte that is not UTF-8."""
    key_length = rng.choice([1, 40, 2000])
    # text the format carries: ASCII, the path's own specials, and the UTF-8 of
    # "é" as one character per byte
    alphabet = ["a", "b", "7", "/", "\\", "@", " ", "\u00c3\u00a9"]
    bad = rng.choice(["\u2019", "\u3000", "\U0001f600", "\u00e9"])

    def text(length):
        return "".join(rng.choice(alphabet) for _ in range(length))

    def fillers():
        return [rng.choice([0, None, True, 1.5, text(3), {"f": 1}, []]) for _ in range(rng.choice([0, 1, 3, 100]))]

    spot = text(rng.randint(0, 5))
    if rng.random() < 0.5:
        place = rng.randrange(len(spot) + 1)
        node = spot[:place] + bad + spot[place:]
    else:
        node = {text(2): 1, "k" + text(key_length) + bad: 2}
    for _ in range(rng.choice([1, 3, 30, 120])):
        if rng.random() < 0.5:
            before, after = fillers(), fillers()
            node = before + [node] + after
        else:
            node = dict([("f{}".format(i), value) for i, value in enumerate(fillers())] + [("k" + text(key_length), node)])
    return json.dumps(node)


def test_generated_refused_trees_are_named_within_bounds():
    rng = random.Random(20270705)
    for _ in range(60):
        _check_refused_within_bounds(_generated_refused_tree(rng))
