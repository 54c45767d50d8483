import collections
import copy
import io
import math
import threading
import types

import pytest

import kson_lib
from zr.kson import kson_types as kt
from zr.kson.common import KsonError


def inner_messages(error):
    """The messages of the error's inner errors, depth first."""
    result = []
    for inner in error.inner_errors:
        result.append(inner["message"])
        result.extend(inner_messages_of_map(inner))
    return result


def inner_messages_of_map(error_map):
    result = []
    for inner in error_map.get("inner_errors", []):
        result.append(inner["message"])
        result.extend(inner_messages_of_map(inner))
    return result


# ---------------------------------------------------------------- module


def test_module_surface():
    assert kson_lib.__doc__ == "Python bindings for KSON and Brisk"
    for name in ("load", "loads", "dump", "dumps", "loads_proto", "dumps_proto", "is_debug_build"):
        assert callable(getattr(kson_lib, name))
    assert not hasattr(kson_lib, "KsonIterator")
    assert not hasattr(kson_lib, "parse_kpath")
    assert kson_lib.is_debug_build() in (True, False)
    assert kson_lib.is_debug_build(1, 2, x=3) == kson_lib.is_debug_build()


def test_iterator_types():
    it = kson_lib.loads(b"1;2", "list_fragment")
    assert type(it).__name__ == "KsonIterator"
    assert type(it).__module__ == "kson_lib"
    assert iter(it) is it
    raw = kson_lib.loads(b"1", "list_fragment", raw=True)
    lazy = kson_lib.loads(b"1", "list_fragment", lazy=True)
    assert type(raw).__name__ == "RawKsonIterator"
    assert type(lazy).__name__ == "LazyKsonIterator"
    assert type(raw).__doc__ == type(lazy).__doc__ == "Iterates over stream with KSON rows"
    with pytest.raises(RuntimeError):
        next(type(it)())


# ---------------------------------------------------------------- load


def test_list_fragment_iterators():
    it = kson_lib.loads(b"1;2;3", "list_fragment")
    assert list(it) == [1, 2, 3]
    with pytest.raises(StopIteration):
        next(it)
    assert list(kson_lib.loads(b"1;2;3", kson_type="list_fragment", raw=True)) == [b"1;", b"2;", b"3"]
    assert list(kson_lib.loads(b" 1 ; [2;3] ;\n{a=<x=1>4};", "list_fragment", raw=True)) == [b" 1 ; ", b"[2;3] ;\n", b"{a=<x=1>4};"]
    for options in ({}, {"raw": True}, {"lazy": True}):
        assert list(kson_lib.loads(b"", "list_fragment", **options)) == []


def test_a_zero_byte_is_the_end_of_the_input():
    # Where the input may end, a zero byte ends it, and nothing after it is read.
    for options in ({}, {"lazy": True}):
        assert list(kson_lib.loads(b"1;\x00garbage]", "list_fragment", **options)) == [1]
    assert kson_lib.loads(b"[1]\x00]", always_create_attributes=False) == [1]
    assert kson_lib.loads(b"a=1;\x00b", "map_fragment", always_create_attributes=False) == {"a": 1}
    assert kson_lib.load(io.BytesIO(b"1\x00;{"), always_create_attributes=False) == 1
    # Inside a value it ends the input as well, too early.
    with pytest.raises(KsonError):
        kson_lib.loads(b"[1;\x00 2]")
    # The raw items are cut by the push parser, which requires that only white space and
    # zero bytes follow.
    with pytest.raises(KsonError):
        list(kson_lib.loads(b"1;\x00garbage", "list_fragment", raw=True))
    assert list(kson_lib.loads(b"1;\x00 \x00", "list_fragment", raw=True)) == [b"1;\x00 \x00"]


def test_list_fragment_error_surfaces_at_the_broken_item():
    for options in ({}, {"raw": True}, {"lazy": True}):
        it = kson_lib.loads(b"1;2;{a=};4", "list_fragment", **options)
        got = []
        with pytest.raises(KsonError) as info:
            for item in it:
                got.append(item)
        assert info.value.message == b"Kson load failed"
        assert len(got) <= 2


