"""The vault service of the zivozer framework: zivozers read secret values of the
secret vault (kestrov) through a context field of type
kestrov_service.KestrovService.

The servicers keep no state and are called on the worker threads of the
in-process server; the adapter wraps the client stub of one run.
"""

import logging

from zivozer.domain.adapter import BaseAdapter
from zivozer.runtime import ServicerBase
from zivozer.services.kestrov.proto import kestrov_pb2, kestrov_pb2_grpc

logger = logging.getLogger(__name__)

VAULT_SCOPE = "vault:use"
# The address the token check is made for: the call comes from this host.
USER_IP = "127.0.0.1"


class VaultAccessDenied(Exception):
    """The zivozer token may not read the vault."""


class KestrovAdapter(BaseAdapter):
    def get_secret(self, kestrov_secret_spec, default_uuid="", default_key=""):
        """The secret of the spec; an empty uuid or key of the caller's spec is
        filled from the defaults."""
        if not kestrov_secret_spec.uuid:
            kestrov_secret_spec.uuid = default_uuid
        if not kestrov_secret_spec.key:
            kestrov_secret_spec.key = default_key
        logger.debug("Fetching key '%s' for uuid '%s'", kestrov_secret_spec.key, kestrov_secret_spec.uuid)
        return self.service.GetSecret(kestrov_secret_spec)


def get_client():
    """A vault client authorised by the zivozer token, or None when the token
    lacks the vault scope."""
    # Imported here: only runs that really reach the vault need the token
    # machinery and the two service clients.
    import umbrexer
    from library.python.vault_client import instances
    from zivozer.domain.oauth import get_token

    token = get_token()
    try:
        answer = umbrexer.Umbrex().oauth(userip=USER_IP, oauth_token=token)
        scopes = ((answer.get("oauth") or {}).get("scope") or "").split()
        if VAULT_SCOPE not in scopes:
            return None
    except umbrexer.UmbrexError as e:
        # The service's text is logged; the token never is, even were it echoed.
        text = str(e).replace(token, "<token>") if token else str(e)
        logger.warning(
            "Can't validate zivozer token scope by umbrex. Try to use zivozer token for kestrov. Umbrex error: %s", text
        )
    return instances.Production(rsa_auth=False, authorization="OAuth " + token)


def _current_task():
    from drovik import sdk2

    return sdk2.Task.current


def _secret_from_task(spec):
    """The secret's value through the task service's own secret access."""
    from drovik.sdk2 import kestrov as sdk_kestrov

    secret = sdk_kestrov.Secret.__decode__(spec.uuid)
    value = secret.data()[spec.key] if spec.key else secret.value()
    if not isinstance(value, str):
        raise ValueError("Secret {} names no key: give the key of the value".format(spec.uuid))
    return value


class _KestrovServicerBase(ServicerBase, kestrov_pb2_grpc.KestrovServicer):
    CONTEXT = kestrov_pb2.KestrovContext


class KestrovService(_KestrovServicerBase):
    def GetSecret(self, request, context):
        client = get_client()
        if client is not None:
            version = client.get_version(request.uuid)
            return kestrov_pb2.KestrovSecret(secret=version["value"][request.key])
        if _current_task() is None:
            raise VaultAccessDenied("Zivozer token does not have scope {}".format(VAULT_SCOPE))
        return kestrov_pb2.KestrovSecret(secret=_secret_from_task(request))


class TestKestrovService(_KestrovServicerBase):
    """Answers without any vault: for test runs."""

    __test__ = False

    def GetSecret(self, request, context):
        return kestrov_pb2.KestrovSecret(secret="test value of '{}' at version {}".format(request.key, request.uuid))
