"""Loopback stand-ins for the blob storage (HTTP upload interface, object
downloads with byte ranges) and for the upload proxy (chunked PUT of the data
followed by its SHA1, HEAD answering where to resume)."""

import hashlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class BlobFake(object):
    def __init__(self):
        self.objects = {}           # path -> bytes, served by GET
        self.breaks = {}            # path -> bytes sent before the first GET of it is cut
        self.uploads = {}           # path -> bytes received by POST or PUT
        self.requests = []          # (method, path, query, headers)
        self.put_breaks = []        # byte counts after which successive PUTs are cut
        self.resume_at = None       # X-Resume-At of HEAD (default: bytes received so far)
        self.head_status = 200
        self.post_answer = None     # (status, text) instead of the default answer
        self.put_answer = None
        self.get_failures = []      # statuses answered to the next GETs instead of their objects
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _record(self):
                parts = urlsplit(self.path)
                fake.requests.append((self.command, parts.path, parse_qs(parts.query), dict(self.headers.items())))
                return parts.path

            def _send(self, status, body=b"", headers=None):
                self.send_response(status)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_GET(self):
                path = self._record()
                if fake.get_failures:
                    return self._send(fake.get_failures.pop(0), b"internal error")
                if path not in fake.objects:
                    return self._send(404, b"no such object")
                data = fake.objects[path]
                start = 0
                if self.headers.get("Range"):
                    start = int(self.headers["Range"].split("=")[1].split("-")[0])
                body = data[start:]
                cut = fake.breaks.pop(path, None)
                self.send_response(206 if start else 200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if cut is not None:
                    self.wfile.write(body[:cut])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(body)

            def do_HEAD(self):
                path = self._record()
                resume = fake.resume_at if fake.resume_at is not None else len(fake.uploads.get(path, b""))
                self._send(fake.head_status, headers={"X-Resume-At": str(resume)})

            def do_POST(self):
                path = self._record()
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if fake.post_answer:
                    return self._send(fake.post_answer[0], fake.post_answer[1].encode())
                name = path.split("/", 2)[2]
                if path in fake.uploads:
                    return self._send(403, "<post><key>{}</key></post>".format(name).encode())
                fake.uploads[path] = body
                self._send(200, '<post key="{}"/>'.format(name).encode())

            def do_PUT(self):
                path = self._record()
                cut = fake.put_breaks.pop(0) if fake.put_breaks else None
                start = (fake.resume_at if fake.resume_at is not None else len(fake.uploads.get(path, b""))) if path in fake.uploads else 0
                received = bytearray(fake.uploads.get(path, b"")[:start])
                while True:
                    size = int(self.rfile.readline().strip().split(b";")[0], 16)
                    if size == 0:
                        self.rfile.readline()
                        break
                    received += self.rfile.read(size)
                    self.rfile.readline()
                    if cut is not None and len(received) >= cut:
                        fake.uploads[path] = bytes(received[:cut])
                        self.close_connection = True
                        self.connection.shutdown(2)
                        return
                fake.uploads[path] = bytes(received)
                if fake.put_answer:
                    return self._send(fake.put_answer[0], fake.put_answer[1].encode(),
                                      {"X-Backend-Server": "backend-1", "X-Backend-Request-Id": "req-9"})
                data = bytes(received[:-40])
                self._send(200, hashlib.sha1(data).hexdigest().encode())

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = "http://127.0.0.1:{}".format(self._server.server_address[1])
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
