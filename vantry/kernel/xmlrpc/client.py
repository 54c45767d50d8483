"""Proxies: `TimeoutServerProxy` (a time-out on the socket and the compact
encodings beside XML-RPC), `RobustServerProxy` (retries over several
servers with growing time-outs), `StickyServerProxy` (through a balancer
until an answer names the host to stay with).

    proxy = RobustServerProxy(["http://a:80/xmlrpc", "http://b:80/xmlrpc"], [1, 5, 20])
    proxy.ping()
"""

import gzip
import http.client
import random
import socket
import urllib.parse
import xmlrpc.client

from kernel.util.errors import raiseEx
from kernel.xmlrpc._codecs import CODECS

__all__ = ["TimeoutTransport", "TimeoutServerProxy", "RobustServerProxy", "StickyServerProxy"]

PROTOCOLS = ("xmlrpc", "json", "msgpack")


class CompactParser(object):
    """Collects the raw answer and decodes it once at the end."""

    def __init__(self, loads):
        self.loads = loads
        self.data = None

    def feed(self, data):
        assert self.data is None, "the parser was fed twice"
        self.data = data

    def close(self):
        assert self.data is not None, "the parser got no data"
        answer, data = self.loads(self.data)
        if isinstance(answer, bytes):
            answer = answer.decode("utf-8", "replace")
        if str(answer).lower() == "ok":
            return data
        raise Exception("{0}: {1}".format(answer, data))


class TimeoutTransport(xmlrpc.client.Transport):
    def __init__(self, timeout=10, protocol="xmlrpc", headersHandler=None, *args, **kwargs):
        xmlrpc.client.Transport.__init__(self, *args, **kwargs)
        self.timeout = timeout
        self.protocol = protocol
        self.headersHandler = headersHandler
        self._cached = None

    def make_connection(self, host):
        if self._cached is not None and self._cached[0] == host:
            return self._cached[1]
        chost, self._extra_headers, x509 = self.get_host_info(host)
        connection = http.client.HTTPConnection(chost, timeout=self.timeout)
        self._cached = (host, connection)
        return connection

    def close(self):
        if self._cached is not None:
            self._cached[1].close()
            self._cached = None

    def request(self, host, handler, request_body, verbose=0):
        connection = self.make_connection(host)
        if verbose:
            connection.set_debuglevel(1)
        headers = [("Host", self.get_host_info(host)[0]), ("User-Agent", self.user_agent),
                   ("Accept-Encoding", "gzip"), ("Content-Type", "text/xml"),
                   ("Content-Length", str(len(request_body)))] + list(self._extra_headers or [])
        try:
            connection.putrequest("POST", handler, skip_host=True, skip_accept_encoding=True)
            for name, value in headers:
                connection.putheader(name, value)
            connection.endheaders(request_body)
            response = connection.getresponse()
        except Exception:
            self.close()
            raise
        body = response.read()
        if response.status != 200:
            self.close()
            raise xmlrpc.client.ProtocolError(host + handler, response.status, response.reason,
                                              response.msg)
        if self.headersHandler is not None and callable(self.headersHandler):
            self.headersHandler(response.msg)
        if response.getheader("Content-Encoding", "") == "gzip":
            body = gzip.decompress(body)
        if self.protocol in CODECS:
            parser = CompactParser(CODECS[self.protocol][1])
            parser.feed(body)
            return parser.close()
        parser, unmarshaller = self.getparser()
        parser.feed(body)
        parser.close()
        return unmarshaller.close()


class TimeoutServerProxy(xmlrpc.client.ServerProxy):
    def __init__(self, uri, timeout=10, protocol="xmlrpc", headersHandler=None, *args, **kwargs):
        assert protocol in PROTOCOLS, "unknown protocol {0!r}".format(protocol)
        transportArgs = {}
        if "use_datetime" in kwargs:
            transportArgs["use_datetime"] = kwargs["use_datetime"]
        kwargs["transport"] = TimeoutTransport(timeout, protocol, headersHandler, **transportArgs)
        xmlrpc.client.ServerProxy.__init__(self, uri, *args, **kwargs)
        self.uri = uri
        self.timeout = timeout
        self.protocol = protocol
        parsed = urllib.parse.urlsplit(uri)
        self._host = parsed.netloc
        self._handler = (parsed.path or "/") + ("?" + parsed.query if parsed.query else "")

    def _ServerProxy__request(self, methodname, params):
        if self.protocol == "xmlrpc":
            return xmlrpc.client.ServerProxy._ServerProxy__request(self, methodname, params)
        body = CODECS[self.protocol][0]([methodname, list(params)])
        return self._ServerProxy__transport.request(self._host, self._handler, body)


_NETWORK_ERRORS = (socket.error, xmlrpc.client.ProtocolError, http.client.BadStatusLine,
                   http.client.ImproperConnectionState)


def _failure(name, params, attempts, timeout, err):
    return socket.error('call "{0}{1}" failed after {2} attempts, timeout={3}, original error="{4}"'.format(
        name, params, attempts, timeout, err))


class _Call(object):
    def __init__(self, run, name):
        self._run = run
        self._name = name

    def __getattr__(self, name):
        return _Call(self._run, "{0}.{1}".format(self._name, name))

    def __call__(self, *args):
        return self._run(self._name, args)


class RobustServerProxy(object):
    def __init__(self, uris, timeouts, *args, **kwargs):
        if isinstance(uris, str):
            uris = [uris]
        self.attempts = [[TimeoutServerProxy(uri, timeout, *args, **kwargs) for uri in uris]
                         for timeout in timeouts]
        self._timeouts = list(timeouts)

    def _call(self, name, params):
        n = random.randint(0, 100000)
        for i, proxies in enumerate(self.attempts):
            proxy = proxies[(n + i) % len(proxies)]
            try:
                return getattr(proxy, name)(*params)
            except _NETWORK_ERRORS as err:
                if i == len(self.attempts) - 1:
                    raiseEx(_failure(name, params, i + 1, self._timeouts[i], err), err)
        return None

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _Call(self._call, name)


class StickyServerProxy(object):
    def __init__(self, headerName, balancerUri, timeouts, *args, **kwargs):
        self.headerName = headerName
        self.balancer = urllib.parse.urlsplit(balancerUri)
        self.timeouts = list(timeouts)
        self.stickToHost = None
        self._args = args
        self._kwargs = kwargs

    def _headers(self, headers):
        if self.stickToHost is None and self.headerName in headers:
            self.stickToHost = headers[self.headerName]

    def _url(self):
        if self.stickToHost is None:
            return urllib.parse.urlunsplit(self.balancer)
        netloc = self.stickToHost
        if self.balancer.port is not None:
            netloc = "{0}:{1}".format(netloc, self.balancer.port)
        return urllib.parse.urlunsplit(self.balancer._replace(netloc=netloc))

    def _call(self, name, params):
        url = self._url()
        proxies = [TimeoutServerProxy(url, timeout, self._kwargs.get("protocol", "xmlrpc"), self._headers,
                                      *self._args, **{k: v for k, v in self._kwargs.items() if k != "protocol"})
                   for timeout in self.timeouts]
        for i, proxy in enumerate(proxies):
            try:
                return getattr(proxy, name)(*params)
            except socket.error as err:
                if i == len(proxies) - 1:
                    raiseEx(_failure(name, params, i + 1, self.timeouts[i], err), err)
        return None

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _Call(self._call, name)
