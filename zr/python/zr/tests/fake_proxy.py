"""A loopback fake of the ZR proxy's HTTP API "v4" for the client's tests.

It serves the version list ("api"), the command description ("api/v4"), the
heavy-proxy list ("hosts"), who-am-I ("auth/whoami") and the commands of the
in-memory cluster (`fake_cluster.Cluster`: tree, transactions and locks, files
and the file cache, tables, batches), of operations run as local jobs
(`fake_operations`) and of dynamic tables (`fake_dynamic`). Handlers are added with `register(name,
handler, ...)` (a handler gets a `Request` and returns a `Reply` or a value, sent
in the requested structured format) or, for commands that work on the cluster's
state, with `command(name, function, ...)` (a function gets the parameters and
the parsed input). Framing, trailers, errors in headers and injected failures
(before a command, after it ran, or a reply cut in the middle) are supported.
"""

import json
import socket
import struct
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import zr.kson as kson

from .fake_cluster import Cluster, FakeError, Raw
from .fake_dynamic import FakeDynamicTables
from .fake_operations import FakeOperations


class Request(object):
    def __init__(self, method, path, headers, body, params, query=None):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.params = params
        self.query = query or {}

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


def _decode_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        pieces = []
        while True:
            line = handler.rfile.readline()
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            pieces.append(handler.rfile.read(size))
            handler.rfile.readline()
        body = b"".join(pieces)
    else:
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
    encoding = handler.headers.get("Content-Encoding", "identity").lower()
    if encoding == "gzip" and body:
        body = zlib.decompressobj(47).decompress(body)
    elif encoding == "br" and body:
        import brotli

        body = brotli.decompress(body)
    return body


class _Tree(object):
    """`proxy.tree[path]`: documents of the committed tree, set and read directly."""

    def __init__(self, cluster):
        self._cluster = cluster

    def __setitem__(self, path, value):
        with self._cluster.lock:
            self._cluster.set({"path": path, "recursive": True, "force": True}, value)

    def __getitem__(self, path):
        with self._cluster.lock:
            return self._cluster.get({"path": path})

    def __contains__(self, path):
        with self._cluster.lock:
            return self._cluster.exists({"path": path})["value"]


