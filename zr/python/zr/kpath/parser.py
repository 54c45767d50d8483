"""The Python KPath parser."""

import copy


from zr.kson import KsonError, to_kson_type
from zr.kson.kson_types import KsonType
from zr.kson.parser import _Parser
from zr.kson.tokenizer import (
    TOKEN_COLON,
    TOKEN_COMMA,
    TOKEN_END_OF_STREAM,
    TOKEN_INT64,
    TOKEN_LEFT_BRACKET,
    TOKEN_RIGHT_BRACE,
    TOKEN_RIGHT_BRACKET,
    TOKEN_RIGHT_PARENTHESIS,
    TOKEN_STRING,
    NUMBER_RE,
    WHITESPACE_RE,
)


class KPathError(Exception):
    pass


_SPECIAL = frozenset(b"/@&*")
_LITERAL_STOP = frozenset(b"{[/@&*")
_ESCAPABLE = frozenset(b"\\/@&*[{")
_HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")


def tokenize(data):
    """(path bytes, range bytes or None) of a KPath's UTF-8 bytes."""
    path = bytearray()
    index = 0
    length = len(data)
    while index < length:
        byte = data[index]
        if byte in (0x7B, 0x5B):  # { [
            return bytes(path), data[index:]
        if byte in _SPECIAL:
            path.append(byte)
            index += 1
            continue
        # A literal up to the next unescaped special character.
        while index < length:
            byte = data[index]
            if byte in _LITERAL_STOP:
                break
            if byte == 0x5C:
                if index + 1 >= length:
                    raise KPathError("Unexpected end-of-string in KPath while parsing escape sequence")
                following = data[index + 1]
                if following in _ESCAPABLE:
                    path += data[index : index + 2]
                    index += 2
                    continue
                if following == 0x78 and index + 3 < length + 0 and all(
                    b in _HEX_DIGITS for b in data[index + 2 : index + 4]
                ) and len(data[index + 2 : index + 4]) == 2:
                    path += data[index : index + 4]
                    index += 4
                    continue
                raise KPathError(
                    "Malformed escape sequence {0} in KPath".format(data[index : index + 2].decode("utf-8", "replace"))
                )
            path.append(byte)
            index += 1
    return bytes(path), None


class _RangeParser(_Parser):
    """Reads column selections and row ranges with the KSON lexer."""

    def __init__(self, data):
        super(_RangeParser, self).__init__(data, False, "utf-8")

    def _peek(self):
        self._skip()
        return self.data[self.pos] if self.pos < len(self.data) else None

    def _expect(self, byte, types):
        if self._peek() != byte:
            raise self.unexpected(types)
        self.pos += 1

    def columns(self):
        self.pos += 1  # {
        result = []
        if self._peek() == 0x7D:
            self.pos += 1
            return result
        while True:
            self._skip()
            raw = self.read_string()
            if raw is None:
                raise self.unexpected((TOKEN_STRING,))
            result.append(self._decode(raw))
            byte = self._peek()
            if byte == 0x2C:
                self.pos += 1
                continue
            if byte == 0x7D:
                self.pos += 1
                return result
            raise self.unexpected((TOKEN_COMMA, TOKEN_RIGHT_BRACE))

    def keypart(self):
        byte = self._peek()
        if byte is None:
            raise self.unexpected((TOKEN_STRING, TOKEN_INT64))
        if byte == 0x23:  # #
            self.pos += 1
            return to_kson_type(None)
        if byte in (0x5B, 0x7B, 0x3C, 0x3A, 0x2C, 0x29, 0x5D, 0x28):
            raise self.unexpected((TOKEN_STRING, TOKEN_INT64))
        return self.parse_node()

    def limit(self):
        """A limit map, or None when the limit is empty."""
        byte = self._peek()
        if byte == 0x23 and self.pos + 1 < len(self.data) and NUMBER_RE.match(self.data, self.pos + 1):
            self.pos += 1
            value = self.read_number()
            if type(value) is tuple or not isinstance(value, int):
                raise self.error("Row index must be an integer")
            return {"row_index": value}
        if byte == 0x28:  # (
            self.pos += 1
            key = []
            if self._peek() == 0x29:
                self.pos += 1
                return {"key": key}
            while True:
                key.append(self.keypart())
                byte = self._peek()
                if byte == 0x2C:
                    self.pos += 1
                    continue
                if byte == 0x29:
                    self.pos += 1
                    return {"key": key}
                raise self.unexpected((TOKEN_COMMA, TOKEN_RIGHT_PARENTHESIS))
        if byte in (0x3A, 0x2C, 0x5D, None):
            return None
        return {"key": [self.keypart()]}

    def ranges(self):
        self.pos += 1  # [
        result = []
        while True:
            current = {}
            lower = self.limit()
            if self._peek() == 0x3A:
                self.pos += 1
                upper = self.limit()
                if lower is not None:
                    current["lower_limit"] = lower
                if upper is not None:
                    current["upper_limit"] = upper
            elif lower is not None:
                current["exact"] = lower
            result.append(current)
            byte = self._peek()
            if byte == 0x2C:
                self.pos += 1
                continue
            if byte == 0x5D:
                self.pos += 1
                return result
            raise self.unexpected((TOKEN_COLON, TOKEN_COMMA, TOKEN_RIGHT_BRACKET))

    def parse(self):
        attributes = {}
        if self._peek() == 0x7B:
            attributes["columns"] = self.columns()
        if self._peek() == 0x5B:
            attributes["ranges"] = self.ranges()
        if self._peek() is not None:
            raise self.unexpected((TOKEN_LEFT_BRACKET, TOKEN_END_OF_STREAM))
        return attributes


def _parse_attributes_prefix(data):
    """(attributes, rest) when the text starts with a KSON attribute map."""
    start = WHITESPACE_RE.match(data, 0).end()
    if not data[start : start + 1] == b"<":
        return {}, data
    parser = _Parser(data, False, "utf-8")
    parser.pos = start + 1
    try:
        attributes = parser.parse_pairs(0x3E, 0, "attribute")
    except KsonError:
        return {}, data
    rest = data[parser.pos :]
    return attributes, rest[WHITESPACE_RE.match(rest, 0).end() :]


class RichKPath(object):
    @staticmethod
    def parse(path):
        base_attributes = {}
        if isinstance(path, KsonType) and path.has_attributes():
            base_attributes = copy.deepcopy(path.attributes)
        data = path.encode("utf-8") if isinstance(path, str) else bytes(path)
        attributes, data = _parse_attributes_prefix(data)
        path_bytes, range_bytes = tokenize(data)
        if not path_bytes:
            raise KPathError("Path should be non-empty")
        if range_bytes is not None:
            attributes.update(_RangeParser(range_bytes).parse())
        base_attributes.update(attributes)
        return to_kson_type(path_bytes.decode("utf-8"), base_attributes)


def parse_kpath(path, client=None):
    return RichKPath.parse(path)



