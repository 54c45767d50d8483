"""Turning local files into a resource of the service from a command line: an
upload task is created and started through the REST API, the data is streamed
to the upload proxy (or taken from the cluster suite, or written by the proxy
to blob storage), and the caller follows the stages as a generator of states.
Also the small packet protocol between the upload proxy and the upload task.
"""

import collections
import hashlib
import io
import logging
import os
import queue
import struct
import tarfile
import threading
import time

from drovik.common.types.misc import Upload
from drovik.common.types.task import Status

MiB = 1 << 20
OPERATION_TIMEOUT = 90
MAX_FILES = 10000
PRODUCER_READ = 0xFFFFF
PROGRESS_PERIOD = 0.3


# Packet protocol ------------------------------------------------------------


class Proto(object):
    """Serializes packets: a byte of packet type, a big-endian u32 length, the payload."""

    HEADER = struct.Struct(">BI")

    class Packet(object):
        TYPE = None
        FIELDS = ()

        def __init__(self, *args, **kwargs):
            if len(args) > len(self.FIELDS):
                raise TypeError("{} takes at most {} arguments".format(type(self).__name__, len(self.FIELDS)))
            values = dict(zip(self.FIELDS, args))
            for name, value in kwargs.items():
                if name not in self.FIELDS or name in values:
                    raise TypeError("{}: unexpected argument {!r}".format(type(self).__name__, name))
                values[name] = value
            for name in self.FIELDS:
                setattr(self, name, values.get(name))

        def payload(self):
            return b""

        def setstate(self, payload):
            pass

        def __eq__(self, other):
            return type(self) is type(other) and all(getattr(self, f) == getattr(other, f) for f in self.FIELDS)

        def __repr__(self):
            return "{}({})".format(type(self).__name__,
                                   ", ".join("{}={!r}".format(f, getattr(self, f)) for f in self.FIELDS))

    class Greetings(Packet):
        TYPE = 0
        FIELDS = ("addr", "cnonce", "node_id", "request_id")

        def payload(self):
            return struct.pack(">I", self.cnonce) + "{}:{}".format(self.node_id, self.request_id).encode("utf-8")

        def setstate(self, payload):
            self.cnonce, = struct.unpack(">I", payload[:4])
            self.node_id, _, self.request_id = payload[4:].decode("utf-8").partition(":")

    class DataChunk(Packet):
        TYPE = 1
        FIELDS = ("data",)

        def payload(self):
            return self.data

        def setstate(self, payload):
            self.data = payload

        def __repr__(self):
            return "DataChunk({} bytes)".format(len(self.data or b""))

    class Break(Packet):
        TYPE = 2

    class StreamSummary(Packet):
        TYPE = 3
        FIELDS = ("size", "sha1")

        def payload(self):
            return struct.pack(">Q", self.size) + (self.sha1.encode("ascii") if self.sha1 else b"")

        def setstate(self, payload):
            self.size, = struct.unpack(">Q", payload[:8])
            self.sha1 = payload[8:].decode("ascii") or None

    PACKETS = {cls.TYPE: cls for cls in (Greetings, DataChunk, Break, StreamSummary)}

    def __call__(self, packet):
        payload = packet.payload()
        return self.HEADER.pack(packet.TYPE, len(payload)) + payload

    @classmethod
    def parse(cls, data):
        """One packet from its serialized form; returns (packet, rest of the data)."""
        ptype, length = cls.HEADER.unpack(data[:cls.HEADER.size])
        payload = data[cls.HEADER.size:cls.HEADER.size + length]
        if len(payload) < length:
            raise ValueError("incomplete packet")
        packet = cls.PACKETS[ptype]()
        packet.setstate(payload)
        return packet, data[cls.HEADER.size + length:]


# Streaming ------------------------------------------------------------------