class FakeProxy(object):
    def __init__(self, tokens=None, heavy_proxies=None, versions=("v3", "v4")):
        self.tokens = dict(tokens or {})  # token -> login
        self.heavy_proxies = list(heavy_proxies or [])
        self.versions = list(versions)
        self.requests = []
        self.cluster = Cluster()
        self.tree = _Tree(self.cluster)
        self.commands = {}
        self.functions = {}
        # Paths outside the API ("query", ...): path -> handler(request) -> Reply.
        self.routes = {}
        self._faults = []
        self._lock = threading.Lock()
        self._register_defaults()
        self.operations = FakeOperations(self)
        self.dynamic_tables = FakeDynamicTables(self)

        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                BaseHTTPRequestHandler.setup(self)
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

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

    def command(self, name, function, input_type=None, output_type=None, is_volatile=False, is_heavy=False):
        """Serves `function(params, input)` on the cluster's state (also inside batches)."""
        self.functions[name] = (function, input_type)

        def handler(request):
            input = request.body
            if input_type == "structured":
                input = _load_structured(request.body, request.params.get("input_format"))
            return self.call(name, request.params, input)

        self.register(name, handler, input_type, output_type, is_volatile, is_heavy)

    def call(self, name, params, input=None):
        function, _ = self.functions[name]
        with self.cluster.lock:
            self.cluster.expire()
            try:
                result = function(params, input)
            except FakeError as error:
                return Reply(status=400, body=json.dumps(error.body()).encode())
        if isinstance(result, Raw):
            headers = {}
            if result.response_parameters is not None:
                headers["X-ZR-Response-Parameters"] = result.response_parameters
            if name in ("read_table",):
                return Reply(frames=[result.data], headers=headers)
            return Reply(body=result.data, headers=headers)
        return _Value(result)

    def fail(self, count=1, status=503, error=None, command=None, in_headers=False, mode="before", after_bytes=0, skip=0):
        """After `skip` requests, the next `count` (of `command`, when given) fail: "before" the
        command runs, "after" it ran (its effect stays), or "break": the reply is cut
        after `after_bytes` bytes of its body and the connection closed."""
        with self._lock:
            self._faults.append(
                {
                    "count": count,
                    "status": status,
                    "error": error,
                    "command": command,
                    "in_headers": in_headers,
                    "mode": mode,
                    "after_bytes": after_bytes,
                    "skip": skip,
                }
            )

    def command_requests(self, name):
        return [request for request in self.requests if request.path.endswith("/" + name)]

    def close(self):
        self.operations.close()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    # Default commands: the cluster's.

    def _register_defaults(self):
        cluster = self.cluster
        structured = "structured"
        for name in ("get", "list", "exists", "check_permission", "get_file_from_cache", "get_supported_features"):
            self.command(name, getattr(cluster, name), output_type=structured)
        for name in ("create", "copy", "move", "link", "lock", "start_transaction", "put_file_to_cache", "generate_timestamp"):
            self.command(name, getattr(cluster, "lock_node" if name == "lock" else name), output_type=structured, is_volatile=True)
        for name in (
            "remove",
            "concatenate",
            "unlock",
            "ping_transaction",
            "commit_transaction",
            "abort_transaction",
            "add_member",
            "remove_member",
        ):
            self.command(name, getattr(cluster, name), is_volatile=True)
        self.command("set", cluster.set, input_type=structured, is_volatile=True)
        self.command("write_file", cluster.write_file, input_type="binary", is_volatile=True, is_heavy=True)
        self.command("read_file", cluster.read_file, output_type="binary", is_heavy=True)
        self.command("write_table", cluster.write_table, input_type="tabular", is_volatile=True, is_heavy=True)
        self.command("read_table", cluster.read_table, output_type="tabular", is_heavy=True)
        self.command("read_blob_table", cluster.read_blob_table, output_type="binary", is_heavy=True)
        self.command("execute_batch", self._execute_batch, output_type=structured, is_volatile=True)

    def _execute_batch(self, params, input=None):
        results = []
        for request in params["requests"]:
            name = str(request["command"])
            if name not in self.functions:
                results.append({"error": error_body("Unknown command " + name, 1)})
                continue
            function, _ = self.functions[name]
            try:
                results.append({"output": function(dict(request.get("parameters") or {}), request.get("input"))})
            except FakeError as error:
                results.append({"error": error.body()})
        return {"results": results}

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
        return kson.json_to_kson(json.loads(raw))

    def _take_fault(self, command):
        with self._lock:
            for fault in self._faults:
                if fault["command"] in (None, command) and fault["count"] > 0:
                    if fault["skip"] > 0:
                        fault["skip"] -= 1
                        return None
                    fault["count"] -= 1
                    return fault
        return None

    def _send(self, handler, reply, accept_framing, break_after=None):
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
        if break_after is not None:
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            part = body[:break_after]
            if part:
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            handler.wfile.flush()
            handler.close_connection = True
            try:
                handler.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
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

    def _fault_reply(self, fault):
        error = fault["error"] or error_body("Injected failure", 1)
        if fault["in_headers"]:
            return Reply(headers={"X-ZR-Response-Code": str(error["code"]), "X-ZR-Error": json.dumps(error)})
        return Reply(status=fault["status"], body=json.dumps(error).encode())

    def _serve(self, handler):
        body = _decode_body(handler)
        path = urlsplit(handler.path).path.strip("/")
        headers = dict(handler.headers.items())
        try:
            params = self._parse_params(handler, body) if path.startswith("api/") else {}
        except Exception as error:
            self._send(handler, Reply(status=400, body=json.dumps(error_body(str(error), 1)).encode()), False)
            return
        query = dict((key, values[-1]) for key, values in parse_qs(urlsplit(handler.path).query).items())
        request = Request(handler.command, path, headers, body, params, query)
        self.requests.append(request)

        command = path.split("/")[-1]
        fault = self._take_fault(command) if path.startswith("api/") else None
        if fault is not None and fault["mode"] == "before":
            self._send(handler, self._fault_reply(fault), False)
            return

        reply = self._dispatch(path, request)
        if isinstance(reply, _Value):
            reply = reply.value
        if not isinstance(reply, Reply):
            # A formatted request (one with an output format) gets its value also when it
            # is None, as the entity of KSON or JSON's null; other commands answer nothing.
            structured = reply is not None or "output_format" in params
            reply = Reply(body=_dump_structured(reply, params.get("output_format")) if structured else b"")
        parameters = reply.headers.get("X-ZR-Response-Parameters")
        if isinstance(parameters, dict):
            if "kson" in request.header("X-ZR-Header-Format", "json"):
                text = kson.dumps(parameters, kson_format="text").decode("utf-8")
            else:
                text = json.dumps(parameters)
            reply.headers["X-ZR-Response-Parameters"] = text
        if fault is not None and fault["mode"] == "after":
            self._send(handler, self._fault_reply(fault), False)
            return
        break_after = fault["after_bytes"] if fault is not None and fault["mode"] == "break" else None
        self._send(handler, reply, request.header("X-ZR-Accept-Framing") == "1", break_after)

    def _authenticate(self, request):
        auth = request.header("Authorization")
        if not self.tokens:
            return True
        return auth is not None and auth.startswith("OAuth ") and auth[len("OAuth ") :] in self.tokens

    def _dispatch(self, path, request):
        if path in self.routes:
            return self.routes[path](request)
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


class _Value(object):
    """A structured command result (None is an empty body)."""

    def __init__(self, value):
        self.value = value


def _load_structured(body, input_format):
    name = str(input_format) if input_format is not None else "kson"
    if name == "json":
        return kson.json_to_kson(json.loads(body))
    return kson.loads(body, always_create_attributes=False)


def fast_config(**patch):
    """A client configuration for tests: short pauses between retries, one proxy."""
    from zr.common import update

    def constant():
        return {"backoff": {"policy": "constant_time", "constant_time": 10}}

    config = {
        "proxy": {"retries": dict(constant(), count=5), "enable_proxy_discovery": False},
        "write_retries": constant(),
        "read_retries": constant(),
        "batch_requests_retries": constant(),
        "concatenate_retries": constant(),
        "transaction_sleep_period": 20,
    }
    return update(config, patch)
