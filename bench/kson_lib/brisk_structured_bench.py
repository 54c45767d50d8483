"""Typed Brisk reading (kson_lib.load_brisk_structured) against msgpack.Unpacker and
protobuf parsing of the same 100000 rows (the row of bench/brisk/row.proto: int64,
string, double, bool, optional int64, uint64, bytes), and typed writing
(dump_brisk_structured) against msgpack.Packer.

Run with a program that carries kson_lib, as its plain interpreter:

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/kson_lib/brisk_structured_bench.py

Best of alternating rounds, with the cyclic garbage collector paused during each timed
call; each line gives the milliseconds of both and "ours/peer", the Brisk time over the
peer's (below 1 means Brisk is faster). Brisk builds row-class objects; the msgpack lines give
the bare unpacking into lists and the unpacking followed by building the same row-class
objects; protobuf builds its message objects.
"""

import io
import os
import sys
import typing

import msgpack
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.internal import api_implementation, decoder, encoder

import kson_lib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from side_by_side import compare  # noqa: E402
from zr.wrapper.schema import _create_row_py_schema, _row_py_schema_to_brisk_schema, zr_dataclass

ROWS = 100000


@zr_dataclass
class Row:
    id: int
    name: str
    score: float
    flag: bool
    count: typing.Optional[int]
    tags: int
    payload: bytes


def make_rows():
    return [
        Row(
            id=i,
            name="user%d" % i,
            score=i * 0.5,
            flag=i % 2 == 0,
            count=None if i % 3 == 0 else i * 7,
            tags=i * 1000003,
            payload=b"p" * (i % 32),
        )
        for i in range(ROWS)
    ]


def make_message_class():
    file_proto = descriptor_pb2.FileDescriptorProto(name="brisk_bench_row.proto", package="NBriskBench", syntax="proto3")
    message = file_proto.message_type.add(name="TRowMessage")
    fields = [
        ("id", 1, descriptor_pb2.FieldDescriptorProto.TYPE_INT64),
        ("name", 2, descriptor_pb2.FieldDescriptorProto.TYPE_STRING),
        ("score", 3, descriptor_pb2.FieldDescriptorProto.TYPE_DOUBLE),
        ("flag", 4, descriptor_pb2.FieldDescriptorProto.TYPE_BOOL),
        ("count", 5, descriptor_pb2.FieldDescriptorProto.TYPE_INT64),
        ("tags", 6, descriptor_pb2.FieldDescriptorProto.TYPE_UINT64),
        ("payload", 7, descriptor_pb2.FieldDescriptorProto.TYPE_BYTES),
    ]
    for name, number, type_ in fields:
        field = message.field.add(name=name, number=number, type=type_, label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
        if name == "count":
            field.proto3_optional = True
            field.oneof_index = 0
    message.oneof_decl.add(name="_count")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file_proto)
    descriptor = pool.FindMessageTypeByName("NBriskBench.TRowMessage")
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)



def main():
    rows = make_rows()
    py_schema = _create_row_py_schema(Row)
    brisk_schemas = [kson_lib.BriskSchema([_row_py_schema_to_brisk_schema(py_schema, for_reading=False)])]

    def dump_brisk():
        stream = io.BytesIO()
        kson_lib.dump_brisk_structured(rows, [stream], [py_schema], brisk_schemas)
        return stream.getvalue()

    def load_brisk(data):
        return list(kson_lib.load_brisk_structured(io.BytesIO(data), [py_schema], brisk_schemas))

    brisk_data = dump_brisk()
    assert load_brisk(brisk_data) == rows

    def as_tuple(row):
        return (row.id, row.name, row.score, row.flag, row.count, row.tags, row.payload)

    def pack_msgpack():
        packer = msgpack.Packer()
        stream = io.BytesIO()
        for row in rows:
            stream.write(packer.pack(as_tuple(row)))
        return stream.getvalue()

    msgpack_data = pack_msgpack()

    def unpack_msgpack():
        return list(msgpack.Unpacker(io.BytesIO(msgpack_data), raw=False))

    def unpack_msgpack_rows():
        return [Row(*item) for item in msgpack.Unpacker(io.BytesIO(msgpack_data), raw=False)]

    assert unpack_msgpack_rows() == rows

    message_class = make_message_class()
    pieces = []
    for row in rows:
        message = message_class(id=row.id, name=row.name, score=row.score, flag=row.flag, tags=row.tags, payload=row.payload)
        if row.count is not None:
            message.count = row.count
        body = message.SerializeToString()
        pieces.append(encoder._VarintBytes(len(body)) + body)
    protobuf_data = b"".join(pieces)
    decode_varint = decoder._DecodeVarint32
    from_string = message_class.FromString

    def parse_protobuf():
        data = protobuf_data
        result = []
        position = 0
        end = len(data)
        while position < end:
            size, position = decode_varint(data, position)
            result.append(from_string(data[position:position + size]))
            position += size
        return result

    parsed = parse_protobuf()
    assert len(parsed) == ROWS and parsed[5].name == "user5" and not parsed[3].HasField("count")

    print(
        "rows %d; sizes: brisk %d, msgpack %d, protobuf %d; protobuf implementation %s"
        % (ROWS, len(brisk_data), len(msgpack_data), len(protobuf_data), api_implementation.Type())
    )
    compare(
        "load_brisk_structured",
        ("brisk", lambda: load_brisk(brisk_data)),
        [
            ("msgpack.Unpacker (lists)", unpack_msgpack),
            ("msgpack.Unpacker + rows", unpack_msgpack_rows),
            ("protobuf FromString", parse_protobuf),
        ],
    )
    compare("dump_brisk_structured", ("brisk", dump_brisk), [("msgpack.Packer", pack_msgpack)])


if __name__ == "__main__":
    main()