def test_load_results():
    node = kson_lib.loads(b"{a=1;b=[x;2.5;%true;#;7u]}")
    assert isinstance(node, kt.KsonMap)
    assert node == {"a": 1, "b": ["x", 2.5, True, None, 7]}
    assert isinstance(node["b"][4], kt.KsonUint64)
    assert isinstance(node["b"][1], kt.KsonDouble)
    plain = kson_lib.loads(b"{a=1;b=[x;#;7u]}", always_create_attributes=False)
    assert type(plain) is dict and type(plain["a"]) is int and type(plain["b"]) is list
    assert plain["b"][1] is None and isinstance(plain["b"][2], kt.KsonUint64)
    assert kson_lib.loads(b"x", encoding=None, always_create_attributes=False) == b"x"
    assert kson_lib.loads(b"x", always_create_attributes=False) == "x"
    entity = kson_lib.loads(b"<a=1>#", always_create_attributes=False)
    assert isinstance(entity, kt.KsonEntity) and type(entity.attributes) is dict
    assert entity.attributes == {"a": 1}
    fragment = kson_lib.loads(b"a=1;b=2", "map_fragment")
    assert isinstance(fragment, kt.KsonMap) and fragment == {"a": 1, "b": 2}
    assert type(kson_lib.loads(b"a=1;b=2", "map_fragment", always_create_attributes=False)) is dict
    assert kson_lib.loads(b"{a=1;a=2}") == {"a": 2}
    proxy = kson_lib.loads(b'"\\xff"')
    assert isinstance(proxy, kt.KsonStringProxy) and proxy._bytes == b"\xff"
    binary = kson_lib.dumps({"a": [1, "x"]}, "binary")
    assert kson_lib.loads(binary) == {"a": [1, "x"]}


def test_load_argument_errors():
    with pytest.raises(TypeError, match="^Only binary strings parsing is supported, got unicode$"):
        kson_lib.loads("x")
    with pytest.raises(RuntimeError, match="^Missing argument 'string'$"):
        kson_lib.loads()
    with pytest.raises(RuntimeError, match="^Excessive named argument 'bogus'$"):
        kson_lib.loads(b"1", raw=True, lazy=True, bogus=1)
    with pytest.raises(RuntimeError, match="^Excessive positinal argument$"):
        kson_lib.loads(b"1", "node", True, False, "utf-8", False, 7)
    with pytest.raises(RuntimeError, match="is not bytes or unicode string"):
        kson_lib.loads(bytearray(b"1"))
    cases = [
        ({"kson_type": "node", "raw": True}, "Raw mode is only supported for list fragments"),
        ({"kson_type": "list_fragment", "raw": True, "lazy": True}, "Raw mode is not supported in lazy mode"),
    ]
    for options, message in cases:
        with pytest.raises(KsonError) as info:
            kson_lib.loads(b"1", **options)
        assert info.value.message == message.encode()
        assert info.value.code == 1


def test_bad_kson_type_is_wrapped():
    with pytest.raises(KsonError) as info:
        kson_lib.loads(b"1", kson_type="Node")
    assert info.value.message == b"Kson load failed"
    [inner] = info.value.inner_errors
    assert b"is not in a proper underscore case" in inner["message"]
    assert b'"node"' in inner["message"]
    with pytest.raises(KsonError) as info:
        kson_lib.loads(b"1", kson_type="tree")
    assert b"EKsonType" in info.value.inner_errors[0]["message"]


def test_nesting_limit():
    for opening, closing in ((b"[", b"]"), (b"{a=", b"}"), (b"<a=", b">1")):
        kson_lib.loads(opening * 255 + b"1" + closing * 255)
        with pytest.raises(KsonError) as info:
            kson_lib.loads(opening * 256 + b"1" + closing * 256)
        messages = inner_messages(info.value)
        assert messages[0] == b"Error occurred while parsing KSON"
        assert b"Depth limit exceeded while parsing KSON" in messages


def nested(make, depth):
    value = 1
    for _ in range(depth):
        value = make(value)
    return value


def with_attributes(value):
    entity = kt.KsonEntity()
    entity.attributes = {"a": value}
    return entity


def read_back(data, kson_type, lazy):
    """What loads gives for the data; the key "a" of a lazy map is looked into."""
    value = kson_lib.loads(data, kson_type, lazy=lazy)
    items = list(value) if kson_type == "list_fragment" else [value]
    for item in items:
        if type(item).__name__ == "KsonLazyMap":
            assert item.get("a") is not None
    return items if kson_type == "list_fragment" else value


def lazily(value, kson_format, kson_type="node"):
    """The value read back lazily: a lazy map whose values stay the KSON they were read as."""
    return kson_lib.loads(kson_lib.dumps(value, kson_format, kson_type), kson_type, lazy=True)