class WriteBuffer(object):
    """Pieces on their way from the producer to the sender; the producer waits
    while 64 MiB or more are held."""

    MAX_SIZE = 64 * MiB
    INCOMPLETE = object()

    def __init__(self):
        self._cond = threading.Condition()
        self._pieces = collections.deque()
        self._size = 0
        self._stopped = False
        self.sha1 = hashlib.sha1()
        self.offset = 0

    def put(self, data):
        with self._cond:
            while self._size >= self.MAX_SIZE and not self._stopped:
                self._cond.wait(0.5)
            if self._stopped:
                raise EOFError("stream stopped")
            if data is not self.INCOMPLETE and data:
                self.sha1.update(data)
                self._pieces.append((self.offset, data))
                self.offset += len(data)
                self._size += len(data)
            else:
                self._pieces.append((self.offset, data))
            self._cond.notify_all()

    def get(self):
        with self._cond:
            while not self._pieces and not self._stopped:
                self._cond.wait(0.5)
            if self._stopped and not self._pieces:
                raise EOFError("stream stopped")
            offset, data = self._pieces.popleft()
            if data is not self.INCOMPLETE:
                self._size -= len(data)
            self._cond.notify_all()
            return offset, data

    def stop(self):
        with self._cond:
            self._stopped = True
            self._cond.notify_all()


class Cache(object):
    """The last 100 MiB of pieces sent, for resuming."""

    MAX_SIZE = 100 * MiB

    def __init__(self):
        self.pieces = collections.deque()
        self.size = 0

    def add(self, offset, data):
        self.pieces.append((offset, data))
        self.size += len(data)
        while self.size > self.MAX_SIZE and len(self.pieces) > 1:
            self.size -= len(self.pieces.popleft()[1])

    def rewind(self, offset):
        """The pieces from the newest one that starts at or before `offset` on, or None."""
        pieces = list(self.pieces)
        for i in range(len(pieces) - 1, -1, -1):
            if pieces[i][0] <= offset:
                return pieces[i:]
        return None


def _tar_stream(files, skip_zero_files, logger):
    """The files as a GNU-format tar stream, in pieces."""
    out = io.BytesIO()
    for meta in files:
        handle = meta.handle
        close = False
        if isinstance(handle, (str, os.PathLike)):
            handle = open(handle, "rb")
            close = True
        try:
            if not meta.size and skip_zero_files:
                logger.warning("Skipping file %s with zero length", meta.name)
                continue
            info = tarfile.TarInfo(meta.name)
            info.size = meta.size
            info.mtime = int(time.time())
            info.mode = 0o755 if close and os.access(meta.handle, os.X_OK) else 0o644
            yield info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
            left = meta.size
            while left:
                data = handle.read(min(PRODUCER_READ, left))
                if not data:
                    raise IOError("Unexpected end of file {}".format(meta.name))
                left -= len(data)
                yield data
            if meta.size % tarfile.BLOCKSIZE:
                yield b"\0" * (tarfile.BLOCKSIZE - meta.size % tarfile.BLOCKSIZE)
        finally:
            if close:
                handle.close()
    del out
    yield b"\0" * (tarfile.BLOCKSIZE * 2)


def _raw_stream(meta):
    handle = meta.handle
    close = isinstance(handle, (str, os.PathLike))
    if close:
        handle = open(handle, "rb")
    try:
        left = meta.size
        while left is None or left > 0:
            data = handle.read(PRODUCER_READ if left is None else min(PRODUCER_READ, left))
            if not data:
                break
            if left is not None:
                left -= len(data)
            yield data
    finally:
        if close:
            handle.close()


