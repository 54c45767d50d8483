"""kson_lib against the client's pure-Python reader and writer on generated documents:
the same bytes out of both writers, the same values out of both readers.

Where the two writers differ by design the bytes are not compared (the values are):
the text form of a double that is integral or needs more than 21 digits (native "1."
and "10000000000000000.", Python "1.0" and "1e+16"), empty containers and the line
after attributes in the pretty form (native "{}" and "> [", Python "{" newline "}"
and ">" with the indentation), and binary fragments (the native writer
puts no line break after an item's ";"). The Python reader refuses empty attribute
keys, so the documents have none."""

import random

import kson_lib
from zr.kson import kson_types as kt
from zr.kson import parser as py_parser
from zr.kson import writer as py_writer

SEED = 20261217
DOCUMENTS = 300

_KEYS = ["a", "b", "id", "name", "\u00e9t\u00e9", "k" * 40, "", "with space", "q\"uote"]
_ATTRIBUTE_KEYS = [key for key in _KEYS if key]
_TEXT_SAFE_FLOATS = True


def _string(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return "".join(rng.choice("abcxyz \t\n\"\\;=") for _ in range(rng.randrange(12)))
    if kind == 1:
        return "".join(chr(rng.randrange(0x20, 0x800)) for _ in range(rng.randrange(6)))
    if kind == 2:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(8)))
    if kind == 3:
        return "\U0001F600" * rng.randrange(3)
    return rng.choice(_KEYS)


def _key(rng):
    key = rng.choice(_KEYS)
    if rng.random() < 0.2:
        key += "".join(chr(rng.randrange(0x20, 0x800)) for _ in range(rng.randrange(4)))
    return key


def _scalar(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return rng.randrange(-(2 ** 63), 2 ** 63)
    if kind == 1:
        return rng.randrange(2 ** 63, 2 ** 64)
    if kind == 2:
        return rng.choice([0, 1, -1, 2 ** 63 - 1, -(2 ** 63)])
    if kind == 3:
        if _TEXT_SAFE_FLOATS:
            return rng.choice([1.5, -2.25e300, 1e-300, rng.uniform(-1e6, 1e6) + 0.25, float("inf"), float("-inf")])
        return rng.choice([0.0, -0.0, 1.0, 1e16, 1.5, -2.25e300, 1e-300, rng.uniform(-1e6, 1e6), float("inf"), float("-inf")])
    if kind == 4:
        return rng.random() < 0.5
    if kind == 5:
        return None
    if kind == 6:
        return kt.KsonUint64(rng.randrange(2 ** 64))
    return _string(rng)


def _with_attributes(rng, value, depth):
    typed = {
        dict: kt.KsonMap,
        list: kt.KsonList,
        str: kt.KsonUnicode,
        bytes: kt.KsonString,
        int: kt.KsonInt64,
        float: kt.KsonDouble,
    }.get(type(value))
    if typed is None or (typed is kt.KsonInt64 and not -(2 ** 63) <= value < 2 ** 63):
        return value
    result = typed(value)
    result.attributes = {rng.choice(_ATTRIBUTE_KEYS): _value(rng, depth + 1) for _ in range(rng.randrange(1, 3))}
    return result


def _value(rng, depth=0):
    kind = rng.randrange(10) if depth < 5 else 9
    if kind < 2:
        return [_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    if kind < 4:
        return {_key(rng): _value(rng, depth + 1) for _ in range(rng.randrange(5))}
    if kind == 4:
        return _with_attributes(rng, _value(rng, depth + 1), depth)
    return _scalar(rng)


def _documents(text_safe_floats=True):
    global _TEXT_SAFE_FLOATS
    _TEXT_SAFE_FLOATS = text_safe_floats
    rng = random.Random(SEED)
    return [_value(rng) for _ in range(DOCUMENTS)]


def _same(left, right, strict_types):
    """Equal values, attributes included; of equal classes when `strict_types` (the
    readers differ on plain values: the native one keeps KsonUint64 for unsigned
    integers also without always_create_attributes)."""
    if strict_types and type(left) is not type(right):
        return False
    if getattr(left, "_attributes", None) or getattr(right, "_attributes", None):
        if not _same(getattr(left, "_attributes", None), getattr(right, "_attributes", None), strict_types):
            return False
    if isinstance(left, float) and left != left:
        return isinstance(right, float) and right != right
    if isinstance(left, dict):
        return isinstance(right, dict) and left.keys() == right.keys() and all(_same(left[key], right[key], strict_types) for key in left)
    if isinstance(left, list):
        return isinstance(right, list) and len(left) == len(right) and all(_same(a, b, strict_types) for a, b in zip(left, right))
    return left == right


def test_writers_give_the_same_bytes():
    for document in _documents(text_safe_floats=False):
        for sort_keys in (False, True):
            assert kson_lib.dumps(document, "binary", sort_keys=sort_keys) == py_writer.dumps(document, kson_format="binary", sort_keys=sort_keys)
    for document in _documents():
        formats = ("text", "binary", "pretty") if not _pretty_differs(document) else ("text", "binary")
        for kson_format in formats:
            for sort_keys in (False, True):
                native = kson_lib.dumps(document, kson_format=kson_format, sort_keys=sort_keys)
                python = py_writer.dumps(document, kson_format=kson_format, sort_keys=sort_keys)
                assert native == python, (document, kson_format)


def _pretty_differs(value):
    if isinstance(value, (dict, list)) and not value:
        return True
    if getattr(value, "_attributes", None):
        return True
    children = list(value.values()) if isinstance(value, dict) else value if isinstance(value, list) else []
    return any(_pretty_differs(child) for child in children)


def test_fragments_give_the_same_bytes():
    documents = _documents()
    native = kson_lib.dumps(documents, kson_type="list_fragment")
    assert native == py_writer.dumps(documents, kson_type="list_fragment")
    binary = kson_lib.dumps(documents, "binary", kson_type="list_fragment")
    python = py_parser.loads(py_writer.dumps(documents, kson_format="binary", kson_type="list_fragment"), "list_fragment")
    assert all(_same(a, b, True) for a, b in zip(kson_lib.loads(binary, "list_fragment"), python))
    for document in documents:
        if type(document) is dict:
            native = kson_lib.dumps(document, kson_type="map_fragment")
            assert native == py_writer.dumps(document, kson_type="map_fragment")


def test_readers_give_the_same_values():
    for document in _documents(text_safe_floats=False):
        for kson_format in ("text", "binary"):
            data = py_writer.dumps(document, kson_format=kson_format)
            for options in ({}, {"always_create_attributes": False}, {"encoding": None}):
                native = kson_lib.loads(data, **options)
                python = py_parser.loads(data, **options)
                assert _same(native, python, options.get("always_create_attributes", True)), (data, options)
            native = kson_lib.loads(kson_lib.dumps(document, kson_format))
            assert _same(native, py_parser.loads(data), True)


def test_list_fragment_items_agree():
    documents = _documents()
    data = py_writer.dumps(documents, kson_type="list_fragment")
    native = list(kson_lib.loads(data, "list_fragment"))
    python = list(py_parser.loads(data, "list_fragment"))
    assert len(native) == len(documents)
    assert all(_same(a, b, True) for a, b in zip(native, python))
    raw = list(kson_lib.loads(data, "list_fragment", raw=True))
    assert len(raw) == len(documents) and b"".join(raw) == data
    assert all(_same(kson_lib.loads(item, "list_fragment").__next__(), value, True) for item, value in zip(raw, python))
