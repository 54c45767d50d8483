"""Retrying XML-RPC client of the service's legacy endpoint.

    proxy = ReliableServerProxy("https://node{1..3}/drovik/xmlrpc", auth=token, total_wait=600)
    proxy.get_task(42)

Network failures and retryable faults are retried with pauses growing by 55/34
(about 8.09, 13.08, 21.17 ... s, at most 300 s) and read timeouts growing the
same way up to 180 s; a refused connection moves on to the next host at once
when several are configured.
"""

import collections
import datetime
import errno
import http.client
import logging
import random
import re
import ssl as _ssl
import threading
import time
import uuid
import xml.parsers.expat
import xmlrpc.client

from drovik.common.auth import Authentication, NoAuth, Plain, OAuth, CorvithSession, Session  # noqa: F401
from drovik.common.format import brace_expansion  # noqa: F401
from drovik.common.patterns import ThreadLocalMeta
from drovik.common.types.misc import HTTPHeader

_FACTOR = 55.0 / 34
_REFUSED_ERRNOS = (errno.ECONNREFUSED, errno.EHOSTDOWN, errno.ENETUNREACH)
_URL = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://([^/]*)(.*)$")

# Pauses and the clock go through these names so that tests can drive them.
_sleep = time.sleep
_now = time.time


def _split_url(url):
    match = _URL.match(url)
    if match is None:
        raise ValueError("Invalid XML-RPC address: {!r}".format(url))
    return match.groups()


class TimeoutTransport(xmlrpc.client.Transport):
    """XML-RPC transport with a connect timeout, a growing read timeout, a list of
    server addresses and the service's request headers."""

    CONNECT_TIMEOUT = 5

    def __init__(self, hosts_text, ssl=False, ua=None, component=None, logger=None, auth=None, verbose=False):
        super(TimeoutTransport, self).__init__()
        self._hosts_text = hosts_text
        self.hosts = None
        self.timeout = 60
        self.ua = ua
        self.rid = None
        self.component = component
        self.logger = logger or logging.getLogger(__name__)
        self.request_body = None
        self.auth = auth or NoAuth()
        self.ssl = ssl
        self.verbose = verbose

    def make_connection(self, host):
        if self.hosts is None:
            hosts = brace_expansion(self._hosts_text.split())
            random.shuffle(hosts)
            self.hosts = collections.deque(hosts)
        current = self.hosts[0]
        if self._connection and self._connection[0] == current:
            return self._connection[1]
        self.close()
        if self.ssl:
            connection = http.client.HTTPSConnection(current, timeout=self.CONNECT_TIMEOUT,
                                                     context=_ssl.create_default_context())
        else:
            connection = http.client.HTTPConnection(current, timeout=self.CONNECT_TIMEOUT)
        connection.connect()
        connection.sock.settimeout(self.timeout)
        self._connection = current, connection
        return connection

    def send_request(self, host, handler, request_body, debug):
        extra = []
        if self.ua is not None:
            self.user_agent = self.ua
        if self.rid is not None:
            extra.append((HTTPHeader.REQUEST_ID, self.rid))
        if self.component is not None:
            extra.append((HTTPHeader.COMPONENT, self.component))
        extra.extend(self.auth)
        self._extra_headers = extra
        self.request_body = request_body
        if self.verbose:
            from drovik.common.log import mask_headers
            self.logger.debug("XML-RPC request %s, headers %r", handler, mask_headers(extra))
        # The connection's own debugging prints headers as they are, credentials
        # included: never switched on.
        return super(TimeoutTransport, self).send_request(host, handler, request_body, False)

    def reset(self):
        self.logger.debug("Resetting the connection.")
        self.close()
        if self.hosts:
            self.hosts.rotate(-1)


def _is_pair(text, index):
    return 0xD800 <= ord(text[index]) <= 0xDBFF and index + 1 < len(text) and 0xDC00 <= ord(text[index + 1]) <= 0xDFFF


def convert_unicode_to_safe_xml(data):
    """The string with every character XML cannot carry replaced by "?": control
    characters but tab, line feed and carriage return, U+FFFE, U+FFFF and
    surrogates that are not part of a valid pair."""
    if not isinstance(data, str) or not data:
        return data
    out = []
    index = 0
    while index < len(data):
        char = data[index]
        code = ord(char)
        if 0xD800 <= code <= 0xDBFF and _is_pair(data, index):
            out.append(data[index:index + 2])
            index += 2
            continue
        if (code < 0x20 and char not in "\t\n\r") or code in (0xFFFE, 0xFFFF) or 0xD800 <= code <= 0xDFFF:
            out.append("?")
        else:
            out.append(char)
        index += 1
    return "".join(out)


def _clean(value):
    if isinstance(value, str):
        return convert_unicode_to_safe_xml(value)
    if isinstance(value, dict):
        return safe_xmlrpc_dict(value)
    if isinstance(value, (list, tuple)):
        return safe_xmlrpc_list(value)
    return value


def _encodable(value):
    try:
        xmlrpc.client.dumps((value,), allow_none=True)
    except (TypeError, OverflowError, ValueError):
        return False
    return True


def safe_xmlrpc_dict(ctx):
    """A copy of the dictionary with the entries XML-RPC can encode, cleaned."""
    result = {}
    for key, value in ctx.items():
        value = _clean(value)
        if isinstance(key, str) and _encodable(value):
            result[key] = value
    return result


def safe_xmlrpc_list(ctx):
    return [_clean(value) for value in ctx]


class _Caller(object):
    def __init__(self, proxy, name):
        self._proxy = proxy
        self._name = name

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _Caller(self._proxy, self._name + "." + name)

    def __call__(self, *args):
        return self._proxy._call(self._name, args)


