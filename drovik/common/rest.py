"""HTTP client of the task-execution service's REST API.

    client = Client("https://drovik.example/api/v1.0", auth=token)
    client.task[42].context.read()              # GET  task/42/context
    client.task(type="TEST", owner="me")        # POST task
    client.resource[20:10:"-id"]                # GET  resource?offset=20&limit=10&order=-id
    (client.task[42] >> Client.PLAINTEXT).read()

Every call retries network failures and the retryable statuses with pauses
of 5, 8, 12, 19 ... 300 s and read timeouts of 60, 97, 156, 180 s, within an
optional total budget (total_wait). With Batch(client) calls are collected
and sent as one request to the API's batch endpoint.
"""

import copy as _copy
import datetime
import errno
import http.client
import json
import logging
import random
import re
import socket
import threading
import time
import uuid
from urllib.parse import urlencode, urlsplit, parse_qs

import requests
import requests.structures
import urllib3.exceptions

from drovik.common.auth import SENSITIVE_HEADERS, Authentication, NoAuth, OAuth, Session
from drovik.common.format import brace_expansion
from drovik.common.itertools import progressive_yielder
from drovik.common.patterns import Abstract, ThreadLocalMeta
from drovik.common.types.misc import HTTPHeader

# Pauses and the clock go through these names so that tests can drive them.
_sleep = time.sleep
_now = time.time

_REFUSED_ERRNOS = (errno.ECONNREFUSED, errno.EHOSTDOWN, errno.ENETUNREACH)


class _Session(requests.Session):
    """A session that drops every credential header, not only Authorization,
    when a redirect leads to another host."""

    def rebuild_auth(self, prepared_request, response):
        if self.should_strip_auth(response.request.url, prepared_request.url):
            for name in list(prepared_request.headers):
                if name.lower() in SENSITIVE_HEADERS:
                    del prepared_request.headers[name]
        super(_Session, self).rebuild_auth(prepared_request, response)


def normalize_params(params):
    """Query parameters as a map from each name to the list of its values;
    dictionary values become JSON text."""
    result = {}
    for name, value in (params or {}).items():
        if isinstance(value, dict):
            result[name] = [json.dumps(value)]
        elif isinstance(value, (list, tuple, set, frozenset)):
            result[name] = list(value)
        else:
            result[name] = [value]
    return result


class _HeaderJar(object):
    """Headers to send (case-insensitive) and headers of the last response."""

    def __init__(self):
        self.request = requests.structures.CaseInsensitiveDict()
        self.response = requests.structures.CaseInsensitiveDict()


class _Marker(object):
    def __init__(self, *args, **kwargs):
        raise TypeError("{} is a marker type".format(type(self).__name__))


class Modifiers(object):
    """Representation of request and response bodies."""

    content_type = None

    def __init__(self):
        self.headers = _HeaderJar()

    def request_headers(self):
        headers = requests.structures.CaseInsensitiveDict()
        if self.content_type:
            headers[HTTPHeader.CONTENT_TYPE] = self.content_type
        headers.update(self.headers.request)
        return headers

    def encode(self, data):
        return data

    def _decode(self, response):
        return response.content

    def decode(self, response):
        self.headers.response = requests.structures.CaseInsensitiveDict(response.headers)
        if response.status_code == http.client.NO_CONTENT:
            return Client.NO_CONTENT
        if response.status_code == http.client.RESET_CONTENT:
            return Client.RESET
        return self._decode(response)


def _state_default(value):
    getstate = getattr(value, "__getstate__", None)
    if getstate is None:
        raise TypeError("{!r} is not JSON serializable".format(value))
    return getstate()


class _JSON(Modifiers):
    content_type = "application/json"

    def encode(self, data):
        return json.dumps(data, default=_state_default)

    def _decode(self, response):
        return json.loads(response.content) if response.content else None


class _PLAINTEXT(Modifiers):
    content_type = "text/plain"


class _BINARY(Modifiers):
    content_type = "application/octet-stream"


class _HEADERS(Modifiers):
    """Collects headers: item assignment sets a request header, item read and
    membership read the response headers."""

    def __setitem__(self, name, value):
        self.headers.request[name] = value

    def __getitem__(self, name):
        return self.headers.response[name]

    def __contains__(self, name):
        return name in self.headers.response

    def get(self, name, default=None):
        return self.headers.response.get(name, default)

    def __repr__(self):
        return repr(dict(self.headers.response))


