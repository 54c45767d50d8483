"""Talking to the proxy over HTTP: addresses, API discovery, sessions, one request
under the retry engine, heavy proxy choice, response checks and compression.

A proxy address may carry its scheme ("https://host"); without one, plain HTTP
is used. Credentials never appear in logged or attached copies of headers, and a
warning (without the credentials) is logged when they would travel over plain
HTTP to a host other than this machine."""

import ipaddress
import json
import socket
import threading
import time
import types
import zlib
from urllib.parse import urlsplit

import requests
import requests.adapters
import urllib3.util.connection

import zr.logger as logger
from zr.common import ZrError, format_error_for_logging

from .common import (
    generate_traceparent,
    generate_uuid,
    hide_auth_headers,
    hide_auth_headers_in_request_info,
    hide_secure_vault,
)
from .config import get_config, get_option, set_option
from .errors import (
    ZrIncorrectResponse,
    ZrNoSuchTransaction,
    ZrProxyUnavailable,
    ZrRequestTimedOut,
    create_http_response_error,
)
from .retries import Retrier, default_chaos_monkey, get_retriable_errors
from .tokens import get_token, raise_for_token

_SCHEMES = ("http://", "https://")


# Addresses.


def _split_scheme(address):
    for scheme in _SCHEMES:
        if address.startswith(scheme):
            return scheme, address[len(scheme) :]
    return "", address


def get_proxy_url(required=True, client=None):
    """The light proxy's address (host, host:port or a URL with its scheme)."""
    config = get_config(client)
    proxy = config["proxy"]["url"]
    if proxy is not None:
        scheme, host = _split_scheme(proxy)
        suffix = config["proxy"]["default_suffix"]
        if "." not in host and "localhost" not in host and ":" not in host and suffix:
            proxy = scheme + host + suffix
    if proxy is None and required:
        raise ZrError("You should specify proxy")
    return proxy


def get_cluster_name(client=None):
    """The cluster's short name: the proxy host without the configured domain suffix; None when the proxy
    is not given in that form."""
    proxy = get_proxy_url(required=False, client=client)
    if proxy is None:
        return None
    host = _split_scheme(proxy)[1]
    suffix = get_config(client)["proxy"]["default_suffix"]
    if suffix and host.endswith(suffix):
        return host[: -len(suffix)]
    return None


def make_url(address, path, default_scheme="http://"):
    """The URL of `path` on a proxy; an address without a scheme gets `default_scheme`."""
    scheme, host = _split_scheme(address)
    return (scheme or default_scheme) + host.rstrip("/") + "/" + path


def _scheme_of(address):
    return _split_scheme(address)[0] or "http://"


def get_fqdn(client=None):
    """This host's fully qualified name, found once per client."""
    fqdn = get_option("_fqdn", client)
    if fqdn is None:
        fqdn = socket.getfqdn()
        set_option("_fqdn", fqdn, client)
    return fqdn


# Commands of the API.


class Command(object):
    def __init__(self, input_type, output_type, is_volatile, is_heavy):
        self.input_type = input_type
        self.output_type = output_type
        self.is_volatile = is_volatile
        self.is_heavy = is_heavy

    def http_method(self):
        """The HTTP method of the command: PUT with an input stream, POST when it changes something, else GET."""
        if self.input_type is not None:
            return "PUT"
        if self.is_volatile:
            return "POST"
        return "GET"

    def __repr__(self):
        return "Command(input_type=%r, output_type=%r, is_volatile=%r, is_heavy=%r)" % (
            self.input_type,
            self.output_type,
            self.is_volatile,
            self.is_heavy,
        )


def parse_commands(description):
    """The proxy's command descriptions as {name: Command}."""
    def none_if_null(value):
        return None if value == "null" else value

    return dict(
        (
            command["name"],
            Command(
                none_if_null(command.get("input_type")),
                none_if_null(command.get("output_type")),
                none_if_null(command.get("is_volatile")),
                none_if_null(command.get("is_heavy")),
            ),
        )
        for command in description
    )


