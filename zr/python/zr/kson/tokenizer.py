"""Token types and character classes shared by the KSON reader and the KPath
parser, and the KSON lexer over a byte string."""

import re
import struct

from .common import KsonError

TOKEN_LITERAL = 0
TOKEN_SLASH = 1
TOKEN_AMPERSAND = 2
TOKEN_AT = 3
TOKEN_ASTERISK = 4
TOKEN_START_OF_STREAM = 5
TOKEN_END_OF_STREAM = 6
TOKEN_RANGE = 7
TOKEN_SEMICOLON = 8
TOKEN_EQUALS = 9
TOKEN_LEFT_BRACE = 10
TOKEN_RIGHT_BRACE = 11
TOKEN_HASH = 12
TOKEN_LEFT_BRACKET = 13
TOKEN_RIGHT_BRACKET = 14
TOKEN_LEFT_ANGLE = 15
TOKEN_RIGHT_ANGLE = 16
TOKEN_LEFT_PARENTHESIS = 17
TOKEN_RIGHT_PARENTHESIS = 18
TOKEN_COLON = 19
TOKEN_COMMA = 20
TOKEN_STRING = 21
TOKEN_INT64 = 22
TOKEN_UINT64 = 23
TOKEN_DOUBLE = 24
TOKEN_BOOLEAN = 25
TOKEN_SPECIAL = 26

TOKEN_NAMES = [
    "Literal",
    "Slash",
    "Ampersand",
    "At",
    "Asterisk",
    "Start-of-stream",
    "End-of-stream",
    "Range",
    "Semicolon",
    "Equals",
    "Left-brace",
    "Right-brace",
    "Hash",
    "Left-bracket",
    "Right-bracket",
    "Left-angle",
    "Right-angle",
    "Left-parenthesis",
    "Right-parenthesis",
    "Colon",
    "Comma",
    "String",
    "Int64",
    "Uint64",
    "Double",
    "Boolean",
    "Special",
]

CHAR_TO_TOKEN_TYPE = {
    ord(";"): TOKEN_SEMICOLON,
    ord("="): TOKEN_EQUALS,
    ord("{"): TOKEN_LEFT_BRACE,
    ord("}"): TOKEN_RIGHT_BRACE,
    ord("#"): TOKEN_HASH,
    ord("["): TOKEN_LEFT_BRACKET,
    ord("]"): TOKEN_RIGHT_BRACKET,
    ord("<"): TOKEN_LEFT_ANGLE,
    ord(">"): TOKEN_RIGHT_ANGLE,
    ord("("): TOKEN_LEFT_PARENTHESIS,
    ord(")"): TOKEN_RIGHT_PARENTHESIS,
    ord(":"): TOKEN_COLON,
    ord(","): TOKEN_COMMA,
    ord("/"): TOKEN_SLASH,
    ord("@"): TOKEN_AT,
    ord("&"): TOKEN_AMPERSAND,
    ord("*"): TOKEN_ASTERISK,
}

# The one-character tokens of KSON (the KPath characters /, @, &, * are not).
KSON_PUNCTUATION = frozenset(b"#()[]{}<>=;:,")


def char_to_token_type(byte):
    return CHAR_TO_TOKEN_TYPE.get(byte, TOKEN_END_OF_STREAM)


def escape_token_text(data):
    return "".join(chr(b) if 32 <= b < 127 else "\\x{0:02x}".format(b) for b in data)


WHITESPACE_RE = re.compile(rb"[ \t\n\r\v\f]*")
UNQUOTED_RE = re.compile(rb"[A-Za-z_][A-Za-z0-9_%.\-]*")
NUMBER_RE = re.compile(rb"[+\-0-9][0-9+\-.eEu]*")
# An octal escape is one byte: up to three digits after 0-3, up to two after
# 4-7. A hexadecimal one needs a digit; 8 and 9 are no octal escape.
_ESCAPE_RE = re.compile(rb"\\(x[0-9A-Fa-f]{1,2}|[0-3][0-7]{0,2}|[4-7][0-7]?|.)", re.DOTALL)
_SIMPLE_ESCAPES = {
    b"a": b"\a",
    b"b": b"\b",
    b"f": b"\f",
    b"n": b"\n",
    b"r": b"\r",
    b"t": b"\t",
    b"v": b"\v",
    b"\\": b"\\",
    b'"': b'"',
    b"'": b"'",
    b"?": b"?",
}