def test_dumps_writes_only_what_loads_reads():
    # 255 nested lists, maps or attribute maps are written and read back, also when read
    # lazily; one more is refused when writing already. The top level of a fragment has
    # no brackets and is no level: the values in it nest as deep as a node does. Values
    # kept as KSON (by a lazy map, or an other-columns object) count with the levels
    # around them, which may be more than where they were read.
    def as_node(value, kson_format):
        return value

    def in_map(value, kson_format):
        return {"a": value}

    def in_list(value, kson_format):
        return [value]

    def lazy_fragment(value, kson_format):
        # Its inner levels were read where the fragment's top is no level.
        return lazily({"a": value[0]}, kson_format, "map_fragment")

    cases = (
        # (one level, the top level around the levels, KSON type)
        (lambda value: [value], as_node, "node"),
        (lambda value: {"a": value}, as_node, "node"),
        (with_attributes, as_node, "node"),
        (lambda value: [value], in_map, "map_fragment"),
        (lambda value: {"a": value}, in_map, "map_fragment"),
        (lambda value: [value], in_list, "list_fragment"),
        (lambda value: {"a": value}, in_list, "list_fragment"),
        # The outer levels kept as KSON, read where fewer levels were around them.
        (lambda value: [value], lazy_fragment, "node"),
        (lambda value: [value], lambda value, kson_format: [lazily({"a": value[0][0]}, kson_format)], "node"),
        # A copy of a lazy map keeps what is known of its values.
        (lambda value: [value], lambda value, kson_format: {"a": copy.copy(lazy_fragment(value, kson_format))}, "map_fragment"),
        (lambda value: [value], lambda value, kson_format: [lazy_fragment(value, kson_format)], "list_fragment"),
        (
            lambda value: [value],
            lambda value, kson_format: [kson_lib.BriskOtherColumns(kson_lib.dumps({"a": value[0][0]}, kson_format))],
            "node",
        ),
    )
    for make, top, kson_type in cases:
        for kson_format in ("text", "binary"):
            written = kson_lib.dumps(top(nested(make, 255), kson_format), kson_format, kson_type)
            for lazy in (False, True):
                read = read_back(written, kson_type, lazy)
                assert kson_lib.dumps(read, kson_format, kson_type) == written, (kson_type, kson_format, lazy)
            with pytest.raises(KsonError, match="Depth limit exceeded while serializing KSON: more than 255 levels"):
                kson_lib.dumps(top(nested(make, 256), kson_format), kson_format, kson_type)

    # The top of a map fragment has no brackets, so only the items of what dumps writes as
    # a map can stand there. Anything else is refused, however shallow, before a byte of
    # it reaches the stream; so are the attributes of a mapping.
    class HookedWithAttributes(Hooked):
        attributes = {"x": 1}

    empty_attributes = kt.KsonMap({"a": [1]})
    empty_attributes.attributes = {}
    mappings = (
        {"a": [1]},
        collections.OrderedDict(a=[1]),
        types.MappingProxyType({"a": [1]}),
        empty_attributes,
        lazily({"a": [1]}, "text"),
        Hooked({"a": [1]}),
        HookedWithAttributes({"a": [1]}),
    )
    map_attributes = kt.KsonMap({"a": [1]})
    map_attributes.attributes = {"x": 1}
    not_mappings = (
        [1],
        [b"x" * 1000] * 2000,  # more than the stream is handed at once
        nested(lambda value: [value], 256),
        (1,),
        kt.KsonList([1]),
        1,
        "x",
        None,
        with_attributes(1),
        Hooked([1]),
        kson_lib.BriskOtherColumns(b"{a=1}"),
    )
    refused = [(value, "is not a mapping") for value in not_mappings]
    refused.append((map_attributes, "Attributes of a mapping cannot be serialized to KSON map fragment"))
    for kson_format in ("text", "binary", "pretty"):
        for value in mappings:
            written = kson_lib.dumps(value, kson_format, "map_fragment")
            assert kson_lib.loads(written, "map_fragment") == {"a": [1]}, (value, kson_format)
            for lazy in (False, True):
                read = read_back(written, "map_fragment", lazy)
                assert kson_lib.dumps(read, kson_format, "map_fragment") == written, (value, kson_format, lazy)
        for value, message in refused:
            with pytest.raises(KsonError, match=message):
                kson_lib.dumps(value, kson_format, "map_fragment")
            stream = io.BytesIO()
            with pytest.raises(KsonError, match=message):
                kson_lib.dump(value, stream, kson_format, "map_fragment")
            assert stream.getvalue() == b"", (type(value), kson_format)


