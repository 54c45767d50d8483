"""The native KSON module kson_lib against CPython's json, ujson and msgpack on the
same data: a list of 100000 dicts, as text and as binary, and the lazy reading of one
key of a 50-key record.

Run with a program that carries kson_lib, as its plain interpreter:

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/kson_lib/kson_lib_bench.py

Best of alternating rounds, with the cyclic garbage collector paused during each
timed call (it would otherwise run at different moments for the two sides); each line
gives the milliseconds of both and "ours/peer", the kson_lib time over the peer's (below
1 means kson_lib is faster).
"""

import json
import os
import sys

import msgpack
import ujson

import kson_lib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from side_by_side import compare  # noqa: E402

ROWS = 100000

DATA = [
    {
        "id": i,
        "name": "user%d" % i,
        "score": i * 0.5,
        "active": i % 2 == 0,
        "tags": ["a", "b", "c"],
        "city": "city%d" % (i % 100),
    }
    for i in range(ROWS)
]
RECORD = {"key%02d" % i: ("value%d" % i if i % 3 else [i, i + 1, {"x": i}]) for i in range(50)}



def main():
    kson_text = kson_lib.dumps(DATA)
    kson_binary = kson_lib.dumps(DATA, "binary")
    json_text = json.dumps(DATA).encode("utf-8")
    msgpack_binary = msgpack.packb(DATA)
    print("sizes: kson text %d, kson binary %d, json %d, msgpack %d" % (len(kson_text), len(kson_binary), len(json_text), len(msgpack_binary)))

    assert kson_lib.loads(kson_binary, always_create_attributes=False) == DATA

    compare(
        "loads text (plain values)",
        ("kson_lib", lambda: kson_lib.loads(kson_text, always_create_attributes=False)),
        [("json", lambda: json.loads(json_text)), ("ujson", lambda: ujson.loads(json_text))],
    )
    compare(
        "loads binary (plain values)",
        ("kson_lib", lambda: kson_lib.loads(kson_binary, always_create_attributes=False)),
        [("msgpack", lambda: msgpack.unpackb(msgpack_binary)), ("json", lambda: json.loads(json_text))],
    )
    compare(
        "loads text (KSON value classes)",
        ("kson_lib", lambda: kson_lib.loads(kson_text)),
        [("json", lambda: json.loads(json_text))],
    )
    compare(
        "dumps text",
        ("kson_lib", lambda: kson_lib.dumps(DATA)),
        [("json", lambda: json.dumps(DATA)), ("ujson", lambda: ujson.dumps(DATA))],
    )
    compare(
        "dumps binary",
        ("kson_lib", lambda: kson_lib.dumps(DATA, "binary")),
        [("msgpack", lambda: msgpack.packb(DATA)), ("ujson", lambda: ujson.dumps(DATA))],
    )

    record_kson = kson_lib.dumps(RECORD, "binary")
    record_json = json.dumps(RECORD).encode("utf-8")
    repeat = 2000

    def lazy_one_key():
        for _ in range(repeat):
            kson_lib.loads(record_kson, lazy=True, always_create_attributes=False)["key25"]

    def json_one_key():
        for _ in range(repeat):
            json.loads(record_json)["key25"]

    compare("lazy read of 1 key of 50 (x%d)" % repeat, ("kson_lib", lazy_one_key), [("json", json_one_key)])


if __name__ == "__main__":
    main()
