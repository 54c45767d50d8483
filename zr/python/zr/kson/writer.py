"""The pure-Python KSON writer: text, pretty and binary forms, nodes and fragments."""

import math
import re
import struct
from collections.abc import Iterable, Mapping

from .common import KsonError
from .convert import check_integer_range
from .kson_types import KsonBoolean, KsonEntity, KsonInt64, KsonStringProxy, KsonType, KsonUint64

_NEEDS_ESCAPE = re.compile(rb"[^\x20\x21\x23-\x5b\x5d-\x7e]")
_OCTAL = frozenset(b"01234567")
_HEX = frozenset(b"0123456789abcdefABCDEF")
_DOUBLE = struct.Struct("<d")
_UINT64_FROM = 2**63


def escape_bytes(data):
    """C-style escaping of a string's bytes for the text form."""
    if _NEEDS_ESCAPE.search(data) is None:
        return data
    out = []
    append = out.append
    last = len(data) - 1
    for index, byte in enumerate(data):
        following = data[index + 1] if index < last else 0x20
        if byte == 0x22:
            append(b'\\"')
        elif byte == 0x5C:
            append(b"\\\\")
        elif 32 <= byte <= 126:
            append(bytes((byte,)))
        elif byte == 13:
            append(b"\\r")
        elif byte == 10:
            append(b"\\n")
        elif byte == 9:
            append(b"\\t")
        elif byte < 8 and following not in _OCTAL:
            append(b"\\%d" % byte)
        elif following not in _HEX:
            append(b"\\x%02X" % byte)
        else:
            append(b"\\%03o" % byte)
    return b"".join(out)


def _varint(value):
    out = bytearray()
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _zigzag(value):
    return _varint((value << 1) ^ (value >> 63))


class _Writer(object):
    def __init__(self, kson_format, indent, ignore_inner_attributes, encoding, sort_keys, check_circular):
        self.binary = kson_format == "binary"
        self.pretty = kson_format == "pretty"
        if indent is None:
            indent = 4
        self.indent = indent if isinstance(indent, bytes) else b" " * indent
        self.ignore_inner_attributes = ignore_inner_attributes
        self.encoding = encoding
        self.sort_keys = sort_keys
        self.check_circular = check_circular
        self.path_ids = set()

    # Scalars.

    def string(self, value):
        if isinstance(value, str):
            if self.encoding is None:
                raise KsonError(
                    'Cannot encode unicode object {0!r} to bytes since "encoding" parameter is None. '
                    "Consider using byte strings instead or specify encoding".format(value)
                )
            value = value.encode(self.encoding)
        elif isinstance(value, KsonStringProxy):
            value = value.get_bytes()
        else:
            value = bytes(value)
        if self.binary:
            return b"\x01" + _zigzag(len(value)) + value
        return b'"' + escape_bytes(value) + b'"'

    def integer(self, value):
        check_integer_range(value)
        unsigned = isinstance(value, KsonUint64)
        if unsigned and value < 0:
            raise KsonError("Can not dump negative integer as KSON uint64")
        if isinstance(value, KsonInt64) and value >= _UINT64_FROM:
            raise KsonError("Can not dump integer greater than 2^63-1 as KSON int64")
        value = int(value)
        if unsigned or value >= _UINT64_FROM:
            return b"\x06" + _varint(value) if self.binary else b"%du" % value
        return b"\x02" + _zigzag(value) if self.binary else b"%d" % value

    def double(self, value):
        value = float(value)
        if self.binary:
            return b"\x03" + _DOUBLE.pack(value)
        if math.isnan(value):
            return b"%nan"
        if math.isinf(value):
            return b"%inf" if value > 0 else b"%-inf"
        return repr(value).encode("ascii")

    def boolean(self, value):
        if self.binary:
            return b"\x05" if value else b"\x04"
        return b"%true" if value else b"%false"

    # Containers.

    def _enter(self, value):
        if self.check_circular:
            key = id(value)
            if key in self.path_ids:
                raise KsonError("Circular reference detected. Object: {0!r}".format(value))
            self.path_ids.add(key)

    def _leave(self, value):
        if self.check_circular:
            self.path_ids.discard(id(value))

    def pairs(self, mapping, out, depth, opening, closing, path_prefix=""):
        out.append(opening)
        pretty = self.pretty
        if pretty:
            out.append(b"\n")
            prefix = self.indent * (depth + 1)
        equals = b" = " if pretty else b"="
        for key, item in _map_items(mapping, self.sort_keys):
            if pretty:
                out.append(prefix)
            out.append(self.string(key))
            out.append(equals)
            try:
                self.node(item, out, depth + 1, False)
            except KsonError as error:
                _prepend_path(error, path_prefix + _key_text(key))
                raise
            out.append(b";\n" if pretty else b";")
        if pretty:
            out.append(self.indent * depth)
        out.append(closing)

    def items(self, iterable, out, depth):
        out.append(b"[")
        pretty = self.pretty
        if pretty:
            out.append(b"\n")
            prefix = self.indent * (depth + 1)
        for index, item in enumerate(iterable):
            if pretty:
                out.append(prefix)
            try:
                self.node(item, out, depth + 1, False)
            except KsonError as error:
                _prepend_path(error, str(index))
                raise
            out.append(b";\n" if pretty else b";")
        if pretty:
            out.append(self.indent * depth)
        out.append(b"]")

    def attributes_of(self, value, top):
        if self.ignore_inner_attributes and not top:
            return None
        if isinstance(value, KsonType):
            return value.attributes if value.has_attributes() else None
        attributes = getattr(value, "attributes", None)
        if attributes is None:
            return None
        if not isinstance(attributes, Mapping):
            raise KsonError("Invalid field 'attributes', it is neither mapping nor None")
        return attributes or None

    def node(self, value, out, depth, top):
        kind = type(value)
        if kind is str or kind is bytes:
            out.append(self.string(value))
            return
        if kind is int:
            out.append(self.integer(value))
            return
        if kind is float:
            out.append(self.double(value))
            return
        if kind is bool:
            out.append(self.boolean(value))
            return
        if value is None:
            out.append(b"#")
            return
        if kind is dict:
            self._enter(value)
            self.pairs(value, out, depth, b"{", b"}")
            self._leave(value)
            return
        if kind is list:
            self._enter(value)
            self.items(value, out, depth)
            self._leave(value)
            return

        converter = getattr(value, "to_kson_type", None)
        if converter is not None and callable(converter):
            value = converter()
        attributes = self.attributes_of(value, top)
        if attributes is not None:
            self._enter(attributes)
            self.pairs(attributes, out, depth, b"<", b">", "@")
            self._leave(attributes)
            if self.pretty:
                out.append(self.indent * depth)
        if isinstance(value, (bool, KsonBoolean)):
            out.append(self.boolean(value))
        elif isinstance(value, int):
            out.append(self.integer(value))
        elif isinstance(value, float):
            out.append(self.double(value))
        elif isinstance(value, (str, bytes, KsonStringProxy)):
            out.append(self.string(value))
        elif isinstance(value, Mapping):
            self._enter(value)
            self.pairs(value, out, depth, b"{", b"}")
            self._leave(value)
        elif value is None or isinstance(value, KsonEntity):
            out.append(b"#")
        elif isinstance(value, Iterable):
            self._enter(value)
            self.items(value, out, depth)
            self._leave(value)
        else:
            raise KsonError("{0!r} is not Kson serializable".format(value))


