import io

import pytest

from zr.common import ZrError
from zr.kpath import KPathError, parse_kpath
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
