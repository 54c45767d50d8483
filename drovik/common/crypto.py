"""The service's secret envelope, sealed with AES-256 under a 32-byte key.

Envelope (before encryption, integers little-endian), a stored format:

    offset      size    field
    0           4       L = 4 + payload length (check value and payload)
    4           4       salt, a random value in [0, 2**31 - 1]; only when sealed with a salt
    4 or 8      4       check value (MAGIC)
    8 or 12     L - 4   payload (UTF-8 text or the given bytes)
    after       1..32   zero bytes up to the next multiple of 32 (a full 32 on a boundary)

The stored form is the AES-256-ECB encryption of the envelope, optionally
base64-encoded. The layout is what the service reads and writes; it has no
integrity check of its own beyond the check value.
"""

import base64
import binascii
import os
import secrets
import string
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class CryptoException(Exception):
    pass


class DecodingException(CryptoException):
    """base64 decoding failed."""


class CipherException(CryptoException):
    """The cipher refused the data (for instance a length off the AES block)."""


class UnpackingException(CryptoException):
    """The decrypted data is too short for the length field."""


_KEY_ALPHABET = string.ascii_uppercase + string.digits


def _write_secret_file(path, data):
    """Writes data to a new file readable only by its owner (0400) beside `path`
    and renames it over `path`: the content is never readable by others, not
    even for a moment, and a reader sees the old or the new file, whole."""
    directory = os.path.dirname(os.path.abspath(path))
    while True:
        tmp = os.path.join(directory, ".{}.{}.tmp".format(os.path.basename(path), secrets.token_hex(8)))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o400)
            break
        except FileExistsError:
            continue
    try:
        try:
            os.fchmod(fd, 0o400)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class AES(object):
    BLOCK_SIZE = 32
    MAGIC = b"DRVK"

    def __init__(self, key=None):
        self._key = key if key is not None else self.generate_key()
        key_bytes = self._key.encode("utf-8") if isinstance(self._key, str) else bytes(self._key)
        self._cipher = Cipher(algorithms.AES(key_bytes), modes.ECB())

    @property
    def key(self):
        return self._key

    @classmethod
    def generate_key(cls, save_to=None):
        """A new key of 32 upper-case letters and digits from a secure source;
        with save_to it is also written to that file, mode 0400."""
        key = "".join(secrets.choice(_KEY_ALPHABET) for _ in range(cls.BLOCK_SIZE))
        if save_to is not None:
            _write_secret_file(save_to, key.encode("ascii"))
        return key

    def encrypt(self, data, use_base64=True, use_salt=False):
        payload = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        envelope = struct.pack("<I", 4 + len(payload))
        if use_salt:
            envelope += struct.pack("<I", secrets.randbelow(2 ** 31))
        envelope += self.MAGIC + payload
        envelope += b"\0" * (self.BLOCK_SIZE - len(envelope) % self.BLOCK_SIZE)
        encryptor = self._cipher.encryptor()
        sealed = encryptor.update(envelope) + encryptor.finalize()
        return base64.b64encode(sealed) if use_base64 else sealed

    def decrypt(self, encrypted_data, use_base64=True):
        """The payload as text, or None when the key is wrong or the data is not
        an envelope."""
        if use_base64:
            try:
                encrypted_data = base64.b64decode(encrypted_data, validate=True)
            except (binascii.Error, ValueError, TypeError) as ex:
                raise DecodingException(str(ex))
        try:
            decryptor = self._cipher.decryptor()
            plain = decryptor.update(encrypted_data) + decryptor.finalize()
        except (ValueError, TypeError) as ex:
            raise CipherException(str(ex))
        if len(plain) < 4:
            raise UnpackingException("decrypted data is too short: {} bytes".format(len(plain)))
        (length,) = struct.unpack_from("<I", plain)
        offset = 4
        if plain[offset:offset + 4] != self.MAGIC:
            offset += 4
        if plain[offset:offset + 4] != self.MAGIC or length < 4:
            return None
        payload = plain[offset + 4:offset + length]
        try:
            return payload.decode("utf-8")
        except UnicodeDecodeError:
            return None