def _check_key(key):
    if not isinstance(key, (str, bytes, KsonStringProxy)):
        raise KsonError("Only string can be Kson map key. Key: {0!r}".format(key))
    return key


def _sort_key(item):
    key = _check_key(item[0])
    if isinstance(key, KsonStringProxy):
        return key.get_bytes()
    if isinstance(key, str):
        return key.encode("utf-8")
    return bytes(key)


def _map_items(mapping, sort_keys):
    """The pairs of a map in writing order; every key is checked before it is
    compared, so that a key of another type fails as a KSON error."""
    items = mapping.items()
    if sort_keys:
        return sorted(items, key=_sort_key)
    return ((_check_key(key), item) for key, item in items)


def _key_text(key):
    if isinstance(key, KsonStringProxy):
        key = key.get_bytes()
    if isinstance(key, bytes):
        return key.decode("utf-8", "replace")
    return str(key)


def _prepend_path(error, element):
    path = getattr(error, "_kson_path", None)
    if path is None:
        path = error._kson_path = []
    path.insert(0, element)


def _finish_error(error, row_index=None):
    if row_index is not None and "row_index" not in error.attributes:
        error.attributes["row_index"] = row_index
    if "row_key_path" not in error.attributes:
        error.attributes["row_key_path"] = "/" + "/".join(getattr(error, "_kson_path", []))


def dumps(
    object,
    kson_format=None,
    kson_type=None,
    indent=None,
    ignore_inner_attributes=False,
    encoding="utf-8",
    sort_keys=False,
    check_circular=True,
):
    if kson_format is None:
        kson_format = "text"
    if kson_format not in ("pretty", "text", "binary"):
        raise KsonError("{0} format is not supported".format(kson_format))
    if kson_type is None:
        kson_type = "node"
    if kson_type not in ("list_fragment", "map_fragment", "node"):
        raise KsonError("KSON type {0} is not supported".format(kson_type))
    writer = _Writer(kson_format, indent, ignore_inner_attributes, encoding, sort_keys, check_circular)
    out = []
    if kson_type == "node":
        try:
            writer.node(object, out, 0, True)
        except KsonError as error:
            _finish_error(error)
            raise
    elif kson_type == "list_fragment":
        for index, item in enumerate(object):
            try:
                writer.node(item, out, 0, True)
            except KsonError as error:
                _finish_error(error, index)
                raise
            out.append(b";\n")
    else:
        for key, item in _map_items(object, sort_keys):
            out.append(writer.string(key))
            out.append(b" = " if writer.pretty else b"=")
            try:
                writer.node(item, out, 0, True)
            except KsonError as error:
                _prepend_path(error, _key_text(key))
                _finish_error(error)
                raise
            out.append(b";\n")
    return b"".join(out)


def dump(
    object,
    stream,
    kson_format=None,
    kson_type=None,
    indent=None,
    ignore_inner_attributes=False,
    encoding="utf-8",
    sort_keys=False,
    check_circular=True,
):
    stream.write(
        dumps(
            object,
            kson_format=kson_format,
            kson_type=kson_type,
            indent=indent,
            ignore_inner_attributes=ignore_inner_attributes,
            encoding=encoding,
            sort_keys=sort_keys,
            check_circular=check_circular,
        )
    )
