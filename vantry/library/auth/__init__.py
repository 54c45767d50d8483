"""Public-key authentication in the SSH manner: keys and certificates
(`library.auth.key`), key managers that sign and verify (`sign`, `verify`),
and the SSH agent protocol (`sshagent`, `signagent`).

Primitives come from the cryptography library (RSA, DSA, elliptic curves)
and paramiko (SSH messages, its ECDSA key class)."""

import importlib.metadata
import logging
import sys
import warnings

if not getattr(sys, "is_standalone_binary", False):
    importlib.metadata.version("cryptography")

log = logging.getLogger("library.auth")

try:
    from Crypto.pct_warnings import PowmInsecureWarning
except Exception:
    pass
else:
    warnings.simplefilter("ignore", PowmInsecureWarning)
