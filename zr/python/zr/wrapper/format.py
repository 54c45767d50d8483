"""Table formats: each names itself to the system (a KSON string with attributes)
and reads and writes rows on byte streams."""

import copy
import io
import itertools
import json
import re
import struct
import sys
from collections.abc import Mapping

import zr.kson as kson
from zr.common import ZrError, update
from zr.kson import KsonEntity, KsonError, KsonType, json_to_kson, to_kson_type
from zr.kson.convert import _INT64_MIN, _UINT64_MAX, _kson_to_json


from .config import get_config
from .kpath import escape_kpath_literal
from .mappings import FrozenDict

_DEFAULT = object()


class ZrFormatError(ZrError):
    """Wrong format or data."""


class ZrFormatReadError(ZrFormatError):
    """A read failure that a broken transfer can cause (readers retry it)."""


class _ZrFormatEncodeError(UnicodeEncodeError, ZrFormatError):
    """Text of the data that the format cannot take to bytes: the format's error,
    and the codec's as well for callers that catch that; its text is the format's."""

    def __init__(self, message, cause):
        UnicodeEncodeError.__init__(self, *cause.args)
        ZrFormatError.__init__(self, message)

    __str__ = ZrError.__str__


class _ZrFormatDecodeError(UnicodeDecodeError, ZrFormatError):
    """Bytes of the data that are not text in the format's encoding: the format's
    error, and the codec's as well, which callers turn into their own advice."""

    def __init__(self, message, cause, inner_errors=None):
        UnicodeDecodeError.__init__(self, *cause.args)
        ZrFormatError.__init__(self, message, inner_errors=inner_errors)

    __str__ = ZrError.__str__


class _ZrFormatJsonError(json.JSONDecodeError, ZrFormatError):
    """Text that is not JSON: the format's error, and json's as well for callers
    that catch that."""

    def __init__(self, message, cause, inner_errors=None):
        json.JSONDecodeError.__init__(self, cause.msg, cause.doc, cause.pos)
        ZrFormatError.__init__(self, message, inner_errors=inner_errors)

    __str__ = ZrError.__str__
    # json's own would call this constructor with json's arguments; json's fields
    # are plain attributes, which the format's error keeps
    __reduce__ = ZrError.__reduce__


class _ZrFormatKeyError(KsonError, ZrFormatError):
    """A key of the JSON text that the JSON form does not take: the format's
    error, and the KSON conversion's as well for callers that catch that."""


def _kson_bindings_available():
    return kson.TYPE == "BINARY"


def _control_rows_iterator(rows, mode, table_index_column):
    return _RowsIterator(rows, mode, table_index_column)


class _RowsIterator(object):
    """Applies the control-attribute mode to a row stream."""

    def __init__(self, rows, mode, table_index_column):
        self._rows = iter(rows)
        self._mode = mode
        self._column = table_index_column
        self.table_index = 0
        self.row_index = None
        self.range_index = None
        self.key_switch = False
        self.tablet_index = None
        self._row_index_set = False
        self._pending_key_switch = False

    def get_table_index(self):
        return self.table_index

    def get_row_index(self):
        return self.row_index

    def get_range_index(self):
        return self.range_index

    def get_key_switch(self):
        return self.key_switch

    def get_tablet_index(self):
        return self.tablet_index

    def __iter__(self):
        return self

    def _control(self, attributes):
        if "table_index" in attributes:
            self.table_index = attributes["table_index"]
        if "row_index" in attributes:
            self.row_index = attributes["row_index"]
            self._row_index_set = True
        if "range_index" in attributes:
            self.range_index = attributes["range_index"]
        if "tablet_index" in attributes:
            self.tablet_index = attributes["tablet_index"]
        if attributes.get("key_switch"):
            self._pending_key_switch = True

    def __next__(self):
        while True:
            try:
                row = next(self._rows)
            except UnicodeDecodeError:
                raise ZrFormatError(
                    "Failed to decode string, it usually means that you are using python3 and store byte string "
                    "in ZR table; try to specify none encoding"
                )
            # Control rows (table switches, row and range indices, key switches) are passed on as they
            # are in mode "none"; otherwise they are consumed. Mode "row_fields" writes the table index,
            # and the row and range indices when known, into every row; mode "iterator" keeps them on the
            # iterator. A row index from a control row is the next row's; after it they count up.
            if self._mode == "none":
                return row
            attributes = _control_attributes_of(row)
            if attributes is not None:
                self._control(attributes)
                continue
            if self._mode == "row_fields":
                row[self._column] = self.table_index
                if self.row_index is not None:
                    row["@row_index"] = self.row_index
                    self.row_index += 1
                if self.range_index is not None:
                    row["@range_index"] = self.range_index
                return row
            # iterator mode
            if self._row_index_set:
                self._row_index_set = False
            elif self.row_index is not None:
                self.row_index += 1
            self.key_switch = self._pending_key_switch
            self._pending_key_switch = False
            return row


def _control_attributes_of(row):
    if isinstance(row, KsonEntity) or row is None:
        return row.attributes if isinstance(row, KsonType) else {}
    if isinstance(row, Mapping) and "$value" in row and "$attributes" in row:
        if row["$value"] is not None:
            raise ZrFormatError("Incorrect $value of table switch in JSON format")
        return row["$attributes"]
    return None


