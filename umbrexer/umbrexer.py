"""The synchronous client of umbrex, its error codes and field names."""

import contextvars
import json
import logging

import requests

from umbrexer.environment import url_from_kenv
from umbrexer.exceptions import (
    AccessDenied,
    ConnectionError,
    FieldRequiredError,
    HTTPError,
    InvalidParamsError,
    ResponseError,
    TemporaryError,
    TransportError,
    UmbrexError,
    UnknownError,
    _redacted,
)
from umbrexer.utils import choose_first_not_none, requests_retry_session

logger = logging.getLogger(__name__)

# urllib3 names the whole URL of a request in its log records (each retry at
# warning level; the request line, a redirect and each retry step at debug
# level), and the session cookie travels in the query of that URL. While a
# request of this client runs in a thread, what those loggers record in that
# thread has its query hidden; other users of urllib3 keep their records.
_URLLIB3_LOGGERS = (
    'urllib3.connectionpool',
    'urllib3.connection',
    'urllib3.poolmanager',
    'urllib3.response',
    'urllib3.util.retry',
)
_requesting = contextvars.ContextVar('umbrexer_requesting', default=False)


class _HideQueryFilter(logging.Filter):
    def filter(self, record):
        if _requesting.get():
            _hide_query(record)
        return True


def _hide_query(record):
    try:
        text = record.getMessage()
    except Exception:
        # a broken record must not break the request that logs it
        text = str(record.msg)
    record.msg, record.args = _redacted(text), None
    if record.exc_info:
        if not record.exc_text:
            record.exc_text = logging.Formatter().formatException(record.exc_info)
        record.exc_info = None
    if record.exc_text:
        record.exc_text = _redacted(record.exc_text)


_hide_query_filter = _HideQueryFilter()
for _name in _URLLIB3_LOGGERS:
    logging.getLogger(_name).addFilter(_hide_query_filter)


def _url_at_import():
    # An environment that kenv cannot match leaves the address unset instead of
    # making the package unimportable; pass url= explicitly then.
    try:
        return url_from_kenv()
    except (ValueError, KeyError):
        return None


URL = _url_at_import()


class UmbrexErrors(object):
    OK = 0
    UNKNOWN = 1
    INVALID_PARAMS = 2
    DB_FETCHFAILED = 9
    DB_EXCEPTION = 10
    ACCESS_DENIED = 21

    _EXCEPTIONS = {
        UNKNOWN: UnknownError,
        INVALID_PARAMS: InvalidParamsError,
        DB_FETCHFAILED: TemporaryError,
        DB_EXCEPTION: TemporaryError,
        ACCESS_DENIED: AccessDenied,
    }

    @classmethod
    def get_exception(cls, exc_id):
        return cls._EXCEPTIONS.get(exc_id, ResponseError)


class UmbrexDBFields(object):
    LOGIN = 'accounts.login.uid'
    FIO = 'account_info.fio.uid'
    NICKNAME = 'account_info.nickname.uid'
    SEX = 'account_info.sex.uid'
    EMAIL = 'account_info.email.uid'
    COUNTRY = 'userinfo.country.uid'
    LANGUAGE = 'userinfo.lang.uid'
    SUID = 'subscription.suid.%d'
    LOGIN_RULE = 'subscription.login_rule.33'


