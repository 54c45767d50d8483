"""The greeting and session handshake of joint RPC connections."""

import struct

from drovik.common.joint import SID_BITS

_PACKET = struct.Struct("!BI")


def sid2str(sid, bits=SID_BITS):
    """The session id as zero-padded lower-case hexadecimal: 31 -> "0000001f"."""
    return "{:0{}x}".format(sid, bits // 4)


class ConnectionHandler(object):
    """One side's part of the handshake: the greeting carries (age, magic), the
    session packet (age, session id), both as an unsigned byte and an unsigned
    big-endian 32-bit integer."""

    PACKET_SIZE = _PACKET.size

    def __init__(self, cfg, age):
        magic = cfg.connection_magic
        assert 0 <= magic < 2 ** SID_BITS, "Connection magic must fit in {} bits".format(SID_BITS)
        self.cfg = cfg
        self._age = age
        self._magic = magic

    @property
    def age(self):
        return self._age

    @property
    def magic(self):
        return self._magic

    @classmethod
    def _read_packet(cls, sock, timeout):
        data = sock.read(cls.PACKET_SIZE, timeout=timeout)
        if data is None or len(data) < cls.PACKET_SIZE:
            return None, None
        return _PACKET.unpack(data)

    @classmethod
    def handle_greetings(cls, sock, timeout):
        """(age, magic) of the peer's greeting; (None, None) when it did not arrive in time."""
        return cls._read_packet(sock, timeout)

    def send_greetings(self, sock):
        return sock.write(_PACKET.pack(self._age, self._magic), timeout=self.cfg.handshake_send_timeout)

    def handle_session(self, sock, sid=None):
        """With `sid`, writes the session packet (bytes written, None on time-out);
        without, reads it: (age, session id) or (None, None)."""
        if sid is not None:
            return sock.write(_PACKET.pack(self._age, sid), timeout=self.cfg.handshake_send_timeout)
        return self._read_packet(sock, self.cfg.handshake_receive_timeout)
