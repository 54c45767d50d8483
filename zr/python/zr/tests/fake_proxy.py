"""A loopback fake of the ZR proxy's HTTP API "v4" for the client's tests.

It serves the version list ("api"), the command description ("api/v4"), the
heavy-proxy list ("hosts"), who-am-I ("auth/whoami") and the commands registered
on it; state lives in memory. Commands are added with `register(name, handler,
...)`; a handler gets a `Request` and returns a `Reply` (or a value, sent in the
requested structured format). Framing, trailers, errors in headers and injected
failures are supported, so later suites (tree, transactions, files, tables,
operations) extend it by registering their commands.
"""

import json
import socket
import struct
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import zr.kson as kson


class Request(object):
    def __init__(self, method, path, headers, body, params):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.params = params

    def header(self, name, default=None):
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return default


class Reply(object):
    """status, body (bytes), headers; `frames` sends a framed body (list of
    b"" for a keep-alive or payload bytes) when the client accepts framing;
    `trailers` sends a chunked body with these trailers."""

    def __init__(self, body=b"", status=200, headers=None, frames=None, trailers=None):
        self.body = body
        self.status = status
        self.headers = dict(headers or {})
        self.frames = frames
        self.trailers = trailers


def error_body(message, code):
    return {"message": message, "code": code}


def _dump_structured(value, output_format):
    name = str(output_format) if output_format is not None else "json"
    if name == "json":
        return json.dumps(kson.kson_to_json(value)).encode("utf-8")
    return kson.dumps(value)


def _free_port():
    try:
        from vqtest.common.network import PortManager

        return PortManager().get_port()
    except Exception:
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        sock.close()
        return port


