"""OAuth access tokens for registered client applications, by the "ssh_key"
grant (a text signed with one of the user's SSH keys) or the password grant."""

import getpass
import logging
import time

import requests

from library.python.ssh_sign import sign as _ssh_sign

logger = logging.getLogger(__name__)

ILLEGAL_USERS = frozenset(['root', 'drovik'])

# Base address of the OAuth service: a deployment setting, without a built-in value.
OAUTH_URL = None

# Seconds allowed for connecting and for each read of a token request.
TIMEOUT = 10


class Error(Exception):
    pass


class OAuthError(Error):
    def __init__(self, status_code, error=None, error_description=None):
        text = "OAuth error '{}' (http code {})".format(error or 'unknown', status_code)
        if error_description:
            text += ': {}'.format(error_description)
        super(OAuthError, self).__init__(text)
        self.status_code = status_code
        self.error = error
        self.error_description = error_description


def _make_session():
    return requests.Session()


def _token_url():
    if not OAUTH_URL:
        raise Error('The OAuth service address is not configured')
    return OAUTH_URL.rstrip('/') + '/token'


def _post(data, session):
    url = _token_url()
    if session is not None:
        return session.post(url, data=data, timeout=TIMEOUT)
    with _make_session() as own_session:
        return own_session.post(url, data=data, timeout=TIMEOUT)


def _succeeded(response):
    return response.status_code < 400


def _make_oauth_error(response):
    error = error_description = None
    try:
        body = response.json()
    except ValueError:
        body = None
    if isinstance(body, dict):
        error = body.get('error')
        error_description = body.get('error_description')
    oauth_error = OAuthError(response.status_code, error, error_description)
    logger.debug('Token request failed: %s', oauth_error)
    return oauth_error


def get_token(
    client_id,
    client_secret,
    login=None,
    keys=None,
    device_id=None,
    device_name=None,
    raise_errors=False,
    query_passwd=True,
    session=None,
):
    login = login or getpass.getuser()
    if login in ILLEGAL_USERS:
        if raise_errors:
            raise Error('No SSH keys could be found for ' + login)
        return None

    ts = int(time.time())
    signed_text = '{}{}{}'.format(ts, client_id, login)
    fields = {
        'grant_type': 'ssh_key',
        'client_id': client_id,
        'client_secret': client_secret,
        'login': login,
        'ts': ts,
    }
    if device_id:
        fields['device_id'] = device_id
        if device_name:
            fields['device_name'] = device_name

    last_error = None
    for signature in _ssh_sign(signed_text, keys=keys, query_passwd=query_passwd):
        data = dict(fields)
        data['ssh_sign'] = str(signature)
        if 'cert' in signature.key_type:
            data['public_cert'] = signature.pub_key
        response = _post(data, session)
        if _succeeded(response):
            return response.json()['access_token']
        last_error = _make_oauth_error(response)

    if raise_errors:
        raise last_error or Error('No SSH keys found')
    return None


def get_token_by_password(client_id, client_secret, login=None, password=None, raise_errors=True, session=None):
    login = login or getpass.getuser()
    if password is None:
        password = getpass.getpass()
    data = {
        'grant_type': 'password',
        'client_id': client_id,
        'client_secret': client_secret,
        'username': login,
        'password': password,
    }
    response = _post(data, session)
    if _succeeded(response):
        return response.json()['access_token']
    error = _make_oauth_error(response)
    if raise_errors:
        raise error
    return None
