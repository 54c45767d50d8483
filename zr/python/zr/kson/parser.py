"""The pure-Python KSON reader (text and binary)."""

from .common import KsonError
from .convert import to_kson_type
from .kson_types import KsonEntity, KsonList, KsonMap, KsonStringProxy, KsonUint64
from .tokenizer import (
    NUMBER_RE,
    TOKEN_BOOLEAN,
    TOKEN_DOUBLE,
    TOKEN_END_OF_STREAM,
    TOKEN_EQUALS,
    TOKEN_HASH,
    TOKEN_INT64,
    TOKEN_LEFT_ANGLE,
    TOKEN_LEFT_BRACE,
    TOKEN_LEFT_BRACKET,
    TOKEN_RIGHT_ANGLE,
    TOKEN_RIGHT_BRACE,
    TOKEN_RIGHT_BRACKET,
    TOKEN_SEMICOLON,
    TOKEN_STRING,
    TOKEN_UINT64,
    UNQUOTED_RE,
    WHITESPACE_RE,
    Lexer,
    escape_token_text,
)

_NODE_START = (
    TOKEN_LEFT_ANGLE,
    TOKEN_LEFT_BRACKET,
    TOKEN_LEFT_BRACE,
    TOKEN_HASH,
    TOKEN_STRING,
    TOKEN_INT64,
    TOKEN_UINT64,
    TOKEN_DOUBLE,
    TOKEN_BOOLEAN,
)

_LIST_FRAGMENT = "list_fragment"
_MAP_FRAGMENT = "map_fragment"


