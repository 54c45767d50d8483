"""Preset constructors of the vault client for its installations."""

from library.python.vault_client.client import VaultClient
from library.python.vault_client.errors import ClientError

# HTTPS base URLs of the production and testing installations: deployment
# settings, without built-in values.
VAULT_PRODUCTION_API = None
VAULT_TESTING_API = None


def _configured(host, name):
    if not host:
        raise ClientError(code='error', message='{} is not configured'.format(name))
    return host


def Production(check_status=True, *args, **kwargs):
    return VaultClient(
        host=_configured(VAULT_PRODUCTION_API, 'VAULT_PRODUCTION_API'), check_status=check_status, *args, **kwargs
    )


def Testing(check_status=True, *args, **kwargs):
    return VaultClient(host=_configured(VAULT_TESTING_API, 'VAULT_TESTING_API'), check_status=check_status, *args, **kwargs)


def Custom(host, check_status=False, *args, **kwargs):
    return VaultClient(host=host, check_status=check_status, *args, **kwargs)
