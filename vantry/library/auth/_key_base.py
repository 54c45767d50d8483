"""The key model: `AuthKey` (what every key offers), `PKey` (the face
paramiko expects of a key) and `CryptoKey` (keys over the cryptography
library, registered by their SSH key-format names)."""

import base64
import binascii
import hashlib
import io
import os

from kernel.util.errors import sAssert
from kernel.util.streams.streambase import StreamBase
from library.auth import log as _packageLog

try:
    from paramiko.message import Message
    from paramiko.ssh_exception import PasswordRequiredException, SSHException
except ImportError:
    Message = None
    SSHException = PasswordRequiredException = None

__all__ = ["AuthKey", "PKey", "CryptoKey", "CryptoKeyMetaclass", "KeyLoadErrors", "bytesio", "_parse_options"]

bytesio = io.BytesIO
KeyLoadErrors = tuple(e for e in (ValueError, IndexError, binascii.Error, SSHException, PasswordRequiredException)
                      if e is not None)


def _bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else value


def _hashFunction(hash_function):
    if isinstance(hash_function, str):
        return getattr(hashlib, hash_function)
    return hash_function


def _parse_options(options_string):
    if options_string is None:
        return None
    if isinstance(options_string, bytes):
        options_string = options_string.decode("utf-8")
    text = options_string.strip()
    if not text:
        return None
    result = {}
    quoted = False
    start, nameEnd = 0, None

    def store(end):
        if nameEnd is None:
            result[text[start:end]] = None
        else:
            result[text[start:nameEnd]] = text[nameEnd + 1:end].strip('"')

    for i, char in enumerate(text):
        if char == '"':
            quoted = not quoted
            continue
        if quoted:
            continue
        if char == "=" and nameEnd is None:
            nameEnd = i
        elif char == ",":
            store(i)
            start, nameEnd = i + 1, None
    if quoted:
        raise ValueError("Invalid options string")
    if start < len(text):
        store(len(text))
    return result


class AuthKey(object):
    hash = staticmethod(lambda data=b"": hashlib.md5(data))

    def __init__(self):
        self.userNames = set()
        self._comment = ""
        self.options = {}

    @property
    def comment(self):
        return self._comment

    @comment.setter
    def comment(self, value):
        self._comment = value.decode("utf-8") if isinstance(value, bytes) else (value or "")

    # Abstract operations.
    def sign(self, hash):
        raise NotImplementedError

    def verify(self, hash, sign):
        raise NotImplementedError

    def has_private(self):
        raise NotImplementedError

    def hasPrivate(self):
        return self.has_private()

    def publicKey(self):
        raise NotImplementedError

    def exportKey(self, keyformat="PEM"):
        raise NotImplementedError

    def networkRepresentation(self):
        raise NotImplementedError

    def size(self):
        raise NotImplementedError

    @property
    def type(self):
        raise NotImplementedError

    @classmethod
    def generate(cls, bits=2048):
        raise NotImplementedError

    @classmethod
    def load(cls, f, log=None):
        raise NotImplementedError

    @classmethod
    def fromNetworkRepresentation(cls, data, log=None):
        raise NotImplementedError

    # Concrete operations.
    def public(self):
        return self.publicKey()

    def export(self):
        return self.exportKey()

    def description(self):
        return self.comment or ""

    def fingerprint(self, hash_function=None):
        data = self.publicKey().networkRepresentation()
        if hash_function is None:
            return self.hash(data).digest()
        return _hashFunction(hash_function)(data).digest()

    def hexFingerprint(self, hash_function=None):
        return binascii.hexlify(self.fingerprint(hash_function)).decode("ascii")

    def correctedHash(self, hash):
        return hash

    def __str__(self):
        parts = [self.hexFingerprint()]
        names = sorted(self.userNames)
        if len(names) == 1:
            parts.append(names[0])
        elif names:
            parts.append("(" + ", ".join(names) + ")")
        if self.comment:
            parts.append(self.comment)
        return "{0} [{1}]".format(type(self).__name__, ", ".join(parts))

    __repr__ = __str__


