"""RSA and DSA keys over the cryptography library."""

import io

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

from kernel.util.streams.streambase import StreamBase
from library.auth._key_base import CryptoKey, _isKeyObject

__all__ = ["RSAKey", "DSSKey", "bytes_to_long", "long_to_bytes"]

_EXPORT_FORMATS = {"PEM": serialization.Encoding.PEM, "DER": serialization.Encoding.DER,
                   "OpenSSH": serialization.Encoding.OpenSSH}
_OTHER_FORMATS = set(e.name for e in serialization.Encoding) | set(e.value for e in serialization.Encoding)


def bytes_to_long(bytestring):
    return int.from_bytes(bytestring, "big")


def long_to_bytes(n, blocksize=0):
    data = n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")
    if blocksize > 0 and len(data) % blocksize:
        data = b"\x00" * (blocksize - len(data) % blocksize) + data
    return data


def _stripped(value):
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def _string(data):
    return len(data).to_bytes(4, "big") + data


def _readString(blob):
    stream = StreamBase(io.BytesIO(blob))
    return stream.readBEStr()


class _CryptographyKey(CryptoKey):
    _privateType = _publicType = None
    _formatName = ""

    def has_private(self):
        return isinstance(self.key, self._privateType)

    def size(self):
        return self.key.key_size

    def publicKey(self):
        if self._publicKey is None:
            self._publicKey = type(self)(self.key.public_key()) if self.has_private() else self
        return self._publicKey

    def exportKey(self, keyformat="PEM"):
        if keyformat not in self._exports:
            encoding = _EXPORT_FORMATS.get(keyformat)
            if encoding is None:
                if keyformat in _OTHER_FORMATS:
                    raise NotImplementedError("Export as {!r} not supported".format(keyformat))
                raise ValueError("Unknown key format: {!r}".format(keyformat))
            if encoding is serialization.Encoding.OpenSSH:
                data = self.publicKey().key.public_bytes(encoding, serialization.PublicFormat.OpenSSH)
            elif self.has_private():
                data = self.key.private_bytes(encoding, serialization.PrivateFormat.TraditionalOpenSSL,
                                              serialization.NoEncryption())
            else:
                data = self.key.public_bytes(encoding, serialization.PublicFormat.SubjectPublicKeyInfo)
            self._exports[keyformat] = data
        return self._exports[keyformat]

    @classmethod
    def _doLoads(cls, data, comment="", options=None):
        data = data.strip()
        error = ValueError("key is not in {0} key format".format(cls._formatName))
        name = cls.keyType.encode("ascii")
        try:
            if data.startswith(b"-----"):
                if b" PRIVATE KEY" in data:
                    key = serialization.load_pem_private_key(data, None)
                else:
                    key = serialization.load_pem_public_key(data)
                loadedComment = None
            elif data.startswith(name + b" "):
                fields = data.split(b" ")
                key = serialization.load_ssh_public_key(b" ".join(fields[:2]))
                loadedComment = fields[2].decode("utf-8") if len(fields) > 2 and fields[2] else None
            else:
                raise error
        except (ValueError, TypeError, IndexError, UnicodeDecodeError):
            raise error
        if not isinstance(key, (cls._privateType, cls._publicType)):
            raise error
        result = cls(key)
        if loadedComment:
            result.comment = loadedComment
        return result._setLoaded(comment, options)


class RSAKey(_CryptographyKey):
    keyType = "ssh-rsa"
    _sshPublicKeyPrefixes = ("ssh-rsa",)
    defaultSize = 2048
    _privateType = rsa.RSAPrivateKey
    _publicType = rsa.RSAPublicKey
    _formatName = "RSA"

    @classmethod
    def generate(cls, bits=None):
        return cls(rsa.generate_private_key(65537, bits or cls.defaultSize))

    @classmethod
    def _constructWrapped(cls, *numbers):
        if len(numbers) == 2:
            n, e = numbers
            return rsa.RSAPublicNumbers(e, n).public_key()
        n, e, d, iqmp, q, p = numbers
        public = rsa.RSAPublicNumbers(e, n)
        return rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), iqmp, public).private_key()

    def __init__(self, *args):
        if args and not _isKeyObject(args[0]):
            args = (self._constructWrapped(*args),)
        _CryptographyKey.__init__(self, *args)

    def sign(self, hash):
        signature = self.key.sign(hash, padding.PKCS1v15(), hashes.SHA1())
        return int.from_bytes(signature, "big")

    def verify(self, hash, sign):
        key = self.key.public_key() if self.has_private() else self.key
        try:
            key.verify(sign.to_bytes((key.key_size + 7) // 8, "big"), hash, padding.PKCS1v15(), hashes.SHA1())
            return True
        except (InvalidSignature, OverflowError):
            return False

    def encodeSign(self, sign):
        if isinstance(sign, tuple):
            sign = sign[0]
        return _string(_stripped(sign))

    def decodeSign(self, sign):
        return int.from_bytes(_readString(sign), "big")

    def dumpToNetworkStream(self, stream):
        numbers = self.publicKey().key.public_numbers()
        stream.writeBELIntNetCap(numbers.e)
        stream.writeBELIntNetCap(numbers.n)

    @classmethod
    def fromNetworkStream(cls, stream, log=None):
        e = stream.readBELInt()
        n = stream.readBELInt()
        return cls(rsa.RSAPublicNumbers(e, n).public_key())


class DSSKey(_CryptographyKey):
    keyType = "ssh-dss"
    _sshPublicKeyPrefixes = ("ssh-dss",)
    defaultSize = 1024
    _privateType = dsa.DSAPrivateKey
    _publicType = dsa.DSAPublicKey
    _formatName = "DSA"

    @classmethod
    def generate(cls, bits=None):
        return cls(dsa.generate_private_key(bits or cls.defaultSize))

    @classmethod
    def _constructWrapped(cls, *numbers):
        p, q, g, y = numbers[:4]
        public = dsa.DSAPublicNumbers(y, dsa.DSAParameterNumbers(p, q, g))
        if len(numbers) == 5:
            return dsa.DSAPrivateNumbers(numbers[4], public).private_key()
        return public.public_key()

    def __init__(self, *args):
        if args and not _isKeyObject(args[0]):
            args = (self._constructWrapped(*args),)
        _CryptographyKey.__init__(self, *args)

    def sign(self, hash):
        return decode_dss_signature(self.key.sign(hash, hashes.SHA1()))

    def verify(self, hash, sign):
        key = self.key.public_key() if self.has_private() else self.key
        try:
            key.verify(encode_dss_signature(*sign), hash, hashes.SHA1())
            return True
        except InvalidSignature:
            return False

    def encodeSign(self, sign):
        r, s = sign
        return _string(r.to_bytes(20, "big") + s.to_bytes(20, "big"))

    def decodeSign(self, sign):
        data = _readString(sign)
        return int.from_bytes(data[:20], "big"), int.from_bytes(data[20:], "big")

    def dumpToNetworkStream(self, stream):
        numbers = self.publicKey().key.public_numbers()
        for value in (numbers.parameter_numbers.p, numbers.parameter_numbers.q, numbers.parameter_numbers.g,
                      numbers.y):
            stream.writeBELIntNetCap(value)

    @classmethod
    def fromNetworkStream(cls, stream, log=None):
        p, q, g, y = (stream.readBELInt() for _ in range(4))
        return cls.construct(p, q, g, y, log=log)