class ReporterStreamer(object):
    """Streams data to the proxy with one producer and one sending thread and
    reports progress; broken connections are resumed from the piece cache."""

    RECONNECT_TIMEOUT = 90

    def __init__(self, url, source, logger=None, resume_always_zero=False, restart=None):
        self.url = url
        self.source = source                    # a callable giving a fresh iterator of pieces
        self.logger = logger or logging.getLogger(__name__)
        self.resume_always_zero = resume_always_zero
        self.progress = queue.Queue()
        self.error = None
        self.sent = 0
        self.checksum = None
        self.sha1 = None
        self.server_checksum = None
        self._buffer = None
        self._threads = []
        self._stop = threading.Event()
        self.headers = {}
        self.reconnect = True

    def _producer(self):
        try:
            for data in self.source():
                if self._stop.is_set():
                    return
                if data:
                    self._buffer.put(data)
            self._buffer.put(b"")
        except EOFError:
            pass
        except Exception as ex:
            self.logger.exception("Error while creating the tar stream.")
            self._report(ex)
            try:
                self._buffer.put(WriteBuffer.INCOMPLETE)
            except EOFError:
                pass

    def _report(self, ex):
        if self.error is None:
            self.error = ex

    def _body(self, cache, resend):
        for offset, data in resend:
            yield data
        last_report = 0
        while True:
            if self.sha1 is not None:
                # The end was taken by an earlier attempt: only the sum follows.
                yield self.sha1.encode("ascii")
                return
            offset, data = self._buffer.get()
            if data is WriteBuffer.INCOMPLETE:
                raise ValueError("Incomplete stream")
            if not data:
                self.sha1 = self._buffer.sha1.hexdigest()
                continue
            cache.add(offset, data)
            self.sent = offset + len(data)
            now = time.time()
            if now - last_report >= PROGRESS_PERIOD:
                last_report = now
                self.progress.put(self.sent)
            yield data

    def _put(self, body):
        import requests
        response = requests.put(self.url, data=body, headers=self.headers, timeout=OPERATION_TIMEOUT)
        if response.status_code >= 400:
            raise requests.HTTPError("Server {} {{{}}} respond {}: {}".format(
                response.headers.get("X-Backend-Server"), response.headers.get("X-Backend-Request-Id"),
                response.status_code, response.text), response=response)
        return response.text.strip()

    def _sender(self):
        import requests
        cache = Cache()
        resend = []
        try:
            while True:
                try:
                    self.server_checksum = self._put(self._body(cache, resend))
                    self.progress.put(self.sent)
                    return
                except (requests.ConnectionError, requests.exceptions.ChunkedEncodingError, ConnectionError) as ex:
                    if not self.sent or not self.reconnect:
                        raise
                    resend = self._reconnect(cache, ex)
        except Exception as ex:
            self._report(ex)
            self._buffer.stop()

    def _reconnect(self, cache, error):
        import requests
        deadline = time.time() + self.RECONNECT_TIMEOUT
        delay = 0.1
        while True:
            self.logger.warning("Reconnecting the data stream.")
            try:
                if self.resume_always_zero:
                    offset = 0
                else:
                    answer = requests.head(self.url, timeout=OPERATION_TIMEOUT)
                    offset = int(answer.headers["X-Resume-At"])
                pieces = cache.rewind(offset)
                if pieces is None:
                    self.logger.error("Unable to rewind the cache to %d.", offset)
                    raise error
                self.logger.info("Rewound the cache to %d (%d chunks to resend).", offset, len(pieces))
                if pieces:
                    skip = offset - pieces[0][0]
                    pieces[0] = (offset, pieces[0][1][skip:])
                return pieces
            except requests.ConnectionError as ex:
                error = ex
                if time.time() + delay > deadline:
                    raise
                time.sleep(delay)
                delay = min(delay * 55 / 34, 1.0)

    def start(self):
        self._buffer = WriteBuffer()
        self._threads = [threading.Thread(target=self._producer, name="UploadProducer", daemon=True),
                         threading.Thread(target=self._sender, name="UploadSender", daemon=True)]
        for thread in self._threads:
            thread.start()

    def __iter__(self):
        """Progress reports (bytes sent) until the stream is done; a failure of
        either thread is raised again here."""
        while any(t.is_alive() for t in self._threads) or not self.progress.empty():
            try:
                yield self.progress.get(timeout=0.1)
            except queue.Empty:
                continue
        for thread in self._threads:
            thread.join()
        if self.error is not None:
            raise type(self.error)(*self.error.args)

    def stop(self):
        self._stop.set()
        if self._buffer is not None:
            self._buffer.stop()


# Handles --------------------------------------------------------------------


