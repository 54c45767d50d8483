"""Small helpers of the vault client."""

import base64
import hashlib
import os

import six
from paramiko.message import Message


def noneless_dict(d):
    return {k: v for k, v in d.items() if v is not None}


def merge_dicts(d1, *args):
    result = dict(d1 or {})
    for d in args:
        if d is not None:
            result.update(d)
    return result


def default_hash(value):
    return hashlib.sha256(six.ensure_binary(value)).hexdigest()


def sign_in_memory(data, key):
    signature = key.sign_ssh_data(six.ensure_binary(data))
    if isinstance(signature, Message):
        signature = signature.asbytes()
    return base64.urlsafe_b64encode(bytes(signature)).decode('ascii')


def token_bytes(nbytes=32):
    if nbytes is None:
        nbytes = 32
    return os.urandom(nbytes)


def token_hex(nbytes=None):
    return base64.b16encode(token_bytes(nbytes)).decode('ascii').lower()