Modifiers.JSON = _JSON
Modifiers.PLAINTEXT = _PLAINTEXT
Modifiers.BINARY = _BINARY
Modifiers.HEADERS = _HEADERS


def _modifier(value):
    if isinstance(value, type) and issubclass(value, Modifiers):
        return value()
    if isinstance(value, Modifiers):
        return value
    raise ValueError("Modifier is not a subclass of `Client.Modifiers`")


class Path(object):
    """A path below the API base, built by attribute access and indexing."""

    def __init__(self, client, path, input_mode=None, output_mode=None):
        object.__setattr__(self, "_client", client)
        object.__setattr__(self, "_path", path)
        object.__setattr__(self, "_input", input_mode)
        object.__setattr__(self, "_output", output_mode)

    def _child(self, name):
        name = str(name)
        return Path(self._client, self._path + "/" + name if self._path else name)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        if name.isupper() and hasattr(Client, name):
            return getattr(Client, name)
        return self._child(name)

    def __str__(self):
        return self._path or "/"

    def __repr__(self):
        return "<{}: {}>".format(type(self).__name__, self)

    # modifiers

    def _with(self, input_mode=None, output_mode=None):
        return Path(self._client, self._path, input_mode or self._input, output_mode or self._output)

    @staticmethod
    def _mode(mode, current):
        """The modifier to use: a HEADERS modifier lends its header jar to the
        current body modifier instead of replacing it."""
        mode = _modifier(mode)
        if not isinstance(mode, _HEADERS):
            return mode
        body = _copy.copy(current) if current is not None else _JSON()
        body.headers = mode.headers
        return body

    def __lshift__(self, mode):
        return self._with(input_mode=self._mode(mode, self._input))

    def __rshift__(self, mode):
        return self._with(output_mode=self._mode(mode, self._output))

    # verbs

    def read(self, *args, **kwargs):
        params = dict(args[0]) if args and args[0] is not None else {}
        params.update(kwargs)
        return self._client.read(self._path, params, input_mode=self._input, output_mode=self._output)

    @staticmethod
    def _split(data, params, kwargs):
        if data is not None:
            params = dict(params or {}, **kwargs)
        elif params is None:
            data, params = (kwargs or None), None
        else:
            params = dict(params, **kwargs)
        return data, params

    def create(self, data=None, params=None, **kwargs):
        data, params = self._split(data, params, kwargs)
        return self._client.create(self._path, data, params, input_mode=self._input, output_mode=self._output)

    __call__ = create

    def update(self, data=None, params=None, **kwargs):
        data, params = self._split(data, params, kwargs)
        return self._client.update(self._path, data, params, input_mode=self._input, output_mode=self._output)

    def delete(self, data=None, params=None, **kwargs):
        data, params = self._split(data, params, kwargs)
        return self._client.delete(self._path, data, params, input_mode=self._input, output_mode=self._output)

    def __getitem__(self, key):
        if key is Ellipsis:
            return self.read()
        if isinstance(key, slice):
            return self.read(self._slice_params(key))
        if isinstance(key, dict):
            return self.read(key)
        if isinstance(key, tuple):
            if len(key) != 2 or not (isinstance(key[0], dict) or key[0] is Ellipsis) \
                    or not isinstance(key[1], slice):
                raise ValueError("Parameters must be of type (dict or ..., slice)")
            params = dict(key[0]) if isinstance(key[0], dict) else {}
            params.update(self._slice_params(key[1]))
            return self.read(params)
        return self._child(key)

    @staticmethod
    def _slice_params(key):
        params = {}
        for name, value in (("offset", key.start), ("limit", key.stop), ("order", key.step)):
            if value is not None:
                params[name] = value
        return params

    def __setitem__(self, key, value):
        self._child(key).update(value)

    def __delitem__(self, key):
        self._child(key).delete()

    def __setattr__(self, name, value):
        self._child(name).update(value)

    def __delattr__(self, name):
        self._child(name).delete()


class _ClientMeta(type):
    """Class-wide settings of the client: the request callback may be set once."""

    @property
    def request_callback(cls):
        return Client._request_callback

    @request_callback.setter
    def request_callback(cls, callback):
        assert Client._request_callback is None, "Request callback may only be set once"
        Client._request_callback = callback


class _ConnectionPoolLog(object):
    disabled = False
    lock = threading.Lock()

    @classmethod
    def disable(cls):
        with cls.lock:
            if not cls.disabled:
                logging.getLogger("urllib3.connectionpool").disabled = True
                cls.disabled = True


