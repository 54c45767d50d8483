"""The stream codec over a socket pair against a plain recv_into loop, and
the zlib carrier against zlib itself.

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/cluster_suite/streams_bench.py

Cases (best of rounds, both sides in one run, alternating):
- strings: 64 KiB strings written with writeStr by a thread and read with
  readStr through SocketStream, against the same bytes read by a recv_into
  loop into a preallocated buffer (length prefix parsed by hand);
- varints: 100k writeSInt/readSInt over an in-memory buffer, against
  struct-packed 32-bit integers (what a fixed-width reader costs);
- zlib: 16 MiB written through ZStream and read back with read(64 KiB),
  against zlib.compressobj/decompressobj on the same chunks.
"""

import io
import os
import socket
import struct
import sys
import threading
import time
import zlib

from kernel.util.net.socketstream import SocketStream
from kernel.util.streams.streambase import StreamBase
from kernel.util.streams.zstream import ZStream


def _writer(sock, payloads):
    stream = SocketStream(sock)
    for payload in payloads:
        stream.writeStr(payload)


def codec_strings(payloads):
    a, b = socket.socketpair()
    thread = threading.Thread(target=_writer, args=(a, payloads))
    start = time.perf_counter()
    thread.start()
    stream = SocketStream(b)
    total = 0
    for _ in payloads:
        total += len(stream.readStr())
    elapsed = time.perf_counter() - start
    thread.join()
    a.close()
    b.close()
    return elapsed, total


def plain_strings(payloads):
    a, b = socket.socketpair()
    thread = threading.Thread(target=_writer, args=(a, payloads))
    buffer = bytearray(max(len(p) for p in payloads) + 4)
    view = memoryview(buffer)
    start = time.perf_counter()
    thread.start()
    total = 0
    for _ in payloads:
        got = 0
        while got < 4:
            got += b.recv_into(view[got:4])
        size = struct.unpack_from("<I", buffer)[0]
        got = 0
        while got < size:
            got += b.recv_into(view[4 + got:4 + size])
        total += size
    elapsed = time.perf_counter() - start
    thread.join()
    a.close()
    b.close()
    return elapsed, total


def codec_varints(values):
    stream = StreamBase(io.BytesIO())
    start = time.perf_counter()
    for v in values:
        stream.writeSInt(v)
    stream.slave.seek(0)
    for _ in values:
        stream.readSInt()
    return time.perf_counter() - start, len(values)


def plain_ints(values):
    buffer = io.BytesIO()
    pack = struct.Struct("<I")
    start = time.perf_counter()
    for v in values:
        buffer.write(pack.pack(v))
    buffer.seek(0)
    for _ in values:
        pack.unpack(buffer.read(4))
    return time.perf_counter() - start, len(values)


def codec_zlib(chunks):
    raw = io.BytesIO()
    start = time.perf_counter()
    with ZStream(raw) as z:
        for chunk in chunks:
            z.write(chunk)
    raw.seek(0)
    z = ZStream(raw)
    total = 0
    while True:
        data = z.read(65536)
        if not data:
            break
        total += len(data)
    return time.perf_counter() - start, total


def plain_zlib(chunks):
    compressor = zlib.compressobj()
    start = time.perf_counter()
    pieces = [compressor.compress(chunk) for chunk in chunks] + [compressor.flush()]
    data = b"".join(pieces)
    decompressor = zlib.decompressobj()
    total = 0
    for i in range(0, len(data), 10240):
        total += len(decompressor.decompress(data[i:i + 10240]))
    return time.perf_counter() - start, total


def _best(func, arg, rounds):
    return min(func(arg)[0] for _ in range(rounds))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    payloads = [os.urandom(65536) for _ in range(512)]
    values = [(i * 2654435761) & 0xFFFFFFFF for i in range(100000)]
    text = b"".join(b"host-%06d.example.net some log line payload\n" % i for i in range(400000))
    chunks = [text[i:i + 65536] for i in range(0, len(text), 65536)]
    print("%-40s %12s %12s %9s" % ("case", "ours ms", "peer ms", "ours/peer"))
    for name, ours, peer, arg in (("strings 512 x 64 KiB (recv_into loop)", codec_strings, plain_strings, payloads),
                                  ("varints 100k (struct u32)", codec_varints, plain_ints, values),
                                  ("zlib %.1f MiB (zlib objects)" % (len(text) / 2.0 ** 20), codec_zlib, plain_zlib,
                                   chunks)):
        a, b = [], []
        for _ in range(rounds):
            a.append(ours(arg)[0])
            b.append(peer(arg)[0])
        print("%-40s %12.2f %12.2f %9.2f" % (name, min(a) * 1e3, min(b) * 1e3, min(a) / min(b)))


if __name__ == "__main__":
    main()