def get_http_api_version(client=None):
    """The API version to speak: configured, or "v3" once the proxy lists it (ZrError when it does not);
    found once per client."""
    version = get_option("_api_version", client)
    if version is not None:
        return version
    config = get_config(client)
    version = config["api_version"] or config["default_api_version_for_http"]
    if version is None:
        versions = make_request_with_retries(
            "get", make_url(get_proxy_url(client=client), "api"), response_format="json", client=client
        ).json()
        versions = [v for v in versions if v != "v2"]
        if "v3" not in versions:
            raise ZrError("API {0} is not supported".format(versions))
        version = "v3"
    set_option("_api_version", version, client)
    return version


def get_http_api_commands(client=None):
    """The proxy's commands of the API version, asked once per client."""
    commands = get_option("_commands", client)
    if commands is not None:
        return commands
    url = make_url(get_proxy_url(client=client), "api/" + get_http_api_version(client))
    description = make_request_with_retries("get", url, response_format="json", client=client).json()
    commands = parse_commands(description)
    set_option("_commands", commands, client)
    return commands


# Parameters in headers.


def get_header_format(client):
    """The format of parameters sent in headers: configured, else that of structured data, else "kson"."""
    config = get_config(client)
    header_format = config["proxy"]["header_format"]
    if header_format is not None:
        return header_format
    structured = config["structured_data_format"]
    if structured is not None:
        if isinstance(structured, str):
            return structured
        return str(structured.name())
    return "kson"


def dump_params(obj, header_format):
    """Parameters as header text in `header_format` ("kson" or "json"; another raises ZrError)."""
    if header_format == "kson":
        from zr.kson import dumps

        return dumps(obj, kson_format="text").decode("ascii")
    if header_format == "json":
        from .format import JsonFormat

        return JsonFormat().dumps_node(obj).decode("utf-8")
    raise ZrError("Incorrect headers format: " + str(header_format))


def _load_text(text, text_format, error_message):
    if text_format == "json":
        return json.loads(text)
    if text_format == "kson":
        from zr.kson import loads

        if isinstance(text, str):
            text = text.encode("latin-1")
        return loads(text, always_create_attributes=False)
    raise ZrError(error_message.format(text_format))


def get_error_from_headers(headers):
    """The error the proxy reported in the response headers, or None."""
    code = headers.get("x-zr-response-code")
    if code is not None and int(code) != 0:
        return json.loads(headers["x-zr-error"])
    return None


def check_response_is_decodable(response, format):
    """Checks that the body parses as `format` ("json" or "kson"); raises ZrIncorrectResponse otherwise."""
    if format == "json":
        try:
            response.json()
        except ValueError:
            raise ZrIncorrectResponse("Response body can not be decoded from JSON", response)
    elif format == "kson":
        from zr.kson import loads

        try:
            loads(response.content, always_create_attributes=False)
        except Exception:
            raise ZrIncorrectResponse("Response body can not be decoded from KSON", response)


# Sessions.


class _FamilyAdapter(requests.adapters.HTTPAdapter):
    """Opens sockets of one address family only."""

    def __init__(self, family, *args, **kwargs):
        self._family = family
        super(_FamilyAdapter, self).__init__(*args, **kwargs)

    def send(self, *args, **kwargs):
        with _FAMILY_LOCK:
            previous = urllib3.util.connection.allowed_gai_family
            urllib3.util.connection.allowed_gai_family = lambda: self._family
            try:
                return super(_FamilyAdapter, self).send(*args, **kwargs)
            finally:
                urllib3.util.connection.allowed_gai_family = previous


_FAMILY_LOCK = threading.Lock()


def configure_ip(session, force_ipv4=False, force_ipv6=False):
    """Makes the session's plain-HTTP connections use IPv4 or IPv6 only, when asked; returns the session."""
    if force_ipv4 or force_ipv6:
        family = socket.AF_INET if force_ipv4 else socket.AF_INET6
        session.mount("http://", _FamilyAdapter(family))
    return session


def _create_session(client):
    session = requests.Session()
    session.trust_env = False
    proxy_config = get_config(client)["proxy"]
    configure_ip(session, proxy_config["force_ipv4"], proxy_config["force_ipv6"])
    return session


def get_session(client=None):
    """The client's HTTP session, made on first use."""
    session = get_option("_requests_session", client)
    if session is None:
        session = _create_session(client)
        set_option("_requests_session", session, client)
    return session


def _cleanup_http_session(client=None):
    set_option("_requests_session", _create_session(client), client)


# Plain-HTTP credentials.

_WARNED_HOSTS = set()