class Format(object):
    def __init__(self, name, attributes=None, raw=None, encoding=_DEFAULT):
        if not isinstance(name, str):
            raise ZrFormatError("Incorrect format %r" % (name,))
        self._name = to_kson_type(name, dict(attributes or {}))
        self._raw = raw
        self._encoding = "utf-8" if encoding is _DEFAULT else encoding
        self._encoding_given = encoding is not _DEFAULT

    def to_kson_type(self):
        """The format as the system names it: a KSON string with the format's attributes."""
        return self._name

    def name(self):
        """The format's name ("kson", "json", ...)."""
        return str(self._name)

    @property
    def attributes(self):
        """The format's attributes (the options the system reads it with)."""
        return self._name.attributes

    @attributes.setter
    def attributes(self, value):
        self._name.attributes = value

    def _is_raw(self, raw):
        return self._raw if raw is None else raw

    def is_raw_load_supported(self):
        """Whether the format can hand rows over unparsed, one byte string each."""
        return self.name() in ("dsv", "kamr", "kamred_dsv", "json", "kson", "schemaful_dsv")

    def _encode_string(self, string):
        if isinstance(string, str):
            if self._encoding is None:
                raise ZrError(
                    'Cannot encode unicode string "{0}" because encoding is not specified. '
                    'Consider passing "encoding" parameter to format constructor'.format(string)
                )
            return string.encode(self._encoding)
        if isinstance(string, bytes):
            if self._encoding is not None:
                raise ZrError(
                    'Bytes object "{0}" cannot be encoded to "{1}". Consider passing none as "encoding" '
                    "parameter to format constructor".format(string, self._encoding)
                )
            return string
        raise ZrError("Object {0} is not string object".format(string))

    def _coerce_key(self, key):
        if self._encoding is None and isinstance(key, str):
            return key.encode("utf-8")
        if self._encoding is not None and isinstance(key, bytes):
            return key.decode(self._encoding)
        return key

    def load_row(self, stream, raw=None):
        """The next row of `stream` (unparsed with `raw`), or None at its end; formats that only read whole
        streams raise ZrFormatError."""
        raise NotImplementedError()

    def load_rows(self, stream, raw=None):
        """The rows of `stream`, lazily (unparsed with `raw`); for formats with control attributes, an iterator
        that also tells the current table, row and range index."""
        raise NotImplementedError()

    def dump_row(self, row, stream, raw=None):
        """Writes one row to `stream` (as it is, a byte string, with `raw`)."""
        if self._is_raw(raw):
            stream.write(row)
        else:
            self._dump_row(row, stream)

    def _dump_row(self, row, stream):
        raise NotImplementedError()

    def dump_rows(self, rows, streams, raw=None):
        """Writes rows to `streams`: to one stream, with table switches where the rows change tables, or, given
        a list, each row to the stream of its table. With `raw` the rows are byte strings written as they are."""
        if self._is_raw(raw):
            stream = streams[0] if isinstance(streams, list) else streams
            for row in rows:
                stream.write(row)
            return
        self._dump_rows(rows, streams)

    def _dump_rows(self, rows, streams):
        stream = streams[0] if isinstance(streams, list) else streams
        for row in rows:
            self._dump_row(row, stream)

    def dumps_row(self, row):
        """One row as bytes."""
        stream = io.BytesIO()
        self.dump_row(row, stream)
        return stream.getvalue()

    def dumps_rows(self, rows, raw=None):
        """Rows as bytes."""
        stream = io.BytesIO()
        self.dump_rows(rows, stream, raw=raw)
        return stream.getvalue()

    def loads_row(self, string):
        """One row read from bytes."""
        return self.load_row(io.BytesIO(string))

    def postprocess(self, string):
        """The format's final form of written bytes (KSON re-sorts keys with `sort_keys`); others as they are."""
        return string

    def loads_node(self, string):
        """A tree node from bytes (KSON and JSON only; others raise NotImplementedError)."""
        raise NotImplementedError("Implemented only for JsonFormat and KsonFormat")

    def dumps_node(self, object):
        """A tree node as bytes (KSON and JSON only; others raise NotImplementedError)."""
        raise NotImplementedError("Implemented only for JsonFormat and KsonFormat")

    def __str__(self):
        return self.name()

    def __repr__(self):
        return kson.dumps(self._name).decode("utf-8", "replace")

    def __eq__(self, other):
        if isinstance(other, Format):
            return self._name == other._name
        return False

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash(self.name())


def _check_table_index(table_index, streams):
    if not 0 <= table_index < len(streams):
        raise ZrError("Incorrect table index", attributes={"table_index": table_index})


def _check_mode(mode):
    if mode not in ("row_fields", "iterator", "none"):
        raise ZrFormatError("Incorrect control attributes mode: {0}".format(mode))


def _assemble(defaults, attributes, options):
    result = dict(defaults)
    result.update(attributes or {})
    result.update(dict((key, value) for key, value in options.items() if value is not None))
    return result


def create_table_switch(table_index):
    """The control row that switches the rows after it to the table `table_index`."""
    switch = KsonEntity()
    switch.attributes["table_index"] = table_index
    return switch


class KsonFormat(Format):
    def __init__(
        self,
        format=None,
        control_attributes_mode=None,
        ignore_inner_attributes=None,
        table_index_column="@table_index",
        attributes=None,
        raw=None,
        always_create_attributes=None,
        encoding=_DEFAULT,
        require_kson_bindings=None,
        lazy=None,
        sort_keys=None,
    ):
        attributes = _assemble(
            {
                "format": "binary",
                "ignore_inner_attributes": False,
                "always_create_attributes": False,
                "lazy": False,
                "sort_keys": False,
            },
            attributes,
            {
                "format": format,
                "ignore_inner_attributes": ignore_inner_attributes,
                "always_create_attributes": always_create_attributes,
                "lazy": lazy,
                "sort_keys": sort_keys,
            },
        )
        if require_kson_bindings is None:
            require_kson_bindings = attributes.pop("require_kson_bindings", True)
        else:
            attributes.pop("require_kson_bindings", None)
        self._require_bindings = bool(require_kson_bindings) or bool(attributes["lazy"])
        self._mode = control_attributes_mode or "iterator"
        _check_mode(self._mode)
        self._table_index_column = table_index_column
        super(KsonFormat, self).__init__("kson", attributes, raw, encoding)

    def _check_bindings(self):
        if self._require_bindings and not _kson_bindings_available():
            raise ZrFormatError(
                "KSON bindings required. Try to use other format or install bindings. "
                'Bindings are shipped as the Debian package "corvith-zr-python-kson" and as the pip package '
                '"corvith-zr-kson-bindings".'
            )

    def _write_encoding(self):
        return self._encoding if self._encoding_given else "utf-8"

    def load_row(self, stream, raw=None):
        raise ZrFormatError("load_row is not supported in Kson")

    def load_rows(self, stream, raw=None):
        """The rows of a KSON list fragment, lazily (the native module is required unless the format allows
        without); see `Format.load_rows`."""
        self._check_bindings()
        kwargs = {
            "kson_type": "list_fragment",
            "always_create_attributes": self.attributes["always_create_attributes"],
            "encoding": self._encoding,
        }
        if self.attributes["lazy"]:
            kwargs["lazy"] = True
        if self._is_raw(raw):
            return kson.load(stream, raw=True, **kwargs)
        rows = kson.load(stream, **kwargs)
        return _control_rows_iterator(rows, self._mode, self._table_index_column)

    def _rows_with_switches(self, rows):
        current = 0
        for row in rows:
            if self._mode == "row_fields" and isinstance(row, Mapping) and self._table_index_column in row:
                index = row[self._table_index_column]
                if index != current:
                    yield create_table_switch(index)
                    current = index
                row = dict(row)
                del row[self._table_index_column]
            yield row

    def _dump(self, rows, stream):
        kwargs = {"kson_format": self.attributes["format"], "kson_type": "list_fragment", "encoding": self._write_encoding()}
        if _kson_bindings_available():
            kwargs["ignore_inner_attributes"] = self.attributes["ignore_inner_attributes"]
        kson.dump(rows, stream, **kwargs)

    def _dump_row(self, row, stream):
        self._check_bindings()
        self._dump(list(self._rows_with_switches([row])), stream)

    def _dump_rows(self, rows, streams):
        self._check_bindings()
        rows = self._rows_with_switches(rows)
        if not isinstance(streams, list):
            self._dump(rows, streams)
            return
        current = 0
        buffer = []
        for row in rows:
            attributes = _control_attributes_of(row)
            if attributes is not None and "table_index" in attributes:
                if buffer:
                    self._dump(buffer, streams[current])
                    buffer = []
                current = attributes["table_index"]
                _check_table_index(current, streams)
                continue
            buffer.append(row)
        if buffer:
            _check_table_index(current, streams)
            self._dump(buffer, streams[current])

    def postprocess(self, string):
        if self.attributes["sort_keys"]:
            value = kson.loads(string, always_create_attributes=False, encoding=self._encoding)
            return kson.dumps(value, kson_format=self.attributes["format"], sort_keys=True)
        return string

    def loads_node(self, string):
        return kson.loads(string, always_create_attributes=self.attributes["always_create_attributes"], encoding=self._encoding)

    def dumps_node(self, object):
        return kson.dumps(object, kson_format=self.attributes["format"], encoding=self._write_encoding())


