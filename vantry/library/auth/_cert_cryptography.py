"""OpenSSH certificates (protocol version 01) of RSA and ECDSA keys: read,
checked against their authority's signature, and used as public keys while
they are valid.

A certificate whose critical options name anything this verifier does not
enforce (it enforces none: "force-command", "source-address", ...) never
verifies a signature; it still loads and lists, as an expired one does.
"""

import base64
import enum
import hashlib
import logging
import time

from paramiko.message import Message
from paramiko.ssh_exception import SSHException

from library.auth._key_base import CryptoKey
from library.auth._key_cryptography import RSAKey
from library.auth._key_ecdsa import ECDSAKey

__all__ = ["Certificate", "CertificateType", "CERT_TIME_INFINITY", "public_rsa_from_msg", "public_ecdsa_from_msg",
           "parse_string_list", "parse_dict", "ENFORCED_CRITICAL_OPTIONS"]

CERT_TIME_INFINITY = 2 ** 64 - 1
_SUFFIX = "-cert-v01@openssh.com"
_PLAIN_TYPES = ("ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521")
CERT_TYPES = tuple(t + _SUFFIX for t in _PLAIN_TYPES)
ENFORCED_CRITICAL_OPTIONS = frozenset()
_log = logging.getLogger("library.auth.key")


class CertificateType(enum.IntEnum):
    SSH_CERT_TYPE_USER = 1
    SSH_CERT_TYPE_HOST = 2


def _string(data):
    return len(data).to_bytes(4, "big") + data


def public_rsa_from_msg(msg):
    e = msg.get_mpint()
    n = msg.get_mpint()
    return RSAKey(n, e)


def public_ecdsa_from_msg(msg):
    curve = msg.get_binary()
    if curve not in (b"nistp256", b"nistp384", b"nistp521"):
        raise ValueError("Unsupported curve format")
    point = msg.get_binary()
    return ECDSAKey.fromNetworkRepresentation(_string(b"ecdsa-sha2-" + curve) + _string(curve) + _string(point))


def parse_string_list(packed_string):
    msg = Message(packed_string)
    result = []
    while msg.packet.tell() < len(packed_string):
        result.append(msg.get_binary())
    return result


def parse_dict(packed_string):
    msg = Message(packed_string)
    result = {}
    while msg.packet.tell() < len(packed_string):
        name = msg.get_text()
        data = msg.get_binary()
        result[name] = Message(data).get_text() if data else ""
    return result


