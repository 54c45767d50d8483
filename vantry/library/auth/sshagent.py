"""The SSH agent protocol (version 2: list identities, sign) and `SshAgent`,
a small agent that answers it from a key manager.

    agent = SshAgent(signManager)
    agent.start()              # SSH_AUTH_SOCK=agent.socketPath
    ...
    agent.stop()

The agent's socket lives in a private (0700) directory, and every
connection is checked: only peers running as this process's user (or root)
are served.
"""

import errno
import io
import os
import shutil
import socket
import socketserver
import struct
import tempfile

from kernel.util.errors import sAssert
from kernel.util.misc import daemonthr
from kernel.util.net.socketstream import SocketStream
from kernel.util.streams.streambase import StreamBase
from kernel.util.sys.getpeerid import getpeerid
from library.auth import log as _packageLog
from library.auth.key import CryptoKey

__all__ = ["Ssh1Codes", "Ssh2Requests", "Ssh2Responses", "SshGeneric", "SshMessage", "SshOutgoingMessage",
           "SshIncomingMessage", "SshUnsupportedMessage", "RequestIdentitiesMessage", "IdentitiesResponseMessage",
           "SignRequestMessage", "SignResponseMessage", "SshAgent", "SshConnectionHandler"]

_PROTOCOL = "Protocol error"


class Ssh1Codes(object):
    RequestRsaIdentities, RsaIdentitiesAnswer, RsaChallenge, RsaResponse = 1, 2, 3, 4
    AddRsaIdentity, RemoveRsaIdentity, RemoveAllRsaIdentities, AddRsaIdConstrained = 7, 8, 9, 24


class Ssh2Requests(object):
    Identities, Sign = 11, 13
    AddIdentity, RemoveIdentity, RemoveAllIdentities = 17, 18, 19
    AddSmartcardKey, RemoveSmartcardKey, Lock, Unlock = 20, 21, 22, 23
    AddIdConstrainted, AddSmartcardKeyConstrainted, Extension = 25, 26, 27


class Ssh2Responses(object):
    Identities, Sign = 12, 14


class SshGeneric(object):
    Failure, Success, ExtensionFailure = 5, 6, 28
    OldSignature, RsaSha2_256, RsaSha2_512 = 1, 2, 4
    UnsupportedMessage = 1024


def _check(condition, message=_PROTOCOL):
    sAssert(condition, message, 2)


class _SshMessageMetaclass(type):
    registry = {}

    def __init__(cls, name, bases, namespace):
        type.__init__(cls, name, bases, namespace)
        if "MessageType" in namespace:
            other = _SshMessageMetaclass.registry.get(namespace["MessageType"])
            sAssert(other is None, "MessageType collision in {0} and {1}".format(other, cls))
            _SshMessageMetaclass.registry[namespace["MessageType"]] = cls


class SshMessage(object, metaclass=_SshMessageMetaclass):
    @classmethod
    def Load(cls, source, log=None):
        log = log or _packageLog.getChild("ssh-agent")
        stream = StreamBase(io.BytesIO(source)) if isinstance(source, bytes) else source
        length = stream.readBEInt()
        _check(length > 0)
        messageType = stream.readFInt(1)
        length -= 1
        target = _SshMessageMetaclass.registry.get(messageType)
        if target is None:
            log.warning("Unknown message type: %s", messageType)
            if length:
                stream.readBuf(length)
            return SshIncomingMessage()
        message = target.__new__(target)
        target.__init__(message)
        message.load(stream, length)
        return message

    def dump(self):
        stream = StreamBase(io.BytesIO())
        self.write(stream)
        return stream.slave.getvalue()

    def write(self, stream):
        raise NotImplementedError

    def load(self, stream, length):
        raise NotImplementedError


class SshOutgoingMessage(SshMessage):
    MessageType = SshGeneric.Failure

    def write(self, stream):
        stream.write(struct.pack(">IB", 1, SshGeneric.Failure))

    def load(self, stream, length):
        _check(length == 0)


class SshIncomingMessage(SshMessage):
    def __repr__(self):
        return "<SshIncomingMessage>"


class SshUnsupportedMessage(SshMessage):
    MessageType = SshGeneric.UnsupportedMessage


class RequestIdentitiesMessage(SshMessage):
    MessageType = Ssh2Requests.Identities

    def write(self, stream):
        stream.write(struct.pack(">IB", 1, self.MessageType))

    def load(self, stream, length):
        _check(length == 0)


def _bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else value


class IdentitiesResponseMessage(SshMessage):
    MessageType = Ssh2Responses.Identities

    def __init__(self, keys=None):
        self.keys = [(blob, comment if comment is not None else "") for blob, comment in (keys or [])]

    def write(self, stream):
        pairs = [(_bytes(blob), _bytes(comment)) for blob, comment in self.keys]
        body = b"".join(struct.pack(">I", len(b)) + b + struct.pack(">I", len(c)) + c for b, c in pairs)
        stream.write(struct.pack(">IBI", 1 + 4 + len(body), self.MessageType, len(pairs)) + body)

    def load(self, stream, length):
        _check(length >= 4, "Protocol Error")
        count = stream.readBEInt()
        remaining = length - 4
        self.keys = []
        for i in range(count):
            _check(remaining >= (count - i) * 8)
            blob = stream.readBEStr()
            remaining -= 4 + len(blob)
            _check(remaining >= (count - i - 1) * 8 + 4)
            comment = stream.readBEStr()
            remaining -= 4 + len(comment)
            self.keys.append((blob, comment))
        _check(remaining == 0)