class HTTPHandle(object):
    ResourceMeta = collections.namedtuple("ResourceMeta", "type arch owner description attributes release_to_qx")
    ResourceMeta.__new__.__defaults__ = (None,)
    FileMeta = collections.namedtuple("FileMeta", "handle size name")
    StreamMeta = collections.namedtuple("StreamMeta", "handle size name")
    Stages = Upload

    TASK_TYPE = "HTTP_UPLOAD_2"
    ALLOWED_AFTER_START = frozenset(Status.Group.QUEUE) | frozenset(Status.Group.EXECUTE)
    ALLOWED_WAITING = frozenset(Status.Group.QUEUE) | {Status.ASSIGNED, Status.PREPARING, Status.STOPPING}
    POLL_TIMEOUT = 180
    PRIORITY_ATTEMPTS = 6
    PRIORITY_PAUSE = 3
    skip_zero_files = False

    def __init__(self, rmeta, auth, url=None, proxy_url=None, total_wait=None, *files):
        if len(files) > MAX_FILES:
            raise ValueError("Amount of files to be uploaded ({}) bigger than allowed ({})".format(
                len(files), MAX_FILES))
        self.rmeta = rmeta
        if isinstance(auth, str):
            from drovik.common.auth import OAuth
            auth = OAuth(auth)
        self.auth = auth
        self.url = url.rstrip("/") if url else url
        self.proxy_url = proxy_url.rstrip("/") if proxy_url else proxy_url
        self.total_wait = total_wait
        self.files = files
        self.logger = logging.getLogger(__name__)
        self.results = {}
        self.api = self.rest_proxy(self.url, self.auth, total_wait or 60)
        self.task_id = None
        self.resource_id = None
        self.streamer = None

    @staticmethod
    def rest_proxy(base_url, auth=None, total_wait=60):
        """A REST client of the service with 5-second requests that read from the primary."""
        from drovik.common.rest import Client
        client = Client(base_url + "/api/v1.0", auth=auth, total_wait=total_wait, min_timeout=5, max_timeout=5)
        client._session.headers["X-Read-Preference"] = "PRIMARY"
        return client

    # Sizes and task fields ------------------------------------------------

    @property
    def stream_meta(self):
        return self.files[0] if len(self.files) == 1 and isinstance(self.files[0], self.StreamMeta) else None

    @property
    def size(self):
        return sum(f.size or 0 for f in self.files)

    @staticmethod
    def kill_timeout(size):
        return max(300, int(size * 1.2 * 8 / 10 / 1024 / 1024))

    def attributes(self):
        attrs = self.rmeta.attributes
        if attrs is None or isinstance(attrs, dict):
            return attrs
        result = {}
        for pair in str(attrs).split(","):
            if not pair.strip():
                continue
            key, _, value = pair.partition("=")
            result[key.strip()] = value.strip()
        return result

    def attributes_text(self):
        attrs = self.attributes()
        return ",".join("{}={}".format(k, v) for k, v in (attrs or {}).items())

    def task_body(self):
        from drovik.common.types.user import DEFAULT_PRIORITY_LIMITS
        size = self.size
        stream = 1
        if self.stream_meta is not None:
            stream = {"name": self.stream_meta.name, "limit": self.stream_meta.size}
        return {
            "type": self.TASK_TYPE,
            "fail_on_any_error": True,
            "notifications": [],
            "owner": self.rmeta.owner,
            "description": self.rmeta.description,
            "priority": DEFAULT_PRIORITY_LIMITS.api.as_dict(),
            "kill_timeout": self.kill_timeout(size),
            "requirements": {"disk_space": size + 11 * MiB},
            "custom_fields": self.custom_fields(),
            "context": {"upload": {"version": Upload.VERSION, "stream": stream, "amount": size}},
        }

    def custom_fields(self):
        return [{"name": "resource_arch", "value": self.rmeta.arch},
                {"name": "resource_type", "value": self.rmeta.type},
                {"name": "resource_attrs", "value": self.attributes()}]

    # Stages ------------------------------------------------------------------

    def __call__(self):
        for stage in (self._check, self._prepare, self._transfer, self._share):
            state = None
            for state in stage():
                yield state
            self.results[type(state).__name__] = state

    def _check(self):
        yield Upload.Check(len(self.files), self.size)

    def _start_task(self):
        task = self.api.task.create(self.task_body())
        self.task_id = task["id"]
        result = self.api.batch.tasks.start.update([self.task_id])
        result = result[0] if result else {"status": "UNKNOWN", "message": "Unknown status returned"}
        if result.get("status") != "SUCCESS":
            self.logger.warning("Task start operation finished with status %s, message: %s",
                                result.get("status"), result.get("message"))
            status = self.api.task[self.task_id].read()["status"]
            if status not in self.ALLOWED_AFTER_START:
                raise RuntimeError("Cannot queue task #{} (current status is {})".format(self.task_id, status))

    def _upload_url(self):
        return "{}/upload/{}".format(self.proxy_url, self.task_id)

    def _raise_priority(self):
        import requests
        for attempt in range(self.PRIORITY_ATTEMPTS):
            try:
                requests.head(self._upload_url(), timeout=5)
                return
            except (requests.ConnectionError, requests.Timeout):
                if attempt == self.PRIORITY_ATTEMPTS - 1:
                    raise
                time.sleep(self.PRIORITY_PAUSE)

    def _wait_resource(self):
        deadline = time.time() + self.POLL_TIMEOUT
        while True:
            task = self.api.task[self.task_id].read()
            if task["status"] not in self.ALLOWED_WAITING:
                raise AssertionError("Task #{} is in wrong '{}' state.".format(self.task_id, task["status"]))
            resource = (task.get("output_parameters") or {}).get("resource")
            if resource:
                return resource
            if time.time() > deadline:
                raise AssertionError("Task #{} did not create its resource in time".format(self.task_id))
            time.sleep(1)

    def _prepare(self):
        yield Upload.Prepare()
        self._start_task()
        yield Upload.Prepare(self.task_id)
        self._raise_priority()
        self.resource_id = self._wait_resource()
        yield Upload.Prepare(self.task_id, self.resource_id)

    def _source(self):
        if self.stream_meta is not None:
            return lambda: _raw_stream(self.stream_meta)
        return lambda: _tar_stream(self.files, self.skip_zero_files, self.logger)

    def _transfer(self):
        total = self.size
        yield Upload.DataTransfer(0, total)
        streamer = self.streamer = ReporterStreamer(self._upload_url(), self._source(), self.logger)
        self._configure(streamer)
        streamer.start()
        try:
            for done in streamer:
                yield Upload.DataTransfer(done, total)
        finally:
            streamer.stop()
        yield Upload.DataTransfer(streamer.sent, total, streamer.sha1)

    def _configure(self, streamer):
        pass

    def _poll(self, read, first=1, cap=3, timeout=None):
        delay = first
        deadline = None if timeout is None else time.time() + timeout
        while True:
            yield read()
            if deadline is not None and time.time() > deadline:
                raise AssertionError("Timed out waiting for task #{}".format(self.task_id))
            time.sleep(delay)
            delay = min(delay * 55 / 34, cap)

    def _wait_success(self):
        for task in self._poll(lambda: self.api.task[self.task_id].read()):
            status = task["status"]
            yield Upload.Share(status)
            if status == Status.SUCCESS:
                break
            if status not in (Status.PREPARING, Status.EXECUTING, Status.FINISHING):
                raise AssertionError("Task #{} switched to incorrect state '{}' (see task's logs for details).".format(
                    self.task_id, status))

    def _share(self):
        for state in self._wait_success():
            yield state
        context = self.api.task[self.task_id].context.read()
        upload = context.get("upload") or {}
        if upload.get("received") != self.streamer.sent:
            raise AssertionError("Task received stream of {} bytes, while script sent {} bytes".format(
                upload.get("received"), self.streamer.sent))
        if upload.get("checksum") != self.streamer.sha1:
            raise AssertionError("Task calculated stream SHA1 {}, while script's one is {}".format(
                upload.get("checksum"), self.streamer.sha1))
        resource = self.api.resource[self.resource_id].read()
        yield Upload.Share(Status.SUCCESS, resource.get("vantry_id"),
                           resource.get("md5"), resource)


