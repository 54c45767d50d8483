"""`SocketStream`: the codec of `StreamBase` over a socket that reads exactly
the requested count and sends everything."""

import errno
import socket

from kernel.util.streams.streambase import StreamBase

__all__ = ["SocketStream"]

_PIECE = 8192


class SocketStream(StreamBase):
    def __init__(self, sock):
        self.sock = sock
        StreamBase.__init__(self, self)

    def read(self, sz):
        recv = self.sock.recv
        if sz <= _PIECE:
            data = recv(sz)
            if len(data) == sz:
                return data
            pieces = [data] if data else []
            if not data:
                raise socket.error(errno.ECONNRESET, "Connection reset by peer")
            remaining = sz - len(data)
        else:
            pieces, remaining = [], sz
        while remaining > 0:
            data = recv(min(remaining, _PIECE))
            if not data:
                raise socket.error(errno.ECONNRESET, "Connection reset by peer")
            pieces.append(data)
            remaining -= len(data)
        return b"".join(pieces)

    recv = read

    def write(self, data):
        self.sock.sendall(data)

    send = write
