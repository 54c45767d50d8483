"""A loopback HTTP fake for the client tests: answers by (method, path with
query) from a table, records every request."""

import http.server
import json
import threading


class HttpFake(object):
    def __init__(self):
        self.routes = {}
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                fake.requests.append((self.command, self.path, body, dict(self.headers)))
                route = fake.routes.get((self.command, self.path))
                if route is None:
                    route = fake.routes.get((self.command, self.path.split("?")[0]), (404, "", {}))
                if callable(route):
                    route = route(self.path, body)
                status, payload, headers = (tuple(route) + ({},))[:3]
                if not isinstance(payload, (bytes, str)):
                    payload = json.dumps(payload)
                if isinstance(payload, str):
                    payload = payload.encode("utf-8")
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = _answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.daemon = True
        self.thread.start()

    def route(self, method, path, status, body="", headers=None):
        self.routes[(method, path)] = (status, body, headers or {})

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def paths(self):
        return [path for _, path, _, _ in self.requests]