class Stream(object):
    def __init__(self, data, factor=1, fail=None):
        self.data = data
        self.position = 0
        self.factor = factor
        self.fail = fail
        self.asked = []

    def read(self, size):
        self.asked.append(size)
        if self.fail:
            raise self.fail
        chunk = self.data[self.position:self.position + size * self.factor]
        self.position += len(chunk)
        return chunk


def test_load_from_stream():
    stream = Stream(b"{a=[1;2;3]}")
    assert kson_lib.load(stream) == {"a": [1, 2, 3]}
    assert max(stream.asked) <= 65536
    with pytest.raises(ValueError, match="broken"):
        kson_lib.load(Stream(b"", fail=ValueError("broken")))
    text = io.StringIO("1")
    with pytest.raises(TypeError, match="Input stream should be binary"):
        kson_lib.load(text)


def test_stream_returning_more_than_asked_keeps_the_excess():
    items = [b'"%s"' % (b"%06d" % i * 20) for i in range(40000)]
    data = b";".join(items)
    assert len(data) > 4 * 2 ** 20
    got = list(kson_lib.load(Stream(data, factor=3), "list_fragment", raw=True))
    assert b"".join(got) == data
    assert len(got) == len(items)
    assert kson_lib.load(Stream(b"[" + data + b"]", factor=3), encoding=None, always_create_attributes=False) == [
        item[1:-1] for item in items
    ]


def test_raw_iterator_refuses_a_second_thread():
    item = b'"' + b"x" * 1000 + b'";'
    data = item * 4000  # about 4 MiB: later blocks are read while iterating
    blocked = threading.Event()
    release = threading.Event()

    class BlockingStream(Stream):
        armed = False

        def read(self, size):
            if self.armed and not release.is_set():
                blocked.set()
                release.wait()
            return Stream.read(self, size)

    stream = BlockingStream(data)
    it = kson_lib.load(stream, "list_fragment", raw=True)
    stream.armed = True
    results = []

    def consume():
        results.extend(it)

    worker = threading.Thread(target=consume)
    worker.start()
    blocked.wait()
    try:
        with pytest.raises(RuntimeError, match="already being advanced"):
            next(it)
    finally:
        release.set()
        worker.join()
    assert len(results) == 4000


# ---------------------------------------------------------------- dump


def test_dumps_formats_and_positional_options():
    value = {"a": [1, "x"]}
    assert kson_lib.dumps(value) == b'{"a"=[1;"x";];}'
    assert kson_lib.dumps(value, "binary") == kson_lib.dumps(value, kson_format="binary")
    assert kson_lib.dumps(value, b"pretty") == kson_lib.dumps(value, kson_format="pretty")
    assert kson_lib.dumps(value, "pretty", indent=2) != kson_lib.dumps(value, "pretty")
    out = io.BytesIO()
    assert kson_lib.dump(value, out, "binary") is None
    assert out.getvalue() == kson_lib.dumps(value, "binary")
    with pytest.raises(RuntimeError, match="^Excessive named argument 'stream'$"):
        kson_lib.dumps(value, stream=io.BytesIO())
    with pytest.raises(RuntimeError, match="^Missing argument 'object'$"):
        kson_lib.dumps()


def test_dumps_option_errors():
    for indent in (128, 0, -1):
        kson_lib.dumps([1], "pretty", indent=indent)
    with pytest.raises(KsonError) as info:
        kson_lib.dumps([1], indent=129)
    assert info.value.message == b"Indent value exceeds indentation limit: 129 > 128"
    with pytest.raises(KsonError) as info:
        kson_lib.dumps([1], kson_format="Pretty")
    assert info.value.message == b"Kson dumps failed"
    assert b'"pretty"' in info.value.inner_errors[0]["message"]
    with pytest.raises(KsonError) as info:
        kson_lib.dump([1], io.BytesIO(), kson_format="json")
    assert info.value.message == b"Kson dump failed"
    assert b"EKsonFormat" in info.value.inner_errors[0]["message"]
    with pytest.raises(RuntimeError, match="is not bytes or unicode string"):
        kson_lib.dumps([1], kson_format=None)