def _is_loopback(host):
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _has_credentials(headers, auth):
    if auth is not None and getattr(auth, "token", None) is not None:
        return True
    if auth is not None and getattr(auth, "_brenn_client", None) is not None:
        return True
    names = set(name.lower() for name in (headers or {}))
    return "authorization" in names or "x-vq-service-ticket" in names


def warn_if_credentials_in_clear(url, headers, auth):
    """Logs a warning, once per host, when a request carrying credentials goes over plain HTTP to a host that
    is not this machine; the credentials themselves are not logged."""
    parts = urlsplit(url)
    if parts.scheme != "http" or not _has_credentials(headers, auth):
        return
    host = parts.hostname or ""
    if _is_loopback(host) or host in _WARNED_HOSTS:
        return
    _WARNED_HOSTS.add(host)
    logger.warning(
        "Credentials are sent over plain HTTP to %s; use an https:// proxy address to protect them", parts.netloc
    )


# Responses.


def _parse_header_value(text, header_format):
    if header_format not in ("json", "kson"):
        raise ZrError("Incorrect header format: {0}".format(header_format))
    return _load_text(text, header_format, "Incorrect header format: {0}")


class _TrailerRecorder(object):
    """Wraps the socket file of a chunked response and keeps the trailer lines
    that follow the last (empty) chunk."""

    def __init__(self, fp):
        self._fp = fp
        self.trailers = {}
        self._after_last_chunk = False

    def readline(self, *args, **kwargs):
        line = self._fp.readline(*args, **kwargs)
        if self._after_last_chunk:
            if line.strip():
                name, _, value = line.decode("latin-1").partition(":")
                self.trailers[name.strip()] = value.strip()
        elif line.split(b";", 1)[0].strip() == b"0":
            self._after_last_chunk = True
        return line

    def __getattr__(self, name):
        return getattr(self._fp, name)


def _install_trailer_recorder(response):
    raw = getattr(response, "raw", None)
    inner = getattr(raw, "_fp", None)
    fp = getattr(inner, "fp", None)
    if fp is None or not getattr(raw, "chunked", False):
        return None
    recorder = _TrailerRecorder(fp)
    inner.fp = recorder
    return recorder


def get_trailers(response):
    """The trailers of a chunked response read to its end ({} when it had none)."""
    recorder = getattr(response, "_trailer_recorder", None)
    if recorder is None:
        return {}
    return requests.structures.CaseInsensitiveDict(recorder.trailers)


def _process_response(response, request_info, request_id, header_format, error_format):
    from .framing import unframed_iter_content

    response.request_info = request_info
    response.request_id = request_id
    response.framing_error = None
    response._trailer_recorder = _install_trailer_recorder(response)

    error_holder = {}

    def error(self):
        if "error" not in error_holder:
            error_holder["error"] = _error_of(self, error_format)
        return error_holder["error"]

    def is_ok(self):
        return self.error() is None

    response.error = types.MethodType(error, response)
    response.is_ok = types.MethodType(is_ok, response)

    if "X-ZR-Response-Parameters" in response.headers:
        response.headers["X-ZR-Response-Parameters"] = _parse_header_value(
            response.headers["X-ZR-Response-Parameters"], header_format
        )

    if "X-ZR-Framing" in response.headers:
        original = response.iter_content
        response.framed_iter_content = original

        def iter_content(chunk_size=1, decode_unicode=False):
            return unframed_iter_content(response, chunk_size=chunk_size, decode_unicode=decode_unicode)

        response.iter_content = iter_content
    return response


def _error_of(response, error_format):
    error = get_error_from_headers(response.headers)
    if error is not None:
        return error
    if not str(response.status_code).startswith("2"):
        error_format = error_format or "json"
        try:
            return _load_text(response.content, error_format, "Incorrect error format: {0}")
        except (ValueError, TypeError):
            raise ZrIncorrectResponse("Response body can not be decoded from {0}".format(error_format.upper()), response)
        except ZrError as error:
            if "Incorrect error format" in error.message:
                raise
            raise ZrIncorrectResponse("Response body can not be decoded from {0}".format(error_format.upper()), response)
    return None


