"""kernel.util.net: interface addresses, IP helpers, the address split and
the cooperative socket server."""

import os
import random
import socket
import time

import gevent
import gevent.event
import pytest

from kernel.util.net import socketserver as ss
from kernel.util.net.getifaddrs import Flags, IfAddr, getIfAddrs
from kernel.util.net.misc import getFreePort, packIP, unpackIP
from kernel.util.net.socketpair import socketPair

UP = Flags.IFF_UP
V4, V6 = socket.AF_INET, socket.AF_INET6


def test_loopback_addresses():
    lo = getIfAddrs()["lo"]
    by_family = dict((a.family, a.addr) for a in lo if a.family in (V4, V6))
    assert by_family[V4] == "127.0.0.1"
    if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6"):
        assert by_family.get(V6) == "::1"
    assert all(a.flags & Flags.IFF_LOOPBACK for a in lo)


def test_ifaddr_text_equality_and_index():
    a = IfAddr("eth0", V6, "fe80::1", "ffff:ffff:ffff:ffff::", None, UP, 1)
    assert str(a) == "eth0 AF_INET6 fe80::1/ffff:ffff:ffff:ffff:: scopeid=1"
    assert repr(a) == "<IfAddr[eth0 AF_INET6 fe80::1/ffff:ffff:ffff:ffff:: scopeid=1]>"
    b = IfAddr("eth0", V4, "10.0.0.1", "255.0.0.0", None, UP)
    assert str(b) == "eth0 AF_INET 10.0.0.1/255.0.0.0"
    assert b[1] == "10.0.0.1" and b[5] == 0
    assert b == IfAddr("eth0", V4, "10.0.0.1", "255.0.0.0", None, UP) and hash(b) == hash(IfAddr(*("eth0", V4, "10.0.0.1", "255.0.0.0", None, UP)))
    assert b != IfAddr("eth1", V4, "10.0.0.1", "255.0.0.0", None, UP)


@pytest.mark.parametrize("text,family,value", [
    ("127.0.0.1", V4, 2130706433), ("0.0.0.1", V4, 1), ("::1", V6, 1)])
def test_pack_ip(text, family, value):
    assert packIP(text, family) == value and unpackIP(value, family) == text


def test_pack_ip_round_trips_and_zone():
    rng = random.Random(3)
    for _ in range(20):
        r = rng.randrange(2 ** 32)
        assert packIP(unpackIP(r)) == r
        r = rng.randrange(2 ** 128)
        assert packIP(unpackIP(r, V6), V6) == r
    assert packIP("fe80::1%eth0", V6) == packIP("fe80::1", V6)
    with pytest.raises(OSError):
        packIP("300.1.1.1")


def test_free_port():
    port = getFreePort([V4, V6] if socket.has_ipv6 else V4)
    assert port > 0
    s = socket.socket()
    s.bind(("0.0.0.0", port))
    s.close()


def _addrs(name, *rows, flags=UP):
    return {name: [IfAddr(name, family, addr, mask, None, flags, scope) for family, addr, mask, scope in rows]}