def test_dumps_fragments():
    assert kson_lib.dumps([], kson_type="list_fragment") == b""
    assert kson_lib.dumps(iter([1, 2]), kson_type="list_fragment") == b"1;\n2;\n"
    assert kson_lib.dumps({"a": 1, "b": {"c": 2}}, kson_type="map_fragment") == b'"a"=1;\n"b"={"c"=2;};\n'

    def generator():
        yield 1
        yield 2
        raise ValueError("stop")

    with pytest.raises(ValueError, match="stop"):
        kson_lib.dumps(generator(), kson_type="list_fragment")
    with pytest.raises(TypeError):
        kson_lib.dumps(5, kson_type="list_fragment")
    with pytest.raises(KsonError) as info:
        kson_lib.dumps([1, 2, {"k": object()}], kson_type="list_fragment")
    assert info.value.attributes["row_index"] == 2
    assert info.value.attributes["row_key_path"] == b"/k"
    assert info.value.inner_errors == []


class EnumLike(int):
    pass


class Hooked(object):
    def __init__(self, value):
        self.value = value

    def to_kson_type(self):
        return self.value


def test_serializer_values():
    u64 = 2 ** 64 - 1
    cases = [
        (True, b"%true"),
        (kt.KsonBoolean(0), b"%false"),
        (-5, b"-5"),
        (2 ** 63 - 1, b"9223372036854775807"),
        (2 ** 63, b"9223372036854775808u"),
        (u64, b"18446744073709551615u"),
        (-(2 ** 63), b"-9223372036854775808"),
        (kt.KsonUint64(5), b"5u"),
        (kt.KsonInt64(5), b"5"),
        (EnumLike(3), b"3"),
        (None, b"#"),
        (kt.KsonEntity(), b"#"),
        ((1, 2), b"[1;2;]"),
        (Hooked([1]), b"[1;]"),
    ]
    for value, expected in cases:
        assert kson_lib.dumps(value) == expected, value
    assert math.isnan(kson_lib.loads(kson_lib.dumps(float("nan"))))
    for value in (2 ** 64, -(2 ** 63) - 1, kt.KsonUint64(2 ** 64)):
        with pytest.raises(KsonError) as info:
            kson_lib.dumps(value)
        assert b"out of range [-2^63, 2^64 - 1]" in info.value.message
    with pytest.raises(KsonError, match="negative integer"):
        kson_lib.dumps(kt.KsonUint64(-1))
    with pytest.raises(KsonError) as info:
        kson_lib.dumps(kt.KsonInt64(2 ** 63))
    assert info.value.message == b"Can not dump integer as KSON int64"
    for value in ({1, 2}, (x for x in [1])):
        with pytest.raises(KsonError) as info:
            kson_lib.dumps(value)
        assert b"cannot be serialized to KSON since it has unsupported type" in info.value.message
    with pytest.raises(KsonError) as info:
        kson_lib.dumps({1: 2})
    assert info.value.message == b'Map key should be string, found "1"'


def test_serializer_keys_attributes_and_paths():
    assert kson_lib.dumps({"b": 1, "a": 2}) == b'{"b"=1;"a"=2;}'
    assert kson_lib.dumps({"b": 1, "a": 2}, sort_keys=True) == b'{"a"=2;"b"=1;}'
    assert kson_lib.dumps({"a": 1, b"a": 2}, sort_keys=True).count(b'"a"') == 2
    m = kt.KsonMap({"x": 1})
    m.attributes = {}
    assert kson_lib.dumps(m) == b'{"x"=1;}'
    m.attributes = {"a": 1}
    assert kson_lib.dumps(m) == b'<"a"=1;>{"x"=1;}'
    nested = kt.KsonMap({"m": m})
    nested.attributes = {"t": 1}
    assert kson_lib.dumps(nested, ignore_inner_attributes=True) == b'<"t"=1;>{"m"={"x"=1;};}'
    bad = kt.KsonList([1])
    bad.attributes = [1]
    with pytest.raises(KsonError, match="Invalid field 'attributes'"):
        kson_lib.dumps(bad)
    inner = kt.KsonString(b"v")
    inner.attributes = {"q": object()}
    with pytest.raises(KsonError) as info:
        kson_lib.dumps({"m": inner})
    assert info.value.attributes["row_key_path"] == b"/m/@q"
    assert "row_index" not in info.value.attributes
    inner.attributes = {1: 1}
    with pytest.raises(KsonError) as info:
        kson_lib.dumps({"m": inner})
    assert info.value.attributes["row_key_path"] == b"/m/@"
    with pytest.raises(KsonError) as info:
        kson_lib.dumps(object())
    assert "row_key_path" not in info.value.attributes