def raise_for_status(response, request_info):
    """Raises the error that a response stands for: ZrProxyUnavailable for 500 and 503, a token error for
    401, else the error the proxy reported; nothing for a successful response."""
    if response.status_code in (500, 503):
        raise ZrProxyUnavailable(response)
    if response.status_code == 401:
        raise_for_token(response, request_info)
    if not response.is_ok():
        raise create_http_response_error(
            response.error(),
            url=request_info["url"],
            request_headers=request_info["headers"],
            response_headers=dict(response.headers),
            params=request_info["params"],
        )


# Heavy proxies.


class HeavyProxyProviderState(object):
    def __init__(self):
        self.banned_proxies = {}
        self.last_provided_proxy = None


class HeavyProxyProvider(object):
    def __init__(self, client):
        self.client = client
        state = get_option("_heavy_proxy_provider_state", client)
        if state is None:
            state = HeavyProxyProviderState()
            set_option("_heavy_proxy_provider_state", state, client)
        self.state = state

    def _discover(self):
        config = get_config(self.client)
        light = get_proxy_url(client=self.client)
        discovery = config["proxy"]["proxy_discovery_url"]
        if discovery.startswith(_SCHEMES):
            url = discovery
        else:
            url = make_url(light, discovery.lstrip("/"))
        return make_request_with_retries("get", url, response_format="json", client=self.client).json()

    def __call__(self):
        config = get_config(self.client)
        now = time.time()
        ban_timeout = config["proxy"]["proxy_ban_timeout"] / 1000.0
        for proxy, banned_at in list(self.state.banned_proxies.items()):
            if now - banned_at > ban_timeout:
                del self.state.banned_proxies[proxy]
                logger.info("Proxy %s unbanned", proxy)

        light = get_proxy_url(client=self.client)
        if not config["proxy"]["enable_proxy_discovery"]:
            return light
        proxies = self._discover()
        if not proxies:
            return light
        top = config["proxy"]["number_of_top_proxies_for_random_choice"]
        candidates = [proxy for proxy in proxies if proxy not in self.state.banned_proxies]
        if not candidates:
            logger.warning("All proxies are banned, use random proxy from top %d of discovered proxies", top)
            candidates = proxies
        generator = get_option("_random_generator", self.client)
        choice = generator.choice(candidates[: min(top, len(candidates))])
        if not choice.startswith(_SCHEMES):
            # A discovered proxy speaks the light proxy's scheme.
            choice = _scheme_of(light) + choice if light.startswith(_SCHEMES) else choice
        self.state.last_provided_proxy = choice
        return choice

    def on_error_occurred(self, error):
        """Bans the last provided heavy proxy for a while after a connection error, a time-out or an unavailable
        proxy."""
        if isinstance(
            error,
            (
                requests.exceptions.ConnectionError,
                socket.error,
                ZrRequestTimedOut,
                ZrProxyUnavailable,
            ),
        ) or type(error).__name__ == "BadStatusLine":
            proxy = self.state.last_provided_proxy
            if proxy is not None:
                self.state.banned_proxies[proxy] = time.time()
                logger.info("Proxy %s banned", proxy)


# One request under the retry engine.


