"""`SocketServer`: a TCP (IPv4 and IPv6) or Unix-domain server for the
gevent scheduler that hands each connection to `handler(sock, peer)` in its
own greenlet and refuses connections to invalid local addresses (of a down
interface, without a netmask, or inside a wider subnet of another address of
the same interface).

    with SocketServer(0, handler) as server:
        port = server.addressSpec

A Unix-domain server serves only peers that run as the server's own user or
as root (their credentials read with `getpeerid`).
"""

import os
import socket as _socket

from kernel.util import logging
from kernel.util.functional import cached
from kernel.util.net.getifaddrs import Flags, getIfAddrs
from kernel.util.net.misc import getFreePort, packIP
from kernel.util.sys.getpeerid import getpeerid

__all__ = ["SocketServer", "getValidAddrs", "getInvalidAddrs", "splitAddrs"]

log = logging.getLogger("vq.vantry.util.net.socket_server")

_FAMILIES = [_socket.AF_INET] + ([_socket.AF_INET6] if _socket.has_ipv6 else [])


def _splitRecords(families, ifAddrs):
    valid, invalid = [], []
    for addrs in ifAddrs.values():
        used = [bool(a.flags & Flags.IFF_UP) and a.family in families and a.addr and a.netmask
                for a in addrs]
        for i, a in enumerate(addrs):
            if not used[i]:
                continue
            ai, mi = packIP(a.addr, a.family), packIP(a.netmask, a.family)
            ni = ai & mi
            for j, b in enumerate(addrs):
                if j == i or not used[j] or b.family != a.family:
                    continue
                aj, mj = packIP(b.addr, b.family), packIP(b.netmask, b.family)
                nj, nji = aj & mj, aj & mi
                if nj >= ni and ni == nji and mj > mi:
                    used[j] = False
        for i, a in enumerate(addrs):
            if a.family in families:
                (valid if used[i] else invalid).append(a)
    return valid, invalid


def splitAddrs(families, ifAddrs):
    """The (valid, invalid) address texts of the served families."""
    valid, invalid = _splitRecords(families, ifAddrs)
    return [a.addr for a in valid], [a.addr for a in invalid]


def getValidAddrs(families, ifAddrs):
    return splitAddrs(families, ifAddrs)[0]


def getInvalidAddrs(families, ifAddrs):
    return splitAddrs(families, ifAddrs)[1]


def _normalise(addr):
    if isinstance(addr, tuple) and isinstance(addr[0], str) and addr[0].startswith("::ffff:"):
        return (addr[0][7:], addr[1])
    return addr


class SocketServer(object):
    def __init__(self, addressSpec, handler, backlog=1024):
        self._addressSpec = addressSpec
        self.handler = handler
        self.backlog = backlog
        self._sockets = []
        self._servers = []
        self._running = False

    @property
    def running(self):
        return self._running

    @property
    def addressSpec(self):
        return self._addressSpec

    @property
    def isUnixDomain(self):
        return isinstance(self._addressSpec, str)

    @property
    def families(self):
        return list(_FAMILIES)

    def sockets(self):
        for sock, _ in self._sockets:
            yield sock

    @cached(60)
    def bindedAddresses(self):
        if self.isUnixDomain:
            return {_socket.AF_UNIX: {self._addressSpec}}
        result = {}
        for addr in _splitRecords(self.families, getIfAddrs())[0]:
            result.setdefault(addr.family, set()).add(addr.addr)
        return result

    @cached(60)
    def invalidAddresses(self):
        if self.isUnixDomain:
            return set()
        valid, invalid = splitAddrs(self.families, getIfAddrs())
        return set(invalid) - set(valid)

    def __str__(self):
        return "{0} [{1}]".format(type(self).__name__, self._addressSpec)

    def _makeSockets(self):
        from gevent import socket
        if self.isUnixDomain:
            specs = [(socket.AF_UNIX, self._addressSpec)]
        else:
            specs = []
            if _socket.has_ipv6:
                specs.append((socket.AF_INET6, socket.getaddrinfo(
                    "::", self._addressSpec, socket.AF_INET6, socket.SOCK_STREAM)[0][4]))
            specs.append((socket.AF_INET, socket.getaddrinfo(
                "0.0.0.0", self._addressSpec, socket.AF_INET, socket.SOCK_STREAM)[0][4]))
        for family, address in specs:
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            self._sockets.append((sock, address))

    def start(self):
        if self._running:
            return
        from gevent.server import StreamServer
        self._running = True
        try:
            for addr in sorted(self.invalidAddresses()):
                log.debug("Address `[{0}]:{1}` is ignored".format(addr, self._addressSpec))
            if not self.isUnixDomain and self._addressSpec == 0:
                self._addressSpec = getFreePort(self.families)
            self._makeSockets()
            for sock, address in self._sockets:
                log.debug("Binding to address: {0}".format(address))
                if self.isUnixDomain:
                    try:
                        os.unlink(address)
                    except OSError:
                        pass
                try:
                    sock.bind(address)
                except _socket.error as err:
                    log.error(str(err))
                    raise
                sock.listen(self.backlog)
                self._servers.append(StreamServer(sock, self._handle))
            for server in self._servers:
                server.start()
            log.info("Started {0}".format(self))
        except BaseException:
            for sock, _ in self._sockets:
                sock.close()
            self._sockets, self._servers = [], []
            self._running = False
            raise

    def _peerAllowed(self, sock):
        try:
            uid = getpeerid(sock)[0]
        except (OSError, NotImplementedError):
            return False
        return uid in (os.geteuid(), 0)

    def _handle(self, sock, peer):
        if self.isUnixDomain and not self._peerAllowed(sock):
            log.warning("Connection refused: the peer runs as another user")
            sock.close()
            return
        peer = _normalise(peer)
        own = _normalise(sock.getsockname()) if not self.isUnixDomain else sock.getsockname()
        if isinstance(own, tuple) and own[0] in self.invalidAddresses():
            log.debug("Incoming connection to denied interface: {0}:{1} -> {2}:{3}".format(
                peer[0], peer[1], own[0], own[1]))
            sock.close()
            return
        log.debug("Incoming connection from: {0}".format(peer))
        self.handler(sock, peer)

    def stop(self):
        if not self._running:
            return
        for server in self._servers:
            server.stop()
        for sock, _ in self._sockets:
            try:
                sock.shutdown(_socket.SHUT_RDWR)
            except EnvironmentError:
                pass
            try:
                sock.close()
            except EnvironmentError:
                pass
        log.info("Stopped {0}".format(self))
        self._sockets, self._servers = [], []
        self._running = False

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