JSON_ENCODING_LEGACY_MODE = False

# Levels of arrays and objects that the JSON format reads and writes, within the
# reach of the interpreter's json, which descends them one frame a level, from
# the frames of a caller: deeper than the system's own JSON parser reads (256),
# and as deep as the format read before it had a bound.
JSON_NESTING_LIMIT = 512
_END = object()


class _TooDeep(Exception):
    """A map or a list nested deeper than JSON_NESTING_LIMIT: the keys and indexes
    on the way to it."""

    def __init__(self, parts):
        super().__init__(parts)
        self.parts = parts


def _container(value):
    """A new container for `value`, its items and whether it is a map; or None for
    a value that is neither a list (or tuple) nor a map."""
    if isinstance(value, (list, tuple)):
        return [], enumerate(value), False
    if isinstance(value, Mapping):
        return {}, iter(value.items()), True
    return None


# values that are never lists nor maps, told by their class alone
_SCALAR_CLASSES = frozenset([str, bytes, int, float, bool, type(None)])


def _map_tree(tree, leaf, limit=None):
    """`tree` of lists (tuples) and maps made anew, with each other value in it,
    keys included, replaced by leaf(value) in the order they are read (a key
    before its value); a map or list nested deeper than `limit` levels raises
    _TooDeep. Its own stack of frames: a tree as deep as JSON goes takes no frame
    of the interpreter per level."""
    opened = _container(tree)
    if opened is None:
        return leaf(tree)
    stack, parts = [[*opened, None]], []    # [result, items, whether a map, the key of the item open]
    scalars = _SCALAR_CLASSES
    while True:
        frame = stack[-1]
        result, items, is_map = frame[0], frame[1], frame[2]
        opened = None
        for key, value in items:   # to the first item that is a list or a map
            if is_map:
                key = leaf(key)
            if value.__class__ not in scalars:
                opened = _container(value)
                if opened is not None:
                    break
            if is_map:
                result[key] = leaf(value)
            else:
                result.append(leaf(value))
        if opened is not None:
            if limit is not None and len(stack) >= limit:
                raise _TooDeep(parts + [key])
            frame[3] = key
            parts.append(key)
            stack.append([*opened, None])
            continue
        stack.pop()
        if not stack:
            return result
        parts.pop()
        frame = stack[-1]
        if frame[2]:
            frame[0][frame[3]] = result
        else:
            frame[0].append(result)


# what a JSON text says, to tell the arrays and objects open at a place: a
# string whole (to its end, where it has none), or a bracket
_JSON_TOKENS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?|[\[\]{}]')


def _open_brackets(text, end=None, limit=None):
    """The brackets of arrays and objects open at `end` of the JSON `text` (at its
    end without it) and None; with `limit`, the brackets open at the first that
    opens a level past it, and where it stands."""
    opened = []
    for match in _JSON_TOKENS.finditer(text, 0, len(text) if end is None else end):
        token = match.group()
        if token == "[" or token == "{":
            opened.append(token)
            if limit is not None and len(opened) > limit:
                return opened, match.start()
        elif (token == "]" or token == "}") and opened:
            opened.pop()
    return opened, None


_JSON_STRINGS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')
_NOT_BRACKETS = re.compile(r"[^\[\]{}]+")
_LEVEL_CHANGE = {"[": 1, "{": 1, "]": -1, "}": -1}


def _nesting(text):
    """The most levels of arrays and objects that the JSON text `text` (which
    json has read) opens: its brackets outside strings, counted by the
    library's own loops."""
    brackets = _NOT_BRACKETS.sub("", _JSON_STRINGS.sub("", text))
    return max(itertools.accumulate(map(_LEVEL_CHANGE.__getitem__, brackets)), default=0)


def _json_error_text(kind, description, source, offset):
    """The error as the system's JSON parser words it: the description, then up
    to 30 characters (bytes, of bytes) on either side of `offset`, with 40
    before the one there, and a mark under it."""
    start = max(offset - 30, 0)
    shown = source[start:offset + 30]
    if isinstance(shown, (bytes, bytearray)):
        shown = "".join(chr(byte) if 0x20 <= byte < 0x7F or byte in (0x0A, 0x0D) else "?" for byte in shown)
    shown = shown.replace("\n", " ").replace("\r", " ")
    return "{} error: {}\n{}{}\n{}(right here) ------^\n".format(
        kind, description, " " * (40 - (offset - start)), shown, " " * 21)


def _json_read_error(kind, description, source, offset, make=None, cause=None):
    """The format's error for JSON it cannot read, naming where: the line and the
    column of `offset` (bytes of bytes, characters of text) in the input."""
    newline = b"\n" if isinstance(source, (bytes, bytearray)) else "\n"
    line_start = source.rfind(newline, 0, offset) + 1
    inner = ZrError(_json_error_text(kind, description, source, offset), attributes={
        "offset": offset, "line": source.count(newline, 0, offset) + 1, "column": offset - line_start + 1})
    if make is None:
        return ZrFormatError("Error parsing JSON", inner_errors=[inner])
    return make("Error parsing JSON", cause, inner_errors=[inner])


# json's words for what it expected, and the system's parser's for the same fault
_JSON_FAULTS = {
    "Expecting value": ("parse", "unallowed token at this point in JSON text"),
    "Expecting property name enclosed in double quotes": ("parse", "invalid object key (must be a string)"),
    "Expecting ':' delimiter": ("parse", "object key and value must be separated by a colon (':')"),
    "Extra data": ("parse", "trailing garbage"),
    "Invalid control character at": ("lexical", "invalid character inside string."),
    "Invalid \\escape": ("lexical", "inside a string, '\\' occurs before a character which it may not."),
    "Invalid \\uXXXX escape": ("lexical", "invalid (non-hex) character occurs after '\\u' inside string."),
}


