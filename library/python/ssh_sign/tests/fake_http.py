"""A loopback HTTP service for tests: every request is recorded and answered by
a Python function. Serves on 127.0.0.1 only."""

import json
import threading

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Request(object):
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        parts = urlsplit(target)
        self.path = parts.path
        self.query = parts.query
        self.args = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode('utf-8'))

    def form(self):
        return {k: v[0] for k, v in parse_qs(self.body.decode('utf-8'), keep_blank_values=True).items()}


class FakeHttpService(object):
    def __init__(self, respond, ssl_context=None):
        """respond(request) returns (status, body) or (status, body, headers); a
        dict or list body is sent as JSON. With a server-side `ssl_context` the
        service speaks HTTPS."""
        self.respond = respond
        self.requests = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = 'HTTP/1.1'

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get('Content-Length') or 0)
                body = self.rfile.read(length) if length else b''
                request = Request(self.command, self.path, dict(self.headers.items()), body)
                service.requests.append(request)
                answer = service.respond(request)
                status, payload = answer[0], answer[1]
                headers = dict(answer[2]) if len(answer) > 2 else {}
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload)
                    headers.setdefault('Content-Type', 'application/json')
                if isinstance(payload, str):
                    payload = payload.encode('utf-8')
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header('Content-Length', str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = _handle

        self._server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self._server.daemon_threads = True
        if ssl_context is not None:
            self._server.socket = ssl_context.wrap_socket(self._server.socket, server_side=True)
        self.url = '{}://127.0.0.1:{}'.format('https' if ssl_context else 'http', self._server.server_address[1])
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def closed_port_url():
    """An address on 127.0.0.1 where nothing listens."""
    import socket

    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return 'http://127.0.0.1:{}'.format(port)
