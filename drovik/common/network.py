"""Probing and holding network ports."""

import logging
import socket

logger = logging.getLogger(__name__)


def is_port_free(port, host="localhost", protocol="tcp"):
    """True when nothing answers on host:port."""
    logger.info("Check port %s for host %s for %s protocol", port, host, protocol)
    if protocol == "tcp":
        kind = socket.SOCK_STREAM
    elif protocol == "udp":
        kind = socket.SOCK_DGRAM
    else:
        raise ValueError("Not supported protocol {}".format(protocol))
    try:
        infos = socket.getaddrinfo(host, port, 0, kind)
    except socket.error:
        return True
    for family, socktype, proto, _, address in infos:
        sock = socket.socket(family, socktype, proto)
        try:
            sock.settimeout(1)
            sock.connect(address)
            if kind == socket.SOCK_DGRAM:
                # A datagram "connection" always succeeds: a closed port answers
                # the probe with a refusal, an open one stays silent.
                sock.send(b"")
                try:
                    sock.recv(1)
                except socket.timeout:
                    pass
            return False
        except socket.error:
            continue
        finally:
            sock.close()
    return True


def lock_on_port(port):
    """A TCP socket bound to 127.0.0.1:port: holding it holds a host-wide lock."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind(("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    return sock