class BaseUmbrex(object):
    """Settings, payload building and the service methods shared by both clients."""

    def __init__(self, url=None, timeout=1, retries=3, session=None, **kwargs):
        self.url = url
        self.timeout = timeout
        self.retries = retries
        self.session = session
        self.backoff_factor = kwargs.get('backoff_factor', 0.3)
        self.status_forcelist = kwargs.get('status_forcelist', (500, 502, 504))
        self.format = kwargs.get('format', 'json')

    def _build_payload(self, umbrex_method, required_fields, exclusive_fields, extra):
        payload = {'method': umbrex_method, 'format': self.format}
        payload.update(required_fields or {})
        if exclusive_fields is not None:
            chosen = choose_first_not_none(exclusive_fields)
            if not chosen:
                raise FieldRequiredError('choose from %s' % (exclusive_fields.keys(),))
            payload.update(chosen)
        payload.update(extra)
        return self._prepare_payload(payload)

    @staticmethod
    def _prepare_payload(payload):
        dbfields = payload.get('dbfields')
        if isinstance(dbfields, (list, tuple)):
            payload['dbfields'] = ','.join(dbfields)
        userip = payload.get('userip')
        if isinstance(userip, str) and userip.startswith('::ffff:'):
            payload['userip'] = userip[len('::ffff:') :]
        return payload

    @staticmethod
    def _request_arguments(http_method, payload, headers):
        if http_method == 'GET':
            return {'params': payload, 'headers': headers}
        if http_method == 'POST':
            return {'data': payload, 'headers': headers}
        raise UmbrexError('Unknown http method %s' % (http_method,))

    def _check_url(self):
        if not self.url:
            raise UmbrexError('The umbrex address is not configured')

    @staticmethod
    def _raise_error(data):
        exception = data.get('exception') if isinstance(data, dict) else None
        if exception:
            logger.debug('Get error from umbrex: <%s>', data)
            exc_id = exception.get('id')
            raise UmbrexErrors.get_exception(exc_id)(exc_id, exception.get('value'), data.get('error'))

    def userinfo(self, userip, uid=None, suid=None, login=None, headers=None, **extra):
        return self.custom_method(
            'GET', 'userinfo', {'userip': userip}, {'uid': uid, 'suid': suid, 'login': login}, headers, **extra
        )

    def login(self, userip, password, authtype, uid=None, login=None, headers=None, **extra):
        return self.custom_method(
            'POST',
            'login',
            {'userip': userip, 'password': password, 'authtype': authtype},
            {'uid': uid, 'login': login},
            headers,
            **extra
        )

    def sessionid(self, userip, sessionid, host, headers=None, **extra):
        return self.custom_method(
            'GET', 'sessionid', {'sessionid': sessionid, 'userip': userip, 'host': host}, None, headers, **extra
        )

    def oauth(self, userip, oauth_token, headers=None, **extra):
        headers = dict(headers or {})
        headers['Authorization'] = 'OAuth ' + oauth_token
        return self.custom_method('GET', 'oauth', {'userip': userip}, None, headers, **extra)

    def lcookie(self, l, headers=None, **extra):  # noqa: E741
        return self.custom_method('GET', 'lcookie', {'l': l}, None, headers, **extra)

    def checkip(self, ip, nets, headers=None, **extra):
        return self.custom_method('GET', 'checkip', {'ip': ip, 'nets': nets}, None, headers, **extra)


class Umbrex(BaseUmbrex):
    def __init__(self, url=URL, timeout=1, retries=3, session=None, **kwargs):
        super(Umbrex, self).__init__(url, timeout, retries, session, **kwargs)
        self.session = session or requests.Session()
        if retries:
            requests_retry_session(retries, self.backoff_factor, self.status_forcelist, self.session)

    def custom_method(
        self, http_method, umbrex_method, required_fields=None, exclusive_fields=None, headers=None, **extra
    ):
        payload = self._build_payload(umbrex_method, required_fields, exclusive_fields, extra)
        return self._make_request(http_method, payload, headers or {})

    def _make_request(self, http_method, payload, headers):
        return self._req(http_method, **self._request_arguments(http_method, payload, headers))

    def _do_req(self, http_method, **kwargs):
        self._check_url()
        requesting = _requesting.set(True)
        try:
            return self.session.request(http_method, self.url, timeout=self.timeout, **kwargs)
        except (requests.ConnectionError, requests.Timeout) as e:
            raise ConnectionError(e) from None
        except requests.RequestException as e:
            raise TransportError(e) from None
        finally:
            _requesting.reset(requesting)

    def _req(self, http_method, **kwargs):
        response = self._do_req(http_method, **kwargs)
        try:
            response.raise_for_status()
        except requests.HTTPError as e:
            raise HTTPError(e, response) from None
        data = json.loads(response.text)
        self._raise_error(data)
        return data