class Certificate(CryptoKey):
    keyTypes = CERT_TYPES
    _sshPublicKeyPrefixes = CERT_TYPES

    def __init__(self, public_key, serial, cert_type, key_id, principals, valid_range, critical_options, extensions,
                 signing_key, blob):
        CryptoKey.__init__(self, public_key)
        self.public_key = public_key
        self.serial = serial
        self.cert_type = CertificateType(cert_type)
        self.key_id = key_id
        self.principals = list(principals)
        self.valid_range = tuple(valid_range)
        self.critical_options = dict(critical_options)
        self.extensions = dict(extensions)
        self.signing_key = signing_key
        self.blob = blob

    @classmethod
    def fromNetworkRepresentation(cls, data, log=None):
        msg = Message(data)
        name = msg.get_text()
        if name not in CERT_TYPES:
            raise SSHException("Unsupported key type: {}".format(name))
        msg.get_binary()
        public = public_rsa_from_msg(msg) if name.startswith("ssh-rsa") else public_ecdsa_from_msg(msg)
        serial = msg.get_int64()
        certType = msg.get_int()
        if certType not in (1, 2):
            raise ValueError("Unknown certificate type: {}".format(certType))
        keyId = msg.get_binary()
        principals = parse_string_list(msg.get_binary())
        validAfter = msg.get_int64()
        validBefore = msg.get_int64()
        critical = parse_dict(msg.get_binary())
        extensions = parse_dict(msg.get_binary())
        msg.get_binary()
        signingKey = CryptoKey.fromNetworkRepresentation(msg.get_binary())
        if signingKey is None:
            raise SSHException("Unsupported CA key type")
        signed = data[:msg.packet.tell()]
        signature = Message(msg.get_binary())
        if not signingKey.verify_ssh_sig(signed, signature):
            raise SSHException("Certificate signature is invalid")
        return cls(public, serial, certType, keyId, principals, (validAfter, validBefore), critical, extensions,
                   signingKey, data)

    @classmethod
    def generate(cls, bits=None, signing_key=None):
        key = RSAKey.generate(bits or 2048)
        return cls(key, 0, CertificateType.SSH_CERT_TYPE_USER, b"key", [], (0, CERT_TIME_INFINITY), {}, {},
                   signing_key if signing_key is not None else key, b"")

    @classmethod
    def construct(cls, *args, **kwargs):
        raise ValueError("Not supported")

    @classmethod
    def _doLoads(cls, data, comment="", options=None):
        data = data.strip()
        for name in CERT_TYPES:
            if data.startswith(name.encode("ascii") + b" "):
                fields = data.split(b" ")
                cert = cls.fromNetworkRepresentation(base64.b64decode(fields[1]))
                if len(fields) > 2 and fields[2]:
                    cert.comment = fields[2]
                return cert._setLoaded(comment, options)
        raise ValueError("Certificate is not supported")

    def is_user_certificate(self):
        return self.cert_type == CertificateType.SSH_CERT_TYPE_USER

    def is_host_certificate(self):
        return self.cert_type == CertificateType.SSH_CERT_TYPE_HOST

    def asbytes(self):
        return self.blob

    networkRepresentation = asbytes

    def can_sign(self):
        return False

    has_private = hasPrivate = can_sign

    def get_bits(self):
        return self.public_key.get_bits()

    size = get_bits

    def get_fingerprint(self):
        return self.public_key.get_fingerprint()

    def get_name(self):
        return self.public_key.get_name()

    @property
    def type(self):
        return self.public_key.get_name()

    def fingerprint(self, hash_function=None):
        return self.public_key.fingerprint(hash_function)

    def hexFingerprint(self, hash_function=None):
        return self.public_key.hexFingerprint(hash_function)

    def publicKey(self):
        return self

    def verify_ssh_sig(self, data, msg):
        return self.public_key.verify_ssh_sig(data, msg)

    def check_validity(self):
        now = time.time()
        after, before = self.valid_range
        return not (after < 0 or now < after or before < 0 or now >= before)

    def unenforcedCriticalOptions(self):
        return sorted(set(self.critical_options) - ENFORCED_CRITICAL_OPTIONS)

    def verify(self, hash, sign):
        if not self.check_validity():
            return False
        unenforced = self.unenforcedCriticalOptions()
        if unenforced:
            _log.debug("Certificate `%s` carries critical options that are not enforced: %s", self, unenforced)
            return False
        return self.public_key.verify(hash, sign)

    def encodeSign(self, sign):
        return self.public_key.encodeSign(sign)

    def decodeSign(self, sign):
        return self.public_key.decodeSign(sign)

    def correctedHash(self, hash):
        return self.public_key.correctedHash(hash)

    def exportKey(self, keyformat="PEM"):
        if keyformat != "OpenSSH":
            raise NotImplementedError("Export as {!r} not supported".format(keyformat))
        return (self.public_key.get_name() + _SUFFIX).encode("ascii") + b" " + base64.b64encode(self.blob) + b"\n"

    def _unsupported(self, *args, **kwargs):
        raise NotImplementedError("not supported on certificates")

    get_base64 = sign_ssh_data = write_private_key = write_private_key_file = dumpToNetworkStream = _unsupported

    @classmethod
    def fromNetworkStream(cls, stream, log=None):
        raise NotImplementedError("not supported on certificates")

    def sign(self, hash):
        raise NotImplementedError("Sign not supported on public keys")

    def __str__(self):
        return "{0} [{1} SHA256:{2} key_id {3!r} serial {4} CA {5} SHA256:{6}]".format(
            type(self).__name__, self.type, hashlib.sha256(self.public_key.networkRepresentation()).hexdigest(),
            self.key_id, self.serial, self.signing_key.get_name(),
            hashlib.sha256(self.signing_key.publicKey().networkRepresentation()).hexdigest())

    __repr__ = __str__