class Client(metaclass=_ClientMeta):
    DEFAULT_INTERVAL = 5
    MAX_INTERVAL = 300
    DEFAULT_TIMEOUT = 60
    MAX_TIMEOUT = 180
    CONNECT_TIMEOUT = 5
    DEFAULT_EXP_INTERVAL_FACTOR = DEFAULT_EXP_TIMEOUT_FACTOR = 55.0 / 34
    USER_DISMISSED = 451
    TOO_MANY_REQUESTS = 429
    RETRYABLE_CODES = (TOO_MANY_REQUESTS, 408, 502, 503, 504)
    # The service's REST API base, path "/api/v1.0": an installation setting
    # (client.rest_url) without a built-in value.
    DEFAULT_BASE_URL = None
    # Pause between attempts whose connection could not be made at all (a
    # refused connection returns at once; the attempts are spaced by this).
    CONNECTION_RETRY_PAUSE = 1

    Modifiers = Modifiers
    JSON = _JSON
    PLAINTEXT = _PLAINTEXT
    BINARY = _BINARY
    HEADERS = _HEADERS

    class RESET(_Marker):
        """Answer 205 Reset Content."""

    class NO_CONTENT(_Marker):
        """Answer 204 No Content."""

    class TimeoutExceeded(Exception):
        """The total time budget of a call is used up."""

    class SessionExpired(BaseException):
        """HTTP 410: the session has expired (not caught by generic handlers)."""

    class HTTPError(requests.HTTPError):
        """The HTTP library's error with the response body appended to its arguments."""

        @property
        def status(self):
            return self.response.status_code if self.response is not None else None

        def __str__(self):
            if len(self.args) < 2:
                return super(Client.HTTPError, self).__str__()
            return ", ".join(str(arg) for arg in self.args[:-1]) + ": " + str(self.args[-1])

    class Request(Abstract):
        """One attempt, as passed to the request callback."""
        __slots__ = ("id", "method", "path", "duration", "params", "response", "attempt", "attempt_duration")
        __defs__ = (None,) * 8

    _external_auth = None
    _default_component = None
    _request_callback = None

    def __init__(self, base_url=None, auth=None, logger=None, total_wait=None, ua=None, component=None,
                 debug=False, batch=False, version=None, min_timeout=None, max_timeout=None,
                 exp_timeout_factor=55.0 / 34, min_interval=None, max_interval=None,
                 exp_interval_factor=55.0 / 34):
        try:
            from drovik.common.config import Registry
            settings = Registry()
            settings.this  # noqa: B018  (fails here when the settings cannot be built)
        except Exception:
            settings = None
        self.logger = logger or logging.getLogger(__name__)
        if base_url is None and settings is not None:
            base_url = settings.client.rest_url
        if base_url is None:
            base_url = self.DEFAULT_BASE_URL
        if not base_url:
            raise ValueError("No REST API address: give base_url or set client.rest_url")
        self._base_url_arg = base_url
        match = re.match(r"^([A-Za-z][A-Za-z0-9+.-]*)://([^/]*)(.*)$", base_url)
        if match is None:
            raise ValueError("Invalid REST API address: {!r}".format(base_url))
        self._scheme, netloc, self._base_path = match.groups()
        if version is not None:
            self._base_path = "/api/v{}".format(version)
        self._version = version
        self._hosts = brace_expansion(netloc.split())
        random.shuffle(self._hosts)

        if auth is not None and not isinstance(auth, Authentication):
            auth = OAuth(auth)
        self._auth = auth if auth is not None else (Client._external_auth or NoAuth())
        self._explicit_auth = auth
        self.total_wait = total_wait
        self.debug = debug
        self._batch = batch
        self._batch_futures = []
        self._min_timeout, self._max_timeout = min_timeout, max_timeout
        self._min_interval, self._max_interval = min_interval, max_interval
        self._timeout_factor, self._interval_factor = exp_timeout_factor, exp_interval_factor
        if settings is not None and settings.common.installation == "TEST":
            self.total_wait = self._min_timeout = 30
        self.reset()
        if ua is None:
            ua = settings.this.id if settings is not None else socket.getfqdn()
        self.ua = ua
        self.component = component if component is not None else Client._default_component
        self._session = _Session()
        self._session.headers.update(dict(self._auth))
        _ConnectionPoolLog.disable()
        self.logger.debug("REST API client instance created in thread '%s' with %s authorization%s.",
                          threading.current_thread().ident, self._auth,
                          "" if _requests_version() >= (2, 10) else " with legacy requests module")

    # settings of the instance

    def copy(self, **kwargs):
        args = dict(base_url=self._base_url_arg, auth=self._explicit_auth, logger=self.logger,
                    total_wait=self.total_wait, debug=self.debug, batch=self._batch, version=self._version,
                    ua=self.ua, component=self.component)
        args.update(kwargs)
        return type(self)(**args)

    @property
    def request_callback(self):
        return Client._request_callback

    @property
    def min_timeout(self):
        return self._min_timeout if self._min_timeout is not None else self.DEFAULT_TIMEOUT

    @property
    def max_timeout(self):
        return self._max_timeout if self._max_timeout is not None else self.MAX_TIMEOUT

    @property
    def min_interval(self):
        return self._min_interval if self._min_interval is not None else self.DEFAULT_INTERVAL

    @property
    def max_interval(self):
        return self._max_interval if self._max_interval is not None else self.MAX_INTERVAL

    def reset(self):
        self._interval = self.min_interval
        self._timeout = self.min_timeout

    @property
    def interval(self):
        """The current pause; reading it advances the next one."""
        value = self._interval
        self._interval = min(int(value * self._interval_factor), self.max_interval)
        return value

    @property
    def timeout(self):
        """The current read timeout; reading it advances the next one."""
        value = self._timeout
        self._timeout = min(int(value * self._timeout_factor), self.max_timeout)
        return value

    @property
    def host(self):
        return self._hosts[0]

    @property
    def task_token(self):
        return self._auth.task_token if isinstance(self._auth, Session) else None

    @property
    def auth(self):
        return self._auth

    # paths

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return Path(self, name)

    def __getitem__(self, name):
        return Path(self, str(name))

    # verbs

    def _call(self, method, path, data, params, input_mode, output_mode):
        input_mode = input_mode if isinstance(input_mode, Modifiers) else _modifier(input_mode or _JSON)
        output_mode = output_mode if isinstance(output_mode, Modifiers) else _modifier(output_mode or _JSON)
        body = input_mode.encode(data) if data is not None else None
        response = self._request(method, path, normalize_params(params), input_mode.request_headers(), body)
        if self._batch:
            return response
        return output_mode.decode(response)

    def create(self, path, data=None, params=None, input_mode=None, output_mode=None):
        return self._call("POST", path, data, params, input_mode, output_mode)

    def read(self, path, data=None, params=None, input_mode=None, output_mode=None):
        return self._call("GET", path, None, dict(data or {}, **(params or {})), input_mode, output_mode)

    def update(self, path, data=None, params=None, input_mode=None, output_mode=None):
        return self._call("PUT", path, data, params, input_mode, output_mode)

    def patch(self, path, data=None, params=None, input_mode=None, output_mode=None):
        return self._call("PATCH", path, data, params, input_mode, output_mode)

    def delete(self, path, data=None, params=None, input_mode=None, output_mode=None):
        return self._call("DELETE", path, data, params, input_mode, output_mode)

    # the call

    def _url(self, path):
        return "{}://{}{}".format(self._scheme, self.host, re.sub(r"/+", "/", self._base_path + "/" + str(path)))

    def _capped(self, timeout):
        """A read timeout within the budget (a budget of 0 still lets the one
        attempt wait for its answer)."""
        if self.total_wait:
            return min(timeout, self.total_wait)
        return timeout

    @staticmethod
    def _timeout_text(timeout):
        return str(int(timeout)) if float(timeout).is_integer() else str(timeout)

    @staticmethod
    def _connection_failed(ex):
        if isinstance(ex, requests.exceptions.SSLError):
            return False  # a refused certificate does not go away by knocking again
        if isinstance(ex, requests.ConnectionError):
            reason = ex.args[0] if ex.args else None
            if isinstance(reason, urllib3.exceptions.MaxRetryError):
                return True
        cause = ex
        while cause is not None:
            if isinstance(cause, OSError) and cause.errno in _REFUSED_ERRNOS:
                return True
            cause = cause.__cause__ or cause.__context__
        return False

    def _request(self, method, path, params, headers, data=None):
        self.reset()
        request_id = uuid.uuid4().hex
        timeout = self._capped(self.timeout)
        query = {
            name: [json.dumps(v) if isinstance(v, dict) else v for v in values]
            for name, values in (params or {}).items()
        }
        url = self._url(path)
        started = _now()
        attempt = 0
        retry_reason = None
        response = None
        while True:
            attempt_started = _now()
            spent = attempt_started - started
            send_headers = requests.structures.CaseInsensitiveDict(headers or {})
            send_headers[HTTPHeader.REQUEST_ID] = request_id
            send_headers[HTTPHeader.TRUSTED_CLIENT] = "1"
            send_headers[HTTPHeader.USER_AGENT] = self.ua
            send_headers[HTTPHeader.TOTAL_DURATION] = str(int(spent * 1000))
            if retry_reason is not None:
                send_headers[HTTPHeader.RETRY_REASON] = str(retry_reason)
            if self.component:
                send_headers[HTTPHeader.COMPONENT] = self.component
            send_headers[HTTPHeader.REQUEST_TIMEOUT] = self._timeout_text(timeout)

            if self._batch:
                future = BatchFuture(method, urlsplit(url).path, query, data, dict(send_headers))
                self._batch_futures.append(future)
                return future

            pause = None
            try:
                self.logger.debug("REST request [%s] %s %s, timeout %s, query %r", request_id, method, url, timeout,
                                  urlencode(sorted(query.items()), doseq=True))
                response = self._session.request(method, url, params=query, data=data, headers=send_headers,
                                                 timeout=(self.CONNECT_TIMEOUT, timeout), allow_redirects=True)
                self.logger.debug("REST request [%s] finished at %r after %.3fs (HTTP code %d)", request_id,
                                  response.headers.get(HTTPHeader.BACKEND_NODE), _now() - started,
                                  response.status_code)
                response.raise_for_status()
                return response
            except (requests.RequestException, socket.error, http.client.HTTPException) as ex:
                self.logger.warning("REST request [%s]: failed after %.3fs: '%s'", request_id, _now() - started, ex)
                if self.debug:
                    self.logger.debug("Handle exception on REST API call: %r%r", type(ex), ex.args)
                status = ex.response.status_code if isinstance(ex, requests.HTTPError) and ex.response is not None \
                    else None
                if status is None and self._connection_failed(ex):
                    pause = self.CONNECTION_RETRY_PAUSE
                elif status == 410:
                    raise self.SessionExpired(str(ex))
                elif status is not None and status not in self.RETRYABLE_CODES:
                    raise self._http_error(ex)
                else:
                    if status is not None:
                        retry_reason = status
            except Exception as ex:
                if self.debug:
                    self.logger.debug("Unhandled exception on REST API call: %r%r", type(ex), ex.args)
                raise
            finally:
                callback = Client._request_callback
                if callback is not None:
                    now = _now()
                    callback(self.Request(
                        request_id, method, urlsplit(url).path, int((now - started) * 1000),
                        {"params": query, "data": data}, response, attempt, now - attempt_started,
                    ))
                attempt += 1

            # Budget left for the pause and the next attempt.
            if pause is None:
                pause = self.interval
                next_timeout = self.timeout
            else:
                next_timeout = timeout
            if self.total_wait is not None:
                remaining = self.total_wait - (_now() - started)
                if remaining <= 0:
                    break
                pause = min(pause, remaining)
                next_timeout = self._capped(next_timeout)
            _sleep(pause)
            timeout = next_timeout

        raise self.TimeoutExceeded(
            "Error requesting method '{}' for path '{}' - no response given after {!s}.".format(
                method, path, datetime.timedelta(seconds=_now() - started)))

    @classmethod
    def _http_error(cls, ex):
        response = ex.response
        return cls.HTTPError(*(ex.args + (response.text if response is not None else "",)),
                             response=response, request=getattr(ex, "request", None))