class PKey(AuthKey):
    def asbytes(self):
        return self.networkRepresentation()

    def can_sign(self):
        return self.has_private()

    def get_base64(self):
        return base64.b64encode(self.publicKey().networkRepresentation()).decode("ascii")

    def get_bits(self):
        return self.size()

    def get_fingerprint(self):
        return self.fingerprint()

    def get_name(self):
        return self.type if isinstance(self.type, str) else self.type.decode("ascii")

    def sign_ssh_data(self, data):
        if Message is None:
            raise RuntimeError("paramiko is not available")
        m = Message()
        m.add_string(self.get_name())
        m.add_bytes(self.encodeSign(self.sign(self.correctedHash(data))))
        return m

    def verify_ssh_sig(self, data, msg):
        if msg.get_text() != self.get_name():
            return False
        rest = msg.get_remainder()
        return bool(self.verify(self.correctedHash(data), self.decodeSign(rest)))

    def write_private_key(self, file_obj, password=None):
        if password is not None:
            raise NotImplementedError("password encryption is not supported")
        data = self.exportKey()
        try:
            file_obj.write(data)
        except TypeError:
            file_obj.write(data.decode("ascii"))

    def write_private_key_file(self, filename, password=None):
        if password is not None:
            raise NotImplementedError("password encryption is not supported")
        fd = os.open(filename, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.fchmod(fd, 0o600)
            with os.fdopen(fd, "wb") as f:
                fd = None
                self.write_private_key(f)
        finally:
            if fd is not None:
                os.close(fd)


def _isKeyObject(value):
    # Private keys of the cryptography library sign, its public keys verify,
    # paramiko's keys sign and verify SSH data.
    return any(hasattr(value, name) for name in ("sign", "verify", "sign_ssh_data"))


class CryptoKeyMetaclass(type):
    def __init__(cls, name, bases, namespace):
        type.__init__(cls, name, bases, namespace)
        registry = getattr(cls, "_KeyTypes_", None)
        if registry is None or "_KeyTypes_" in namespace:
            return
        names = []
        if namespace.get("keyType") is not None:
            names.append(namespace["keyType"])
        names.extend(namespace.get("keyTypes") or ())
        for keyType in names:
            keyType = _bytes(keyType)
            other = registry.get(keyType)
            sAssert(other is None, "keyType collision in {0} and {1}".format(other, cls))
            registry[keyType] = cls


class CryptoKey(PKey, metaclass=CryptoKeyMetaclass):
    _KeyTypes_ = {}
    keyType = None
    keyTypes = ()
    _sshPublicKeyPrefixes = ()
    defaultSize = None
    _wrappedClass = None

    def __init__(self, *args):
        PKey.__init__(self)
        if args and _isKeyObject(args[0]):
            self.key = args[0]
        else:
            self.key = self._wrappedClass.construct(*args)
        self._publicKey = None
        self._networkRepresentation = None
        self._exports = {}

    # Abstract.
    def encodeSign(self, sign):
        raise NotImplementedError

    def decodeSign(self, sign):
        raise NotImplementedError

    def dumpToNetworkStream(self, stream):
        raise NotImplementedError

    @classmethod
    def fromNetworkStream(cls, stream, log=None):
        raise NotImplementedError

    @property
    def type(self):
        return self.keyType

    def networkRepresentation(self):
        if self._networkRepresentation is None:
            stream = StreamBase(io.BytesIO())
            stream.writeBEStr(self.keyType)
            self.dumpToNetworkStream(stream)
            self._networkRepresentation = stream.slave.getvalue()
        return self._networkRepresentation

    @classmethod
    def fromNetworkRepresentation(cls, data, log=None):
        stream = StreamBase(io.BytesIO(data))
        name = stream.readBEStr()
        if cls is not CryptoKey and cls.keyType is not None:
            if name != _bytes(cls.keyType):
                return None
            return cls.fromNetworkStream(stream, log)
        target = CryptoKey._KeyTypes_.get(name)
        if target is None:
            return None
        try:
            return target.fromNetworkStream(stream, log)
        except NotImplementedError:
            return target.fromNetworkRepresentation(data, log)

    @classmethod
    def load(cls, f, comment="", log=None):
        if isinstance(f, str):
            try:
                with open(f) as opened:
                    data = opened.read()
            except (IOError, OSError, UnicodeDecodeError):
                return
            comment = comment or f
        else:
            try:
                data = f.read()
            except (IOError, OSError, UnicodeDecodeError):
                return
        for key in cls.loads(data, comment, log):
            yield key

    @classmethod
    def loads(cls, data, comment="", log=None):
        log = log or _packageLog.getChild("auth")
        classes = list(CryptoKey._KeyTypes_.values()) if cls is CryptoKey else [cls]
        seen, failures, loaded = set(), [], False
        for klass in classes:
            if klass in seen:
                continue
            seen.add(klass)
            try:
                for key in klass._doMultiLoads(data, comment, log):
                    loaded = True
                    yield key
            except KeyLoadErrors as err:
                failures.append(err)
        if not loaded and failures:
            text = data if isinstance(data, str) else data.decode("latin-1")
            log.warning("Malformed key `{0}`: {1}".format(comment or text[:10], ", ".join(str(e) for e in failures)))

    @classmethod
    def _doMultiLoads(cls, data, comment="", log=None):
        sAssert(cls is not CryptoKey)
        if isinstance(data, str):
            data = data.encode("latin-1")
        prefixes = [_bytes(p) for p in cls._sshPublicKeyPrefixes]
        yielded, failure, anyPrefix = False, None, False
        for line in data.split(b"\n"):
            elements = line.replace(b"\t", b" " * 8).split(b" ")
            for prefix in prefixes:
                if prefix not in elements:
                    continue
                anyPrefix = True
                index = elements.index(prefix)
                try:
                    key = cls._doLoads(b" ".join(elements[index:]), comment,
                                       _parse_options(b" ".join(elements[:index])))
                except KeyLoadErrors as err:
                    failure = err
                    continue
                yielded = True
                yield key
                break
        if not anyPrefix:
            if data.strip():
                yield cls._doLoads(data, comment)
            return
        if not yielded and failure is not None:
            raise failure

    @classmethod
    def _doLoads(cls, data, comment="", options=None):
        raise ValueError("{0} cannot load keys".format(cls.__name__))

    @classmethod
    def generate(cls, bits=None):
        raise NotImplementedError

    @classmethod
    def construct(cls, *args, **kwargs):
        log = kwargs.pop("log", None) or _packageLog.getChild("key")
        try:
            return cls(cls._constructWrapped(*args))
        except KeyLoadErrors:
            log.warning("Malformed key `{0}`".format(", ".join(str(a) for a in args)))
            return None

    @classmethod
    def _constructWrapped(cls, *args):
        raise NotImplementedError

    def _setLoaded(self, comment, options):
        if not self.comment:
            self.comment = comment
        self.options = options if options is not None else {}
        return self