def test_encodings():
    assert kson_lib.dumps({"\u00e9": 1}, encoding="latin-1", kson_format="binary") == kson_lib.dumps({b"\xe9": 1}, "binary")
    assert kson_lib.dumps({"\u00e9": 1}, encoding=b"latin-1") == b'{"\\xE9"=1;}'
    with pytest.raises(UnicodeEncodeError):
        kson_lib.dumps({"\u00e9": 1}, encoding="ascii")
    assert kson_lib.dumps(b"x", encoding=None) == b'"x"'
    with pytest.raises(KsonError) as info:
        kson_lib.dumps("x", encoding=None)
    assert info.value.message == b"Cannot encode unicode object 'x' to bytes since \"encoding\" parameter is None"
    proxy = kt.KsonStringProxy(b"\xff\xfe")
    for encoding in ("utf-8", "ascii", None):
        assert kson_lib.dumps(proxy, "binary", encoding=encoding) == kson_lib.dumps(b"\xff\xfe", "binary")

    class Sub(bytes):
        pass

    assert kson_lib.dumps(Sub(b"ab")) == b'"ab"'
    assert kson_lib.loads(b'"\\xE9"', encoding="latin-1") == "\u00e9"


def test_self_containing_values_raise_kson_error():
    cyclic = [1]
    cyclic.append(cyclic)
    with pytest.raises(KsonError, match="Depth limit exceeded"):
        kson_lib.dumps(cyclic)
    looped = {}
    looped["a"] = looped
    with pytest.raises(KsonError, match="Depth limit exceeded"):
        kson_lib.dump(looped, io.BytesIO(), "binary")


class FailingWriter(object):
    def __init__(self):
        self.calls = 0

    def write(self, data):
        self.calls += 1
        raise OSError("disk full")


def test_failing_final_write_raises():
    writer = FailingWriter()
    with pytest.raises(OSError, match="disk full"):
        kson_lib.dump({"a": 1}, writer)
    assert writer.calls == 1


class RaisingIterator(object):
    """Yields one item, then raises the given error."""

    def __init__(self, error):
        self.error = error
        self.yielded = False

    def __iter__(self):
        return self

    def __next__(self):
        if self.yielded:
            raise self.error
        self.yielded = True
        return {"a": 1}


def test_failing_write_while_another_error_propagates(capfd):
    # The dump fails on its own error; the bytes written before still go out when the
    # buffer is dropped, and that write fails too: its error is printed, the first one
    # is raised.
    writer = FailingWriter()
    with pytest.raises(ValueError, match="first failure"):
        kson_lib.dump(RaisingIterator(ValueError("first failure")), writer, kson_type="list_fragment")
    assert writer.calls == 1
    captured = capfd.readouterr()
    assert captured.err.startswith(
        "Exception raised inside TOutputStreamForwarder::DoWrite while handling exception:\n"
    )
    assert "OSError: disk full" in captured.err
    assert "first failure" not in captured.err


def test_dump_large_output_reaches_stream_in_order():
    value = ["x" * 1000] * 3000
    out = io.BytesIO()
    kson_lib.dump(value, out)
    assert out.getvalue() == kson_lib.dumps(value)


# ---------------------------------------------------------------- lazy maps


def test_lazy_maps():
    data = b'{a=1;b=[1;{c=2}];s = "str" ;u=5u;e=#}'
    lazy = kson_lib.loads(data, lazy=True)
    assert type(lazy).__name__ == "KsonLazyMap"
    assert len(lazy) == 5
    assert lazy["a"] == 1 and isinstance(lazy["a"], kt.KsonInt64)
    assert lazy["b"] == [1, {"c": 2}] and lazy["b"] is lazy["b"]
    assert type(lazy["b"][1]) is kt.KsonMap
    assert lazy["s"] == "str" and isinstance(lazy["u"], kt.KsonUint64)
    assert lazy["e"] == None  # noqa: E711
    plain = kson_lib.loads(data, lazy=True, always_create_attributes=False, encoding=None)
    assert type(plain[b"a"]) is int and plain[b"e"] is None and plain[b"s"] == b"str"
    assert isinstance(plain[b"u"], kt.KsonUint64)
    with pytest.raises(KeyError):
        lazy["missing"]
    with pytest.raises(KeyError):
        del lazy["missing"]
    assert lazy.get("missing") is None and lazy.get("missing", 7) == 7
    assert lazy.setdefault("n", 3) == 3 and lazy["n"] == 3
    assert lazy.setdefault("a", 9) == 1
    assert lazy.has_key("a") and "a" in lazy and "zz" not in lazy
    with pytest.raises(TypeError):
        hash(lazy)
    with pytest.raises(TypeError):
        iter(lazy)
    assert lazy != kson_lib.loads(data, lazy=True)