def _json_fault(error):
    """The kind and the description of json's error as the system's parser has
    them: at the end of the text any value cut short is "premature EOF"."""
    text, position = error.doc, error.pos
    if error.msg.startswith("Unterminated string") or error.msg.startswith("Expecting") and not text[position:].strip():
        return "parse", "premature EOF"
    if error.msg == "Expecting ',' delimiter":
        opened, _ = _open_brackets(text, position)
        if opened and opened[-1] == "{":
            return "parse", "after key and value, inside map, I expect ',' or '}'"
        return "parse", "after array element, I expect ',' or ']'"
    return _JSON_FAULTS.get(error.msg, ("parse", error.msg[:1].lower() + error.msg[1:]))


def _deeper_than(tree, limit):
    """The keys and indexes on the way to the first map or list of `tree` nested
    deeper than `limit` levels, or None."""
    if not isinstance(tree, (list, tuple, Mapping)):
        return None
    stack, parts = [_items(tree)], []
    while stack:
        entry = next(stack[-1], _END)
        if entry is _END:
            stack.pop()
            if parts:
                parts.pop()
        elif isinstance(entry[1], (list, tuple, Mapping)):
            if len(stack) >= limit:
                return parts + [entry[0]]
            parts.append(entry[0])
            stack.append(_items(entry[1]))
    return None


def _items(container):
    return iter(container.items()) if isinstance(container, Mapping) else enumerate(container)