class ReliableServerProxy(object):
    DEFAULT_INTERVAL = 5
    DEFAULT_TIMEOUT = 60
    MAX_INTERVAL = 300
    MAX_TIMEOUT = 180
    # The service's XML-RPC endpoint (path "/drovik/xmlrpc"): an installation
    # setting (client.xmlrpc_url) without a built-in value.
    DEFAULT_URL = None
    HTTP_NOT_RETRYABLE_ERRORS = (403, 401, 400, 413)

    class ErrorCodes(object):
        ERROR = 1               # raised to the caller
        RETRYABLE_ERROR = -1    # retried until success
        FATAL_ERROR = -2        # raised as SessionExpired

    class TimeoutExceeded(Exception):
        pass

    class SessionExpired(BaseException):
        pass

    _external_auth = None
    _default_component = None

    def __init__(self, url=None, verbose=False, auth=None, logger=None, total_wait=None, oauth_token=None,
                 transport=None, ua=None, component=None):
        if url is None:
            url = self.DEFAULT_URL
        if url is None:
            try:
                from drovik.common.config import Registry
                url = Registry().client.xmlrpc_url
            except Exception:
                url = None
        if not url:
            raise ValueError("No XML-RPC address: give url or set client.xmlrpc_url")
        if oauth_token is not None and auth is None:
            auth = oauth_token
        if auth is not None and not isinstance(auth, Authentication):
            auth = OAuth(auth)
        if auth is None:
            auth = ReliableServerProxy._external_auth or NoAuth()
        self._url = url
        self._auth = auth
        self.logger = logger or logging.getLogger(__name__)
        self.total_wait = total_wait
        scheme, netloc, path = _split_url(url)
        self._transport = TimeoutTransport(
            netloc, ssl=scheme.lower().startswith("https"), ua=ua, logger=self.logger, auth=auth,
            component=component if component is not None else ReliableServerProxy._default_component,
            verbose=verbose,
        )
        # The host given to the library is a placeholder: the transport picks the server.
        self._server = xmlrpc.client.ServerProxy("{}://server{}".format(scheme, path or "/"),
                                                 transport=self._transport, allow_none=True)
        self.reset()
        self.logger.debug("[0x%x] XMLRPC client instance for '%s' created in thread '%s' with %s authorization.",
                          id(self), url, threading.current_thread().ident, auth)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        caller = _Caller(self, name)
        self.__dict__[name] = caller
        return caller

    @property
    def interval(self):
        return self._interval

    @property
    def timeout(self):
        return self._timeout

    def reset(self):
        self._interval = self.DEFAULT_INTERVAL
        self._timeout = self.DEFAULT_TIMEOUT

    def _server_name(self):
        hosts = self._transport.hosts
        return hosts[0] if hosts else ""

    def _call(self, name, args):
        self.reset()
        transport = self._transport
        transport.rid = uuid.uuid4().hex
        transport.timeout = self._timeout if self.total_wait is None else min(self._timeout, self.total_wait)
        started = _now()
        while True:
            self.logger.debug("[0x%x] Remote method '%s' call (id '%s', tout %s, srv: '%s')", id(self), name,
                              transport.rid, transport.timeout, self._server_name())
            try:
                return getattr(self._server, name)(*args)
            except (xml.parsers.expat.ExpatError, TypeError):
                raise
            except Exception as ex:
                server = self._server_name()
                transport.reset()
                self.logger.error("[0x%x] Remote method '%s' call error (id '%s', tout %s, int %s, srv: '%s'): %s",
                                  id(self), name, transport.rid, transport.timeout, self._interval, server, ex)
                self._raise_if_final(ex)
                if not self._next_host_at_once(ex):
                    self._interval = min(self._interval * _FACTOR, self.MAX_INTERVAL)
                    pause = self._interval
                    if self.total_wait is not None:
                        pause = min(pause, max(self.total_wait - (_now() - started), 0))
                    _sleep(pause)
                    self._timeout = min(self._timeout * _FACTOR, self.MAX_TIMEOUT)
                    transport.timeout = self._timeout
            if self.total_wait is not None and _now() - started >= self.total_wait:
                break
        raise self.TimeoutExceeded("Error calling method '{}' at '{}' - no response given after {!s}.".format(
            name, self._url, datetime.timedelta(seconds=_now() - started)))

    def _raise_if_final(self, ex):
        if isinstance(ex, xmlrpc.client.Fault):
            if ex.faultCode == self.ErrorCodes.RETRYABLE_ERROR:
                return
            if ex.faultCode == self.ErrorCodes.FATAL_ERROR:
                raise self.SessionExpired(ex)
            raise ex
        if isinstance(ex, xmlrpc.client.ProtocolError):
            if ex.errcode == 410:
                raise self.SessionExpired(ex)
            if ex.errcode in self.HTTP_NOT_RETRYABLE_ERRORS:
                if ex.errcode == 400:
                    # The body may carry secrets (vault values, tokens): only its size is logged.
                    body = self._transport.request_body or b""
                    self.logger.debug("[0x%x] Error parsing request on server side: %d bytes sent", id(self),
                                      len(body))
                    headers = ex.headers or {}
                    ex.errmsg = "{}: {}".format(ex.errmsg, headers.get("X-Error-Message", "") or "")
                raise ex

    def _next_host_at_once(self, ex):
        hosts = self._transport.hosts
        if not hosts or len(hosts) < 2:
            return False
        if isinstance(ex, xmlrpc.client.ProtocolError) and ex.errcode == 502:
            return True
        return isinstance(ex, OSError) and ex.errno in _REFUSED_ERRNOS


class ThreadLocalCachableServerProxy(ReliableServerProxy, metaclass=ThreadLocalMeta):
    """One proxy per thread and argument set."""