class RequestRetrier(Retrier):
    def __init__(
        self,
        method,
        url=None,
        make_retries=True,
        response_format=None,
        error_format=None,
        params=None,
        timeout=None,
        retry_action=None,
        data_log="",
        is_ping=False,
        proxy_provider=None,
        retry_config=None,
        client=None,
        **kwargs
    ):
        config = get_config(client)
        self.method = method
        self.url = url
        self.make_retries = make_retries
        self.response_format = response_format
        self.error_format = error_format
        self.params = params
        self.retry_action = retry_action
        self.data_log = data_log
        self.is_ping = is_ping
        self.proxy_provider = proxy_provider
        self.client = client
        # Bodies are always read through the stream, so that the trailers of a
        # chunked body are seen; a caller that wants no stream gets the body read.
        self.stream = kwargs.pop("stream", False)
        self.kwargs = kwargs
        self.request_id = "%08x" % get_option("_random_generator", client).randint(0, 2**32 - 1)
        self.header_format = None
        self._connect_timed_out = False

        if retry_config is None:
            retry_config = config["proxy"]["retries"]
        if timeout is None:
            timeout = config["proxy"]["request_timeout"]
        self.requests_timeout = timeout
        retrier_timeout = timeout[1] if isinstance(timeout, tuple) else timeout

        retriable = get_retriable_errors()
        ignore = ()
        if is_ping:
            from zr.common import ZrResponseError

            retriable = retriable + (ZrResponseError,)
            ignore = (ZrNoSuchTransaction,)

        headers = dict(kwargs.get("headers", {}) or {})
        headers["X-ZR-Correlation-Id"] = generate_uuid(get_option("_random_generator", client))
        if config["proxy"]["force_tracing"]:
            headers["traceparent"] = generate_traceparent(get_option("_random_generator", client))
        self.kwargs["headers"] = headers

        chaos_monkey = default_chaos_monkey(get_option("_ENABLE_HTTP_CHAOS_MONKEY", client))
        super(RequestRetrier, self).__init__(
            retry_config=retry_config,
            timeout=retrier_timeout,
            exceptions=retriable,
            ignore_exceptions=ignore,
            chaos_monkey=chaos_monkey,
        )

    def _logged_url(self):
        if self.proxy_provider is not None and self.url is None:
            return "'undiscovered'"
        return self.url

    def action(self):
        """Sends the request once (to a heavy proxy chosen now when there is a provider) and returns the checked
        response; an error response raises the error it stands for."""
        config = get_config(self.client)
        url = self.url
        if self.proxy_provider is not None:
            proxy = self.proxy_provider()
            url = self.url_pattern.format(proxy=make_url(proxy, "").rstrip("/"))
            self.url = url
        headers = self.kwargs["headers"]
        logger.debug(
            "Perform HTTP %s request %s (%s)",
            self.method.upper(),
            url,
            "headers: {0}, request_id: {1}, body: {2}".format(
                hide_auth_headers(headers), self.request_id, self.data_log
            ),
        )
        warn_if_credentials_in_clear(url, headers, self.kwargs.get("auth"))

        session = get_session(self.client)
        backoff_time = config["proxy"]["request_backoff_time"]
        if backoff_time is not None:
            previous = getattr(session, "_zr_last_request_time", None)
            if previous is not None:
                pause = backoff_time / 1000.0 - (time.time() - previous)
                if pause > 0:
                    time.sleep(pause)
            session._zr_last_request_time = time.time()

        timeout = self.requests_timeout
        if isinstance(timeout, tuple):
            timeout = tuple(t / 1000.0 for t in timeout)
        else:
            timeout = timeout / 1000.0

        request_info = {"headers": headers, "url": url, "params": self.params}
        try:
            response = session.request(self.method, url, timeout=timeout, stream=True, **self.kwargs)
        except requests.exceptions.ConnectionError as error:
            response = getattr(error, "response", None)
            if response is None:
                raise
            try:
                response.content
            except Exception:
                raise error
            response = _process_response(response, request_info, self.request_id, self.header_format, "json")
            try:
                response.json()
            except ValueError:
                raise error
            raise_for_status(response, request_info)
            raise error

        response = _process_response(response, request_info, self.request_id, self.header_format, self.error_format)
        if not self.stream:
            response.content
        if self.response_format is not None and config["proxy"]["check_response_format"]:
            if str(response.status_code).startswith("2"):
                check_response_is_decodable(response, self.response_format)
            else:
                check_response_is_decodable(response, "json")
        logger.debug(
            "Response received (%s)",
            "headers: {0}, request_id: {1}, status_code: {2}".format(
                hide_auth_headers(dict(response.headers)), self.request_id, response.status_code
            ),
        )
        raise_for_status(response, request_info)
        return response

    def except_action(self, error, attempt):
        """Logs a failed attempt (credentials hidden) and bans a failing heavy proxy; without retries raises the
        error again."""
        message = "HTTP %s request %s failed with error %s (%s)"
        details = "headers: {0}, request_id: {1}".format(hide_auth_headers(self.kwargs["headers"]), self.request_id)
        if isinstance(error, ZrError):
            details += ", error: " + format_error_for_logging(error)
        logger.warning(message, self.method.upper(), self._logged_url(), repr(error), details)
        self._connect_timed_out = isinstance(error, requests.exceptions.ConnectTimeout)
        if self.proxy_provider is not None:
            self.proxy_provider.on_error_occurred(error)
        if self.make_retries:
            if self.retry_action is not None:
                self.retry_action(error, self.kwargs)
        else:
            raise error

    def backoff_action(self, attempt, backoff):
        """Sleeps `backoff` seconds before the next attempt, unless the connection timed out and the settings say
        to retry such at once."""
        skip = self._connect_timed_out and get_config(self.client)["proxy"]["skip_backoff_if_connect_timed_out"]
        if not skip:
            logger.warning("Sleep for %.2lf seconds before next retry (%s)", backoff, self.request_id)
            time.sleep(backoff)
        logger.warning("New retry (%d) for request id %s...", attempt + 1, self.request_id)