PERCENT_LITERALS = {
    ord("t"): b"true",
    ord("f"): b"false",
    ord("n"): b"nan",
    ord("i"): b"inf",
    ord("-"): b"-inf",
    ord("+"): b"+inf",
}
PERCENT_VALUES = {
    b"true": True,
    b"false": False,
    b"nan": float("nan"),
    b"inf": float("inf"),
    b"-inf": float("-inf"),
    b"+inf": float("inf"),
}

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_UINT64_MAX = 2**64 - 1
_DOUBLE = struct.Struct("<d")


class MalformedEscape(ValueError):
    def __init__(self, offset, text):
        super(MalformedEscape, self).__init__(offset, text)
        self.offset = offset
        self.text = text


def _unescape_one(match):
    body = match.group(1)
    first = body[:1]
    if first == b"x":
        if len(body) == 1:
            raise MalformedEscape(match.start(), match.group() + match.string[match.end() : match.end() + 1])
        return bytes([int(body[1:], 16)])
    if first in b"01234567":
        return bytes([int(body, 8)])
    if first in b"89":
        raise MalformedEscape(match.start(), match.group())
    return _SIMPLE_ESCAPES.get(body, body)


def unescape(raw):
    """The bytes of a quoted string's body; a malformed escape raises
    `MalformedEscape` with its offset in `raw`."""
    if b"\\" not in raw:
        return raw
    return _ESCAPE_RE.sub(_unescape_one, raw)


