"""`SignAgentClient`: a key manager whose keys and signatures come from the
user's running SSH agent (SSH_AUTH_SOCK)."""

import os
import socket
import threading

from kernel.util.net.socketstream import SocketStream
from library.auth import log as _packageLog
from library.auth.base import BaseAuthManager
from library.auth.key import Certificate, CryptoKey
from library.auth.sshagent import (IdentitiesResponseMessage, RequestIdentitiesMessage, SignRequestMessage,
                                   SignResponseMessage, SshMessage)

__all__ = ["SignAgentClient"]


class SignAgentClient(BaseAuthManager):
    def __init__(self, address=None, log=None):
        BaseAuthManager.__init__(self, log=log or _packageLog.getChild("ssh"))
        self._sock = None
        self._stream = None
        self._lock = threading.Lock()
        if address is None:
            if os.name != "posix":
                return
            address = os.environ.get("SSH_AUTH_SOCK")
            if not address:
                self.log.debug("{} no auth sock found".format(self))
                return
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setblocking(True)
        self.log.debug("{0} connecting to auth sock {1}".format(self, address))
        try:
            sock.connect(address)
        except socket.error:
            self.log.debug("{0} connection to auth sock failed".format(self))
            sock.close()
            return
        self._sock = sock
        self._stream = SocketStream(sock)

    def running(self):
        return self._stream is not None

    def load(self, username=None):
        if self._stream is None:
            return
        from kernel.util.sys.user import getUserName
        with self._lock:
            try:
                self.log.debug("{0} reading keys".format(self))
                self._stream.write(RequestIdentitiesMessage().dump())
                answer = SshMessage.Load(self._stream, self.log)
                if not isinstance(answer, IdentitiesResponseMessage):
                    raise RuntimeError("agent answered {0!r} to a request for identities".format(answer))
                for blob, comment in answer.keys:
                    key = CryptoKey.fromNetworkRepresentation(blob)
                    if key is None:
                        continue
                    key.comment = comment
                    key.userNames.add(getUserName())
                    self.addKey(key)
                self.log.debug("{0} got {1} keys".format(self, len(self._keys)))
            except (EnvironmentError, RuntimeError) as err:
                self.log.warning("{0} error {1}".format(self, err))
                self._shutdown()

    def sign(self, hash, fingerprints=None):
        if self._stream is None:
            return
        if fingerprints is None:
            fingerprints = list(self._keys)
        elif isinstance(fingerprints, bytes):
            fingerprints = [fingerprints]
        with self._lock:
            for fp in fingerprints:
                key = self._keys.get(fp)
                if key is None:
                    continue
                try:
                    blob = key.publicKey().networkRepresentation()
                    self._stream.write(SignRequestMessage(blob, hash, 0).dump())
                    answer = SshMessage.Load(self._stream, self.log)
                except (EnvironmentError, RuntimeError) as err:
                    self.log.warning("{0} error {1}".format(self, err))
                    self._shutdown()
                    return
                if not isinstance(answer, SignResponseMessage):
                    self.log.info("{0} agent reports failure to sign with key {1}".format(self, key))
                    continue
                self.log.debug("{0} signed with key {1}".format(self, key))
                if isinstance(key, Certificate):
                    yield (key.fingerprint(), key.exportKey("OpenSSH")), answer.signature
                else:
                    yield key.fingerprint(), answer.signature

    def _shutdown(self):
        if self._sock is None:
            return
        self.log.debug("{0} shutdown".format(self))
        self._keys = {}
        self._userKeys = {}
        try:
            self._sock.close()
        except OSError:
            pass
        self._sock = self._stream = None

    def shutdown(self):
        with self._lock:
            self._shutdown()
