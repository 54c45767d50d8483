"""Every key class of the package; importing this module registers them all
by their SSH key-format names."""

from library.auth._key_base import AuthKey, CryptoKey, PKey, bytesio  # noqa: F401
from library.auth._key_cryptography import DSSKey, RSAKey  # noqa: F401
from library.auth._key_ecdsa import ECDSAKey, _ecdsa_kind  # noqa: F401
from library.auth._cert_cryptography import Certificate  # noqa: F401

__all__ = ["AuthKey", "PKey", "CryptoKey", "bytesio", "RSAKey", "DSSKey", "Certificate", "ECDSAKey", "_ecdsa_kind"]
