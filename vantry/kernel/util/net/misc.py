"""IP addresses as integers, socket addresses as text, free ports."""

import socket

__all__ = ["getAddrRepr", "packIP", "unpackIP", "getFreePort"]


def getAddrRepr(addr, family=socket.AF_INET):
    if family in (socket.AF_INET, socket.AF_INET6):
        try:
            host = socket.getfqdn(addr[0])
        except socket.error:
            host = addr[0]
        return "{0}:{1}".format(host, addr[1])
    return str(addr)


def packIP(s, family=socket.AF_INET):
    if family == socket.AF_INET6:
        s = s.split("%", 1)[0]
    return int.from_bytes(socket.inet_pton(family, s), "big")


def unpackIP(i, family=socket.AF_INET):
    size = 16 if family == socket.AF_INET6 else 4
    return socket.inet_ntop(family, i.to_bytes(size, "big")).replace("\0", "")


def _wildcard(family):
    return "::" if family == socket.AF_INET6 else "0.0.0.0"


def getFreePort(families=None):
    if families is None:
        families = [socket.AF_INET]
    elif isinstance(families, int):
        families = [families]
    families = set(families)
    start = next(iter(families))
    while True:
        sock = socket.socket(start, socket.SOCK_STREAM)
        try:
            sock.bind((_wildcard(start), 0))
            port = sock.getsockname()[1]
        finally:
            sock.close()
        for family in families - {start}:
            other = socket.socket(family, socket.SOCK_STREAM)
            try:
                if family == socket.AF_INET6:
                    other.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                other.bind((_wildcard(family), port))
            except EnvironmentError:
                port = None
            finally:
                other.close()
            if port is None:
                break
        if port:
            return port
