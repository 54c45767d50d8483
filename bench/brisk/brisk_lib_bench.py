"""Untyped Brisk rows of kson_lib (load_brisk, dump_brisk) against msgpack and
protobuf (the C++ implementation of python3-protobuf) on the same 100000 rows: the
row of bench/brisk/row.proto (id, name, score, flag, optional count, tags, payload).

Run with a program that carries kson_lib, as its plain interpreter:

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/brisk/brisk_lib_bench.py

Best of alternating rounds, with the cyclic garbage collector paused during each
timed call; each line gives the milliseconds of both sides and "ours/peer", the kson_lib
time over the peer's (below 1 means kson_lib is faster). Every reader builds a Python value
of every field of every row: msgpack rows are maps (dicts), and protobuf fields are
read out of the parsed messages.
"""

import io
import os
import sys

import msgpack
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import kson_lib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from side_by_side import compare  # noqa: E402

ROWS = 100000
FIELDS = [
    ("id", "int64", False),
    ("name", "string32", False),
    ("score", "double", False),
    ("flag", "boolean", False),
    ("count", "int64", True),
    ("tags", "uint64", False),
    ("payload", "string32", False),
]

DATA = [
    {
        "id": i,
        "name": "user%d" % i,
        "score": i * 0.5,
        "flag": i % 2 == 0,
        "count": i if i % 3 else None,
        "tags": i * 7,
        "payload": b"p" * (i % 40),
    }
    for i in range(ROWS)
]


def brisk_schema():
    children = []
    for name, wire_type, optional in FIELDS:
        if optional:
            children.append(
                {"name": name, "wire_type": "variant8", "children": [{"wire_type": "nothing"}, {"wire_type": wire_type}]}
            )
        else:
            children.append({"name": name, "wire_type": wire_type})
    return kson_lib.BriskSchema([{"wire_type": "tuple", "children": children}])


def proto_classes():
    file_proto = descriptor_pb2.FileDescriptorProto(name="brisk_lib_bench.proto", package="NBriskLibBench", syntax="proto3")
    row = file_proto.message_type.add(name="TRowMessage")
    types = descriptor_pb2.FieldDescriptorProto
    for number, (name, kind) in enumerate(
        [("id", types.TYPE_INT64), ("name", types.TYPE_STRING), ("score", types.TYPE_DOUBLE), ("flag", types.TYPE_BOOL)]
        + [("count", types.TYPE_INT64), ("tags", types.TYPE_UINT64), ("payload", types.TYPE_BYTES)],
        start=1,
    ):
        field = row.field.add(name=name, number=number, type=kind, label=types.LABEL_OPTIONAL)
        if name == "count":
            field.proto3_optional = True
            field.oneof_index = 0
    row.oneof_decl.add(name="_count")
    rows = file_proto.message_type.add(name="TRows")
    rows.field.add(name="rows", number=1, type=types.TYPE_MESSAGE, type_name=".NBriskLibBench.TRowMessage", label=types.LABEL_REPEATED)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file_proto)
    return message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName("NBriskLibBench.TRows"))



def main():
    schema = brisk_schema()
    records = []
    for row in DATA:
        record = schema.create_record()
        for key, value in row.items():
            record[key] = value
        records.append(record)

    stream = io.BytesIO()
    kson_lib.dump_brisk(records, [stream], [schema])
    brisk_bytes = stream.getvalue()
    msgpack_bytes = b"".join(msgpack.packb(row) for row in DATA)
    rows_class = proto_classes()
    message = rows_class()
    for row in DATA:
        item = message.rows.add(id=row["id"], name=row["name"], score=row["score"], flag=row["flag"], tags=row["tags"], payload=row["payload"])
        if row["count"] is not None:
            item.count = row["count"]
    proto_bytes = message.SerializeToString()
    print("sizes: brisk %d, msgpack %d, protobuf %d" % (len(brisk_bytes), len(msgpack_bytes), len(proto_bytes)))

    def load_brisk():
        return [
            record
            for record in kson_lib.load_brisk(io.BytesIO(brisk_bytes), [schema], "@row_index", "@range_index", raw=False)
        ]

    loaded = load_brisk()
    assert [dict(record.items()) for record in loaded] == [
        {key: value.decode() if key == "payload" else value for key, value in row.items() if value is not None}
        for row in DATA
    ]

    def load_msgpack():
        unpacker = msgpack.Unpacker(io.BytesIO(msgpack_bytes), raw=False)
        return list(unpacker)

    def load_protobuf():
        parsed = rows_class.FromString(proto_bytes)
        return [
            (row.id, row.name, row.score, row.flag, row.count if row.HasField("count") else None, row.tags, row.payload)
            for row in parsed.rows
        ]

    assert load_msgpack() == DATA
    compare("load_brisk (records)", ("kson_lib", load_brisk), [("msgpack.Unpacker", load_msgpack), ("protobuf parse+fields", load_protobuf)])
    compare(
        "load_brisk raw (row bytes)",
        ("kson_lib", lambda: list(kson_lib.load_brisk(io.BytesIO(brisk_bytes), [schema], "@row_index", "@range_index", raw=True))),
        [("protobuf parse only", lambda: rows_class.FromString(proto_bytes))],
    )

    def dump_brisk():
        output = io.BytesIO()
        kson_lib.dump_brisk(records, [output], [schema])
        return output

    def dump_msgpack():
        output = io.BytesIO()
        packer = msgpack.Packer()
        for row in DATA:
            output.write(packer.pack(row))
        return output

    assert dump_brisk().getvalue() == brisk_bytes
    compare("dump_brisk", ("kson_lib", dump_brisk), [("msgpack.Packer", dump_msgpack)])


if __name__ == "__main__":
    main()
