"""The run-graph server of the zivozer command line: an in-process service
that serves, over HTTP on the loopback address, a picture of the run's
zivozers drawn from the spy's events."""

import http.server
import logging
import socket
import threading

from google.protobuf import empty_pb2

from zivozer.api import zivozer_pb2
from zivozer.domain.adapter import BaseAdapter
from zivozer.runtime import inject, utils
from zivozer.services.server.proto import server_pb2, server_pb2_grpc

logger = logging.getLogger(__name__)

# The server answers this host only: the pictures show the run's inputs and outputs.
BIND_ADDRESS = "::1"


class Server(BaseAdapter):
    """Wraps the server service's client stub."""


class _HttpServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True


def _handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            from zivozer.services.server import graph_helper

            body = graph_helper.draw_graph(service.spy.query().events, service.run_id)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            logger.debug("Run-graph request: " + format, *args)

    return Handler


class ServerService(server_pb2_grpc.ServerServicer):
    def __init__(self):
        self.run_id = None
        self.spy = None
        self.server_running = False
        self.http_server = None
        self.thread = None
        self._lock = threading.Lock()

    def GetContext(self, request, context):
        return server_pb2.ServerContext()

    def Inject(self, request, context):
        inject(request, self)
        with self._lock:
            if self.server_running:
                return empty_pb2.Empty()
            self.server_running = True
            self.http_server = _HttpServer((BIND_ADDRESS, 0), _handler(self))
        port = self.http_server.server_address[1]
        self.thread = threading.Thread(target=self.http_server.serve_forever, name="zivozer-run-graph", daemon=True)
        self.thread.start()
        logger.info("Run graph: http://localhost:%s", port)
        return empty_pb2.Empty()


def cons_server():
    return zivozer_pb2.LocalService(
        register=utils.symbol_path(server_pb2_grpc.add_ServerServicer_to_server),
        impl=utils.symbol_path(ServerService),
        client=utils.symbol_path(server_pb2_grpc.ServerStub),
    )


def cons_server_cli():
    entry = zivozer_pb2.ContextEntry(name="server")
    entry.any.Pack(cons_server())
    return entry