class SignRequestMessage(SshMessage):
    MessageType = Ssh2Requests.Sign

    def __init__(self, key_blob=b"", data=b"", flags=0):
        self.key_blob = key_blob
        self.data = data
        self.flags = flags

    def write(self, stream):
        body = (struct.pack(">I", len(self.key_blob)) + self.key_blob + struct.pack(">I", len(self.data)) + self.data
                + struct.pack(">I", self.flags))
        stream.write(struct.pack(">IB", 1 + len(body), self.MessageType) + body)

    def load(self, stream, length):
        _check(length > 12)
        self.key_blob = stream.readBEStr()
        remaining = length - 4 - len(self.key_blob)
        _check(remaining > 8)
        self.data = stream.readBEStr()
        remaining -= 4 + len(self.data)
        _check(remaining == 4)
        self.flags = stream.readBEInt()
        _check(self.flags == 0)


class SignResponseMessage(SshMessage):
    MessageType = Ssh2Responses.Sign

    def __init__(self, signatureType=b"", signature=b""):
        self.signatureType = signatureType
        self.signature = signature

    def write(self, stream):
        kind = _bytes(self.signatureType)
        inner = struct.pack(">I", len(kind)) + kind + struct.pack(">I", len(self.signature)) + self.signature
        stream.write(struct.pack(">IBI", 1 + 4 + len(inner), self.MessageType, len(inner)) + inner)

    def load(self, stream, length):
        _check(length >= 4)
        inner = stream.readBEStr()
        _check(length == len(inner) + 4)
        innerStream = StreamBase(io.BytesIO(inner))
        self.signatureType = innerStream.readBEStr()
        n = innerStream.readBEInt()
        self.signature = struct.pack(">I", n) + innerStream._readExact(n)


_QUIET = (errno.ECONNRESET, errno.EPIPE, errno.ECONNABORTED)


class SshConnectionHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock, server = self.request, self.server
        log = server.log
        try:
            if not server.peerAllowed(sock):
                log.warning("connection refused: peer is neither this user nor root")
                return
            stream = SocketStream(sock)
            while True:
                message = SshMessage.Load(stream, log)
                stream.write(self._answer(message, server.authManager, log).dump())
        except socket.error as err:
            if err.errno in _QUIET:
                return
            log.warning("network error during processing message from socket: %s", err, exc_info=True)
            raise
        except Exception as err:
            log.warning("error during processing message from socket: %s", err, exc_info=True)
            raise
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    @staticmethod
    def _answer(message, manager, log):
        if isinstance(message, SignRequestMessage):
            key = CryptoKey.fromNetworkRepresentation(message.key_blob)
            if key is None:
                raise ValueError("unsupported key type")
            for _, signature in manager.sign(message.data, key.fingerprint()):
                return SignResponseMessage(key.type, signature[4:])
            return SshOutgoingMessage()
        if isinstance(message, RequestIdentitiesMessage):
            return IdentitiesResponseMessage([(key.publicKey().networkRepresentation(), key.comment)
                                              for key in manager])
        log.warning("Unexpected message read from socket: %s", message)
        return SshOutgoingMessage()


class _Server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True

    def __init__(self, path, authManager, log):
        self.authManager = authManager
        self.log = log
        socketserver.ThreadingUnixStreamServer.__init__(self, path, SshConnectionHandler)

    def peerAllowed(self, sock):
        uid = getpeerid(sock)[0]
        return uid in (os.geteuid(), 0)

    def handle_error(self, request, client_address):
        pass


class SshAgent(object):
    def __init__(self, authManager, socketPath=None, log=None):
        self.authManager = authManager
        self.socketPath = socketPath
        self.log = log or _packageLog.getChild("ssh-agent")
        self._started = False
        self._server = None
        self._tempDir = None
        self._givenPath = socketPath

    def start(self):
        if self._started:
            return
        self._started = True
        try:
            if self._givenPath is None:
                self._tempDir = tempfile.mkdtemp(prefix="murlin_", suffix="_ssh")
                os.chmod(self._tempDir, 0o700)
                self.socketPath = os.path.join(self._tempDir, str(os.getpid()))
            self._server = _Server(self.socketPath, self.authManager, self.log)
            daemonthr(self._server.serve_forever, __name="SshAgent " + self.socketPath)
            self.log.info("SshAgent started on socket %s", self.socketPath)
        except BaseException:
            self._started = False
            self._cleanup()
            raise

    def _cleanup(self):
        if self._server is not None:
            self._server.server_close()
            self._server = None
        if self.socketPath and os.path.exists(self.socketPath):
            try:
                os.unlink(self.socketPath)
            except OSError:
                pass
        if self._tempDir is not None:
            shutil.rmtree(self._tempDir, ignore_errors=True)
            self._tempDir = None

    def stop(self):
        if not self._started:
            return
        self.log.debug("stopping sshagent on %s", self.socketPath)
        self._started = False
        if self._server is not None:
            self._server.shutdown()
        self._cleanup()

    def __del__(self):
        try:
            self.stop()
        except Exception:
            pass