class FakeProxy(object):
    def __init__(self, tokens=None, heavy_proxies=None, versions=("v3", "v4")):
        self.tokens = dict(tokens or {})  # token -> login
        self.heavy_proxies = list(heavy_proxies or [])
        self.versions = list(versions)
        self.requests = []
        self.tree = {}
        self.commands = {}
        self._faults = []
        self._lock = threading.Lock()
        self._register_defaults()

        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                proxy._serve(self)

            do_GET = do_POST = do_PUT = _handle

        port = _free_port()
        self._server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._server.daemon_threads = True
        self.address = "127.0.0.1:{}".format(self._server.server_address[1])
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self._thread.start()

    # Set-up.

    def register(self, name, handler, input_type=None, output_type=None, is_volatile=False, is_heavy=False):
        self.commands[name] = (
            {
                "name": name,
                "input_type": input_type or "null",
                "output_type": output_type or "null",
                "is_volatile": is_volatile,
                "is_heavy": is_heavy,
            },
            handler,
        )

    def fail(self, count=1, status=503, error=None, command=None, in_headers=False):
        """The next `count` requests (of `command`, when given) fail."""
        with self._lock:
            self._faults.append({"count": count, "status": status, "error": error, "command": command, "in_headers": in_headers})

    def command_requests(self, name):
        return [request for request in self.requests if request.path.endswith("/" + name)]

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    # Default commands: a small in-memory tree.

    def _register_defaults(self):
        def get(request):
            path = request.params["path"]
            if path not in self.tree:
                return Reply(status=400, body=json.dumps(error_body("Node %s has no child" % path, 500)).encode())
            return self.tree[path]

        def set_(request):
            self.tree[request.params["path"]] = kson.loads(request.body, always_create_attributes=False)
            return Reply()

        def exists(request):
            return {"value": request.params["path"] in self.tree}

        def start_tx(request):
            return {"transaction_id": "1-2-10001-4"}

        self.register("get", get, output_type="structured")
        self.register("set", set_, input_type="structured", is_volatile=True)
        self.register("exists", exists, output_type="structured")
        self.register("start_transaction", start_tx, output_type="structured", is_volatile=True)
        self.register("read_table", lambda request: Reply(frames=[b"", b"{a=1};\n"]), output_type="tabular", is_heavy=True)

    # Serving.

    def _parse_params(self, handler, body):
        header_format = handler.headers.get("X-ZR-Header-Format", "json")
        raw = handler.headers.get("X-ZR-Parameters")
        is_kson = "kson" in header_format
        if raw is None and handler.command == "POST" and body:
            raw = body
        if raw is None:
            return {}
        if isinstance(raw, str):
            raw = raw.encode("latin-1")
        if is_kson:
            return kson.loads(raw, always_create_attributes=False)
        return json.loads(raw)

    def _take_fault(self, command):
        with self._lock:
            for fault in self._faults:
                if fault["command"] in (None, command) and fault["count"] > 0:
                    fault["count"] -= 1
                    return fault
        return None

    def _send(self, handler, reply, accept_framing):
        handler.send_response(reply.status)
        for name, value in reply.headers.items():
            handler.send_header(name, value)
        body = reply.body
        if reply.frames is not None:
            if accept_framing:
                handler.send_header("X-ZR-Framing", "1")
                body = b"".join(
                    b"\x02" if not frame else b"\x01" + struct.pack("<i", len(frame)) + frame for frame in reply.frames
                )
            else:
                body = b"".join(reply.frames)
        if reply.trailers is not None:
            handler.send_header("Transfer-Encoding", "chunked")
            handler.send_header("Trailer", ", ".join(reply.trailers))
            handler.end_headers()
            if body:
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            handler.wfile.write(b"0\r\n")
            for name, value in reply.trailers.items():
                handler.wfile.write("{}: {}\r\n".format(name, value).encode("latin-1"))
            handler.wfile.write(b"\r\n")
            return
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def _serve(self, handler):
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        path = urlsplit(handler.path).path.strip("/")
        headers = dict(handler.headers.items())
        try:
            params = self._parse_params(handler, body) if path.startswith("api/") else {}
        except Exception as error:
            self._send(handler, Reply(status=400, body=json.dumps(error_body(str(error), 1)).encode()), False)
            return
        request = Request(handler.command, path, headers, body, params)
        self.requests.append(request)

        command = path.split("/")[-1]
        fault = self._take_fault(command)
        if fault is not None:
            error = fault["error"] or error_body("Injected failure", 1)
            if fault["in_headers"]:
                reply = Reply(headers={"X-ZR-Response-Code": str(error["code"]), "X-ZR-Error": json.dumps(error)})
            else:
                reply = Reply(status=fault["status"], body=json.dumps(error).encode())
            self._send(handler, reply, False)
            return

        reply = self._dispatch(path, request)
        if not isinstance(reply, Reply):
            reply = Reply(body=_dump_structured(reply, params.get("output_format")))
        self._send(handler, reply, request.header("X-ZR-Accept-Framing") == "1")

    def _authenticate(self, request):
        auth = request.header("Authorization")
        if not self.tokens:
            return True
        return auth is not None and auth.startswith("OAuth ") and auth[len("OAuth ") :] in self.tokens

    def _dispatch(self, path, request):
        if path == "api":
            return Reply(body=json.dumps(self.versions).encode())
        if path == "hosts":
            return Reply(body=json.dumps(self.heavy_proxies).encode())
        if path == "auth/whoami":
            auth = request.header("Authorization", "")
            login = self.tokens.get(auth[len("OAuth ") :], "") if auth.startswith("OAuth ") else ""
            return Reply(body=json.dumps({"login": login}).encode())
        if path.startswith("api/"):
            parts = path.split("/")
            if len(parts) == 2:
                return Reply(body=json.dumps([description for description, _ in self.commands.values()]).encode())
            if not self._authenticate(request):
                return Reply(status=401, body=json.dumps(error_body("Authentication failed", 900)).encode())
            name = parts[2]
            if name not in self.commands:
                return Reply(status=400, body=json.dumps(error_body("Unknown command " + name, 1)).encode())
            description, handler = self.commands[name]
            return handler(request)
        return Reply(status=404, body=json.dumps(error_body("Not found", 1)).encode())
