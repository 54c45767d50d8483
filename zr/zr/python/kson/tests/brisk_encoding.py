"""An independent encoder of Brisk rows, built on `struct`, for checking the native
reader and writer byte for byte."""

import struct

import kson_lib

_FIXED = {"int64": "<q", "uint64": "<Q", "double": "<d", "boolean": "<?"}


def optional(wire_type):
    return {"wire_type": "variant8", "children": [{"wire_type": "nothing"}, {"wire_type": wire_type}]}


def _sized(data):
    return struct.pack("<I", len(data)) + data


def encode_value(wire_type, value, encoding="utf-8"):
    if wire_type in _FIXED:
        return struct.pack(_FIXED[wire_type], value)
    if wire_type == "string32":
        return _sized(value.encode(encoding) if isinstance(value, str) else value)
    assert wire_type == "kson32"
    return _sized(kson_lib.dumps(value))


class Table:
    """A table: dense fields (name, wire type, optional), sparse fields (name, wire
    type) and whether it has other columns."""

    def __init__(self, dense, sparse=(), other_columns=False):
        self.dense = list(dense)
        self.sparse = list(sparse)
        self.other_columns = other_columns

    def row_schema(self):
        children = [
            dict(optional(wire) if is_optional else {"wire_type": wire}, name=name)
            for name, wire, is_optional in self.dense
        ]
        if self.sparse:
            children.append(
                {
                    "name": "$sparse_columns",
                    "wire_type": "repeated_variant16",
                    "children": [{"name": name, "wire_type": wire} for name, wire in self.sparse],
                }
            )
        if self.other_columns:
            children.append({"name": "$other_columns", "wire_type": "kson32"})
        return {"wire_type": "tuple", "children": children}

    def schema(self):
        return kson_lib.BriskSchema([self.row_schema()])

    def encode(self, row, table_index=0, other=None, encoding="utf-8"):
        """The bytes of one row; `other` is the binary KSON of its other columns."""
        data = struct.pack("<H", table_index)
        for name, wire, is_optional in self.dense:
            value = row.get(name)
            if is_optional:
                data += b"\x00" if value is None else b"\x01" + encode_value(wire, value, encoding)
            else:
                data += encode_value(wire, value, encoding)
        if self.sparse:
            for position, (name, wire) in enumerate(self.sparse):
                if row.get(name) is not None:
                    data += struct.pack("<H", position) + encode_value(wire, row[name], encoding)
            data += b"\xff\xff"
        if self.other_columns:
            data += _sized(other if other is not None else kson_lib.dumps({}, kson_format="binary"))
        return data

    def record(self, schema, row):
        record = schema.create_record()
        for key, value in row.items():
            record[key] = value
        return record
