"""The OAuth token the zivozer framework uses towards the task-execution
service, ZR and the vault, wherever the code runs: inside a task of the task
service, inside a ZR job, or on a developer's machine. No part of the token is
ever logged."""

import getpass
import logging
import os
import threading

logger = logging.getLogger(__name__)

# The OAuth application identity of the framework and the OAuth service's
# address: deployment settings without built-in values.
CLIENT_ID = ""
CLIENT_SECRET = ""
OAUTH_URL = None
# The task service's address; its API lies below "/api/v1.0". None: the REST
# client's own setting (client.rest_url).
DROVIK_URL = None

VAULT_NAME = "pelkin_oauth_token"
KESTROV_SECRET_DEFAULT_KEY_NAME = "zivozer.token"
TOKEN_SCOPES = ("drovik:api", "zr:api", "vault:use")
ZR_SECURE_VAULT_PREFIX = "ZR_SECURE_VAULT_"

token = os.environ.get("PELKIN_TOKEN") or None
owner = os.environ.get("PELKIN_DV_OWNER") or getpass.getuser()

_lock = threading.Lock()
_cached = []


def _current_task():
    from drovik import sdk2

    return sdk2.Task.current


def _token_from_task_secret(secret):
    key = secret.default_key or KESTROV_SECRET_DEFAULT_KEY_NAME
    logger.debug("Using token from task parameters. Looking for key '%s' in secret %s.", key, secret)
    data = secret.data()
    if key in data:
        return data[key]
    if not secret.default_key and len(data) == 1:
        only_key = next(iter(data))
        logger.warning("Using secret with key `%s`", only_key)
        return data[only_key]
    raise KeyError("There is no {} key in secret {}".format(key, secret))


def _compute_token():
    task = _current_task()
    if task is not None:
        secret = getattr(task.Parameters, "__zivozer_secret__", None)
        if secret:
            return _token_from_task_secret(secret)
        logger.debug("Getting token from Drovik Vault")
        from drovik import sdk2

        return sdk2.Vault.data(task.owner, VAULT_NAME)
    # ZR's secure vault delivers the operation's "secure_vault" entries to its jobs.
    value = os.environ.get(ZR_SECURE_VAULT_PREFIX + VAULT_NAME)
    if value:
        logger.debug("Got token from ZR secure vault")
        return value
    value = os.environ.get("ZIVOZER_TOKEN")
    if value:
        logger.debug("Got token from ZIVOZER_TOKEN env variable")
        return value
    user = os.environ.get("USER")
    logger.info("Getting token via OAuth as %s", user or "current user")
    from library.python import oauth

    if OAUTH_URL:
        oauth.OAUTH_URL = OAUTH_URL
    return oauth.get_token(CLIENT_ID, CLIENT_SECRET, login=user)


def get_token():
    """The token: PELKIN_TOKEN as read at import, else the first computed value,
    cached for the process. None when the interactive exchange gives nothing."""
    if token:
        return token
    with _lock:
        if not _cached:
            _cached.append(_compute_token())
        return _cached[0]


def url_to_get_token():
    """The OAuth service's page where a user obtains a token for the framework."""
    return "{}/authorize?response_type=token&client_id={}&optional_scope={}".format(
        (OAUTH_URL or "").rstrip("/"), CLIENT_ID, " ".join(TOKEN_SCOPES))


def drovik_client():
    """The task service's REST client for the current place."""
    task = _current_task()
    if task is not None:
        return type(task).server
    from drovik.common.rest import Client

    base_url = DROVIK_URL.rstrip("/") + "/api/v1.0" if DROVIK_URL else None
    return Client(base_url, auth=get_token())


def create_or_update_oauth_token():
    """Keeps a copy of the token in the task service's vault, as the record
    VAULT_NAME of `owner`, for tasks that run on the user's behalf."""
    client = drovik_client()
    records = client.vault.read(name=VAULT_NAME, owner=owner, limit=1)["items"]
    data = {"name": VAULT_NAME, "owner": owner, "description": "Pelkin OAuth token", "shared": [],
            "data": get_token()}
    if records:
        if len(records) != 1:
            raise AssertionError("Expected one vault record {} of {}, found {}".format(
                VAULT_NAME, owner, len(records)))
        record_id = records[0]["id"]
        logger.debug("Updating OAuth token for owner %s in Drovik Vault %s", owner, record_id)
        client.vault[record_id].update(data)
    else:
        logger.debug("Creating OAuth token for owner %s in Drovik Vault", owner)
        client.vault.create(data)
