"""Credentials: the OAuth token found in a fixed order of sources and cached per
client, or a service ticket issued for the proxy. No token, nor any part of one,
is written to a log or an error text."""

import errno
import os
import stat
import sys

import requests.auth

import library.python.fs as fs
import library.python.safepath as safepath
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


def _owned(status):
    return status.st_uid == os.geteuid()


def _open_to_others(status):
    """Whether users other than the owner may write the directory with this
    status (and so put a file of their own in it)."""
    return bool(status.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def _could_be_planted(path):
    """Whether a user other than this one and root could have put what lies at
    `path` there: some directory on the way to it, as written or with its links
    resolved, can be written by others, and the entry it holds on the way is not
    kept from them by the sticky bit (as one of this user or root is)."""
    for way in {os.path.abspath(path), os.path.realpath(path)}:
        entry = way
        while True:
            directory = os.path.dirname(entry)
            if directory == entry:
                break
            try:
                status, held = os.stat(directory), os.lstat(entry)
            except OSError:
                status = None
            if (status is not None and _open_to_others(status)
                    and not (status.st_mode & stat.S_ISVTX and held.st_uid in (os.geteuid(), 0))):
                return True
            entry = directory
    return False


def _warn_foreign(path):
    logger.warning("Token file %s is not read: it is owned by another user", path)


def _warn_open_directory(directory):
    logger.warning("Token directory %s can be written by other users", directory)


def _take_token(fd, path, status):
    """The token in the regular file open at `fd` (closed here)."""
    with os.fdopen(fd, "rb") as stream:
        data = stream.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is None:
        # raised outside the handler: the decoder's error, which quotes a byte
        # of the file, is not kept as the context
        raise ZrTokenError("Token file {} is not UTF-8 text".format(path))
    logger.debug("Token got from file %s", path)
    mode = stat.S_IMODE(status.st_mode)
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        _warn_unprotected(path, mode)
    return text.strip()


def _open_regular(path):
    """A descriptor of the regular file at `path` and its status, or None when
    something else is there. Never blocks: a FIFO put there must not hold the
    client up."""
    return safepath.open_regular(path)


def _read_named_token_file(path):
    """The token in the file the settings name, whoever owns it: when it is a
    regular file, its text is the token; one this user cannot read raises the
    operating system's error."""
    try:
        status = os.stat(path)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
            return None
        raise
    if not stat.S_ISREG(status.st_mode):
        return None
    opened = _open_regular(path)
    if opened is None:
        return None
    fd, status = opened
    return _take_token(fd, path, status)


def _read_guarded_token_file(path):
    """The token in the file at `path`, in a directory another user may have put
    it in (~/.zr, or one others can write), or None. Only a regular file of this
    user counts, and through a link only a link of this user: a token planted by
    another user is never taken."""
    try:
        link = os.lstat(path)
    except OSError:
        # nothing there, or a path this user cannot follow (a file or a loop of
        # links in place of ~/.zr, a directory closed to this user): no token
        return None
    directory = os.path.dirname(os.path.abspath(path))
    try:
        if _open_to_others(os.stat(directory)):
            _warn_open_directory(directory)
    except OSError:
        pass
    if stat.S_ISLNK(link.st_mode) and not _owned(link):
        logger.warning("Token file %s is not read: the link is owned by another user", path)
        return None
    try:
        opened = _open_regular(path)
    except OSError:
        # only a file of this user that it cannot open is an error; another
        # user's file closed to this one is passed over as if it were readable
        try:
            status = os.stat(path)
        except OSError:
            return None
        if stat.S_ISREG(status.st_mode):
            if _owned(status):
                raise
            _warn_foreign(path)
        return None
    if opened is None:
        return None
    fd, status = opened
    if not _owned(status):
        os.close(fd)
        _warn_foreign(path)
        return None
    return _take_token(fd, path, status)


def _default_token_path():
    return os.path.expanduser(DEFAULT_TOKEN_PATH)


def _read_token_file(path):
    """The token in the token file at `path`, or None. The owner rule of
    _read_guarded_token_file holds for the default path, for a file in a
    directory that others can write and for one that another user could have put
    there through any directory on the way (see _could_be_planted); any other
    file named by the settings is read whoever owns it."""
    guarded = os.path.abspath(path) == os.path.abspath(_default_token_path())
    if not guarded:
        try:
            guarded = _open_to_others(os.stat(os.path.dirname(os.path.abspath(path))))
        except OSError:
            pass
    if not guarded:
        guarded = _could_be_planted(path)
    return _read_guarded_token_file(path) if guarded else _read_named_token_file(path)


def _token_directory(directory):
    """A descriptor of the directory the token is stored in, made private (0700
    whatever the umask) when it is created here; None (with a warning) when what
    is there is not a directory of this user. An existing directory keeps its
    mode; one that others can write is used with a warning. The descriptor needs
    no right to read the directory: one made under a umask that takes the owner's
    read right away is still held, and made private."""
    try:
        os.mkdir(directory, 0o700)
        created = True
    except FileExistsError:
        created = False
    try:
        fd = fs.open_directory_held(directory)
    except OSError:
        logger.warning("Token is not stored: %s is not a directory", directory)
        return None
    try:
        status = os.fstat(fd)
        if not _owned(status):
            logger.warning("Token is not stored: %s is owned by another user", directory)
            os.close(fd)
            return None
        lacking = None if created else _lacking_rights(status)
        if lacking:
            # its mode is the user's choice, or what an older client made of it under a umask: not changed here
            logger.warning("Token is not stored: %s lacks its owner's %s right", directory, lacking)
            os.close(fd)
            return None
        if created:
            # the mode given to mkdir is narrowed by the umask, never widened
            if stat.S_IMODE(status.st_mode) != 0o700:
                fs.chmod_held(fd, directory, 0o700)
        elif _open_to_others(status):
            _warn_open_directory(directory)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _lacking_rights(status):
    """The rights that storing a file in a directory of this user with this status
    needs and its owner lacks ("write", "search"), in words; None when none lacks
    (root needs none)."""
    if os.geteuid() == 0:
        return None
    lacking = [word for bit, word in ((stat.S_IWUSR, "write"), (stat.S_IXUSR, "search")) if not status.st_mode & bit]
    return " and ".join(lacking) or None


def _store_token(token):
    """Stores a token received through the SSH session in ~/.zr/token. Nothing is
    ever written through a link: the token goes to a new file that then takes the
    name's place, and only the place of a regular file of this user (or of none)."""
    name = "token"
    try:
        directory = os.path.join(os.path.expanduser("~"), ".zr")
        dir_fd = _token_directory(directory)
        if dir_fd is None:
            return
        try:
            path = os.path.join(directory, name)
            try:
                status = os.lstat(name, dir_fd=dir_fd)
            except FileNotFoundError:
                status = None
            if status is not None and not (stat.S_ISREG(status.st_mode) and _owned(status)):
                logger.warning("Token is not stored: %s is not a regular file of this user", path)
                return
            with safepath.NewFile(dir_fd, name, 0o600, prefix=".{}.{}.".format(name, os.getpid())) as new:
                os.fchmod(new.fd, 0o600)
                new.write(token.encode("utf-8"))
        finally:
            os.close(dir_fd)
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
    if not _proper(token):
        # refused before it is stored: stored, it would fail every later run the same way
        raise ZrTokenError("The token received through the current ssh session is improper: it is not stored")
    if config["token_path"] is None:
        _store_token(token)
    return token


def _proper(token):
    """Whether `token` is text of printable ASCII characters only, as a token is."""
    return isinstance(token, str) and all(33 <= ord(ch) <= 126 for ch in token)


def validate_token(token, client):
    """Raises ZrTokenError for a token with characters other than printable ASCII, or for no token when the
    settings require one."""
    if token is not None:
        if not _proper(token):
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
        token_path = _default_token_path()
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