@pytest.mark.parametrize("ifaddrs,valid,invalid", [
    ({**_addrs("lo", (V4, "127.0.0.1", "255.0.0.0", 0), (V6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0)),
      **_addrs("eth0", (V6, "2a02:6b8::1", "ffff:ffff:ffff:ffff::", 0),
               (V6, "fe80::1%eth0", "ffff:ffff:ffff:ffff::", 0)),
      **_addrs("eth1", (V4, "10.1.0.1", "255.255.252.0", 0), (V6, "2a02:6b8::2", "ffff:ffff:ffff:ffff::", 0),
               (V6, "fe80::2", "ffff:ffff:ffff:ffff::", 0))},
     {"127.0.0.1", "::1", "2a02:6b8::1", "fe80::1%eth0", "10.1.0.1", "2a02:6b8::2", "fe80::2"}, set()),
    (_addrs("eth0", (V4, "10.0.0.1", "255.255.254.0", 0), (V6, "fe80::5", "ffff:ffff:ffff:ffff::", 1),
            *[(V4, "10.0.0.%d" % (10 + i), "255.255.255.255", 0) for i in range(5)],
            *[(V6, "2a02::%d" % (10 + i), "", 0) for i in range(5)]),
     {"10.0.0.1", "fe80::5"},
     {"10.0.0.%d" % (10 + i) for i in range(5)} | {"2a02::%d" % (10 + i) for i in range(5)}),
    (_addrs("eth0", (V4, "10.0.0.1", "255.0.0.0", 0), flags=0), set(), {"10.0.0.1"}),
    (_addrs("eth0", (socket.AF_PACKET, "00:11", None, 0)), set(), set()),
])
def test_address_split(ifaddrs, valid, invalid):
    v, i = ss.splitAddrs([V4, V6], ifaddrs)
    assert set(v) == valid and set(i) == invalid
    assert ss.getValidAddrs([V4, V6], ifaddrs) == v and ss.getInvalidAddrs([V4, V6], ifaddrs) == i


def test_server_receives_all_bytes_in_order():
    payload = os.urandom(32768)
    received = []
    done = gevent.event.Event()

    def handler(sock, peer):
        data = b""
        while len(data) < 32768:
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
        received.append(data)
        done.set()

    with ss.SocketServer(0, handler) as server:
        assert server.running and server.addressSpec > 0 and str(server).startswith("SocketServer [")
        family = V6 if socket.has_ipv6 else V4
        host = "::1" if family == V6 else "127.0.0.1"

        def client():
            from gevent import socket as gsocket
            sock = gsocket.socket(family)
            sock.connect((host, server.addressSpec))
            sock.sendall(payload)
            done.wait(60)
            sock.close()
        gevent.spawn(client).join(60)
        assert server.bindedAddresses()[V4] >= {"127.0.0.1"}
    assert not server.running
    assert received == [payload]


def test_unix_server_replaces_stale_file(scratch_dir):
    path = os.path.join(scratch_dir, "sock")
    open(path, "w").close()
    got = []

    def handler(sock, peer):
        got.append(sock.recv(10))

    server = ss.SocketServer(path, handler)
    assert server.isUnixDomain and server.invalidAddresses() == set()
    with server:
        assert server.bindedAddresses() == {socket.AF_UNIX: {path}}
        from gevent import socket as gsocket
        c = gsocket.socket(socket.AF_UNIX)
        c.connect(path)
        c.sendall(b"hi")
        deadline = time.monotonic() + 60
        while not got and time.monotonic() < deadline:     # the handler has had it
            gevent.sleep(0.01)
        c.close()
    assert got == [b"hi"]
    server.start()
    server.stop()


def test_unix_server_refuses_other_users(scratch_dir, monkeypatch):
    path = os.path.join(scratch_dir, "guarded")
    got = []
    monkeypatch.setattr(ss, "getpeerid", lambda sock: (os.geteuid() + 4242, (0,)))
    with ss.SocketServer(path, lambda sock, peer: got.append(peer)):
        from gevent import socket as gsocket
        c = gsocket.socket(socket.AF_UNIX)
        c.connect(path)
        assert c.recv(1) == b""
        c.close()
    assert got == []


def test_failed_start_leaves_server_stopped():
    busy = socket.socket()
    busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
    busy.bind(("0.0.0.0", 0))
    busy.listen(1)
    try:
        server = ss.SocketServer(busy.getsockname()[1], lambda s, p: None)
        with pytest.raises(OSError):
            server.start()
        assert not server.running and list(server.sockets()) == []
    finally:
        busy.close()


def test_socket_pair():
    a, b = socketPair()
    a.sendall(b"x")
    assert b.recv(1) == b"x"
    a.close()
    b.close()
