"""kernel.xmlrpc against its own server on loopback."""

import http.client
import json
import socket
import threading
import xmlrpc.client

import msgpack
import pytest

from kernel.xmlrpc import RobustServerProxy, TimeoutServerProxy
from kernel.xmlrpc.client import StickyServerProxy
from kernel.xmlrpc.server import (MarshallerJSON, MarshallerMSGPACK, MarshallerXMLRPC,
                                  MultiMarshallerXMLRPCServer, RequestHandler)

# A call's timeout where the answer takes milliseconds on an idle machine.
PATIENCE = 60


class _Handler(RequestHandler):
    stickyHost = None

    def end_headers(self):
        if self.stickyHost:
            self.send_header("X-Host", self.stickyHost)
        RequestHandler.end_headers(self)


@pytest.fixture
def server():
    srv = MultiMarshallerXMLRPCServer(("127.0.0.1", 0), _Handler, logRequests=False)
    srv.register_function(lambda a, b: a + b, "add")
    srv.register_function(lambda: "pong", "ping")

    def secret(token):
        raise ValueError("bad token %s" % token)
    srv.register_function(secret, "secret")

    def fault():
        raise xmlrpc.client.Fault(7, "custom")
    srv.register_function(fault, "fault")
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05})
    thread.daemon = True
    thread.start()
    yield srv
    srv.shutdown()
    srv.server_close()


def _url(srv, path):
    return "http://127.0.0.1:%d%s" % (srv.server_address[1], path)


@pytest.mark.parametrize("path,marshaller,protocol", [
    ("/xmlrpc", MarshallerXMLRPC(), "xmlrpc"),
    ("/xmlrpc", MarshallerJSON(), "json"),
    ("/msgpack", MarshallerMSGPACK(), "msgpack"),
])
def test_round_trips(server, path, marshaller, protocol):
    server.add_marshaller(path, marshaller)
    assert server.get_marshaller(path) is marshaller
    proxy = TimeoutServerProxy(_url(server, path), PATIENCE, protocol)
    assert proxy.add(2, 3) == 5
    with pytest.raises(Exception) as info:
        proxy.fault()
    assert "custom" in str(info.value)


def test_error_texts_keep_argument_values_out(server):
    server.add_marshaller("/xmlrpc", MarshallerXMLRPC())
    server.add_marshaller("/msgpack", MarshallerMSGPACK())
    with pytest.raises(xmlrpc.client.Fault) as info:
        TimeoutServerProxy(_url(server, "/xmlrpc"), PATIENCE).secret("hunter22")
    assert info.value.faultCode == 1 and "ValueError" in info.value.faultString
    assert "hunter22" not in info.value.faultString
    with pytest.raises(Exception) as info:
        TimeoutServerProxy(_url(server, "/msgpack"), PATIENCE, "msgpack").secret("hunter22")
    assert str(info.value).startswith("err: ") and "hunter22" not in str(info.value)


def _post(srv, path, body, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", srv.server_address[1], timeout=PATIENCE)
    conn.request("POST", path, body, headers or {})
    response = conn.getresponse()
    response.read()
    conn.close()
    return response


def test_paths_marshallers_and_body_cap(server):
    assert _post(server, "/other", b"x").status == 404
    response = _post(server, "/msgpack", msgpack.packb(["ping", []]))
    assert (response.status, response.reason) == (400, "Marshaller Not Found")
    server.add_marshaller("/msgpack", MarshallerMSGPACK())
    server.maxRequestSize = 100
    assert _post(server, "/msgpack", b"x" * 200).status == 413
    server.add_marshaller("/xmlrpc", MarshallerJSON())
    response = _post(server, "/xmlrpc", b"{not json")
    assert response.status == 500
    assert response.getheader("X-exception") is None and response.getheader("X-traceback") is None


class _Fixed(threading.Thread):
    """A one-shot HTTP server answering with a fixed compact body."""

    def __init__(self, body):
        threading.Thread.__init__(self)
        self.daemon = True
        self.body = body
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.start()

    def run(self):
        conn, _ = self.sock.accept()
        conn.recv(65536)
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(self.body) + self.body)
        conn.close()
        self.sock.close()


def test_compact_answers():
    srv = _Fixed(json.dumps(["err", "went wrong"]).encode())
    with pytest.raises(Exception) as info:
        TimeoutServerProxy("http://127.0.0.1:%d/x" % srv.port, PATIENCE, "json").call()
    assert str(info.value) == "err: went wrong"
    srv = _Fixed(json.dumps(["OK", 5]).encode())
    assert TimeoutServerProxy("http://127.0.0.1:%d/x" % srv.port, PATIENCE, "json").call() == 5
    with pytest.raises(AssertionError):
        TimeoutServerProxy("http://127.0.0.1:1/x", 5, "yaml")


def test_robust_proxy_failure_text():
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    try:
        proxy = RobustServerProxy("http://127.0.0.1:%d/xmlrpc" % silent.getsockname()[1], [0.000001])
        with pytest.raises(socket.error) as info:
            proxy.ping()
        text = str(info.value)
        assert text.startswith('call "ping()" failed after 1 attempts, timeout=1e-06, original error="')
        assert "timed out" in text
    finally:
        silent.close()
    assert RobustServerProxy("http://127.0.0.1:1/", []).ping() is None


def test_robust_proxy_moves_to_next_server(server):
    server.add_marshaller("/xmlrpc", MarshallerXMLRPC())
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    deadPort = dead.getsockname()[1]
    dead.close()
    proxy = RobustServerProxy(["http://127.0.0.1:%d/xmlrpc" % deadPort, _url(server, "/xmlrpc")],
                              [PATIENCE, PATIENCE])
    for _ in range(5):
        assert proxy.ping() == "pong"


def test_sticky_proxy_learns_first_host(server):
    server.add_marshaller("/xmlrpc", MarshallerXMLRPC())
    _Handler.stickyHost = "localhost"
    try:
        proxy = StickyServerProxy("X-Host", _url(server, "/xmlrpc"), [PATIENCE])
        assert proxy.ping() == "pong"
        assert proxy.stickToHost == "localhost"
        assert proxy._url() == "http://localhost:%d/xmlrpc" % server.server_address[1]
        _Handler.stickyHost = "127.0.0.1"
        assert proxy.ping() == "pong"
        assert proxy.stickToHost == "localhost"
    finally:
        _Handler.stickyHost = None


def test_greenlet_server():
    import socketserver
    from xmlrpc.server import SimpleXMLRPCServer
    import gevent
    from gevent import monkey  # noqa: F401
    from kernel.xmlrpc.server import GreenletMixIn

    class Server(GreenletMixIn, MultiMarshallerXMLRPCServer):
        pass
    srv = Server(("127.0.0.1", 0), RequestHandler, logRequests=False)
    srv.add_marshaller("/xmlrpc", MarshallerXMLRPC())
    srv.register_function(lambda: "pong", "ping")
    loop = gevent.spawn(srv.serve_forever, 0.05)
    result = []
    worker = gevent.get_hub().threadpool.spawn(
        lambda: TimeoutServerProxy(_url(srv, "/xmlrpc"), PATIENCE).ping())
    result.append(worker.get(timeout=PATIENCE))
    srv.shutdown()
    loop.join(PATIENCE)
    srv.server_close()
    assert result == ["pong"]
    assert socketserver and SimpleXMLRPCServer
