"""Credentials: the OAuth token found in a fixed order of sources and cached per
client, or a service ticket issued for the proxy. No token, nor any part of one,
is written to a log or an error text."""

import os
import stat
import sys

import requests.auth

import zr.logger as logger

from .config import get_config, get_option, set_option
from .errors import ZrTokenError, create_http_response_error

RECEIVE_TOKEN_FROM_SSH_SESSION = (
    int(os.environ.get("RECEIVE_TOKEN_FROM_SSH_SESSION", "1") or "0") != 0 and "TEST_TOOL" not in os.environ
)

DEFAULT_TOKEN_PATH = "~/.zr/token"

# Where a user without a valid token obtains one, and where repeated rejections
# of a valid token are reported: settings of the deployment.
TOKEN_ISSUE_PAGE = "the token page of your deployment"
SUPPORT_PAGE = "the support channel of your deployment"


def _test_library_loaded():
    return "vqtest" in sys.modules or "vqtest.common" in sys.modules


def _warn_unprotected(path, mode):
    line = "@" * 59
    logger.warning(line)
    logger.warning("@         WARNING: UNPROTECTED TOKEN KEY FILE!            @")
    logger.warning(line)
    logger.warning("Permissions {} for '{}' are too open.".format(oct(mode), path))
    logger.warning("It is required that your token file is NOT accessible by others.")


def _read_token_file(path):
    if not os.path.isfile(path):
        return None
    mode = stat.S_IMODE(os.stat(path).st_mode)
    with open(path, "r") as stream:
        token = stream.read().strip()
    logger.debug("Token got from file %s", path)
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        _warn_unprotected(path, mode)
    return token


def _store_token(token):
    try:
        directory = os.path.join(os.path.expanduser("~"), ".zr")
        if not os.path.isdir(directory):
            os.makedirs(directory)
        path = os.path.join(directory, "token")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as stream:
            # the mode given to open applies only to a new file; an existing
            # one is made private before the token goes in
            os.fchmod(stream.fileno(), 0o600)
            stream.write(token)
    except IOError:
        pass


def _receive_token_by_ssh_session(client):
    config = get_config(client)
    if _test_library_loaded():
        return None
    try:
        from library.python import oauth
    except ImportError:
        logger.warning("Module library.python.oauth not found, cannot receive token by ssh session")
        return None
    try:
        token = oauth.get_token(config["oauth_client_id"], config["oauth_client_secret"])
    except Exception:
        token = None
    if not token:
        logger.warning("Failed to receive token using current ssh session")
        return None
    if config["token_path"] is None:
        _store_token(token)
    return token


def validate_token(token, client):
    """Raises ZrTokenError for a token with characters other than printable ASCII, or for no token when the
    settings require one."""
    if token is not None:
        if not all(33 <= ord(ch) <= 126 for ch in token):
            raise ZrTokenError("You have an improper authentication token")
    if token is None and get_config(client)["check_token"]:
        raise ZrTokenError("Token must be specified, to disable this check set 'check_token' option to False")


def _find_token(client):
    config = get_config(client)
    token = config["token"]
    if token is not None:
        logger.debug("Token got from environment variable or config")
        return token, True
    if get_option("_token_cached", client):
        logger.debug("Token got from cache")
        return get_option("_token", client), False
    token_path = config["token_path"]
    if token_path is None:
        token_path = os.path.expanduser(DEFAULT_TOKEN_PATH)
    token = _read_token_file(token_path)
    if token is None and config["allow_receive_token_by_current_ssh_session"] and RECEIVE_TOKEN_FROM_SSH_SESSION:
        token = _receive_token_by_ssh_session(client)
    return token, True


def get_token(token=None, client=None):
    """The token to authenticate with: `token` when given, else the configured one, the cached one, the one
    in the token file or, where allowed, one received through the SSH session; None when the settings turn
    tokens off. A token found is cached when the settings say so; an invalid one raises ZrTokenError."""
    if token is not None:
        validate_token(token, client)
        return token
    if not get_config(client)["enable_token"]:
        return None
    token, found_now = _find_token(client)
    if token == "":
        token = None
    validate_token(token, client)
    if found_now and get_config(client)["cache_token"]:
        set_option("_token", token, client)
        set_option("_token_cached", True, client)
    return token


class TokenAuth(requests.auth.AuthBase):
    def __init__(self, token):
        self.token = token

    def __call__(self, request):
        if self.token is not None:
            request.headers["Authorization"] = "OAuth " + self.token
        return request

    def __repr__(self):
        return "TokenAuth(<hidden>)"


PROXY_BRENN_ID = 552458


class ServiceTicketAuth(requests.auth.AuthBase):
    def __init__(self, brenn_client):
        self._brenn_client = brenn_client
        self._proxy_brenn_id = PROXY_BRENN_ID

    def override_proxy_brenn_id(self, brenn_id):
        """The service id of the proxy to ask tickets for."""
        self._proxy_brenn_id = brenn_id

    def issue_service_ticket(self):
        """A service ticket for the proxy."""
        return self._brenn_client.get_service_ticket_for(brenn_id=self._proxy_brenn_id)

    def __call__(self, request):
        if self._brenn_client is not None:
            request.headers["X-Vq-Service-Ticket"] = self.issue_service_ticket()
        return request


def raise_for_token(response, request_info):
    """Raises ZrTokenError for a response the proxy refused to authenticate, with the proxy's error inside."""
    request_id = response.headers.get("X-ZR-Request-ID", "missing")
    proxy = response.headers.get("X-ZR-Proxy", "")
    error = create_http_response_error(
        response.error() or {"message": "Unauthorized", "code": 1},
        url=request_info.get("url"),
        request_headers=request_info.get("headers"),
        response_headers=dict(response.headers),
        params=request_info.get("params"),
    )
    raise ZrTokenError(
        "Your request {0} has failed to authenticate at {1}. ".format(request_id, proxy)
        + "Make sure that you have provided an OAuth token with the request. "
        + "A valid token can be obtained at {0}. ".format(TOKEN_ISSUE_PAGE)
        + "If the system keeps rejecting a valid token, report it to {0}.".format(SUPPORT_PAGE),
        inner_errors=[error],
    )