class Lexer(object):
    """Reads KSON tokens from a byte string. Positions are kept as offsets; line
    and column are computed only for error messages (newlines inside binary
    payloads do not count)."""

    def __init__(self, data, start=0):
        self.data = data
        self.pos = start
        self._binary_spans = []

    # Positions and errors.

    def location(self, offset):
        data = self.data
        spans = self._binary_spans
        if not spans:
            return data.count(b"\n", 0, offset) + 1, offset - (data.rfind(b"\n", 0, offset) + 1) + 1
        line = 1
        line_start = 0
        pos = data.find(b"\n", 0, offset)
        while pos != -1:
            if not any(begin <= pos < end for begin, end in spans):
                line += 1
                line_start = pos + 1
            pos = data.find(b"\n", pos + 1, offset)
        return line, offset - line_start + 1

    def error(self, message, offset=None):
        if offset is None:
            offset = self.pos
        line, position = self.location(offset)
        return KsonError(message, attributes={"line": line, "position": position, "offset": offset})

    def _binary(self, begin, end):
        if self.data.find(b"\n", begin, end) != -1:
            self._binary_spans.append((begin, end))

    # Reading.

    def skip_whitespace(self):
        self.pos = WHITESPACE_RE.match(self.data, self.pos).end()

    def read_varint(self):
        data = self.data
        result = 0
        shift = 0
        begin = self.pos
        pos = begin
        while True:
            if pos >= len(data):
                self.pos = pos
                raise self.error("Premature end-of-stream while reading varinteger in Kson")
            byte = data[pos]
            pos += 1
            result |= (byte & 0x7F) << shift
            if result > _UINT64_MAX:
                self.pos = pos
                raise self.error("Varinteger is too large for Int64 in Kson")
            if not byte & 0x80:
                break
            shift += 7
        self._binary(begin, pos)
        self.pos = pos
        return result

    def read_bytes(self, count):
        data = self.data
        begin = self.pos
        end = begin + count
        if end > len(data):
            self.pos = len(data)
            raise self.error("Premature end-of-stream while reading byte {0} out of {1}".format(len(data) - begin, count))
        self._binary(begin, end)
        self.pos = end
        return data[begin:end]

    def read_zigzag(self):
        value = self.read_varint()
        return (value >> 1) ^ -(value & 1)

    def read_binary_string(self):
        # The marker 0x01 has been consumed.
        length = self.read_zigzag()
        if length < 0:
            raise self.error("Negative length of binary string in Kson")
        return self.read_bytes(length)

    def read_quoted_string(self):
        # At the opening quote.
        data = self.data
        begin = self.pos + 1
        search = begin
        while True:
            end = data.find(b'"', search)
            if end == -1:
                self.pos = len(data)
                raise self.error("Premature end-of-stream while reading string literal in Kson")
            backslashes = 0
            probe = end - 1
            while probe >= begin and data[probe] == 0x5C:
                backslashes += 1
                probe -= 1
            if backslashes % 2 == 0:
                break
            search = end + 1
        self.pos = end + 1
        try:
            return unescape(data[begin:end])
        except MalformedEscape as error:
            raise self.error(
                "Malformed escape sequence {0} in Kson".format(escape_token_text(error.text)), begin + error.offset
            ) from None

    def read_string(self):
        """A string token (binary, quoted or unquoted) or None when the next
        token is no string."""
        data = self.data
        if self.pos >= len(data):
            return None
        byte = data[self.pos]
        if byte == 0x01:
            self.pos += 1
            return self.read_binary_string()
        if byte == 0x22:
            return self.read_quoted_string()
        match = UNQUOTED_RE.match(data, self.pos)
        if match is not None:
            self.pos = match.end()
            return match.group()
        return None

    def read_number(self):
        match = NUMBER_RE.match(self.data, self.pos)
        text = match.group()
        begin = self.pos
        self.pos = match.end()
        literal = text.decode("ascii")
        if b"e" in text or b"E" in text or b"." in text:
            try:
                return float(literal)
            except ValueError:
                raise self.error("Failed to parse Double literal {0} in Kson".format(literal), begin)
        if b"u" in text:
            try:
                if text.index(b"u") != len(text) - 1:
                    raise ValueError(literal)
                # "+" may lead, as in the native reader; "-" may not, not even before 0.
                value = int(literal[:-1])
                if value > _UINT64_MAX or literal[0] == "-":
                    raise ValueError(literal)
            except ValueError:
                raise self.error("Failed to parse Uint64 literal {0} in Kson".format(literal), begin)
            return ("u", value)
        try:
            value = int(literal)
            if value < _INT64_MIN or value > _INT64_MAX:
                raise ValueError(literal)
        except ValueError:
            raise self.error("Failed to parse Int64 literal {0} in Kson".format(literal), begin)
        return value

    def read_percent_literal(self):
        # At "%".
        data = self.data
        begin = self.pos
        choice = PERCENT_LITERALS.get(data[begin + 1]) if begin + 1 < len(data) else None
        expected = ", ".join(sorted(k.decode("ascii") for k in PERCENT_VALUES))
        if choice is None:
            got = data[begin + 1 : begin + 2]
            raise self.error(
                "Incorrect percent-preceded literal %s, expected one of %s" % (escape_token_text(got), expected),
                begin,
            )
        got = data[begin + 1 : begin + 1 + len(choice)]
        if got != choice:
            raise self.error(
                "Incorrect percent-preceded literal %s, expected one of %s" % (escape_token_text(got), expected),
                begin,
            )
        self.pos = begin + 1 + len(choice)
        return PERCENT_VALUES[choice]

    def read_double_binary(self):
        return _DOUBLE.unpack(self.read_bytes(8))[0]

    def describe_next(self):
        """(text, type) of the next token for error messages."""
        data = self.data
        if self.pos >= len(data):
            return "", TOKEN_END_OF_STREAM
        byte = data[self.pos]
        if byte in KSON_PUNCTUATION:
            return chr(byte), CHAR_TO_TOKEN_TYPE[byte]
        if byte in (0x01, 0x22) or UNQUOTED_RE.match(data, self.pos):
            return escape_token_text(data[self.pos : self.pos + 20]), TOKEN_STRING
        if byte in (0x02,):
            return escape_token_text(data[self.pos : self.pos + 1]), TOKEN_INT64
        if byte in (0x06,):
            return escape_token_text(data[self.pos : self.pos + 1]), TOKEN_UINT64
        if byte == 0x03:
            return escape_token_text(data[self.pos : self.pos + 1]), TOKEN_DOUBLE
        if byte in (0x04, 0x05, 0x25):
            return escape_token_text(data[self.pos : self.pos + 1]), TOKEN_BOOLEAN
        match = NUMBER_RE.match(data, self.pos)
        if match is not None:
            return escape_token_text(match.group()), TOKEN_INT64
        return escape_token_text(data[self.pos : self.pos + 1]), None

    def unexpected(self, expected_types):
        text, token_type = self.describe_next()
        if token_type == TOKEN_END_OF_STREAM:
            return self.error("Unexpected end of stream; expected types are {0}".format(list(expected_types)))
        if token_type is None:
            return self.error('Unexpected "{0}" while parsing node'.format(text))
        return self.error(
            'Unexpected token "{0}" of type {1}; expected types are {2}'.format(
                text, TOKEN_NAMES[token_type], [TOKEN_NAMES[t] for t in expected_types]
            )
        )
