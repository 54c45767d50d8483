"""References to secrets of the vault-secret service and their payloads."""

import collections
import json
import re

from drovik.common.crypto import AES

SEC_RE = re.compile(r"^sec-[a-zA-Z0-9]+$")
VER_RE = re.compile(r"^ver-[a-zA-Z0-9]+$")
VER_SEP = "@"
KEY_SEP = "#"


class Secret(collections.namedtuple("Secret", ("secret_uuid", "version_uuid", "default_key"))):
    """A secret id, optionally with a version id and a default key:
    "sec-X@ver-Y#key"."""

    __slots__ = ()

    @classmethod
    def create(cls, secret_uuid, version_uuid=None, default_key=None):
        if not SEC_RE.match(secret_uuid or ""):
            raise ValueError("invalid secret uuid: {}".format(secret_uuid))
        version_uuid = version_uuid or None
        if version_uuid is not None and not VER_RE.match(version_uuid):
            raise ValueError("invalid version uuid: {}".format(version_uuid))
        return cls(secret_uuid, version_uuid, default_key)

    @classmethod
    def __decode__(cls, text):
        rest, sep, key = text.partition(KEY_SEP)
        secret, _, version = rest.partition(VER_SEP)
        return cls.create(secret, version or None, key if sep else None)

    def __encode__(self):
        text = self.secret_uuid
        if self.version_uuid:
            text += VER_SEP + self.version_uuid
        if self.default_key is not None:
            text += KEY_SEP + self.default_key
        return text

    def __str__(self):
        return self.__encode__()

    def __bool__(self):
        return bool(self.secret_uuid)


class Data(collections.namedtuple("Data", ("value", "version_uuid", "secret_values"))):
    __slots__ = ()

    class Error(Exception):
        pass

    @classmethod
    def from_dict(cls, secret_dict):
        items = secret_dict.get("value") or []
        return cls({item["key"]: item["value"] for item in items}, secret_dict.get("secret_version"), items)

    def encrypt(self, key):
        try:
            text = json.dumps(self.value, ensure_ascii=False)
        except (TypeError, ValueError):
            raise self.Error("secret to be encrypted is not JSON-serializable")
        return AES(key).encrypt(text.encode("utf-8"), use_base64=True, use_salt=True)

    @classmethod
    def decrypt(cls, key, data):
        plain = AES(key).decrypt(data, use_base64=True)
        try:
            return json.loads(plain.decode("utf-8") if isinstance(plain, bytes) else plain)
        except (TypeError, ValueError):
            raise cls.Error("decrypted secret is not JSON-serializable")
