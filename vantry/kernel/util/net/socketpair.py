"""A connected pair of sockets."""

import socket as _socket

__all__ = ["socketPair"]


def socketPair(family=None, type=_socket.SOCK_STREAM, protocol=0, socketModule=_socket):
    if family is None:
        family = socketModule.AF_UNIX if hasattr(socketModule, "AF_UNIX") else socketModule.AF_INET
    return socketModule.socketpair(family, type, protocol)