def test_lazy_map_dump_passes_untouched_values():
    data = b'{a=1;b=[1;{c=2}];s="x";d=2.5}'
    lazy = kson_lib.loads(data, lazy=True)
    lazy["b"]
    lazy["new"] = "v"
    assert kson_lib.loads(kson_lib.dumps(lazy)) == {"a": 1, "b": [1, {"c": 2}], "s": "x", "d": 2.5, "new": "v"}
    with pytest.raises(RuntimeError, match="sort_keys=True is not implemented for lazy map fragment"):
        kson_lib.dumps(lazy, sort_keys=True)


def test_lazy_map_copies_and_attributes():
    lazy = kson_lib.loads(b"<x=1>{a=[1];b=[2]}", lazy=True)
    assert type(lazy.attributes).__name__ == "KsonLazyMapBase"
    assert lazy.attributes["x"] == 1
    built = lazy["a"]
    shallow = copy.copy(lazy)
    deep = copy.deepcopy(lazy)
    assert shallow["a"] is built and deep["a"] == built and deep["a"] is not built
    assert shallow.attributes["x"] == 1
    empty = type(lazy)(None, False)
    assert len(empty) == 0 and len(empty.attributes) == 0

    class Sub(type(lazy.attributes)):
        pass

    sub = Sub("utf-8", True)
    sub["k"] = 1
    assert type(copy.copy(sub)) is type(lazy.attributes)
    with pytest.raises(RuntimeError, match="Missing argument 'encoding'"):
        type(lazy)()


def test_lazy_fragments():
    fragment = kson_lib.loads(b"a=1;b=[2]", "map_fragment", lazy=True)
    assert fragment["b"] == [2]
    items = list(kson_lib.loads(b"{a=1};2;[{b=1}]", "list_fragment", lazy=True))
    assert type(items[0]).__name__ == "KsonLazyMap"
    assert items[1] == 2
    assert type(items[2][0]) is kt.KsonMap
    attributed = kson_lib.loads(b"<a=1>[1]", lazy=True, always_create_attributes=False)
    assert isinstance(attributed, kt.KsonList) and attributed.attributes["a"] == 1


def test_second_import_gives_the_same_module():
    import importlib
    import sys

    module = sys.modules.pop("kson_lib")
    try:
        assert importlib.import_module("kson_lib") is module
    finally:
        sys.modules["kson_lib"] = module


def test_repeated_keys_share_one_object():
    first, second = kson_lib.loads(b"[{abc=1};{abc=2}]", always_create_attributes=False)
    assert next(iter(first)) is next(iter(second))
    rows = list(kson_lib.loads(b"{k=1};{k=2};{k=3}", "list_fragment", encoding=None))
    assert len({id(next(iter(row))) for row in rows}) == 1
    assert next(iter(rows[0])) == b"k"


def test_segmentation_fault_writes_the_crash_report(tmp_path):
    import os
    import re
    import signal
    import subprocess
    import sys

    script = tmp_path / "crash.py"
    script.write_text("import ctypes\nimport kson_lib\nctypes.string_at(0)\n")
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    result = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, timeout=120)
    assert result.returncode == -signal.SIGSEGV
    assert b"*** Terminate ***" in result.stderr
    # The program exports few of its functions: the others are named from its own
    # symbol table, the interpreter's file-local ones included.
    frames = [line for line in result.stderr.splitlines()
              if re.match(rb" ?\d+\. @ ", line) and b"(%s+" % os.fsencode(sys.executable) in line]
    assert len(frames) > 3, result.stderr.decode()
    unnamed = [line for line in frames if b"<" not in line]
    assert not unnamed, result.stderr.decode()
    assert any(b"<pyrun_file+" in line for line in frames), result.stderr.decode()