def _requests_version():
    try:
        return tuple(int(part) for part in requests.__version__.split(".")[:2])
    except ValueError:
        return (0, 0)


class BatchFuture(object):
    """A call collected in batch mode; its result is known once the batch is sent."""

    class NotReadyError(Exception):
        pass

    def __init__(self, method, path, params=None, data=None, headers=None):
        self.request = {"method": method, "path": path}
        if params:
            self.request["params"] = params
        if data is not None:
            self.request["data"] = json.loads(data) if isinstance(data, (str, bytes)) else data
        if headers:
            self.request["headers"] = headers
        self._result = None

    def __repr__(self):
        return "<{cls}: {method} {path}>".format(cls=type(self).__name__, **self.request)

    def set_result(self, response):
        self._result = response

    def _check(self):
        if self._result is None:
            raise self.NotReadyError("The request has not been completed: `{method} {path}`".format(**self.request))

    def raw_result(self):
        self._check()
        return self._result

    def exception(self):
        self._check()
        status = self._result.get("status")
        if status is None or status < 400:
            return None
        response = requests.Response()
        response.status_code = status
        response._content = json.dumps(self._result.get("response")).encode("utf-8")
        reason = http.client.responses.get(status, "").upper()
        response.reason = reason
        response.headers = requests.structures.CaseInsensitiveDict(self._result.get("headers") or {})
        return Client.HTTPError("{} {}".format(status, reason), response.text, response=response)

    def result(self):
        error = self.exception()
        if error is not None:
            raise error
        status = self._result.get("status")
        if status == http.client.NO_CONTENT:
            return Client.NO_CONTENT
        if status == http.client.RESET_CONTENT:
            return Client.RESET
        return self._result.get("response")

    def resolve_redirect(self):
        """Turns a redirect answer into the request to repeat; true when it was one."""
        if self._result is None:
            return False
        status = self._result.get("status") or 0
        location = (self._result.get("headers") or {}).get(HTTPHeader.LOCATION)
        if not (301 <= status <= 399) or not location:
            return False
        method = self.request["method"]
        if status == 303 and method != "HEAD":
            method = "GET"
        elif status in (301, 302) and method == "POST":
            method = "GET"
        self.request["method"] = method
        if method == "GET":
            self.request.pop("data", None)
        parts = urlsplit(location)
        self.request["path"] = parts.path
        if parts.query:
            self.request["params"] = parse_qs(parts.query)
        else:
            self.request.pop("params", None)
        self._result = None
        return True


