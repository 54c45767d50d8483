"""Key providers: each, when called, returns the SSH keys to sign a request with, in order."""

import base64
import hashlib
import io
import re

import paramiko
import six

from library.python.vault_client.errors import (
    ClientInvalidRsaKeyNumber,
    ClientInvalidRsaPrivateKey,
    ClientNoKeysInSSHAgent,
    ClientRsaKeyHashNotFound,
    ClientRsaKeyRequiredPassword,
    ClientSSHAgentError,
    ClientUnknownKeyHashType,
)


class BaseRSAAuth(object):
    def __init__(self):
        self.keys = []

    def __call__(self):
        return self.keys


class RSAPrivateKeyAuth(BaseRSAAuth):
    def __init__(self, private_key, login=None):
        super(RSAPrivateKeyAuth, self).__init__()
        self.keys = [self._load(private_key)]

    @staticmethod
    def _load(private_key):
        # Errors name no part of the key: the original exception is not chained.
        error = None
        try:
            return paramiko.RSAKey.from_private_key(io.StringIO(six.ensure_text(private_key)))
        except paramiko.PasswordRequiredException:
            error = ClientRsaKeyRequiredPassword()
        except Exception:
            error = ClientInvalidRsaPrivateKey()
        raise error


class BaseSSHAgentAuth(BaseRSAAuth):
    def __init__(self, ssh_agent=None):
        super(BaseSSHAgentAuth, self).__init__()
        self.ssh_agent = ssh_agent if ssh_agent is not None else paramiko.Agent()

    def fetch_keys(self):
        try:
            keys = self.ssh_agent.get_keys()
        except paramiko.SSHException as e:
            raise ClientSSHAgentError(str(e))
        if not keys:
            raise ClientNoKeysInSSHAgent()
        return keys


class RSASSHAgentAuth(BaseSSHAgentAuth):
    def __init__(self, key_num=None, ssh_agent=None):
        super(RSASSHAgentAuth, self).__init__(ssh_agent=ssh_agent)
        self.key_num = key_num

    def __call__(self):
        keys = self.fetch_keys()
        if type(self.key_num) is not int:
            return list(keys)
        if self.key_num < 0 or self.key_num >= len(keys):
            raise ClientInvalidRsaKeyNumber(self.key_num)
        return [keys[self.key_num]]


def _b64_digest(algorithm, blob):
    return base64.b64encode(algorithm(blob).digest()).decode('ascii').rstrip('=')


def _md5_fingerprint(blob):
    digest = hashlib.md5(blob).hexdigest()
    return ':'.join(digest[i : i + 2] for i in range(0, len(digest), 2))


_KEY_HASH_FORMS = (
    (re.compile(r'^(?:SHA256:)?([0-9a-zA-Z+/]{42,44})$'), lambda blob: _b64_digest(hashlib.sha256, blob)),
    (re.compile(r'^(?:MD5:)?((?:[0-9a-f]{2}:){15}[0-9a-f]{2})$'), _md5_fingerprint),
    (re.compile(r'^(?:SHA1:)?([0-9a-zA-Z+/]{27,29})$'), lambda blob: _b64_digest(hashlib.sha1, blob)),
)


class RSASSHAgentHash(BaseSSHAgentAuth):
    def __init__(self, key_hash, ssh_agent=None):
        self.key_hash = key_hash
        text = key_hash.strip()
        for pattern, hasher in _KEY_HASH_FORMS:
            match = pattern.match(text)
            if match:
                self.hash = match.group(1)
                self.hasher = hasher
                break
        else:
            raise ClientUnknownKeyHashType(key_hash=text)
        super(RSASSHAgentHash, self).__init__(ssh_agent=ssh_agent)

    def __call__(self):
        for key in self.fetch_keys():
            if self.hasher(key.asbytes()) == self.hash:
                return [key]
        raise ClientRsaKeyHashNotFound(key_hash=self.key_hash)
