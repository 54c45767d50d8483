"""Which user is on the other end of a Unix-domain socket: the peer
credentials of SO_PEERCRED (Linux; Cygwin uses the same record)."""

import errno
import os
import socket
import struct
import sys

__all__ = ["getpeerid"]

_PEERCRED = struct.Struct("=iii")


def _wrap(sock):
    if isinstance(sock, int):
        return socket.socket(socket.AF_UNIX, socket.SOCK_STREAM, 0, os.dup(sock)), True
    return sock, False


if sys.platform.startswith(("linux", "cygwin")):
    _CYGWIN = sys.platform.startswith("cygwin")
    _SO_PEERCRED = 0x200 if _CYGWIN else getattr(socket, "SO_PEERCRED", 17)

    def getpeerid(sock, getpid=False):
        sock, owned = _wrap(sock)
        try:
            try:
                data = sock.getsockopt(socket.SOL_SOCKET, _SO_PEERCRED, _PEERCRED.size)
            except OSError:
                if _CYGWIN:
                    raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
                raise
        finally:
            if owned:
                sock.close()
        pid, uid, gid = _PEERCRED.unpack(data)
        if uid == -1 or gid == -1:
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        return (uid, (gid,), pid) if getpid else (uid, (gid,))
else:
    def getpeerid(sock, getpid=False):
        raise NotImplementedError("no getpeerid function: platform={0}".format(sys.platform))
