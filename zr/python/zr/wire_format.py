"""The unversioned row wire format of RPC attachments. Private and illustrative:
an aid for first use of the RPC interface; nothing else in the client calls it."""

import io
import struct

from zr.common import ZrError

VT_NULL = 0x02
VT_INT64 = 0x03
VT_UINT64 = 0x04
VT_DOUBLE = 0x05
VT_BOOLEAN = 0x06
VT_STRING = 0x10
VT_ANY = 0x11

SERIALIZATION_ALIGNMENT = 8
NULL_ROW_MARKER = 0xFFFFFFFFFFFFFFFF
_EMPTY_ATTACHMENT = 0xFFFFFFFF

_TYPE_BY_NAME = {
    "int64": VT_INT64,
    "uint64": VT_UINT64,
    "double": VT_DOUBLE,
    "boolean": VT_BOOLEAN,
    "string": VT_STRING,
    "any": VT_ANY,
}


def align_up(size):
    return (size + SERIALIZATION_ALIGNMENT - 1) // SERIALIZATION_ALIGNMENT * SERIALIZATION_ALIGNMENT


def build_name_table_from_schema(schema):
    return [{"name": column["name"], "type": _TYPE_BY_NAME.get(column["type"])} for column in schema]


def _value_data(value, column_type, validate, encoding):
    def check(ok):
        if validate and not ok:
            raise ZrError('Cannot serialize value of type "{}" to "{}"'.format(type(value).__name__, column_type))

    if column_type == "any":
        from zr.kson import dumps

        return VT_ANY, dumps(value, encoding=encoding or "utf-8")
    if column_type in ("int64", "uint64"):
        check(isinstance(value, int) and not isinstance(value, bool))
        code = "<q" if column_type == "int64" else "<Q"
        return (VT_INT64 if column_type == "int64" else VT_UINT64), struct.pack(code, value)
    if column_type == "boolean":
        check(isinstance(value, (bool, int)))
        return VT_BOOLEAN, struct.pack("<Q", 1 if value else 0)
    if column_type == "double":
        check(isinstance(value, float))
        return VT_DOUBLE, struct.pack("<d", value)
    if column_type == "string":
        check(isinstance(value, (str, bytes)))
        if isinstance(value, str):
            if encoding is None:
                raise ZrError("Cannot encode unicode string, encoding is not specified")
            value = value.encode(encoding)
        return VT_STRING, bytes(value)
    raise ZrError('Incorrect type in schema: "{}"'.format(column_type))


def serialize_rows_to_unversioned_wire_format(stream, rows, schema, enable_value_type_validation=True, encoding="utf-8"):
    columns = dict((column["name"], (index, column)) for index, column in enumerate(schema))
    body = io.BytesIO()
    rows = list(rows)
    body.write(struct.pack("<Q", len(rows)))
    for row in rows:
        if row is None:
            raise ZrError("Row cannot be None")
        values = []
        for name, value in row.items():
            if name not in columns:
                raise ZrError('Column "{}" is not mentioned in schema'.format(name))
            column_id, column = columns[name]
            if column.get("aggregate"):
                raise ZrError('Aggregate key "{}" cannot be specified in a row'.format(name))
            if value is None:
                continue
            value_type, data = _value_data(value, column["type"], enable_value_type_validation, encoding)
            values.append(
                struct.pack("<HBBI", column_id, value_type, 0, len(data))
                + data
                + b"\0" * (align_up(len(data)) - len(data))
            )
        body.write(struct.pack("<Q", len(values)))
        for value in values:
            body.write(value)
    data = body.getvalue()
    stream.write(struct.pack("<I", len(data)))
    stream.write(data)


class AttachmentStream(object):
    """Reads the attachments after a protobuf message as one byte stream."""

    def __init__(self, response, message_size):
        if len(response) < message_size:
            raise ZrError("Proto message size is greater than received byte count")
        self._data = response
        self._pos = message_size
        self._left = 0

    def _next_attachment(self):
        while True:
            if self._pos >= len(self._data):
                return False
            if self._pos + 4 > len(self._data):
                raise ZrError("Unexpected end of stream")
            (length,) = struct.unpack_from("<I", self._data, self._pos)
            self._pos += 4
            if length == _EMPTY_ATTACHMENT or length == 0:
                continue
            self._left = length
            return True

    def read(self, size):
        if self._left == 0 and not self._next_attachment():
            return b""
        size = min(size, self._left, len(self._data) - self._pos)
        result = self._data[self._pos : self._pos + size]
        self._pos += size
        self._left -= size
        return result

    def read_exact(self, size):
        pieces = []
        while size > 0:
            piece = self.read(size)
            if not piece:
                raise ZrError("Unexpected end of stream")
            pieces.append(piece)
            size -= len(piece)
        return b"".join(pieces)


def deserialize_rows_from_unversioned_wire_format(stream, column_names, skip_none_values=True, encoding="utf-8"):
    (row_count,) = struct.unpack("<Q", stream.read_exact(8))
    rows = []
    for _ in range(row_count):
        (value_count,) = struct.unpack("<Q", stream.read_exact(8))
        if value_count == NULL_ROW_MARKER:
            rows.append(None)
            continue
        row = {}
        for _ in range(value_count):
            column_id, value_type, flags, length = struct.unpack("<HBBI", stream.read_exact(8))
            if flags != 0:
                raise ZrError("Nontrivial value flags are not currently supported")
            if value_type == VT_ANY:
                from zr.kson import loads

                value = loads(stream.read_exact(length), always_create_attributes=False, encoding=encoding)
                stream.read_exact(align_up(length) - length)
            elif value_type == VT_STRING:
                value = stream.read_exact(length)
                if encoding is not None:
                    value = value.decode(encoding)
                stream.read_exact(align_up(length) - length)
            elif value_type == VT_INT64:
                (value,) = struct.unpack("<q", stream.read_exact(8))
            elif value_type == VT_UINT64:
                (value,) = struct.unpack("<Q", stream.read_exact(8))
            elif value_type == VT_DOUBLE:
                (value,) = struct.unpack("<d", stream.read_exact(8))
            elif value_type == VT_BOOLEAN:
                (number,) = struct.unpack("<Q", stream.read_exact(8))
                value = bool(number)
            elif value_type == VT_NULL:
                value = None
            else:
                raise ZrError("Type " + str(value_type) + " is not supported")
            if value is None and skip_none_values:
                continue
            row[column_names[column_id]] = value
        rows.append(row)
    return rows
