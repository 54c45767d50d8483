"""ECDSA keys over paramiko's key class (nistp256, nistp384, nistp521)."""

import base64
import hashlib
import io

from kernel.util.streams.streambase import StreamBase
from library.auth._key_base import CryptoKey, _hashFunction
from library.auth._key_cryptography import bytes_to_long, long_to_bytes  # noqa: F401

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import (Prehashed, decode_dss_signature,
                                                                 encode_dss_signature)
    from paramiko.ecdsakey import ECDSAKey as _ParamikoECDSAKey
    _ecdsa_kind = "paramiko"
except ImportError:
    _ecdsa_kind = None

__all__ = ["ECDSAKey", "_ecdsa_kind"]

_CURVES = {
    "ecdsa-sha2-nistp256": ("nistp256", 256, hashlib.sha256, "SHA256"),
    "ecdsa-sha2-nistp384": ("nistp384", 384, hashlib.sha384, "SHA384"),
    "ecdsa-sha2-nistp521": ("nistp521", 521, hashlib.sha512, "SHA512"),
}


def _mpint(value):
    data = value.to_bytes((value.bit_length() + 7) // 8, "big") if value else b""
    if data and data[0] & 0x80:
        data = b"\x00" + data
    return len(data).to_bytes(4, "big") + data


def _string(data):
    return len(data).to_bytes(4, "big") + data


if _ecdsa_kind is None:
    ECDSAKey = None
else:
    _CURVE_CLASSES = {"ecdsa-sha2-nistp256": ec.SECP256R1, "ecdsa-sha2-nistp384": ec.SECP384R1,
                      "ecdsa-sha2-nistp521": ec.SECP521R1}

    def _publicParamiko(verifying_key):
        """paramiko's key holding a public key only (built from its blob)."""
        curve = "nistp{0}".format(verifying_key.curve.key_size)
        point = verifying_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        return _ParamikoECDSAKey(data=_string(b"ecdsa-sha2-" + curve.encode()) + _string(curve.encode()) + _string(point))

    class ECDSAKey(CryptoKey):
        keyTypes = tuple(_CURVES)
        _sshPublicKeyPrefixes = tuple(_CURVES)
        defaultSize = 521

        def __init__(self, *args):
            if args and hasattr(args[0], "sign_ssh_data"):
                wrapped = args[0]
            elif args:
                raise TypeError("You mustn't instantiate ECDSAkey object by numbers yourself, use ECDSAKey.construct")
            else:
                wrapped = _ParamikoECDSAKey.generate(bits=256)
            CryptoKey.__init__(self, wrapped)

        # The wrapped key's SSH face.
        def asbytes(self):
            return self.key.asbytes()

        def can_sign(self):
            return self.key.can_sign()

        has_private = hasPrivate = can_sign

        def get_base64(self):
            return self.key.get_base64()

        def get_bits(self):
            return self.key.get_bits()

        size = get_bits

        def get_fingerprint(self):
            return self.key.get_fingerprint()

        def get_name(self):
            return self.key.get_name()

        def sign_ssh_data(self, data):
            return self.key.sign_ssh_data(data)

        def verify_ssh_sig(self, data, msg):
            return self.key.verify_ssh_sig(data, msg)

        def write_private_key(self, file_obj, password=None):
            return self.key.write_private_key(file_obj, password)

        def write_private_key_file(self, filename, password=None):
            return self.key.write_private_key_file(filename, password)

        @property
        def type(self):
            return self.key.get_name()

        def _curve(self):
            return _CURVES[self.key.get_name()]

        def fingerprint(self, hash_function=None):
            data = self.asbytes()
            if hash_function is None:
                return self.hash(data).digest()
            return _hashFunction(hash_function)(data).digest()

        def networkRepresentation(self):
            if self._networkRepresentation is None:
                self._networkRepresentation = self.asbytes()
            return self._networkRepresentation

        def dumpToNetworkStream(self, stream):
            blob = StreamBase(io.BytesIO(self.asbytes()))
            blob.readBEStr()
            stream.writeBEStr(blob.readBEStr())
            stream.writeBEStr(blob.readBEStr())

        @classmethod
        def fromNetworkStream(cls, stream, log=None):
            curve = stream.readBEStr()
            point = stream.readBEStr()
            return cls.fromNetworkRepresentation(_string(b"ecdsa-sha2-" + curve) + _string(curve) + _string(point))

        @classmethod
        def fromNetworkRepresentation(cls, data, log=None):
            return cls(_ParamikoECDSAKey(data=data))

        def correctedHash(self, hash):
            return self._curve()[2](hash).digest()

        def _prehashed(self):
            return ec.ECDSA(Prehashed(getattr(hashes, self._curve()[3])()))

        def sign(self, hash):
            return self.key.signing_key.sign(hash, self._prehashed())

        def verify(self, hash, sign):
            try:
                self.key.verifying_key.verify(sign, hash, self._prehashed())
                return True
            except InvalidSignature:
                return False

        def encodeSign(self, der):
            r, s = decode_dss_signature(der)
            return _string(_mpint(r) + _mpint(s))

        def decodeSign(self, blob):
            stream = StreamBase(io.BytesIO(blob))
            inner = StreamBase(io.BytesIO(stream.readBEStr()))
            return encode_dss_signature(inner.readBELInt(), inner.readBELInt())

        def exportKey(self, keyformat="PEM"):
            if keyformat not in self._exports:
                if keyformat == "OpenSSH":
                    data = " ".join((self.get_name(), self.get_base64(), self.comment or "")).encode("utf-8")
                elif keyformat == "PEM":
                    if self.can_sign():
                        data = self.key.signing_key.private_bytes(
                            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
                    else:
                        data = self.key.verifying_key.public_bytes(
                            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
                else:
                    raise NotImplementedError("Export as {!r} not supported".format(keyformat))
                self._exports[keyformat] = data
            return self._exports[keyformat]

        def publicKey(self):
            if self._publicKey is None:
                self._publicKey = ECDSAKey(_publicParamiko(self.key.verifying_key))
            return self._publicKey

        @classmethod
        def construct(cls, curve, x, y, z=None, log=None):
            curveClass = _CURVE_CLASSES.get(curve if isinstance(curve, str) else curve.decode("ascii"))
            if curveClass is None:
                raise TypeError("Invalid curve name")
            public = ec.EllipticCurvePublicNumbers(x, y, curveClass())
            if z is None:
                return cls(_publicParamiko(public.public_key()))
            private = ec.EllipticCurvePrivateNumbers(z, public).private_key()
            return cls(_ParamikoECDSAKey(vals=(private, private.public_key())))

        @classmethod
        def generate(cls, bits=None):
            return cls(_ParamikoECDSAKey.generate(bits=bits or cls.defaultSize))

        @classmethod
        def _doLoads(cls, data, comment="", options=None):
            data = data.strip()
            for name in _CURVES:
                prefix = name.encode("ascii") + b" "
                if data.startswith(prefix):
                    fields = data.split(b" ")
                    key = cls.fromNetworkRepresentation(base64.b64decode(fields[1]))
                    if len(fields) > 2 and fields[2]:
                        key.comment = fields[2]
                    return key._setLoaded(comment, options)
            if data.startswith(b"-----"):
                try:
                    key = cls(_ParamikoECDSAKey(file_obj=io.StringIO(data.decode("ascii"))))
                except Exception:
                    public = serialization.load_pem_public_key(data)
                    if not isinstance(public, ec.EllipticCurvePublicKey):
                        raise ValueError("key is not in ECDSA key format")
                    key = cls(_publicParamiko(public))
                return key._setLoaded(comment, options)
            raise ValueError("ECDSA key format is not supported")
