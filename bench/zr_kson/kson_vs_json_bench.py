"""The pure-Python KSON reader and writer of the ZR client against CPython's json
on the same documents.

Run with a program that carries the zr package, as its plain interpreter:

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/zr_kson/kson_vs_json_bench.py

Best of alternating rounds, microseconds per call, and "ours/peer", KSON / json
(above 1 means KSON is slower).
"""

import json
import timeit

from zr.kson import parser, writer

ROWS = [{"id": i, "name": "user%d" % i, "score": i * 0.5, "tags": ["a", "b", "c"], "active": i % 2 == 0} for i in range(200)]
NESTED = {"level%d" % i: {"items": list(range(20)), "meta": {"k": "v" * 10, "n": None}} for i in range(50)}
DOCUMENTS = [("200 flat rows", ROWS), ("nested maps", NESTED)]


def best(stmt, number=20, rounds=5):
    return min(timeit.repeat(stmt, number=number, repeat=rounds)) / number * 1e6


for name, doc in DOCUMENTS:
    kson_text = writer.dumps(doc)
    json_text = json.dumps(doc).encode("utf-8")
    cases = [
        ("dumps", lambda: writer.dumps(doc), lambda: json.dumps(doc)),
        ("loads (plain values)", lambda: parser.loads(kson_text, always_create_attributes=False), lambda: json.loads(json_text)),
        ("loads (KSON values)", lambda: parser.loads(kson_text), lambda: json.loads(json_text)),
        ("dumps binary", lambda: writer.dumps(doc, kson_format="binary"), lambda: json.dumps(doc)),
    ]
    for case, kson_call, json_call in cases:
        k = best(kson_call)
        j = best(json_call)
        print("%-14s %-22s kson %9.1f us  json %8.1f us  ours/peer %6.1f" % (name, case, k, j, k / j))
