"""kernel.util.streams and the carriers of kernel.util.net: the encodings
byte for byte (cross-checked with protobuf's varint and paramiko's mpint),
round trips, the zlib carrier, pipes and sockets."""

import errno
import io
import os
import random
import socket
import zlib

import pytest

from kernel.util.net.pipe import Pipe
from kernel.util.net.pipestream import createPipeStream
from kernel.util.net.socketstream import SocketStream
from kernel.util.streams.streambase import StreamBase, allowObjClasses
from kernel.util.streams.zstream import ZStream


def _written(method, *args):
    s = StreamBase(io.BytesIO())
    getattr(s, method)(*args)
    return s.slave.getvalue()


def _reader(data):
    return StreamBase(io.BytesIO(data))


@pytest.mark.parametrize("method,args,expected", [
    ("writeSInt", (0,), "00"),
    ("writeSInt", (300,), "ac02"),
    ("writeSInt", (127,), "7f"),
    ("writeSInt", (128,), "8001"),
    ("writeLInt", (0,), "00"),
    ("writeLInt", (0x1234,), "023412"),
    ("writeBELInt", (128,), "0000000180"),
    ("writeBELInt", (0,), "00000000"),
    ("writeBELIntNetCap", (128,), "000000020080"),
    ("writeBELIntNetCap", (127,), "000000017f"),
    ("writeBELIntNetCap", (0,), "00000000"),
    ("writeNInt", (1,), "01000000"),
    ("writeBEInt", (1,), "00000001"),
    ("writeFInt", (0x1ff, 1), "ff"),
    ("writeFInt", (0x010203, 3), "030201"),
    ("writeStr", (b"",), "00000000"),
    ("writeStr", (b"ab",), "020000006162"),
    ("writeBEStr", ("\u0436\u0436",), "00000004d0b6d0b6"),
    ("writeSStr", (b"xy",), "027879"),
    ("writeBool", (True,), "01"),
    ("writeBool", (False,), "00"),
])
def test_wire_bytes(method, args, expected):
    assert _written(method, *args).hex() == expected


def test_varint_matches_protobuf():
    from google.protobuf.internal import decoder, encoder
    rng = random.Random(7)
    for value in [0, 1, 127, 128, 300, 2 ** 32 - 1, 2 ** 63] + [rng.randrange(2 ** 64) for _ in range(50)]:
        pieces = []
        encoder._VarintEncoder()(pieces.append, value, True)
        ours = _written("writeSInt", value)
        assert ours == b"".join(pieces), value
        assert decoder._DecodeVarint(ours, 0)[0] == value


def test_mpint_matches_paramiko():
    from paramiko.message import Message
    rng = random.Random(8)
    # paramiko writes zero as one zero byte; RFC 4251 (and the codec) as none.
    assert _reader(b"\x00\x00\x00\x01\x00").readBELInt() == 0
    for value in [1, 127, 128, 255, 256, 2 ** 1023] + [rng.getrandbits(rng.randrange(1, 2048)) for _ in range(50)]:
        m = Message()
        m.add_mpint(value)
        assert _written("writeBELIntNetCap", value) == m.asbytes(), value
        assert _reader(m.asbytes()).readBELInt() == value


@pytest.mark.parametrize("kind", ["SInt", "FInt", "LInt", "NInt", "BELInt", "BEInt"])
def test_random_round_trips(kind):
    rng = random.Random(kind)
    values = [rng.randrange(2 ** 32) for _ in range(100)]
    s = StreamBase(io.BytesIO())
    for v in values:
        getattr(s, "write" + kind)(v)
    s.slave.seek(0)
    assert [getattr(s, "read" + kind)() for _ in values] == values


def test_strings_and_floats_round_trip():
    s = StreamBase(io.BytesIO())
    texts = [b"x" * (17 * 999), b"a", b"", b"\x00\xff"]
    for t in texts:
        s.writeStr(t)
        s.writeSStr(t)
        s.writeBEStr(t)
    s.writeNDouble(1.5)
    s.writeNFloat(0.25)
    s.writeNFloat(-2.0)
    s.slave.seek(0)
    for t in texts:
        assert (s.readStr(), s.readSStr(), s.readBEStr()) == (t, t, t)
    assert s.readNDouble() == 1.5
    assert s.readNFloats(2) == (0.25, -2.0)


def test_negative_integers_are_refused():
    for method in ("writeSInt", "writeLInt", "writeBELInt", "writeBELIntNetCap", "writeFInt"):
        with pytest.raises(ValueError):
            _written(method, -1)


