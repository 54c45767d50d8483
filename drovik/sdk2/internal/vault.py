"""Records of the service's vault, decrypted with the task's vault key and
masked in logs."""

import base64
import logging
import threading

from drovik.common import errors
from drovik.common.log import VaultFilter

logger = logging.getLogger(__name__)
MIN_MASKED_LENGTH = 6


def vault_filter():
    """The root logger's vault filter (which masks secrets in log records), or None."""
    return VaultFilter.filter_from_logger(logging.getLogger())


class VaultValue(str):
    """A vault record's text with its description."""

    def __new__(cls, text, description=""):
        value = super(VaultValue, cls).__new__(cls, text)
        value.description = description
        return value


class VaultItem(object):
    def __init__(self, owner_or_name, name=None):
        if name is None:
            self.owner, self.name = None, owner_or_name
        else:
            self.owner, self.name = owner_or_name, name

    def __str__(self):
        return "{}:{}".format(self.owner, self.name) if self.owner else str(self.name)

    def __repr__(self):
        return "VaultItem({!r})".format(str(self))

    def __eq__(self, other):
        return isinstance(other, VaultItem) and (self.owner, self.name) == (other.owner, other.name)

    def __hash__(self):
        return hash((self.owner, self.name))

    def data(self):
        """The record's value (`Vault.data`)."""
        return Vault.data(self.owner, self.name)


def _request_errors(call):
    from drovik.common.rest import Client
    try:
        return call()
    except Client.HTTPError as ex:
        if ex.status == 404:
            raise errors.VaultNotFound(ex)
        if ex.status == 403:
            raise errors.VaultNotAllowed(ex)
        raise


class VaultFuture(object):
    def __init__(self, future):
        self._future = future

    def result(self):
        """The decrypted `VaultValue`; before its batch is sent raises VaultError, and a missing or forbidden
        record raises VaultNotFound or VaultNotAllowed."""
        try:
            answer = self._future.result()
        except Exception as ex:
            from drovik.common.rest import BatchFuture
            if isinstance(ex, BatchFuture.NotReadyError):
                raise errors.VaultError("Vault future is not completed")
            raise
        return Vault._decrypt(answer)


def _result_with_errors(future):
    return _request_errors(future.result)


class _VaultMeta(type):
    _key = None
    _local = threading.local()

    @property
    def vault_key(cls):
        raise AttributeError("vault_key can only be written")

    @vault_key.setter
    def vault_key(cls, key):
        if _VaultMeta._key is not None:
            raise AttributeError("Cannot modify vault_key")
        _VaultMeta._key = key

    @property
    def batch(cls):
        return _VaultBatch()


class _VaultBatch(object):
    def __enter__(self):
        from drovik.common.rest import Batch
        from drovik.sdk2.internal.common import rest_client
        self._batch = Batch(rest_client())
        _VaultMeta._local.client = self._batch.__enter__()
        return self

    def __exit__(self, *exc):
        _VaultMeta._local.client = None
        return self._batch.__exit__(*exc)


class Vault(object, metaclass=_VaultMeta):
    @staticmethod
    def _key():
        return _VaultMeta._key

    @classmethod
    def data(cls, owner_or_name, name=None):
        """The record `name` (of `owner` when given), decrypted with the task's vault key into a `VaultValue`
        whose value is masked in logs from then on; inside `Vault.batch`, a `VaultFuture` instead. A missing
        or forbidden record raises VaultNotFound or VaultNotAllowed, an undefined key or undecryptable data
        VaultError."""
        from drovik.sdk2.internal.common import rest_client
        if name is None:
            owner, name = None, owner_or_name
        else:
            owner = owner_or_name
        query = {"name": name}
        if owner:
            query["owner"] = owner
        batch_client = getattr(_VaultMeta._local, "client", None)
        if batch_client is not None:
            return VaultFuture(_FutureWithErrors(batch_client.vault.data.read(query)))
        return cls._decrypt(_request_errors(lambda: rest_client().vault.data.read(query)))

    @classmethod
    def _decrypt(cls, answer):
        from drovik.common.crypto import AES
        key = _VaultMeta._key
        if key is None:
            raise errors.VaultError("Vault key is not defined")
        try:
            plain = AES(key).decrypt(base64.b64decode(answer["data"]), use_base64=False)
        except Exception:
            raise errors.VaultError("Vault data cannot be decrypted")
        text = plain.decode("utf-8") if isinstance(plain, bytes) else plain
        logger.info("Received vault key (owner=%s, name=%s) of %d bytes length with id %s.", answer.get("owner"),
                    answer.get("name"), len(plain), answer.get("id"))
        if len(plain) >= MIN_MASKED_LENGTH:
            flt = vault_filter()
            if flt is not None:
                flt.add_record(answer.get("id"), text)
        return VaultValue(text, answer.get("description") or "")


class _FutureWithErrors(object):
    def __init__(self, future):
        self.future = future

    def result(self):
        return _request_errors(self.future.result)