class VantryHandle(HTTPHandle):
    TASK_TYPE = "REMOTE_COPY_RESOURCE"

    def __init__(self, rmeta, auth, vantry_id, url=None, total_wait=None, *files):
        self.vantry_id = vantry_id
        super(VantryHandle, self).__init__(rmeta, auth, url, None, total_wait, *files)

    def task_body(self):
        body = super(VantryHandle, self).task_body()
        body["context"] = {"upload": {"version": Upload.VERSION, "amount": self.size}}
        return body

    def custom_fields(self):
        return [{"name": "resource_type", "value": self.rmeta.type},
                {"name": "resource_arch", "value": self.rmeta.arch},
                {"name": "created_resource_name", "value": self.files[0].name if self.files else None},
                {"name": "remote_file_name", "value": self.vantry_id},
                {"name": "remote_file_protocol", "value": "vantry"},
                {"name": "resource_attrs", "value": self.attributes_text()}]

    def _prepare(self):
        yield Upload.Prepare()
        self._start_task()
        yield Upload.Prepare(self.task_id)
        context = self.api.task[self.task_id].context.read()
        self.resource_id = context.get("result_resource_id")
        yield Upload.Prepare(self.task_id, self.resource_id)

    def _transfer(self):
        total = self.size
        allowed = frozenset(Status.Group.QUEUE) | {Status.ASSIGNED}
        for task in self._poll(lambda: self.api.task[self.task_id].read(), timeout=300):
            status = task["status"]
            if status in (Status.PREPARING, Status.EXECUTING, Status.FINISHING):
                break
            if status not in allowed:
                raise AssertionError("Task #{} switched to incorrect state '{}'".format(self.task_id, status))
            yield Upload.DataTransfer(0, total)
        yield Upload.DataTransfer(total, total)

    def _share(self):
        for state in self._wait_success():
            yield state
        resource = self.api.resource[self.resource_id].read()
        yield Upload.Share(Status.SUCCESS, resource.get("vantry_id"), resource.get("md5"), resource)