def test_short_read_of_nothing_fails():
    with pytest.raises(IndexError):
        _reader(b"").readBool()
    with pytest.raises(IndexError):
        _reader(b"\x80").readSInt()


class Point(object):
    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return type(other) is Point and other.x == self.x


class Unlisted(Point):
    pass


class _Boom(object):
    def __reduce__(self):
        return (os.system, ("true",))


def test_readObj_loads_plain_data_and_allowed_classes_only():
    allowObjClasses(Point)
    s = StreamBase(io.BytesIO())
    values = [2 ** 250 + 3, "t" * 5000, (1, 2), {"a": {1, 2}}, Point(4)]
    for v in values:
        s.writeObj(v)
    s.writeObj(Unlisted(1))
    s.writeObj(_Boom())
    s.slave.seek(0)
    assert [s.readObj() for _ in values] == values
    for _ in range(2):
        with pytest.raises(Exception, match="is not allowed"):
            s.readObj()


def test_zstream_round_trip_and_zero_copy_reads():
    raw = io.BytesIO()
    payload = os.urandom(3000) + b"z" * 100000
    with ZStream(raw) as z:
        z.write(payload[:50000])
        z.flush()
        z.write(payload[50000:])
    assert zlib.decompress(raw.getvalue()) == payload
    raw.seek(0)
    z = ZStream(raw)
    assert z.read(10) == payload[:10]
    view = z.readBuf(5)
    assert isinstance(view, memoryview) and bytes(view) == payload[10:15]
    assert z.read(len(payload)) == payload[15:]
    assert z.read(1) == b""


def test_zstream_without_writes_writes_nothing():
    raw = io.BytesIO()
    z = ZStream(raw)
    z.flush()
    z.close()
    assert raw.getvalue() == b""


def test_codec_over_zstream():
    raw = io.BytesIO()
    z = ZStream(raw)
    s = StreamBase(z)
    s.writeBEStr(b"hello")
    s.writeSInt(300)
    z.close()
    raw.seek(0)
    s = StreamBase(ZStream(raw))
    assert s.readBEStr() == b"hello" and s.readSInt() == 300


def test_pipe_stream_pair():
    a, b = createPipeStream()
    try:
        a.writeBEStr("value")
        a.writeObj((1, 2))
        assert b.readBEStr() == b"value"
        assert b.readObj() == (1, 2)
        b.writeSInt(5)
        assert a.readSInt() == 5
    finally:
        a.close()
        b.close()


def test_pipe_end_of_data_is_broken_pipe():
    a, b = createPipeStream()
    a.closeW()
    with pytest.raises(IOError) as info:
        b.readBEInt()
    assert info.value.errno == errno.ECONNRESET
    a.close()
    b.close()


def test_pipe_blocking_mode_and_closed_read_end():
    with Pipe() as p:
        p.setBlocking(False)
        assert os.get_blocking(p.r) is False and os.get_blocking(p.w) is False
        p.writeAll("abc")
        assert p.readExact(3) == b"abc"
        p.closeR()
        assert p.r is None and p.read(1) == b""


def test_nonblocking_pipe_waits_cooperatively():
    import gevent
    p = Pipe()
    p.setBlocking(False)
    p.open()
    got = []
    reader = gevent.spawn(lambda: got.append(p.readExact(4)))
    gevent.sleep(0.01)
    assert not got
    p.writeAll(b"1234")
    reader.join(60)
    assert got == [b"1234"]
    p.close()


def test_socket_stream_reads_exactly_and_reports_reset():
    a, b = socket.socketpair()
    sa, sb = SocketStream(a), SocketStream(b)
    big = os.urandom(100000)
    import threading
    t = threading.Thread(target=sa.writeStr, args=(big,))
    t.start()
    assert sb.readStr() == big
    t.join()
    a.close()
    with pytest.raises(socket.error) as info:
        sb.readBEInt()
    assert info.value.errno == errno.ECONNRESET
    b.close()


def test_objects_over_socket_server():
    import gevent
    import gevent.event
    from kernel.util.net.socketserver import SocketServer
    values = [2 ** 250 + 17, "first long text " * 500, "second long text " * 700, (3, 4)]
    received = []
    done = gevent.event.Event()

    def handler(sock, peer):
        s = SocketStream(sock)
        for _ in values:
            received.append(s.readObj())
        done.set()

    with SocketServer(0, handler) as server:
        def client():
            from gevent import socket as gsocket
            sock = gsocket.create_connection(("127.0.0.1", server.addressSpec))
            s = SocketStream(sock)
            for v in values:
                s.writeObj(v)
            done.wait(60)
            sock.close()
        gevent.spawn(client).join(60)
    assert received == values
