"""Signs a text with the user's SSH keys: one SSH signature per usable key,
encoded as URL-safe Base64. Keys come from named key files or from the SSH
agent and the default key files."""

import base64
import hashlib
import logging
import os
import struct
import warnings

warnings.filterwarnings('ignore', message='Python 2 is no longer supported')

import six  # noqa: E402
from paramiko.agent import Agent  # noqa: E402
from paramiko.common import zero_byte  # noqa: E402
from paramiko.message import Message  # noqa: E402
from paramiko.pkey import PKey  # noqa: E402
from paramiko.ssh_exception import SSHException  # noqa: E402
from paramiko.util import deflate_long  # noqa: E402

import openssl  # noqa: E402

logger = logging.getLogger(__name__)

_DSA_NUMBER_LENGTH = 20


def b64u_encode(s):
    return base64.urlsafe_b64encode(s).rstrip(b'=')


class Signature(object):
    __slots__ = ('key_type', 'pub_key', 'sign')

    def __init__(self, key, sign):
        self.key_type = key.get_name()
        self.pub_key = b64u_encode(key.asbytes())
        self.sign = b64u_encode(sign)

    def __str__(self):
        return six.ensure_text(self.sign)

    def __repr__(self):
        return 'SSH Signature {!r} of key of type {!r}'.format(self.sign, self.key_type)


class RSAKey(PKey):
    def __init__(self, key):
        self._key = key

    def get_name(self):
        return 'ssh-rsa'

    def asbytes(self):
        m = Message()
        m.add_string('ssh-rsa')
        m.add_mpint(int(self._key.get_e()))
        m.add_mpint(int(self._key.get_n()))
        return m.asbytes()

    def sign_ssh_data(self, data, algorithm=None):
        sig = self._key.sign(hashlib.sha1(data).digest())
        if sig is None:
            raise SSHException('the key refused to sign')
        m = Message()
        m.add_string('ssh-rsa')
        m.add_string(sig)
        return m


class DSAKey(PKey):
    def __init__(self, key):
        self._key = key

    def get_name(self):
        return 'ssh-dss'

    def asbytes(self):
        m = Message()
        m.add_string('ssh-dss')
        m.add_mpint(int(self._key.get_p()))
        m.add_mpint(int(self._key.get_q()))
        m.add_mpint(int(self._key.get_g()))
        m.add_mpint(int(self._key.get_y()))
        return m.asbytes()

    def sign_ssh_data(self, data, algorithm=None):
        sig = self._key.sign(hashlib.sha1(data).digest())
        if sig is None:
            raise SSHException('the key refused to sign')
        r, s = (_pad(deflate_long(int(x), 0)) for x in sig)
        m = Message()
        m.add_string('ssh-dss')
        m.add_string(r + s)
        return m


def _pad(number):
    if len(number) < _DSA_NUMBER_LENGTH:
        number = zero_byte * (_DSA_NUMBER_LENGTH - len(number)) + number
    return number


def load_rsa_from_file(path, query_passwd=True):
    path = six.ensure_binary(path)
    try:
        return RSAKey(openssl.PrivateRsaKey(path, query_passwd=query_passwd))
    except Exception as e:
        logger.debug('Could not load rsa key from {}: {}'.format(path, e))
        return None


def load_dsa_from_file(path, query_passwd=True):
    path = six.ensure_binary(path)
    try:
        return DSAKey(openssl.PrivateDsaKey(path, query_passwd=query_passwd))
    except Exception as e:
        logger.debug('Could not load dsa key from {}: {}'.format(path, e))
        return None


def load_keys_from_agent():
    return Agent().get_keys()


_LOADERS = {
    'RSA': (load_rsa_from_file, 'id_rsa'),
    'DSA': (load_dsa_from_file, 'id_dsa'),
}


def _key_from_file(path, kind, query_passwd):
    """Yields the (label, key) of the file when it holds a key of this kind."""
    loader, label = _LOADERS[kind]
    if not os.path.exists(path):
        logger.debug("%s doesn't exist", path)
        return
    logger.debug('trying to load %s key from %s', kind, path)
    key = loader(path, query_passwd=query_passwd)
    if key is not None:
        yield label, key


def _iter_keys(keys, query_passwd):
    if keys:
        for path in keys:
            for kind in ('RSA', 'DSA'):
                for item in _key_from_file(path, kind, query_passwd):
                    yield item
        return

    # the agent first: key files may be protected by a pass phrase
    logger.debug('trying to load key from SSH agent')
    try:
        agent_keys = load_keys_from_agent()
    except Exception as e:
        logger.warning('could not get keys from agent: %s', e)
        agent_keys = ()
    for key in agent_keys:
        yield 'agent key', key

    for name, kind in (('id_rsa', 'RSA'), ('id_dsa', 'DSA')):
        path = os.path.realpath(os.path.expanduser(os.path.join('~', '.ssh', name)))
        for item in _key_from_file(path, kind, query_passwd):
            yield item


def _split_ssh_strings(blob):
    strings = []
    while blob:
        if len(blob) < 4:
            raise SSHException('malformed signature message')
        (length,) = struct.unpack('>I', blob[:4])
        if length > len(blob) - 4:
            raise SSHException('malformed signature message')
        strings.append(blob[4 : 4 + length])
        blob = blob[4 + length :]
    return strings


def sign(data, keys=None, query_passwd=True):
    data = six.ensure_binary(data)
    for label, key in _iter_keys(keys, query_passwd):
        try:
            message = key.sign_ssh_data(data)
            blob = message.asbytes() if isinstance(message, Message) else bytes(message)
            strings = _split_ssh_strings(blob)
            if len(strings) < 2:
                raise SSHException('malformed signature message')
            signature = Signature(key, strings[1])
        except SSHException as e:
            logger.error('Unable to sign with %s key: %r', label, e)
            continue
        yield signature
