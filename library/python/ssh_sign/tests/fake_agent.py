"""A loopback SSH agent for tests: a Unix socket served by a thread, offering
paramiko keys, signing with them, refusing chosen keys, or answering garbage."""

import os
import socket
import struct
import threading

from paramiko.message import Message

_FAILURE = 5
_REQUEST_IDENTITIES = 11
_IDENTITIES_ANSWER = 12
_SIGN_REQUEST = 13
_SIGN_RESPONSE = 14


class FakeAgent(object):
    def __init__(self, path, keys, refuse=(), blobs=None, garbage=False):
        """path: the socket to make (in the test's scratch_dir: socket paths are
        short); keys: paramiko private keys; refuse: indexes of keys that may not
        sign; blobs: public blobs offered instead of the keys' own (by index)."""
        self.keys = list(keys)
        self.refuse = set(refuse)
        self.blobs = [(blobs or {}).get(i, key.asbytes()) for i, key in enumerate(self.keys)]
        self.garbage = garbage
        self.sign_requests = []
        self.path = str(path)
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(8)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._server.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            while True:
                header = _read_exact(conn, 4)
                if header is None:
                    return
                (length,) = struct.unpack('>I', header)
                body = _read_exact(conn, length)
                if body is None:
                    return
                conn.sendall(self._answer(body))

    def _answer(self, body):
        if self.garbage:
            return _frame(b'\x63garbage')
        kind, msg = body[0], Message(body[1:])
        if kind == _REQUEST_IDENTITIES:
            reply = Message()
            reply.add_byte(bytes([_IDENTITIES_ANSWER]))
            reply.add_int(len(self.keys))
            for i, blob in enumerate(self.blobs):
                reply.add_string(blob)
                reply.add_string('key {}'.format(i))
            return _frame(reply.asbytes())
        if kind == _SIGN_REQUEST:
            blob, data, flags = msg.get_binary(), msg.get_binary(), msg.get_int()
            self.sign_requests.append((blob, data, flags))
            if blob in self.blobs:
                index = self.blobs.index(blob)
                if index not in self.refuse:
                    reply = Message()
                    reply.add_byte(bytes([_SIGN_RESPONSE]))
                    reply.add_string(self.keys[index].sign_ssh_data(data).asbytes())
                    return _frame(reply.asbytes())
        return _frame(bytes([_FAILURE]))


def _frame(payload):
    return struct.pack('>I', len(payload)) + payload


def _read_exact(conn, n):
    data = b''
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def certificate_blob(key):
    """A public blob whose type name is an OpenSSH certificate type."""
    m = Message()
    m.add_string('ssh-rsa-cert-v01@openssh.com')
    m.add_string(b'nonce')
    m.add_bytes(key.asbytes()[len(b'\x00\x00\x00\x07ssh-rsa') :])
    return m.asbytes()