def make_request_with_retries(method, url=None, **kwargs):
    """Sends one HTTP request under the retry engine and returns the response; errors that retries cannot
    cure, and the last one when they run out, are raised."""
    url_pattern = kwargs.pop("url_pattern", None)
    header_format = kwargs.pop("header_format", None)
    retrier = RequestRetrier(method, url=url, **kwargs)
    retrier.url_pattern = url_pattern
    retrier.header_format = header_format or get_header_format(kwargs.get("client"))
    return retrier.run()


# Who am I.


def get_user_name(token=None, headers=None, client=None):
    """The login the token (or `headers`) authenticates, or None; forbidden inside jobs (ZrError), and only
    for the HTTP backend."""
    from .common import forbidden_inside_job

    @forbidden_inside_job
    def run():
        return _get_user_name(token, headers, client)

    return run()


def _get_user_name(token, headers, client):
    from .config import get_backend_type

    if get_backend_type(client) != "http":
        raise ZrError("Function 'get_user_name' cannot be implemented for not http clients")
    if token is None and headers is None:
        token = get_token(client=client)
    version = get_http_api_version(client=client)
    proxy = get_proxy_url(client=client)
    data = None
    data_log = ""
    if version in ("v3", "v4"):
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = "OAuth " + token.strip()
        verb = "whoami"
    else:
        if token is None:
            return None
        data = "token=" + token.strip()
        data_log = "token=<hidden>"
        verb = "login"
    response = make_request_with_retries(
        "post",
        make_url(proxy, "auth/" + verb),
        headers=headers,
        data=data,
        data_log=data_log,
        response_format="json",
        client=client,
    )
    login = response.json()["login"]
    return login or None


# Compression.


def _brotli():
    try:
        import brotli

        return brotli
    except ImportError:
        return None


def has_compressor(codec_name):
    """Whether this process can compress with the codec ("gzip", "identity", and "br" with brotli installed)."""
    if codec_name == "br":
        return _brotli() is not None
    return codec_name in ("gzip", "identity")


def _pieces(data):
    if isinstance(data, (bytes, bytearray)):
        limit = 2 * 1024**3
        for start in range(0, max(len(data), 1), limit):
            yield bytes(data[start : start + limit])
    else:
        for piece in data:
            yield piece


def _gzip_compressor(data):
    compressor = zlib.compressobj()
    for piece in _pieces(data):
        out = compressor.compress(piece)
        if out:
            yield out
    tail = compressor.flush()
    if tail:
        yield tail


def _brotli_compressor(data):
    brotli = _brotli()
    compressor = brotli.Compressor(quality=3)
    if not hasattr(compressor, "process"):
        raise ZrError(
            "You use outdated version of brotli (probable deprecated package with named 'brotlipy'), "
            "please update it (or completely remove)"
        )
    for piece in _pieces(data):
        out = compressor.process(piece)
        if out:
            yield out
    tail = compressor.finish()
    if tail:
        yield tail


def get_compressor(codec_name):
    """The function that compresses bytes (or an iterable of them) with the codec into an iterable of chunks;
    a codec this process lacks raises ZrError."""
    if codec_name == "gzip":
        return _gzip_compressor
    if codec_name == "br" and _brotli() is not None:
        return _brotli_compressor
    raise ZrError(
        'Compression module for codec "{0}" not found. Make sure you have installed all necessary packages'.format(
            codec_name
        )
    )


def try_enable_parallel_write_gzip(config_enable):
    """Whether gzip-compressed writes may run in parallel: the setting when given, else yes."""
    # The interpreter is Python 3: compression releases the lock and runs in parallel.
    if config_enable is None:
        return True
    return config_enable


def _hide_request_info(request_info):
    return hide_auth_headers_in_request_info(request_info)


def _log_body(params):
    return hide_secure_vault(params)

