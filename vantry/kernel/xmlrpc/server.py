"""`MultiMarshallerXMLRPCServer`: the standard XML-RPC server with one
encoding ("marshaller") per request path, and `GreenletMixIn` for a
greenlet per request.

    server = MultiMarshallerXMLRPCServer(("127.0.0.1", 0), logRequests=False)
    server.add_marshaller("/xmlrpc", MarshallerXMLRPC())
    server.add_marshaller("/msgpack", MarshallerMSGPACK())
    server.register_function(ping)

Error answers carry no traceback headers, request bodies are capped at
`maxRequestSize` bytes, and the texts of failures name no argument value.
"""

import sys
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

from kernel.xmlrpc._codecs import jsonDumps, jsonLoads, msgpackDumps, msgpackLoads

__all__ = ["MultiMarshallerXMLRPCServer", "RequestHandler", "GreenletMixIn", "MarshallerXMLRPC",
           "MarshallerJSON", "MarshallerMSGPACK"]

_PIECE = 10 * 1024 * 1024
_REDACTED = "<argument>"


def _scalars(params):
    for value in params:
        if isinstance(value, (list, tuple)):
            for item in _scalars(value):
                yield item
        elif isinstance(value, dict):
            for item in _scalars(list(value.values())):
                yield item
        elif isinstance(value, (str, bytes, int, float)) and not isinstance(value, bool):
            yield value


def _redact(text, params):
    """The text with the forms of the call's argument values replaced."""
    forms = set()
    for value in _scalars(params):
        forms.update((str(value), repr(value)))
        if isinstance(value, bytes):
            forms.add(value.decode("utf-8", "replace"))
    for form in sorted((f for f in forms if len(f) >= 2), key=len, reverse=True):
        text = text.replace(form, _REDACTED)
    return text


def _errorText(err, params):
    return _redact("%s:%s" % (type(err), err), params)


class MarshallerXMLRPC(object):
    def __init__(self, allow_none=False, encoding=None):
        self.allow_none = allow_none
        self.encoding = encoding

    def loads(self, data):
        params, method = xmlrpc.client.loads(data)
        return method, params

    def dumps(self, result):
        return xmlrpc.client.dumps((result,), methodresponse=1, allow_none=self.allow_none,
                                   encoding=self.encoding).encode(self.encoding or "utf-8", "xmlcharrefreplace")

    def dumpsFault(self, fault):
        return xmlrpc.client.dumps(fault, allow_none=self.allow_none,
                                   encoding=self.encoding).encode(self.encoding or "utf-8", "xmlcharrefreplace")


class _CompactMarshaller(object):
    _dumps = _loads = None

    def loads(self, data):
        method, params = type(self)._loads(data)
        return method, tuple(params)

    def dumps(self, result):
        return type(self)._dumps(["ok", result])

    def dumpsFault(self, fault):
        return type(self)._dumps(["err", fault.faultString])


class MarshallerJSON(_CompactMarshaller):
    _dumps = staticmethod(jsonDumps)
    _loads = staticmethod(jsonLoads)


class MarshallerMSGPACK(_CompactMarshaller):
    _dumps = staticmethod(msgpackDumps)
    _loads = staticmethod(msgpackLoads)


class RequestHandler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xmlrpc", "/msgpack")

    def do_POST(self):
        if not self.is_rpc_path_valid():
            self.report_404()
            return
        try:
            length = int(self.headers.get("content-length", 0))
        except ValueError:
            self.send_error(400, "Bad Content-Length")
            return
        if length < 0 or length > self.server.maxRequestSize:
            self.send_error(413, "Request Entity Too Large")
            return
        pieces = []
        while length > 0:
            piece = self.rfile.read(min(length, _PIECE))
            if not piece:
                break
            pieces.append(piece)
            length -= len(piece)
        data = b"".join(pieces)
        try:
            marshaller = self.server.get_marshaller(self.path)
        except KeyError:
            self.send_response(400, "Marshaller Not Found")
            self.send_header("Content-length", "0")
            self.end_headers()
            return
        try:
            response = self.server._marshalled_call(marshaller, data, getattr(self, "_dispatch", None))
        except Exception:
            self.send_response(500)
            self.send_header("Content-length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-type", "text/xml")
        self.send_header("Content-length", str(len(response)))
        self.end_headers()
        self.wfile.write(response)
        self.wfile.flush()
        try:
            self.connection.shutdown(1)
        except OSError:
            pass


class MultiMarshallerXMLRPCServer(SimpleXMLRPCServer):
    # Failures are answered without the exception text and traceback headers.
    _send_traceback_header = False
    maxRequestSize = 64 * 1024 * 1024

    def __init__(self, addr, requestHandler=RequestHandler, logRequests=True, allow_none=False,
                 encoding=None):
        SimpleXMLRPCServer.__init__(self, addr, requestHandler, logRequests, allow_none, encoding)
        self.marshallers = {}

    def add_marshaller(self, path, marshaller):
        self.marshallers[path] = marshaller
        return marshaller

    def get_marshaller(self, path):
        return self.marshallers[path]

    def _marshalled_call(self, marshaller, data, dispatch_method=None):
        method, params = marshaller.loads(data)
        try:
            if dispatch_method is not None:
                result = dispatch_method(method, params)
            else:
                result = self._dispatch(method, params)
            return marshaller.dumps(result)
        except xmlrpc.client.Fault as fault:
            return marshaller.dumpsFault(xmlrpc.client.Fault(fault.faultCode, _redact(fault.faultString, params)))
        except Exception:
            err = sys.exc_info()[1]
            return marshaller.dumpsFault(xmlrpc.client.Fault(1, _errorText(err, params)))


class GreenletMixIn(object):
    """Mixed in before a standard socket server class: every request in its
    own greenlet, and a serve loop that polls the listening socket."""

    def process_request(self, request, client_address):
        import gevent

        def finish():
            try:
                self.finish_request(request, client_address)
            except Exception:
                self.handle_error(request, client_address)
            finally:
                self.shutdown_request(request)
        gevent.spawn(finish)

    def serve_forever(self, poll_interval=0.5):
        import gevent.event
        from gevent import select
        if not hasattr(self, "_kShutdownEvent"):
            self._kShutdownEvent = gevent.event.Event()
        self._kShutdownEvent.clear()
        self._kShutdownRequested = False
        try:
            while not self._kShutdownRequested:
                readable, _, _ = select.select([self], [], [], poll_interval)
                if self in readable:
                    self._handle_request_noblock()
        finally:
            self._kShutdownRequested = False
            self._kShutdownEvent.set()

    def shutdown(self):
        self._kShutdownRequested = True
        self._kShutdownEvent.wait()

