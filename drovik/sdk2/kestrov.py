"""Secrets of the vault-secret service, fetched by reference and masked in logs."""

import base64

from drovik.common import errors
from drovik.common import kestrov as _refs


class Data(dict):
    """A secret's key-value pairs with the secret version."""

    def __init__(self, values=(), version=None):
        super(Data, self).__init__(values)
        self.version = version


class SecretValue(object):
    def __init__(self, key, value, encoding=None):
        self.key, self.value, self.encoding = key, value, encoding

    def get_decoded(self):
        """The value, Base64-decoded (bytes) when its encoding is "base64", else as stored."""
        if self.encoding == "base64":
            return base64.b64decode(self.value)
        return self.value


class SecretsStorage(object):
    def __init__(self, secret_data):
        self.values = {item["key"]: SecretValue(item["key"], item["value"], item.get("encoding"))
                       for item in secret_data.get("values") or ()}
        self.version = secret_data.get("version")

    def data(self, decoded=False):
        """The secret's `Data` (key -> value, with the version); values Base64-decoded with `decoded`."""
        return Data({k: v.get_decoded() if decoded else v.value for k, v in self.values.items()}, self.version)


class Secret(object):
    def __init__(self, secret, version=None, default_key=None):
        if isinstance(secret, _refs.Secret):
            self.reference = secret
        else:
            self.reference = _refs.Secret.create(secret, version, default_key)
        self.default_key = self.reference.default_key

    def __str__(self):
        return str(self.reference)

    def __repr__(self):
        return "Secret({!r})".format(str(self))

    def __eq__(self, other):
        return isinstance(other, Secret) and self.reference == other.reference

    def __hash__(self):
        return hash(self.reference)

    @classmethod
    def __decode__(cls, text):
        return cls(_refs.Secret.__decode__(text))

    def data(self, auto_decode=False):
        """Fetches this secret (one request) and returns its `Data`, values Base64-decoded with `auto_decode`;
        a refusal of the service raises `Kestrov.Error`."""
        accessor = Kestrov(secret=self)
        return accessor.get_decoded("secret") if auto_decode else accessor.secret

    def value(self, auto_decode=False):
        """The value under the reference's default key; without a default key the whole `Data`."""
        data = self.data(auto_decode)
        return data[self.default_key] if self.default_key else data


def _mask(storages):
    import logging
    from drovik.sdk2.internal.vault import MIN_MASKED_LENGTH, vault_filter
    flt = vault_filter()
    if flt is None:
        return
    for storage in storages.values():
        for key, value in storage.values.items():
            decoded = value.get_decoded()
            text = decoded.decode("utf-8", "replace") if isinstance(decoded, bytes) else str(decoded)
            if len(text) < MIN_MASKED_LENGTH:
                continue
            flt.add_record(key, text.encode("utf-8"))
            escaped = text.encode("unicode_escape")
            if escaped != text.encode("utf-8"):
                flt.add_record(key + "__escaped__", escaped)
    del logging


class Kestrov(object):
    class Error(errors.TaskFailure):
        pass

    _key = None

    def __init__(self, **aliases):
        for alias, secret in aliases.items():
            if not isinstance(secret, Secret):
                raise ValueError("{}: `sdk2.kestrov.Secret` expected, got {}".format(alias, type(secret).__name__))
        self._aliases = list(aliases)
        self._storages = self._fetch(aliases)

    @classmethod
    def setup(cls, key):
        """Keeps the task's vault key on the class; the executor calls it when it sets `Vault.vault_key`."""
        cls._key = key

    def _fetch(self, aliases):
        from drovik.common.rest import Client
        from drovik.sdk2.internal.common import rest_client
        body = {"secrets": [{"id": s.reference.secret_uuid, "version": s.reference.version_uuid}
                            for s in aliases.values()]}
        try:
            answer = rest_client().kestrov.secrets.data.create(body)
        except Client.HTTPError as ex:
            reason = None
            try:
                reason = ex.response.json().get("reason")
            except Exception:
                reason = ex.response.text if ex.response is not None else str(ex)
            raise Kestrov.Error("Cannot fetch secret values: {}".format(reason))
        storages = {alias: SecretsStorage(item) for alias, item in zip(self._aliases, answer.get("items") or ())}
        _mask(storages)
        return storages

    def __getattr__(self, alias):
        storages = self.__dict__.get("_storages") or {}
        if alias not in storages:
            raise AttributeError(alias)
        return storages[alias].data()

    def get_decoded(self, alias):
        """The `Data` of the secret under `alias`, values Base64-decoded; an unknown alias raises AttributeError."""
        if alias not in self._storages:
            raise AttributeError(alias)
        return self._storages[alias].data(decoded=True)
