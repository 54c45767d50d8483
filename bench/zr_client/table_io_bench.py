"""Writing and reading a table through the ZR client against posting the same
bytes to the same loopback fake proxy with a bare HTTP client.

Run with the program that carries the zr package and its test modules, as its
plain interpreter:

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/zr_client/table_io_bench.py

The client path is everything a caller gets: the write runs in a transaction,
creates the table, cuts the rows into chunks, each in a nested transaction;
the read takes a snapshot lock in a transaction and resumes by row index. The
bare path is one create, one PUT of the serialized rows and one GET. Best of
several rounds, milliseconds, and "ours/peer", client / bare (above 1: the client
is slower). Both send uncompressed bodies unless the row says gzip.
"""

import json
import sys
import time

import requests

try:
    from __tests__.zr.tests.fake_proxy import FakeProxy
except ImportError:
    from zr.tests.fake_proxy import FakeProxy

from zr.wrapper.client import ZrClient
from zr.wrapper.format import JsonFormat

ROUNDS = 5


def rows(count):
    return [{"id": index, "name": "user%d" % index, "score": index * 0.5, "tags": ["a", "b"]} for index in range(count)]


def best(action):
    times = []
    for round in range(ROUNDS):
        started = time.perf_counter()
        action(round)
        times.append(time.perf_counter() - started)
    return min(times) * 1000.0


def main():
    with FakeProxy() as proxy:
        session = requests.Session()
        base = "http://{0}/api/v4/".format(proxy.address)

        def bare_request(method, command, params, data=None):
            headers = {"X-ZR-Header-Format": "json", "X-ZR-Parameters": json.dumps(params)}
            response = session.request(method, base + command, headers=headers, data=data)
            response.raise_for_status()
            return response.content

        print("%-28s %10s %10s %10s %9s" % ("case", "bytes", "client ms", "bare ms", "ours/peer"))
        for count in (2000, 20000, 200000):
            table_rows = rows(count)
            payload = JsonFormat().dumps_rows(table_rows)
            for encoding in ("identity", "gzip"):
                client = ZrClient(
                    proxy=proxy.address,
                    config={
                        "proxy": {"content_encoding": encoding, "enable_proxy_discovery": False},
                        "tabular_data_format": JsonFormat(),
                        "write_parallel": {"enable": False},
                    },
                )

                def client_write(round):
                    client.write_table("//tmp/client%d" % round, table_rows)

                def client_write_raw(round):
                    client.write_table("//tmp/client_raw%d" % round, payload, raw=True)

                def bare_write(round):
                    path = "//tmp/bare%d" % round
                    bare_request("POST", "create", {"type": "table", "path": path, "ignore_existing": True})
                    data = payload
                    if encoding == "gzip":
                        import zlib

                        data = zlib.compress(payload)
                    headers = {
                        "X-ZR-Header-Format": "json",
                        "X-ZR-Parameters": json.dumps({"path": path, "input_format": "json"}),
                        "Content-Encoding": encoding,
                    }
                    session.put(base + "write_table", headers=headers, data=data).raise_for_status()

                def client_read(round):
                    assert client.read_table("//tmp/client%d" % round, raw=True).read() == payload

                def client_read_rows(round):
                    assert sum(1 for _ in client.read_table("//tmp/client%d" % round)) == count

                def bare_read(round):
                    body = bare_request("GET", "read_table", {"path": "//tmp/bare%d" % round, "output_format": "json"})
                    assert body == payload

                write = best(client_write)
                write_raw = best(client_write_raw)
                bare = best(bare_write)
                cases = [
                    ("write rows " + encoding, write, bare),
                    ("write raw bytes " + encoding, write_raw, bare),
                ]
                if encoding == "identity":
                    bare_read_ms = best(bare_read)
                    cases.append(("read raw", best(client_read), bare_read_ms))
                    cases.append(("read rows (parsed)", best(client_read_rows), bare_read_ms))
                for name, client_ms, bare_ms in cases:
                    print("%-28s %10d %10.1f %10.1f %9.2f" % ("%d %s" % (count, name), len(payload), client_ms, bare_ms, client_ms / bare_ms))
                sys.stdout.flush()


main()