class MOSSBINHandle(HTTPHandle):
    TASK_TYPE = "MOSSBIN_UPLOAD"
    MAX_TRIES = 3
    ALLOWED_AFTER_START = frozenset([Status.ENQUEUING, Status.WAIT_RES])
    ALLOWED_WAITING = ALLOWED_AFTER_START

    def custom_fields(self):
        return [{"name": "resource_type", "value": self.rmeta.type},
                {"name": "resource_arch", "value": self.rmeta.arch},
                {"name": "resource_attrs", "value": self.attributes()},
                {"name": "release_to_qx", "value": self.rmeta.release_to_qx}]

    def _prepare(self):
        yield Upload.Prepare()
        self._start_task()
        yield Upload.Prepare(self.task_id)
        task = self.api.task[self.task_id].read()
        ids = ((task.get("requirements") or {}).get("resources") or {}).get("ids") or []
        assert len(ids) <= 1, "Upload task can contains no more than one resource"
        self.resource_id = ids[0] if ids else None
        yield Upload.Prepare(self.task_id, self.resource_id)

    def _upload_url(self):
        return "{}/upload/mossbin/{}".format(self.proxy_url, self.resource_id)

    def multifile(self):
        if len(self.files) != 1:
            return True
        meta = self.files[0]
        return os.sep in meta.name or "/" in meta.name or not meta.size

    def _configure(self, streamer):
        from drovik.common.mossbin.compression.base import archive_type
        streamer.resume_always_zero = True
        streamer.headers = {"X-Multifile": "true" if self.multifile() else "false", "X-Total-Size": str(self.size)}
        if len(self.files) == 1 and isinstance(self.files[0].handle, (str, os.PathLike)):
            ctype = archive_type(self.files[0].handle)
            if ctype:
                streamer.headers["X-Tar"] = str(int(ctype))

    def _source(self):
        if not self.multifile() and self.stream_meta is None:
            return lambda: _raw_stream(self.files[0])
        return super(MOSSBINHandle, self)._source()

    def _transfer(self):
        total = self.size
        for attempt in range(self.MAX_TRIES):
            yield Upload.DataTransfer(0, total)
            streamer = self.streamer = ReporterStreamer(self._upload_url(), self._source(), self.logger,
                                                        resume_always_zero=True)
            self._configure(streamer)
            # A broken connection restarts the whole stream.
            streamer.reconnect = False
            streamer.start()
            try:
                for done in streamer:
                    yield Upload.DataTransfer(done, total)
                break
            except Exception as ex:
                import requests
                if attempt == self.MAX_TRIES - 1 or not isinstance(ex, (requests.ConnectionError, ConnectionError)):
                    raise
                self.logger.warning("Restarting the upload of resource #%s: %s", self.resource_id, ex)
            finally:
                streamer.stop()
        yield Upload.DataTransfer(streamer.sent, total, streamer.sha1)

    def _share(self):
        for resource in self._poll(lambda: self.api.resource[self.resource_id].read()):
            state = resource["state"]
            yield Upload.ShareResource(state)
            if state == "READY":
                break
            if state != "NOT_READY":
                raise AssertionError("Resource #{} switched to incorrect state '{}'.".format(self.resource_id, state))
        yield Upload.ShareResource("READY", resource.get("vantry_id"), resource.get("md5"), resource)