# a number of the JSON text whole, or a string whole (whose digits are none)
_JSON_NUMBERS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?|-?[0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?')


def _first_integer(text, outside):
    """Where the first integer of the JSON text `text` stands whose digits (a
    text, its "-" too) `outside` refuses, or None."""
    for match in _JSON_NUMBERS.finditer(text):
        token = match.group()
        if token[0] != '"' and token.lstrip("-").isdigit() and outside(token):
            return match.start()
    return None


def _too_long_integer(text):
    """Where the first integer of the JSON text `text` stands that has more
    digits than the interpreter reads in an integer, or None."""
    limit = sys.get_int_max_str_digits()
    if not limit:
        return None
    return _first_integer(text, lambda token: len(token) - (token[0] == "-") > limit)


# the digits of an integer that may lie outside what a value holds (2**63 has 19)
_LONG_DIGITS = re.compile(r"[0-9]{19}")


def _integer_out_of_range(text):
    """Where the first integer of the JSON text `text` stands that no value
    holds (below -2**63 or above 2**64 - 1), or None. A text with no run of 19
    digits has none, and is looked at no further."""
    if _LONG_DIGITS.search(text) is None:
        return None
    return _first_integer(text, lambda token: len(token) - (token[0] == "-") >= 19 and not (
        _INT64_MIN <= int(token) <= _UINT64_MAX))


def _parse_json(data):
    """The value of the JSON text `data` (bytes in UTF-8, UTF-16 or UTF-32, or
    text), read as json reads it; bytes that are not text, text that is not
    JSON, an integer of more digits than the interpreter reads and nesting deeper
    than JSON_NESTING_LIMIT are the format's errors, worded as the system's JSON
    parser words them and naming where they stand: in the bytes read, where
    they are bytes."""
    encoding = None
    if isinstance(data, (bytes, bytearray)):
        encoding = json.detect_encoding(data)
        try:
            text = bytes(data).decode(encoding, "surrogatepass")
        except UnicodeDecodeError as error:
            raise _json_read_error("lexical", "invalid bytes in UTF8 string.", data, error.start, _ZrFormatDecodeError,
                                   error) from error
    else:
        text = data

    def error_at(position, kind, description, make=None, cause=None):
        if encoding is None:
            return _json_read_error(kind, description, text, position, make, cause)
        # the bytes of the characters before it, a byte order mark included
        offset = len(text[:position].encode(encoding, "surrogatepass"))
        return _json_read_error(kind, description, data, offset, make, cause)

    try:
        tree = json.loads(text)
    except json.JSONDecodeError as error:
        kind, description = _json_fault(error)
        raise error_at(error.pos, kind, description, _ZrFormatJsonError, error) from error
    except RecursionError:
        too_deep = True
    except ValueError as error:
        position = _too_long_integer(text)
        if position is None:
            raise
        raise error_at(position, "parse", "integer overflow", _ZrFormatJsonError,
                       json.JSONDecodeError(str(error), text, position)) from error
    else:
        # a text of fewer brackets than levels of the bound is within it,
        # whatever they hold
        too_deep = text.count("[") + text.count("{") > JSON_NESTING_LIMIT and _nesting(text) > JSON_NESTING_LIMIT
    if not too_deep:
        # what the system's parser refuses as well: a number no value holds
        position = _integer_out_of_range(text)
        if position is not None:
            raise error_at(position, "parse", "integer overflow", _ZrFormatJsonError,
                           json.JSONDecodeError("integer overflow", text, position))
    if too_deep:
        _, position = _open_brackets(text, limit=JSON_NESTING_LIMIT)
        if position is None:  # the caller's own frames left json too few
            raise ZrFormatError("Error parsing JSON", inner_errors=[ZrError(
                "parse error: nesting of arrays and objects deeper than the interpreter's json reads from here")])
        raise error_at(position, "parse", "nesting of arrays and objects deeper than {} levels".format(
            JSON_NESTING_LIMIT)) from None
    return tree


def _move_into_stream(error, offset, lines):
    """Moves the place that the format's `error` for a line of a stream names to
    where the line stands in the stream: after `offset` bytes (characters, of
    text) and `lines` lines."""
    for inner in error.inner_errors:
        attributes = inner.attributes
        if "offset" in attributes and "line" in attributes:
            attributes["offset"] += offset
            attributes["line"] += lines


def _json_write_error(parts):
    return ZrFormatError("JSON maximal depth exceeded {}".format(JSON_NESTING_LIMIT),
                         attributes={"path": _kpath_of(parts)})


def _dumps_json(tree):
    """The JSON text of `tree`, whose nesting the caller has held to the bound."""
    try:
        return json.dumps(tree).encode("utf-8")
    except RecursionError:
        pass
    # the caller's own frames left json too few
    raise ZrFormatError("JSON nesting is deeper than the interpreter's json writes from here") from None


class JsonFormat(Format):
    def __init__(
        self,
        control_attributes_mode=None,
        table_index_column="@table_index",
        attributes=None,
        raw=None,
        enable_ujson=False,
        encoding=_DEFAULT,
        encode_utf8=None,
    ):
        attributes = dict(attributes or {})
        if encode_utf8 is not None:
            attributes["encode_utf8"] = encode_utf8
        self._mode = control_attributes_mode or "iterator"
        _check_mode(self._mode)
        self._table_index_column = table_index_column
        super(JsonFormat, self).__init__("json", attributes, raw, encoding)
        self._encode_utf8 = attributes.get("encode_utf8", True)
        self._legacy = JSON_ENCODING_LEGACY_MODE and not self._encoding_given

    def _write_encoding(self):
        return self._encoding if self._encoding_given else "utf-8"

    # Strings in the system's JSON form: one character per byte.

    def _decode_tree(self, tree):
        if self._legacy or (self._encode_utf8 is False and self._encoding == "utf-8"):
            return tree

        def convert_string(text):
            raw = text.encode("utf-8" if self._encode_utf8 is False else "latin-1")
            return raw if self._encoding is None else raw.decode(self._encoding)

        def convert(value):
            return convert_string(value) if isinstance(value, str) else value

        try:
            return _map_tree(tree, convert)
        except UnicodeError as error:
            raise self._text_error(tree, convert_string) from error

    def _text_error(self, tree, convert_string):
        """The format's error for the first string of `tree` (its keys included)
        that `convert_string` refuses, naming where it stands."""
        where, error = _first_refused_string(tree, convert_string)
        if isinstance(error, UnicodeEncodeError):
            symbol = "{!r} (U+{:04X}) at character {} of {}".format(
                error.object[error.start], ord(error.object[error.start]), error.start, where)
            if self._encode_utf8 is False:  # a lone surrogate
                return _ZrFormatEncodeError("Cannot encode {} as {}: {}".format(symbol, error.encoding, error.reason),
                                            error)
            # as the native side says it
            return _ZrFormatEncodeError("Unicode symbols with codes greater than 255 are not supported: {}; consider "
                                        "using encode_utf8=false in format options".format(symbol), error)
        if self._encode_utf8 is False:
            read, advice = "", "name the data's encoding, or encoding=None for byte strings"
        else:
            read = " once each of its characters stands for a byte"
            advice = "consider using encode_utf8=false in format options for text, or encoding=None for byte strings"
        return _ZrFormatDecodeError("{} is not {} text{}: byte 0x{:02x} at offset {}: {}; {}".format(
            where[0].upper() + where[1:], error.encoding, read, error.object[error.start], error.start, error.reason,
            advice), error)

    def _encode_tree(self, tree):
        if self._legacy:
            return tree
        encoding = self._write_encoding()

        def convert_text(text):
            if self._encode_utf8 is False:
                if encoding != "utf-8":
                    raise ZrFormatError("Cannot dump unicode string with encoding != utf-8 and encode_utf8 == False")
                return text
            if encoding is None:
                text.encode("ascii")
                return text
            return text.encode(encoding).decode("latin-1")

        def convert_bytes(data):
            if self._encode_utf8 is False:
                try:
                    return data.decode("ascii")
                except UnicodeDecodeError:
                    raise ZrFormatError("Cannot interpret binary non-ascii string as bytes when 'encode_utf8' disabled")
            return data.decode("latin-1")

        def convert(value):
            if isinstance(value, str):
                return convert_text(str.__str__(value))
            if isinstance(value, bytes):
                return convert_bytes(bytes(value))
            return value

        return _map_tree(tree, convert, JSON_NESTING_LIMIT)

    def _json_form(self, value):
        # where strings are bytes, a byte string is written by the format's rule
        # for bytes (a character for each byte), as it was read, not as UTF-8 text
        return _kson_to_json(value, byte_strings=self._encoding is None)

    def _json(self, tree):
        """The JSON text of a row or a node in the JSON form, nested no deeper
        than JSON_NESTING_LIMIT."""
        try:
            tree = self._encode_tree(tree)
            if self._legacy:
                parts = _deeper_than(tree, JSON_NESTING_LIMIT)
                if parts is not None:
                    raise _TooDeep(parts)
        except _TooDeep as too_deep:
            raise _json_write_error(too_deep.parts) from None
        return _dumps_json(tree)

    def _loads(self, line):
        return self._decode_tree(_parse_json(line))

    def load_row(self, stream, raw=None):
        """The next non-empty line's row, or None at the stream's end."""
        line = stream.readline()
        if not line:
            return None
        if self._is_raw(raw):
            return line
        return self._loads(line)

    def _lines(self, stream):
        for line in stream:
            if line.strip():
                yield line

    def _rows(self, stream):
        # an error names where it stands in the stream, not in its line
        offset = number = 0
        for line in stream:
            if line.strip():
                try:
                    row = self._loads(line)
                except ZrFormatError as error:
                    _move_into_stream(error, offset, number)
                    raise
                yield row
            offset += len(line)
            number += 1

    def load_rows(self, stream, raw=None):
        if self._is_raw(raw):
            return self._lines(stream)
        return _control_rows_iterator(self._rows(stream), self._mode, self._table_index_column)

    def _dumps(self, row):
        return self._json(self._json_form(row) if isinstance(row, KsonType) else row)

    def _dump_row(self, row, stream):
        stream.write(self._dumps(row) + b"\n")

    def _dump_rows(self, rows, streams):
        current = 0
        single = not isinstance(streams, list)
        for row in rows:
            if self._mode == "row_fields" and isinstance(row, Mapping) and self._table_index_column in row:
                index = row[self._table_index_column]
                row = dict(row)
                del row[self._table_index_column]
                if index != current:
                    current = index
                    if single:
                        streams.write(self._dumps({"$value": None, "$attributes": {"table_index": index}}) + b"\n")
            if not single:
                attributes = row.get("$attributes") if isinstance(row, Mapping) and "$value" in row else None
                if attributes is not None and "table_index" in attributes:
                    current = attributes["table_index"]
                    _check_table_index(current, streams)
                    continue
                _check_table_index(current, streams)
                self._dump_row(row, streams[current])
            else:
                self._dump_row(row, streams)

    def dumps_row(self, row):
        return self._dumps(row)

    def loads_node(self, string):
        source = _parse_json(string)
        tree = self._decode_tree(source)
        try:
            return json_to_kson(tree, use_byte_strings=self._encoding is None)
        except KsonError as error:  # a key of a single "$", which the form keeps for its own
            found = _first_refused_string(source, _any_string, convert_key=_not_dollar_key, value_form=True,
                                          refusal=_DollarKey)
            if found is None:
                # a key whose characters the encoding read as one that begins
                # with "$", named as it read it
                found = _first_refused_string(tree, _any_string, convert_key=_not_dollar_key, value_form=True,
                                              refusal=_DollarKey)
            where = "a key" if found is None else found[0]
            raise _ZrFormatKeyError("{}: {} in the JSON text; a key that begins with \"$\" is written with "
                                    "\"$$\"".format(error.message, where)) from error
        except UnicodeError as error:  # byte strings' keys are ASCII, as the text's keys are
            found = _first_refused_string(source, str, convert_key=_ascii_key, value_form=True)
            if found is None:
                raise
            raise _key_error(*found, error) from error

    def dumps_node(self, object):
        return self._json(self._json_form(object))

    def __getstate__(self):
        return self.__dict__.copy()


def _first_refused_string(value, convert_string, convert_key=None, value_form=False, refusal=UnicodeError):
    """(where it stands, the error, a `refusal`) for the first string of `value`,
    keys included and in the order they are read, that `convert_string` refuses
    (or `convert_key`, for keys, when given), or None; where is told by the path
    of the string ("/rows/0/name"). With `value_form` a map that holds "$value"
    is read as the JSON form of a value with attributes is: its other keys are
    not, and "$value" and "$attributes" are the form's, not keys."""
    # `parts` holds the keys and indexes on the way down, the path text being
    # made only for the string found: made for every value, it would cost the
    # length of the path for each, long keys times many values
    if convert_key is None:
        convert_key = convert_string

    def refused(convert, text):
        try:
            convert(text)
        except refusal as error:
            return error
        return None

    def items(container):
        # the items, and whether their keys are keys
        if not isinstance(container, dict):
            return enumerate(container), False
        if value_form and ("$value" in container or b"$value" in container):
            form = ("$value", "$attributes") if "$value" in container else (b"$value", b"$attributes")
            return iter([(key, container[key]) for key in form if key in container]), False
        return iter(container.items()), True

    if isinstance(value, str):
        error = refused(convert_string, value)
        return None if error is None else ("the string", error)
    if not isinstance(value, (list, dict)):
        return None
    stack, parts = [items(value)], []   # the maps and lists on the way down, their items
    while stack:
        entries, is_map = stack[-1]
        entry = next(entries, _END)
        if entry is _END:
            stack.pop()
            if parts:
                parts.pop()
            continue
        key, item = entry
        if is_map:
            error = refused(convert_key, key)
            if error is not None:
                where = ' of the map at "{}"'.format(_kpath_of(parts)) if parts else ""
                return "the key {!r}{}".format(key, where), error
        if isinstance(item, str):
            error = refused(convert_string, item)
            if error is not None:
                return 'the string at "{}"'.format(_kpath_of(parts + [key])), error
        elif isinstance(item, (list, dict)):
            parts.append(key)
            stack.append(items(item))
    return None


def _ascii_key(key):
    key.encode("ascii")


class _DollarKey(Exception):
    pass


def _not_dollar_key(key):
    # "$$" escapes a key's own "$"
    if isinstance(key, bytes):
        key = key.decode("latin-1")
    if key.startswith("$") and not key.startswith("$$"):
        raise _DollarKey()


def _any_string(text):
    pass


def _key_error(where, error, cause):
    """The format's error for a key of the text that is not ASCII, where strings
    are bytes: `error` is the text's key refused, `cause` the codec's error that
    reading the key as bytes gave. The format's error is of the codec's kind, so
    that callers that caught the codec's bare error (a UnicodeDecodeError) still
    do."""
    symbol = error.object[error.start]
    kind = _ZrFormatDecodeError if isinstance(cause, UnicodeDecodeError) else _ZrFormatEncodeError
    return kind("{} is not ASCII text: {!r} (U+{:04X}) at character {}; keys are ASCII when strings are bytes "
                "(encoding=None)".format(where[0].upper() + where[1:], symbol, ord(symbol), error.start), cause)


def _kpath_of(parts):
    # a key of bytes as the JSON text has it, a character for each byte
    return "".join("/" + (escape_kpath_literal(part.decode("latin-1") if isinstance(part, bytes) else part)
                          if isinstance(part, (str, bytes)) else str(part)) for part in parts)


def _escape_dsv(value, specials):
    value = value.replace(b"\\", b"\\\\")
    for raw, escaped in specials:
        value = value.replace(raw, escaped)
    return value


_DSV_VALUE_ESCAPES = [(b"\n", b"\\n"), (b"\r", b"\\r"), (b"\t", b"\\t"), (b"\0", b"\\0")]
_DSV_KEY_ESCAPES = _DSV_VALUE_ESCAPES + [(b"=", b"\\=")]


def _unescape_dsv(value, specials):
    result = bytearray()
    index = 0
    table = dict((escaped[1:2], raw) for raw, escaped in specials)
    while index < len(value):
        byte = value[index : index + 1]
        if byte == b"\\" and index + 1 < len(value):
            following = value[index + 1 : index + 2]
            result += table.get(following, following)
            index += 2
            continue
        result += byte
        index += 1
    return bytes(result)


class DsvFormat(Format):
    def __init__(
        self,
        enable_escaping=None,
        enable_table_index=None,
        table_index_column=None,
        attributes=None,
        raw=None,
        encoding=_DEFAULT,
    ):
        attributes = _assemble(
            {"enable_escaping": True, "enable_table_index": False, "table_index_column": "@table_index"},
            attributes,
            {
                "enable_escaping": enable_escaping,
                "enable_table_index": enable_table_index,
                "table_index_column": table_index_column,
            },
        )
        super(DsvFormat, self).__init__("dsv", attributes, raw, encoding)

    def _decode(self, value):
        return value if self._encoding is None else value.decode(self._encoding)

    def _parse(self, line):
        escaping = self.attributes["enable_escaping"]
        row = {}
        for field in line.rstrip(b"\n").split(b"\t"):
            if not field:
                continue
            if escaping:
                # The key ends at the first "=" that is not escaped, i.e. not preceded by an odd number of
                # backslashes; a field without one is a key with an empty value.
                index = 0
                while True:
                    index = field.find(b"=", index)
                    if index == -1:
                        break
                    backslashes = 0
                    probe = index - 1
                    while probe >= 0 and field[probe] == 0x5C:
                        backslashes += 1
                        probe -= 1
                    if backslashes % 2 == 0:
                        break
                    index += 1
                if index == -1:
                    key, value = field, b""
                else:
                    key, value = field[:index], field[index + 1 :]
                key = _unescape_dsv(key, _DSV_KEY_ESCAPES)
                value = _unescape_dsv(value, _DSV_VALUE_ESCAPES)
            else:
                key, _, value = field.partition(b"=")
            key = self._decode(key)
            value = self._decode(value)
            row[key] = value
        if self.attributes["enable_table_index"]:
            column = self._coerce_key(self.attributes["table_index_column"])
            if column in row:
                row[column] = int(row[column])
        return row

    def load_row(self, stream, raw=None):
        line = stream.readline()
        if not line:
            return None
        return line if self._is_raw(raw) else self._parse(line)

    def load_rows(self, stream, raw=None):
        for line in stream:
            yield line if self._is_raw(raw) else self._parse(line)

    def _to_bytes(self, value):
        if isinstance(value, (str, bytes)):
            return self._encode_string(value) if not (isinstance(value, str) and self._encoding is None) else value.encode("utf-8")
        return str(value).encode("ascii")

    def _dump_row(self, row, stream):
        if not row:
            return
        escaping = self.attributes["enable_escaping"]
        fields = []
        for key, value in row.items():
            key = self._to_bytes(key)
            value = self._to_bytes(value)
            if escaping:
                key = _escape_dsv(key, _DSV_KEY_ESCAPES)
                value = _escape_dsv(value, _DSV_VALUE_ESCAPES)
            fields.append(key + b"=" + value)
        stream.write(b"\t".join(fields) + b"\n")


class KamrFormat(Format):
    def __init__(
        self,
        has_subkey=None,
        lenval=None,
        field_separator=None,
        record_separator=None,
        enable_table_index=None,
        attributes=None,
        raw=None,
        encoding=_DEFAULT,
        name="kamr",
    ):
        attributes = _assemble(
            {"has_subkey": False, "lenval": False, "fs": "\t", "rs": "\n", "enable_table_index": False},
            attributes,
            {
                "has_subkey": has_subkey,
                "lenval": lenval,
                "fs": field_separator,
                "rs": record_separator,
                "enable_table_index": enable_table_index,
            },
        )
        super(KamrFormat, self).__init__(name, attributes, raw, encoding)

    def _record(self, fields, table_index, row_index):
        # The record class of the compatibility modes.
        from .kamr_record import Record

        record = Record(*fields)
        record.tableIndex = table_index
        record.recordIndex = row_index
        return record

    def _read_lenval_field(self, stream, required):
        header = stream.read(4)
        if not header:
            if required:
                raise ZrFormatError("Incomplete record in kamr lenval")
            return None
        if len(header) < 4:
            raise ZrFormatError("Incomplete record in kamr lenval")
        return struct.unpack("i", header)[0]

    def _load_lenval(self, stream):
        field_count = 3 if self.attributes["has_subkey"] else 2
        table_index = 0
        row_index = None
        while True:
            fields = []
            while len(fields) < field_count:
                length = self._read_lenval_field(stream, required=bool(fields))
                if length is None:
                    return
                if length < 0 and not fields:
                    value = self._read_lenval_field(stream, required=True)
                    if length == -1:
                        table_index = value
                    elif length == -4:
                        row_index = value
                    continue
                data = stream.read(length)
                if len(data) != length:
                    raise ZrFormatReadError(
                        "Incorrect length field in kamr lenval,     expected {0}, received {1}".format(length, len(data))
                    )
                fields.append(data)
            yield self._record(fields, table_index, row_index)
            if row_index is not None:
                row_index += 1

    def _load_delimited(self, stream):
        if self.attributes["rs"] != "\n":
            raise NotImplementedError("Implemented just for standard terminator ('\\n')")
        separator = self.attributes["fs"].encode("utf-8")
        field_count = 3 if self.attributes["has_subkey"] else 2
        table_index = 0
        row_index = None
        control_in_row = 0
        for line in stream:
            line = line.rstrip(b"\n")
            fields = line.split(separator, field_count - 1)
            if len(fields) == 1:
                if control_in_row == 0:
                    table_index = int(fields[0])
                else:
                    row_index = int(fields[0])
                control_in_row += 1
                continue
            control_in_row = 0
            yield self._record(fields, table_index, row_index)
            if row_index is not None:
                row_index += 1

    def _raw_delimited(self, stream):
        rest = b""
        while True:
            block = stream.read(1024 * 1024)
            if not block:
                break
            pieces = (rest + block).split(b"\n")
            rest = pieces.pop()
            for piece in pieces:
                yield piece + b"\n"
        if rest:
            yield rest + b"\n"

    def load_row(self, stream, raw=None):
        return next(iter(self.load_rows(stream, raw=raw)), None)

    def load_rows(self, stream, raw=None):
        if self.attributes["lenval"]:
            return self._load_lenval(stream)
        if self._is_raw(raw):
            return self._raw_delimited(stream)
        return self._load_delimited(stream)

    def _fields(self, record):
        fields = [record.key]
        if self.attributes["has_subkey"]:
            fields.append(record.subkey)
        fields.append(record.value)
        return [field if isinstance(field, bytes) else str(field).encode("utf-8") for field in fields]

    def _write_record(self, record, stream):
        fields = self._fields(record)
        if self.attributes["lenval"]:
            stream.write(b"".join(struct.pack("i", len(field)) + field for field in fields))
        else:
            stream.write(
                self.attributes["fs"].encode("utf-8").join(fields) + self.attributes["rs"].encode("utf-8")
            )

    def _dump_row(self, row, stream):
        self._write_record(row, stream)

    def _dump_rows(self, rows, streams):
        current = 0
        for record in rows:
            index = getattr(record, "tableIndex", 0) or 0
            if isinstance(streams, list):
                _check_table_index(index, streams)
                self._write_record(record, streams[index])
                continue
            if index != current:
                if self.attributes["lenval"]:
                    streams.write(struct.pack("ii", -1, index))
                else:
                    streams.write(str(index).encode("ascii") + b"\n")
                current = index
            self._write_record(record, streams)


class KamredDsvFormat(KamrFormat):
    def __init__(self, key_column_names=None, subkey_column_names=None, attributes=None, raw=None, **kwargs):
        attributes = dict(attributes or {})
        if key_column_names is not None:
            attributes["key_column_names"] = key_column_names
        if subkey_column_names is not None:
            attributes["subkey_column_names"] = subkey_column_names
        if "key_column_names" not in attributes:
            raise ZrFormatError("KamredDsvFormat requires 'key_column_names' attribute")
        attributes.setdefault("subkey_column_names", [])
        super(KamredDsvFormat, self).__init__(attributes=attributes, raw=raw, name="kamred_dsv", **kwargs)


class SchemafulDsvFormat(Format):
    def __init__(
        self,
        columns=None,
        enable_escaping=None,
        enable_table_index=None,
        table_index_column=None,
        attributes=None,
        raw=None,
        encoding=_DEFAULT,
    ):
        attributes = _assemble(
            {"enable_escaping": True, "enable_table_index": False, "table_index_column": "@table_index"},
            attributes,
            {
                "columns": columns,
                "enable_escaping": enable_escaping,
                "enable_table_index": enable_table_index,
                "table_index_column": table_index_column,
            },
        )
        if "columns" not in attributes:
            raise ZrError('Attribute "columns" is required for scheduler_dsv format')
        super(SchemafulDsvFormat, self).__init__("schemaful_dsv", attributes, raw, encoding)

    def _columns(self):
        columns = list(self.attributes["columns"])
        if self.attributes["enable_table_index"]:
            columns = [self.attributes["table_index_column"]] + columns
        return columns

    def _parse(self, line):
        values = line.rstrip(b"\n").split(b"\t")
        row = {}
        for column, value in zip(self._columns(), values):
            if self.attributes["enable_escaping"]:
                value = _unescape_dsv(value, _DSV_VALUE_ESCAPES)
            row[self._coerce_key(column)] = value if self._encoding is None else value.decode(self._encoding)
        if self.attributes["enable_table_index"]:
            column = self._coerce_key(self.attributes["table_index_column"])
            row[column] = int(row[column])
        return row

    def load_row(self, stream, raw=None):
        line = stream.readline()
        if not line or not line.strip(b"\n"):
            return None
        return line if self._is_raw(raw) else self._parse(line)

    def load_rows(self, stream, raw=None):
        for line in stream:
            if not line.strip(b"\n"):
                return
            yield line if self._is_raw(raw) else self._parse(line)

    def _dump_row(self, row, stream):
        values = []
        if self.attributes["enable_table_index"]:
            values.append(str(row[self.attributes["table_index_column"]]).encode("ascii"))
        for column in self.attributes["columns"]:
            value = row[self._coerce_key(column)]
            value = value if isinstance(value, bytes) else str(value).encode(self._encoding or "utf-8")
            if self.attributes["enable_escaping"]:
                value = _escape_dsv(value, _DSV_VALUE_ESCAPES)
            values.append(value)
        stream.write(b"\t".join(values) + b"\n")


class BriskFormat(Format):
    def __init__(self, schemas=None, schema_registry=None, attributes=None, raw=None):
        attributes = dict(attributes or {})
        if schemas is not None:
            attributes["table_brisk_schemas"] = schemas
        if schema_registry is not None:
            attributes["brisk_schema_registry"] = schema_registry
        self._init_args = (schemas, schema_registry, attributes, raw)
        super(BriskFormat, self).__init__("brisk", attributes, raw, encoding=None)
        self._schemas = None

    def get_schemas(self):
        """The table schemas of the format as native Brisk schemas, built once; without the native module raises
        ZrError."""
        from . import brisk

        brisk.check_brisk_bindings()
        if self._schemas is None:
            from zr.brisk import BriskSchema

            registry = self.attributes.get("brisk_schema_registry")
            self._schemas = [
                BriskSchema([schema], registry, "@range_index", "@row_index")
                for schema in self.attributes.get("table_brisk_schemas", [])
            ]
        return self._schemas

    def load_row(self, stream, raw=None):
        raise ZrFormatError("load_row is not supported in Brisk")

    def load_rows(self, stream, raw=None):
        from . import brisk

        return brisk.load(stream, self.get_schemas(), "@range_index", "@row_index", raw=bool(self._is_raw(raw)))

    def _dump_rows(self, rows, streams):
        from . import brisk

        brisk.dump(rows, streams if isinstance(streams, list) else [streams], self.get_schemas())

    def _dump_row(self, row, stream):
        self._dump_rows([row], stream)

    def __reduce__(self):
        return (BriskFormat, self._init_args)


class StructuredBriskFormat(Format):
    def __init__(self, py_schemas, for_reading, raw=None):
        if raw:
            raise ZrFormatError("Raw mode is not allowed in StructuredBriskFormat")
        from .schema import _row_py_schema_to_brisk_schema, _validate_py_schema, check_schema_module_available

        check_schema_module_available()
        self._py_schemas = py_schemas
        self._for_reading = for_reading
        brisk_schemas = []
        for py_schema in py_schemas:
            _validate_py_schema(py_schema, for_reading=for_reading)
            brisk_schemas.append(_row_py_schema_to_brisk_schema(py_schema, for_reading=for_reading))
        super(StructuredBriskFormat, self).__init__("brisk", {"table_brisk_schemas": brisk_schemas}, raw, encoding=None)

    def load_row(self, stream, raw=None):
        raise ZrFormatError("load_row is not supported in StructuredBriskFormat")

    def _brisk_schema_objects(self):
        from zr.brisk import BriskSchema

        return [BriskSchema([schema]) for schema in self.attributes["table_brisk_schemas"]]

    def load_rows(self, stream, raw=None):
        from . import brisk

        return brisk.load_structured(stream, self._py_schemas, self._brisk_schema_objects())

    def _dump_rows(self, rows, streams):
        from . import brisk

        streams = streams if isinstance(streams, list) else [streams]
        brisk.dump_structured(rows, streams, self._py_schemas, self._brisk_schema_objects())


class CppUninitializedFormat(Format):
    def __init__(self):
        super(CppUninitializedFormat, self).__init__("cpp_uninitialized_format")

    def load_row(self, stream, raw=None):
        raise ZrFormatError("load_row is not supported in CppUninitializedFormat")

    def load_rows(self, stream, raw=None):
        """Raises ZrFormatError: this format only stands for the one native jobs choose."""
        raise ZrFormatError("load_row is not supported in CppUninitializedFormat")


_FORMATS = {
    "kamr": KamrFormat,
    "dsv": DsvFormat,
    "kamred_dsv": KamredDsvFormat,
    "schemaful_dsv": SchemafulDsvFormat,
    "kson": KsonFormat,
    "json": JsonFormat,
    "brisk": BriskFormat,
}


def create_format(kson_name, attributes=None, **kwargs):
    """The format named by `kson_name` ("json", "<format=text>kson", a KSON string with attributes, ...), its
    attributes merged over `attributes`; an unknown name raises ZrFormatError."""
    import warnings

    from zr.common import ZrDeprecationWarning

    if attributes is not None:
        warnings.warn("Specifying attributes separately is deprecated", ZrDeprecationWarning)
    attributes = copy.deepcopy(attributes) if attributes is not None else {}
    if isinstance(kson_name, KsonType) and kson_name.has_attributes():
        attributes = update(attributes, kson_name.attributes)
    text = str.__str__(kson_name) if isinstance(kson_name, str) else kson_name
    if isinstance(text, str) and text.lstrip().startswith("<"):
        parsed = kson.loads(text.encode("utf-8"), always_create_attributes=True)
        attributes = update(attributes, dict(parsed.attributes))
        name = str.__str__(parsed)
    else:
        name = text
    if name not in _FORMATS:
        raise ZrFormatError("Incorrect format " + str(name))
    return _FORMATS[name](attributes=attributes, **kwargs)


def _format_from_option(format, client):
    if format is None:
        format = get_config(client)["tabular_data_format"]
    if isinstance(format, str):
        format = create_format(format)
    return format


def loads_row(string, format=None, client=None):
    """One row read from bytes in `format` (the configured table format by default)."""
    return _format_from_option(format, client).loads_row(string)


def dumps_row(row, format=None, client=None):
    """One row as bytes in `format` (the configured table format by default)."""
    return _format_from_option(format, client).dumps_row(row)


def extract_key(rec, fields):
    """The key of a row: a record's own key, or the frozen map of the columns `fields` it has."""
    if hasattr(rec, "key") and not isinstance(rec, Mapping):
        return rec.key
    return FrozenDict((key, rec[key]) for key in fields if key in rec)