class Batch(object):
    """`with Batch(client) as batch:` collects batch's calls as futures and sends
    them as one request when the block ends."""

    def __init__(self, client, fail_fast=False, retry=True):
        self._client = client
        self.fail_fast = fail_fast
        self.retry = retry
        self._batch_client = None

    def __enter__(self):
        if self._batch_client is None:
            self._batch_client = self._client.copy(batch=True)
        return self._batch_client

    def __exit__(self, exc_type, exc_value, tb):
        futures = list(self._batch_client._batch_futures)
        try:
            if exc_type is None and futures:
                self._send(futures)
        finally:
            del self._batch_client._batch_futures[:]
        return False

    def _send_once(self, sender, futures):
        answers = sender.batch.update([future.request for future in futures],
                                      params={"fail_fast": str(bool(self.fail_fast))})
        if not isinstance(answers, list) or len(answers) != len(futures):
            raise ValueError("Batch answer does not match its {} sub-requests: {!r}".format(len(futures), answers))
        for future, answer in zip(futures, answers):
            future.set_result(answer)

    def _send(self, futures):
        client = self._batch_client
        sender = client.copy(batch=False, version=2)
        waiter = None
        pending = futures
        while True:
            self._send_once(sender, pending)
            redirected = [future for future in pending if future.resolve_redirect()]
            retried = [future for future in pending if future not in redirected and self.retry
                       and future.raw_result().get("status") in Client.RETRYABLE_CODES]
            if not redirected and not retried:
                return
            if not redirected:
                if waiter is None:
                    budget = client.total_wait if client.total_wait is not None else float("inf")
                    waiter = progressive_yielder(Client.DEFAULT_INTERVAL, Client.MAX_INTERVAL, budget,
                                                 sleep_func=lambda seconds: _sleep(seconds))
                if next(waiter, None) is None:
                    return
            pending = redirected + retried
            client.logger.info("Going to retry %d sub-requests", len(pending))


class ThreadLocalCachableClient(Client, metaclass=type("_ThreadLocalClientMeta", (ThreadLocalMeta, _ClientMeta), {})):
    """One client per thread and argument set."""


class _Dispatch(threading.local):
    def __init__(self):
        self.stack = []


class _DispatchedMeta(_ClientMeta):
    """`with DispatchedClient as dispatch: dispatch(SomeClient)` makes
    DispatchedClient(...) build SomeClient in this thread until the block ends."""

    _dispatch = _Dispatch()

    def __enter__(cls):
        slot = [None]
        cls._dispatch.stack.append(slot)

        def dispatch(client_cls):
            slot[0] = client_cls
            return client_cls

        return dispatch

    def __exit__(cls, exc_type, exc_value, tb):
        cls._dispatch.stack.pop()
        return False

    def __call__(cls, *args, **kwargs):
        for slot in reversed(cls._dispatch.stack):
            if slot[0] is not None:
                return slot[0](*args, **kwargs)
        return ThreadLocalCachableClient(*args, **kwargs)


class DispatchedClient(Client, metaclass=_DispatchedMeta):
    pass