class _Parser(Lexer):
    def __init__(self, data, always_create_attributes, encoding):
        super(_Parser, self).__init__(data)
        self.always = always_create_attributes
        self.encoding = encoding

    def _decode(self, raw):
        if self.encoding is None:
            return raw
        try:
            return raw.decode(self.encoding)
        except UnicodeDecodeError:
            return KsonStringProxy(raw)

    def _key(self, raw):
        if self.encoding is None:
            return raw
        try:
            return raw.decode(self.encoding)
        except UnicodeDecodeError:
            return KsonStringProxy(raw)

    def _skip(self):
        self.pos = WHITESPACE_RE.match(self.data, self.pos).end()

    def _expect_separator(self, closing_byte, closing_type):
        """After an item: True when the container continues, False at its end."""
        self._skip()
        data = self.data
        if self.pos < len(data):
            byte = data[self.pos]
            if byte == 0x3B:
                self.pos += 1
                self._skip()
                if self.pos < len(data) and data[self.pos] == closing_byte:
                    self.pos += 1
                    return False
                return True
            if byte == closing_byte:
                self.pos += 1
                return False
        raise self.unexpected((TOKEN_SEMICOLON, closing_type))

    def parse_pairs(self, closing_byte, closing_type, what):
        """Pairs up to the closing byte (consumed); closing_byte None reads to the end."""
        result = {}
        data = self.data
        self._skip()
        if closing_byte is not None and self.pos < len(data) and data[self.pos] == closing_byte:
            self.pos += 1
            return result
        while True:
            if closing_byte is None and self.pos >= len(data):
                return result
            key_offset = self.pos
            raw = self.read_string()
            if raw is None:
                raise self.unexpected((TOKEN_STRING, closing_type))
            if what == "attribute":
                if not raw:
                    raise self.error("Empty attribute name in Kson", key_offset)
            key = self._key(raw)
            if key in result:
                if what == "attribute":
                    raise self.error('Repeated attribute "{0}" in Kson'.format(escape_token_text(raw)), key_offset)
                raise self.error('Duplicate map key "{0}" in KSON'.format(escape_token_text(raw)), key_offset)
            self._skip()
            if self.pos >= len(data) or data[self.pos] != 0x3D:
                raise self.unexpected((TOKEN_EQUALS,))
            self.pos += 1
            result[key] = self.parse_node()
            if closing_byte is None:
                self._skip()
                if self.pos >= len(data):
                    return result
                if data[self.pos] != 0x3B:
                    raise self.unexpected((TOKEN_SEMICOLON, TOKEN_END_OF_STREAM))
                self.pos += 1
                self._skip()
                continue
            if not self._expect_separator(closing_byte, closing_type):
                return result

    def parse_items(self, closing_byte, closing_type):
        result = []
        data = self.data
        self._skip()
        if closing_byte is not None and self.pos < len(data) and data[self.pos] == closing_byte:
            self.pos += 1
            return result
        while True:
            if closing_byte is None:
                self._skip()
                if self.pos >= len(data):
                    return result
            result.append(self.parse_node())
            if closing_byte is None:
                self._skip()
                if self.pos >= len(data):
                    return result
                if data[self.pos] != 0x3B:
                    raise self.unexpected((TOKEN_SEMICOLON, TOKEN_END_OF_STREAM))
                self.pos += 1
                continue
            if not self._expect_separator(closing_byte, closing_type):
                return result

    def parse_node(self):
        data = self.data
        pos = WHITESPACE_RE.match(data, self.pos).end()
        self.pos = pos
        if pos >= len(data):
            raise self.error("Premature end-of-stream in Kson")
        attributes = None
        byte = data[pos]
        if byte == 0x3C:  # <
            self.pos = pos + 1
            attributes = self.parse_pairs(0x3E, TOKEN_RIGHT_ANGLE, "attribute")
            pos = WHITESPACE_RE.match(data, self.pos).end()
            self.pos = pos
            if pos >= len(data):
                raise self.error("Premature end-of-stream in Kson")
            byte = data[pos]

        if byte == 0x5B:  # [
            self.pos = pos + 1
            value = self.parse_items(0x5D, TOKEN_RIGHT_BRACKET)
            if attributes is None and not self.always:
                return value
            value = KsonList(value)
            value.attributes = attributes if attributes is not None else {}
            return value
        if byte == 0x7B:  # {
            self.pos = pos + 1
            value = self.parse_pairs(0x7D, TOKEN_RIGHT_BRACE, "map")
            if attributes is None and not self.always:
                return value
            value = KsonMap(value)
            value.attributes = attributes if attributes is not None else {}
            return value
        if byte == 0x22:  # "
            value = self._decode(self.read_quoted_string())
        elif byte == 0x23:  # #
            self.pos = pos + 1
            if attributes is None and not self.always:
                return None
            value = KsonEntity()
            value.attributes = attributes if attributes is not None else {}
            return value
        elif byte == 0x01:
            self.pos = pos + 1
            value = self._decode(self.read_binary_string())
        elif byte == 0x02:
            self.pos = pos + 1
            value = self.read_zigzag()
        elif byte == 0x06:
            self.pos = pos + 1
            value = KsonUint64(self.read_varint())
        elif byte == 0x03:
            self.pos = pos + 1
            value = self.read_double_binary()
        elif byte == 0x04:
            self.pos = pos + 1
            value = False
        elif byte == 0x05:
            self.pos = pos + 1
            value = True
        elif byte == 0x25:  # %
            value = self.read_percent_literal()
        else:
            match = UNQUOTED_RE.match(data, pos)
            if match is not None:
                self.pos = match.end()
                value = self._decode(match.group())
            elif NUMBER_RE.match(data, pos) is not None:
                value = self.read_number()
                if type(value) is tuple:
                    value = KsonUint64(value[1])
            else:
                raise self.unexpected(_NODE_START)
        if attributes is None and not self.always:
            if type(value) is KsonUint64:
                return int(value)
            return value
        if isinstance(value, (KsonUint64, KsonStringProxy)):
            value.attributes = attributes if attributes is not None else {}
            return value
        return to_kson_type(value, attributes if attributes is not None else {}, True, self.encoding)

    def parse_document(self, kson_type):
        if kson_type == _LIST_FRAGMENT:
            items = self.parse_items(None, TOKEN_END_OF_STREAM)
            if not self.always:
                return items
            result = KsonList(items)
            result.attributes = {}
            return result
        if kson_type == _MAP_FRAGMENT:
            pairs = self.parse_pairs(None, TOKEN_END_OF_STREAM, "map")
            if not self.always:
                return pairs
            result = KsonMap(pairs)
            result.attributes = {}
            return result
        value = self.parse_node()
        self._skip()
        if self.pos < len(self.data):
            raise self.unexpected((TOKEN_END_OF_STREAM,))
        return value

    def iterate_raw_items(self):
        data = self.data
        while True:
            begin = self.pos
            self._skip()
            if self.pos >= len(data):
                return
            self.parse_node()
            self._skip()
            if self.pos >= len(data) or data[self.pos] != 0x3B:
                raise self.unexpected((TOKEN_SEMICOLON,))
            self.pos += 1
            yield data[begin : self.pos]


def _read_all(stream):
    data = stream.read()
    if isinstance(data, str):
        raise TypeError("Only binary streams are supported by KSON parser")
    return bytes(data)


_DEFAULT = object()


def loads(string, kson_type=None, always_create_attributes=True, raw=None, encoding=_DEFAULT, lazy=False):
    if isinstance(string, str):
        raise TypeError("Only binary streams are supported by KSON parser")
    if lazy:
        raise KsonError("Lazy parsing is not supported in python parser")
    if encoding is _DEFAULT:
        encoding = "utf-8"
    if kson_type not in (None, _LIST_FRAGMENT, _MAP_FRAGMENT):
        raise KsonError("Unexpected kson type: {0!r}".format(kson_type))
    parser = _Parser(bytes(string), always_create_attributes, encoding)
    if raw:
        if kson_type != _LIST_FRAGMENT:
            raise KsonError("Raw mode is only supported for list fragments")
        return parser.iterate_raw_items()
    return parser.parse_document(kson_type)


def load(stream, kson_type=None, always_create_attributes=True, raw=None, encoding=_DEFAULT, lazy=False):
    if lazy:
        raise KsonError("Lazy parsing is not supported in python parser")
    if raw and kson_type != _LIST_FRAGMENT:
        raise KsonError("Raw mode is only supported for list fragments")
    return loads(
        _read_all(stream),
        kson_type=kson_type,
        always_create_attributes=always_create_attributes,
        raw=raw,
        encoding=encoding,
        lazy=lazy,
    )
