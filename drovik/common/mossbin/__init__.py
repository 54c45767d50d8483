"""Clients of the blob storage (its HTTP upload interface and its S3 interface),
the per-file metadata of multi-file resources and the stream helpers that
build it while a tar passes through, and the announcement of stored resources
to the data-distribution daemon."""

import hashlib
import io
import logging
import math
import mimetypes
import os
import queue
import random
import stat
import tarfile
import threading
import time
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote

from drovik.common import config as _config
from drovik.common.mossbin.compression import base as _cbase
from drovik.common.mossbin.schema import FileType, MOSSBINFileMeta  # noqa: F401
from drovik.common.patterns import singleton_classproperty  # noqa: F401

MB = 1 << 20
DEFAULT_MOSSBIN_NAMESPACE = "drovik"
DEFAULT_S3_BUCKET = "drovik-" + "tmp"
EMPTY_MD5 = hashlib.md5().hexdigest()
OUTDATED_FORMAT = "Current resource has outdated format"


def _settings(mossbin_settings=None):
    return mossbin_settings if mossbin_settings is not None else _config.Registry().common.mossbin


def mossbin_link(key, namespace=None, mossbin_settings=None):
    return "{}/get-{}/{}".format(_settings(mossbin_settings).dl.url, namespace or DEFAULT_MOSSBIN_NAMESPACE,
                                 quote(key))


def s3_link(key, namespace=None, mossbin_settings=None):
    return "{}/{}/{}".format(_settings(mossbin_settings).s3.url, namespace or DEFAULT_S3_BUCKET, quote(key))


def _meta(**fields):
    return MOSSBINFileMeta.create(__filter_empty__=True, **fields)


def get_metadata_error(metadata):
    """The error text of metadata whose archive could not be read, else None."""
    if metadata and len(metadata) > 2 and metadata[2].type == FileType.ERROR:
        return metadata[2].path
    return None


class MimeTypes(object):
    MAGIC_SIZE = 2048

    @classmethod
    def get_type(cls, file_name, data=None, logger=None):
        mime = mimetypes.guess_type(file_name or "", strict=False)[0]
        if not mime:
            try:
                import magic
            except ImportError:
                magic = None
            if magic is not None:
                try:
                    if data is not None:
                        mime = magic.from_buffer(data[:cls.MAGIC_SIZE], mime=True)
                    elif file_name and os.path.isfile(file_name):
                        mime = magic.from_file(file_name, mime=True)
                except Exception as ex:
                    (logger or logging).warning("Cannot detect MIME type of file %s: %s", file_name, ex)
        if not mime or mime == "application/octet-stream":
            return ""
        return mime


class HashCalculator(object):
    """MD5 of a stream and SHA1 of each of its 4 MiB blocks, computed on a
    thread of its own (from a file, or from the pieces given to `update`)."""

    SHA1_BLOCK_SIZE = 4 * MB
    _END = object()

    def __init__(self, path=None):
        self._md5 = hashlib.md5()
        self._sha1 = hashlib.sha1()
        self._in_block = 0
        self._blocks = []
        self._queue = None if path else queue.Queue(maxsize=64)
        self._error = None
        self._thread = threading.Thread(target=self._run, args=(path,), name="HashCalculator")
        self._thread.daemon = True
        self._thread.start()

    def _consume(self, data):
        self._md5.update(data)
        view = memoryview(data)
        while view:
            piece = view[:self.SHA1_BLOCK_SIZE - self._in_block]
            self._sha1.update(piece)
            self._in_block += len(piece)
            view = view[len(piece):]
            if self._in_block == self.SHA1_BLOCK_SIZE:
                self._blocks.append(self._sha1.hexdigest())
                self._sha1 = hashlib.sha1()
                self._in_block = 0

    def _run(self, path):
        try:
            if path:
                with open(path, "rb") as f:
                    while True:
                        data = f.read(self.SHA1_BLOCK_SIZE)
                        if not data:
                            break
                        self._consume(data)
            else:
                while True:
                    data = self._queue.get()
                    if data is self._END:
                        break
                    self._consume(data)
        except Exception as ex:
            self._error = ex
        if self._in_block or not self._blocks:
            self._blocks.append(self._sha1.hexdigest())

    def update(self, data):
        if data:
            self._queue.put(bytes(data))

    def stop(self):
        if self._queue is not None and self._thread.is_alive():
            self._queue.put(self._END)
        self._thread.join()

    def _finished(self):
        self._thread.join()
        if self._error is not None:
            raise self._error

    @property
    def md5(self):
        self._finished()
        return self._md5.hexdigest()

    @property
    def sha1_blocks(self):
        self._finished()
        return list(self._blocks)


def _tar_name(block):
    """The first path component of the first member of a tar (the long name
    of a GNU long-name record), or an empty text."""
    try:
        info = tarfile.TarInfo.frombuf(block[:tarfile.BLOCKSIZE], "utf-8", "ignore")
    except tarfile.TarError:
        return ""
    name = info.name
    if info.type == tarfile.GNUTYPE_LONGNAME:
        name = block[tarfile.BLOCKSIZE:tarfile.BLOCKSIZE + info.size].rstrip(b"\0").decode("utf-8", "ignore")
    return name.lstrip("/").split("/", 1)[0] if name else ""


class ChunkedFileObject(io.RawIOBase):
    """A readable stream over a generator of byte pieces, limited to `size`
    bytes; everything read is fed to a hash calculator and to the handlers."""

    def __init__(self, chunker, size, handlers=None, hash_calculator_factory=HashCalculator, file_name=None,
                 logger=None):
        super(ChunkedFileObject, self).__init__()
        self._chunker = iter(chunker)
        self._size = size
        self.handlers = list(handlers or [])
        self.hash_calculator = hash_calculator_factory() if hash_calculator_factory else None
        self.file_name = file_name
        self.logger = logger or logging.getLogger(__name__)
        self._buffer = bytearray()
        self._read = 0
        self._exhausted = False

    def readable(self):
        return True

    def __len__(self):
        return int(self._size - self._read)

    def tell(self):
        return self._read

    def _fill(self, n):
        while len(self._buffer) < n and not self._exhausted:
            try:
                piece = next(self._chunker)
            except StopIteration:
                self._exhausted = True
                break
            if piece:
                self._buffer += piece

    def _peek(self, n):
        assert self._read == 0, "the stream has already been read"
        limit = min(n, self._size)
        self._fill(limit)
        return bytes(self._buffer[:limit])

    @property
    def mime_type(self):
        return MimeTypes.get_type(self.file_name, self._peek(MimeTypes.MAGIC_SIZE), self.logger)

    @property
    def tar_name(self):
        return _tar_name(self._peek(2 * tarfile.BLOCKSIZE))

    def read(self, n=-1):
        left = self._size - self._read
        if n is None or n < 0:
            n = left
        n = int(min(n, left))
        if n <= 0:
            return b""
        self._fill(n)
        data = bytes(self._buffer[:n])
        del self._buffer[:n]
        self._read += len(data)
        if data:
            if self.hash_calculator is not None:
                self.hash_calculator.update(data)
            for handler in self.handlers:
                handler.process(data)
        return data

    def readinto(self, buf):
        data = self.read(len(buf))
        buf[:len(data)] = data
        return len(data)

    def finish(self):
        """Ends the hash calculation (the sums are known afterwards)."""
        if self.hash_calculator is not None:
            self.hash_calculator.stop()

    @property
    def md5(self):
        return self.hash_calculator.md5 if self.hash_calculator else None

    @property
    def sha1_blocks(self):
        return self.hash_calculator.sha1_blocks if self.hash_calculator else None


_FILE_TYPES = (tarfile.REGTYPE, tarfile.AREGTYPE, tarfile.CONTTYPE)


class TarMetaCollector(object):
    """Builds the metadata of a tar stream from the bytes given to `process`."""

    def __init__(self, logger=None, hash_calculator_factory=None):
        self.logger = logger or logging.getLogger(__name__)
        self.hash_calculator_factory = hash_calculator_factory
        self.metadata = []
        self._pending = bytearray()
        self._offset = 0
        self._done = False
        self._dirs = set()
        self._long = {}
        self._long_offset = None
        self._mode = None          # None (header expected), "long", "file", "skip"
        self._blocks = 0
        self._left = 0
        self._long_buf = None
        self._long_kind = None
        self._record = None
        self._sniff = None
        self._hasher = None

    def cancel(self, text):
        self._done = True
        if self._hasher is not None:
            self._hasher.stop()
            self._hasher = None
        self.metadata = [_meta(type=FileType.ERROR, path=text)]

    def process(self, data):
        if self._done:
            return
        self._pending += data
        pos = 0
        size = len(self._pending) - len(self._pending) % tarfile.BLOCKSIZE
        buf = self._pending
        try:
            while pos < size and not self._done:
                if self._mode is None:
                    self._header(bytes(buf[pos:pos + tarfile.BLOCKSIZE]))
                    pos += tarfile.BLOCKSIZE
                    continue
                count = min(self._blocks, (size - pos) // tarfile.BLOCKSIZE)
                chunk = buf[pos:pos + count * tarfile.BLOCKSIZE]
                pos += count * tarfile.BLOCKSIZE
                self._blocks -= count
                self._data(chunk)
                if not self._blocks:
                    self._member_end()
        except tarfile.TarError as ex:
            self.cancel(str(ex))
        del self._pending[:pos]

    def _header(self, block):
        offset = self._offset
        try:
            info = tarfile.TarInfo.frombuf(block, "utf-8", "ignore")
        except tarfile.EOFHeaderError:
            self._done = True
            return
        self._offset += tarfile.BLOCKSIZE + (info.size + tarfile.BLOCKSIZE - 1) // tarfile.BLOCKSIZE * tarfile.BLOCKSIZE
        self._blocks = (info.size + tarfile.BLOCKSIZE - 1) // tarfile.BLOCKSIZE
        if info.type == tarfile.GNUTYPE_SPARSE:
            raise tarfile.TarError("Cannot browse tar with sparse files")
        if info.type in (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK):
            if self._long_offset is None:
                self._long_offset = offset
            self._mode = "long"
            self._long_kind = "name" if info.type == tarfile.GNUTYPE_LONGNAME else "link"
            self._long_buf = bytearray()
            self._left = info.size
            if not self._blocks:
                self._member_end()
            return
        if "name" in self._long:
            info.name = self._long["name"]
        if "link" in self._long:
            info.linkname = self._long["link"]
        header_offset = offset if self._long_offset is None else self._long_offset
        self._long, self._long_offset = {}, None
        info.offset, info.offset_data = header_offset, offset + tarfile.BLOCKSIZE
        self._mode = "skip"
        self._record = None
        self._add_member(info)
        if not self._blocks:
            self._member_end()

    def _add_member(self, info):
        path = info.name.rstrip("/")
        if info.type == tarfile.DIRTYPE:
            self._add_dir(path)
            return
        if info.type not in _FILE_TYPES and info.type != tarfile.SYMTYPE:
            return
        self._add_dir(os.path.dirname(path))
        if info.type == tarfile.SYMTYPE:
            self.metadata.append(_meta(type=FileType.SYMLINK, path=path, symlink=info.linkname))
        elif info.size == 0:
            self.metadata.append(_meta(type=FileType.TOUCH, path=path, executable=bool(info.mode & 0o111)))
        else:
            record = _meta(type=FileType.FILE, path=path, size=info.size, offset=info.offset_data,
                           executable=True if info.mode & 0o111 else None)
            self.metadata.append(record)
            self._record = record
            self._mode = "file"
            self._left = info.size
            self._sniff = bytearray()
            if self.hash_calculator_factory:
                self._hasher = self.hash_calculator_factory()
        return

    def _add_dir(self, path):
        if path and path not in self._dirs:
            self._dirs.add(path)
            self.metadata.append(_meta(type=FileType.DIR, path=path))

    def _data(self, chunk):
        own = chunk[:self._left]
        self._left -= len(own)
        if self._mode == "long":
            self._long_buf += own
        elif self._mode == "file":
            if len(self._sniff) < MimeTypes.MAGIC_SIZE:
                self._sniff += own[:MimeTypes.MAGIC_SIZE - len(self._sniff)]
            if self._hasher is not None:
                self._hasher.update(bytes(own))

    def _member_end(self):
        if self._mode == "long":
            self._long[self._long_kind] = bytes(self._long_buf).rstrip(b"\0").decode("utf-8", "ignore")
        elif self._mode == "file" and self._record is not None:
            record = self._record
            record.mime = MimeTypes.get_type(record.path, bytes(self._sniff[:record.size]), self.logger)
            if self._hasher is not None:
                self._hasher.stop()
                record.md5 = self._hasher.md5
                record.sha1_blocks = self._hasher.sha1_blocks
                self._hasher = None
        self._mode = None
        self._record = None


class TgzMetaCollector(TarMetaCollector):
    """Collects the metadata of a gzip-compressed tar while building its index."""

    def __init__(self, index=None, logger=None):
        super(TgzMetaCollector, self).__init__(logger=logger)
        from drovik.common.mossbin.compression import gzip
        self.index = index if index is not None else gzip.Index()
        self.offsets = set()
        self._zexception = gzip.ZException

    def process(self, data):
        if self._done:
            return
        try:
            data = self.index.build(data)
        except self._zexception as ex:
            self.cancel(str(ex))
            return
        if data:
            before = len(self.metadata)
            super(TgzMetaCollector, self).process(data)
            for record in self.metadata[before:]:
                if record.type == FileType.FILE:
                    self.offsets.add(record.offset)


class TARReader(object):
    """Iterates (header, file object) over the members of a tar stream."""

    def __init__(self, fileobj, logger, handlers=None, hashes_calculator_factory=HashCalculator):
        self.fileobj = fileobj
        self.logger = logger or logging.getLogger(__name__)
        self.handlers = handlers
        self.hashes_calculator_factory = hashes_calculator_factory
        self._offset = 0

    def _read_exact(self, size):
        parts = []
        while size > 0:
            data = self.fileobj.read(size)
            if not data:
                raise UnexpectedEndOfFile("Unexpected end of tar stream")
            parts.append(data)
            size -= len(data)
        return b"".join(parts)

    def _skip(self, blocks):
        left = blocks * tarfile.BLOCKSIZE
        while left:
            left -= len(self._read_exact(min(left, 1 << 20)))

    def __iter__(self):
        long = {}
        long_offset = None
        while True:
            offset = self._offset
            block = self.fileobj.read(tarfile.BLOCKSIZE)
            if len(block) < tarfile.BLOCKSIZE:
                return
            try:
                info = tarfile.TarInfo.frombuf(block, "utf-8", "ignore")
            except tarfile.EOFHeaderError:
                return
            blocks = (info.size + tarfile.BLOCKSIZE - 1) // tarfile.BLOCKSIZE
            self._offset += tarfile.BLOCKSIZE * (1 + blocks)
            if info.type in (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK):
                text = self._read_exact(blocks * tarfile.BLOCKSIZE)[:info.size].rstrip(b"\0").decode("utf-8", "ignore")
                long["name" if info.type == tarfile.GNUTYPE_LONGNAME else "link"] = text
                long_offset = offset if long_offset is None else long_offset
                continue
            info.name = long.get("name", info.name)
            info.linkname = long.get("link", info.linkname)
            info.offset = offset if long_offset is None else long_offset
            info.offset_data = offset + tarfile.BLOCKSIZE
            long, long_offset = {}, None
            if info.type not in _FILE_TYPES + (tarfile.DIRTYPE, tarfile.SYMTYPE):
                self.logger.warning("'%s' has unsupported header type: %s", info.name, info.type)
                self._skip(blocks)
                continue
            if info.type in _FILE_TYPES and info.size:
                chunks = self._member_chunks(info.size, blocks)
                fileobj = ChunkedFileObject(chunks, info.size, self.handlers, self.hashes_calculator_factory,
                                            file_name=info.name, logger=self.logger)
                yield info, fileobj
                if len(fileobj):
                    raise UnexpectedEndOfFile("Member {} was not read to its end".format(info.name))
                for _ in chunks:
                    pass
            else:
                yield info, None

    def _member_chunks(self, size, blocks):
        left = size
        while left:
            data = self._read_exact(min(left, 1 << 20))
            left -= len(data)
            yield data
        padding = blocks * tarfile.BLOCKSIZE - size
        if padding:
            self._read_exact(padding)


class TARBuilder(io.RawIOBase):
    """A GNU-format tar of a directory, produced as it is read."""

    def __init__(self, path, buf_size=16384):
        super(TARBuilder, self).__init__()
        self.path = os.path.abspath(str(path))
        self.buf_size = buf_size
        self._gen = self._produce()
        self._buffer = bytearray()

    def readable(self):
        return True

    def _members(self):
        top = os.path.basename(self.path.rstrip(os.sep))
        yield self.path, top
        for root, dirs, files in os.walk(self.path):
            rel = os.path.relpath(root, self.path)
            prefix = top if rel == "." else os.path.join(top, rel)
            for name in sorted(dirs) + sorted(files):
                yield os.path.join(root, name), os.path.join(prefix, name)
            dirs.sort()

    def _produce(self):
        tar = tarfile.TarFile(fileobj=io.BytesIO(), mode="w", format=tarfile.GNU_FORMAT)
        for path, arcname in self._members():
            info = tar.gettarinfo(path, arcname)
            if info is None:
                continue
            tar.inodes.setdefault((os.lstat(path).st_ino, os.lstat(path).st_dev), arcname)
            if info.type == tarfile.LNKTYPE:
                info.type = tarfile.REGTYPE
                info.linkname = ""
                info.size = os.lstat(path).st_size
            yield info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
            if info.type in _FILE_TYPES and info.size:
                left = info.size
                with open(path, "rb") as f:
                    while left:
                        data = f.read(min(self.buf_size, left))
                        if not data:
                            raise UnexpectedEndOfFile("Unexpected end of file {}".format(path))
                        left -= len(data)
                        if not left and info.size % tarfile.BLOCKSIZE:
                            data += b"\0" * (tarfile.BLOCKSIZE - info.size % tarfile.BLOCKSIZE)
                        yield data

    def read(self, n=-1):
        while (n is None or n < 0 or len(self._buffer) < n):
            try:
                self._buffer += next(self._gen)
            except StopIteration:
                break
        if n is None or n < 0:
            n = len(self._buffer)
        data = bytes(self._buffer[:n])
        del self._buffer[:n]
        return data

    def readinto(self, buf):
        data = self.read(len(buf))
        buf[:len(data)] = data
        return len(data)


class _Muted(object):
    __muted__ = True


class _MOSSBINException(Exception):
    pass


class VEVuviverError(_MOSSBINException):
    pass


class VEVuviverMismatch(VEVuviverError):
    pass


class VEVuviverRegistrationError(VEVuviverError):
    pass


class VEVuviverRemoveError(VEVuviverError):
    pass


class VEVuviverForbidden(VEVuviverError):
    pass


class FatalError(_MOSSBINException):
    pass


class ZeroSize(FatalError):
    pass


class InsufficientSpace(_Muted, _MOSSBINException):
    pass


class InsufficientBucketSpace(_Muted, _MOSSBINException):
    pass


class TooManyRequests(_Muted, _MOSSBINException):
    pass


class UnexpectedEndOfFile(_MOSSBINException):
    pass


def _finish(obj):
    if isinstance(obj, ChunkedFileObject):
        obj.finish()


def _file_size(path_or_obj, size):
    if size is None and isinstance(path_or_obj, (str, bytes, os.PathLike)):
        size = os.path.getsize(path_or_obj)
    return size


def _object_key(name, resource_id):
    if resource_id is None:
        return name
    return "{}/{}".format(resource_id, name) if name else str(resource_id)


class MOSSBIN(object):
    """The blob storage's HTTP interface."""

    UPLOAD_MIN_SPEED = 10 * MB
    Exception = _MOSSBINException
    VEVuviverError = VEVuviverError
    VEVuviverMismatch = VEVuviverMismatch
    VEVuviverRegistrationError = VEVuviverRegistrationError
    VEVuviverRemoveError = VEVuviverRemoveError
    VEVuviverForbidden = VEVuviverForbidden
    FatalError = FatalError
    ZeroSize = ZeroSize
    InsufficientSpace = InsufficientSpace
    InsufficientBucketSpace = InsufficientBucketSpace
    TooManyRequests = TooManyRequests
    UnexpectedEndOfFile = UnexpectedEndOfFile

    _instances = {}

    def __new__(cls, *args, **kwargs):
        instance = MOSSBIN._instances.get(cls)
        if instance is None:
            instance = MOSSBIN._instances[cls] = super(MOSSBIN, cls).__new__(cls)
        return instance

    @classmethod
    def upload_timeout(cls, size):
        return max(60, int(math.ceil(float(size) / cls.UPLOAD_MIN_SPEED)))

    def upload(self, path, mossbin_name, brenn_service=None, namespace=None, resource_id=None, ttl=None, size=None,
               timeout=None, logger=None, mossbin_settings=None, token=None):
        import requests

        logger = logger or logging.getLogger(__name__)
        settings = _settings(mossbin_settings)
        name = _object_key(mossbin_name, resource_id)
        try:
            size = _file_size(path, size)
            if timeout is None:
                timeout = self.upload_timeout(size)
            if not size:
                raise ZeroSize("File with zero size cannot be uploaded to MOSSBIN: {}".format(name))
            headers = {"Content-Length": str(size)}
            if token:
                headers["Authorization"] = "Basic " + token
            else:
                service = brenn_service or settings.up.brenn_service
                if service:
                    try:
                        from drovik.common.brenn import BRENN
                        ticket = BRENN.get_service_ticket([service])
                        headers["X-Vq-Service-Ticket"] = ticket[service] if isinstance(ticket, dict) else ticket
                    except Exception as ex:
                        logger.error("Got error from brenntool: %s", ex)
            params = {"expire": "{}d".format(ttl)} if ttl else None
            url = "{}/upload-{}/{}".format(settings.up.url, namespace or DEFAULT_MOSSBIN_NAMESPACE, name)
            if isinstance(path, (str, bytes, os.PathLike)):
                with open(path, "rb") as body:
                    response = requests.post(url, data=body, params=params, headers=headers, timeout=timeout)
            else:
                response = requests.post(url, data=_limited(path, size), params=params, headers=headers,
                                         timeout=timeout)
            text = response.text
            if response.status_code == 403:
                try:
                    key = ElementTree.fromstring(text).find(".//key").text
                except Exception as ex:
                    raise self.Exception("Data upload failed - unable to parse FORBIDDEN response: {}. Data is: {}"
                                         .format(ex, text))
                logger.info("Data already uploaded with key %s", key)
                return key
            if response.status_code != 200:
                raise self.Exception("Data upload failed - service respond code {}: {}".format(
                    response.status_code, text))
            try:
                key = ElementTree.fromstring(text).attrib["key"]
            except Exception as ex:
                raise self.Exception("Data upload failed - unable to parse response: {}. Data is: {}".format(ex, text))
            return key
        finally:
            _finish(path)

    def remove_torrent(self, vantry_id, timeout=None, logger=None, mossbin_settings=None):
        import requests
        try:
            response = requests.get("{}/remove".format(_settings(mossbin_settings).rb.url),
                                    params={"vevuviver_id": vantry_id}, timeout=timeout)
            response.raise_for_status()
        except requests.HTTPError as ex:
            raise VEVuviverRemoveError("Remove torrent failed: {}".format(ex))


def _limited(fileobj, size, piece=1 << 20):
    left = size
    while left:
        data = fileobj.read(min(piece, left))
        if not data:
            break
        left -= len(data)
        yield data


_plain_text_clients = []


def _plain_text_client():
    """The REST client class of the storage's plain-text calls, which retry
    internal server errors as well."""
    if not _plain_text_clients:
        from drovik.common.rest import Client

        class PlainTextClient(Client):
            RETRYABLE_CODES = tuple(Client.RETRYABLE_CODES) + (500,)
        _plain_text_clients.append(PlainTextClient)
    return _plain_text_clients[0]


def multipart_chunk_size(size):
    """Part size of a multipart upload: no upload needs more than 10,000 parts."""
    if size is None or size == float("inf"):
        return S3.MAX_MULTIPART_CHUNK_SIZE
    unit = S3.DEFAULT_MULTIPART_CHUNK_SIZE
    chunk = max(int(math.ceil(float(size) / S3.MAX_MULTIPART_CHUNKS)), unit)
    return int(math.ceil(float(chunk) / unit)) * unit


_S3_QUOTA_ERRORS = (
    ("TooManyRequests", TooManyRequests),
    ("ServiceTotalSizeQuotaExceeded", InsufficientSpace),
    ("An error occurred (429)", TooManyRequests),
    ("BucketMaxSizeExceeded", InsufficientBucketSpace),
)


class S3(MOSSBIN):
    """The blob storage's S3 interface."""

    PROXY_CACHE_TTL = 5
    PROXY_REQUEST_TIMEOUT = 60
    PROXY_PORT = 4080
    DEFAULT_VANTBONED_ANNOUNCE_TIMEOUT = 300
    DEFAULT_MULTIPART_CHUNK_SIZE = 8 * MB
    MAX_MULTIPART_CHUNKS = 10000
    MAX_MULTIPART_CHUNK_SIZE = 104 * MB
    FILE_CHUNK_SIZE = 8192
    EMPTY_MD5 = EMPTY_MD5
    DELETE_BATCH = 1000

    _local = threading.local()
    _proxy = (None, 0.0)
    _bucket_stats = {}

    @property
    def vantboned_enabled(self):
        from drovik.common.types.misc import Installation
        return _config.Registry().common.installation not in (Installation.LOCAL,)

    # Client ----------------------------------------------------------------

    @classmethod
    def _proxy_host(cls, settings):
        host, when = cls._proxy
        if host is None or time.time() - when > cls.PROXY_CACHE_TTL:
            from drovik.common.rest import Client
            client = _plain_text_client()(settings.s3.url, total_wait=cls.PROXY_REQUEST_TIMEOUT)
            host = (client["hostname"] >> Client.PLAINTEXT).read()
            host = (host.decode("utf-8") if isinstance(host, bytes) else host).strip()
            cls._proxy = (host, time.time())
        return host

    def s3_client(self, mossbin_settings=None):
        settings = _settings(mossbin_settings)
        clients = getattr(self._local, "clients", None)
        if clients is None:
            clients = self._local.clients = {}
        # A client goes through the proxy host of its time; the host is asked again
        # when its answer is older than PROXY_CACHE_TTL.
        proxy = self._proxy_host(settings) if settings.s3.use_proxy else None
        key = (id(settings), proxy)
        client = clients.get(key)
        if client is None:
            import botocore
            from botocore.config import Config
            from drovik.common.mossbin import _botocore
            options = {"retries": {"max_attempts": int(settings.s3.retry_attempts or 10),
                                   "mode": settings.s3.retry_mode or "standard"}}
            if proxy:
                options["proxies"] = {"http": "http://{}:{}".format(proxy, self.PROXY_PORT)}
            credentials = settings.s3.get("credentials")
            kwargs = {}
            if credentials:
                if isinstance(credentials, dict):
                    kwargs = {"aws_access_key_id": credentials.get("access_key_id"),
                              "aws_secret_access_key": credentials.get("secret_access_key")}
                else:
                    key_id, _, secret = str(credentials).partition(":")
                    kwargs = {"aws_access_key_id": key_id, "aws_secret_access_key": secret}
            else:
                options["signature_version"] = botocore.UNSIGNED
            client = _botocore.session().client("s3", endpoint_url=settings.s3.url, region_name="us-east-1",
                                                config=Config(**options), **kwargs)
            clients[key] = client
        return client

    @staticmethod
    def set_s3_logging_level(level):
        for name in ("boto3", "botocore", "s3transfer", "urllib3.util.retry"):
            logging.getLogger(name).setLevel(level)

    get_metadata_error = staticmethod(get_metadata_error)

    # Uploads ---------------------------------------------------------------

    def upload(self, path_or_obj, s3_name, namespace=None, resource_id=None, size=None, logger=None,
               mossbin_settings=None, content_type=None):
        from boto3.s3.transfer import TransferConfig
        bucket = namespace or DEFAULT_S3_BUCKET
        key = _object_key(s3_name, resource_id)
        uploaded = [0]
        try:
            size = _file_size(path_or_obj, size)
            if size == 0:
                raise ZeroSize("File with zero size cannot be uploaded to MOSSBIN: {}".format(key))
            part = multipart_chunk_size(size)
            transfer = TransferConfig(multipart_threshold=part, multipart_chunksize=part, use_threads=False)
            extra = {"ContentType": content_type} if content_type else None

            def progress(count):
                uploaded[0] += count

            client = self.s3_client(mossbin_settings)
            try:
                if isinstance(path_or_obj, (str, bytes, os.PathLike)):
                    with open(path_or_obj, "rb") as f:
                        client.upload_fileobj(f, bucket, key, ExtraArgs=extra, Callback=progress, Config=transfer)
                else:
                    client.upload_fileobj(path_or_obj, bucket, key, ExtraArgs=extra, Callback=progress,
                                          Config=transfer)
            except self.Exception:
                raise
            except Exception as ex:
                text = str(ex)
                for marker, error in _S3_QUOTA_ERRORS:
                    if marker in text:
                        raise error("Failed to upload resource #{} ({}) to MOSSBIN: {}".format(resource_id, key, text))
                raise self.Exception(text or type(ex).__name__)
            return key, uploaded[0]
        finally:
            _finish(path_or_obj)

    def upload_file(self, path_or_obj, s3_name, namespace=None, resource_id=None, size=None, executable=None,
                    logger=None, mossbin_settings=None):
        calculator = None
        obj = path_or_obj
        is_path = isinstance(path_or_obj, (str, bytes, os.PathLike))
        if is_path:
            calculator = HashCalculator(path_or_obj)
            mime = MimeTypes.get_type(str(path_or_obj), logger=logger)
            if executable is None:
                executable = bool(os.stat(path_or_obj).st_mode & stat.S_IXUSR)
        else:
            if not isinstance(path_or_obj, ChunkedFileObject):
                source = path_or_obj
                obj = ChunkedFileObject(iter(lambda: source.read(self.FILE_CHUNK_SIZE), b""), size,
                                        hash_calculator_factory=None, file_name=s3_name, logger=logger)
            mime = obj.mime_type
        key, uploaded = self.upload(obj, s3_name, namespace=namespace, resource_id=resource_id, size=size,
                                    logger=logger, mossbin_settings=mossbin_settings, content_type=mime or None)
        fields = dict(key=key, type=FileType.FILE, path=s3_name, executable=bool(executable), size=uploaded,
                      mime=mime)
        if calculator is not None:
            fields.update(md5=calculator.md5, sha1_blocks=calculator.sha1_blocks)
        elif isinstance(path_or_obj, ChunkedFileObject) and path_or_obj.hash_calculator is not None:
            fields.update(md5=path_or_obj.md5, sha1_blocks=path_or_obj.sha1_blocks)
        return key, [_meta(**fields)]

    @staticmethod
    def per_file_key(resource_id, relpath):
        digest = hashlib.md5("{}/{}".format(resource_id, relpath).encode("utf-8")).hexdigest()
        return "{}/{}/{}".format(resource_id, digest, os.path.basename(relpath))

    def _put_metadata(self, key, metadata, bucket, mossbin_settings):
        import json
        body = json.dumps([dict(m) for m in metadata]).encode("utf-8")
        self.s3_client(mossbin_settings).put_object(Bucket=bucket, Key=key, Body=body, ContentType="application/json")

    def upload_directory(self, path_or_obj, namespace=None, resource_id=None, logger=None, mossbin_settings=None,
                         hash_calculator_factory=HashCalculator, tar_dir=False):
        logger = logger or logging.getLogger(__name__)
        bucket = namespace or DEFAULT_S3_BUCKET
        if tar_dir:
            obj = TARBuilder(path_or_obj) if isinstance(path_or_obj, (str, os.PathLike)) else path_or_obj
            _, metadata = self.upload_tar(obj, None, namespace=namespace, resource_id=resource_id, logger=logger,
                                          mossbin_settings=mossbin_settings,
                                          hash_calculator_factory=hash_calculator_factory, tar_dir=True)
            return _object_key(None, resource_id), metadata

        existing = set(self.uploaded_keys(bucket, resource_id, mossbin_settings=mossbin_settings))
        self.s3_client(mossbin_settings)
        metadata = []

        def store(relpath, data_or_path, size, executable, mime):
            key = self.per_file_key(resource_id, relpath)
            if key in existing:
                existing.discard(key)
                calculator = hash_calculator_factory(data_or_path) if isinstance(data_or_path, str) else None
                if calculator is None:
                    calculator = hash_calculator_factory()
                    for piece in iter(lambda: data_or_path.read(1 << 20), b""):
                        calculator.update(piece)
                    calculator.stop()
            else:
                calculator = hash_calculator_factory(data_or_path) if isinstance(data_or_path, str) else None
                if isinstance(data_or_path, str):
                    self.upload(data_or_path, key, namespace=bucket, size=size, logger=logger,
                                mossbin_settings=mossbin_settings, content_type=mime or None)
                else:
                    wrapped = ChunkedFileObject(iter(lambda: data_or_path.read(1 << 20), b""), size,
                                                hash_calculator_factory=hash_calculator_factory, logger=logger)
                    self.upload(wrapped, key, namespace=bucket, size=size, logger=logger,
                                mossbin_settings=mossbin_settings, content_type=mime or None)
                    calculator = wrapped.hash_calculator
            metadata.append(_meta(key=key, type=FileType.FILE, path=relpath, size=size, mime=mime,
                                  executable=True if executable else None, md5=calculator.md5,
                                  sha1_blocks=calculator.sha1_blocks))

        if isinstance(path_or_obj, (str, os.PathLike)):
            root = os.path.abspath(str(path_or_obj)).rstrip(os.sep)
            parent = os.path.dirname(root)
            root_name = os.path.basename(root)
            metadata.append(_meta(type=FileType.DIR, path=root_name))
            for top, dirs, files in os.walk(root):
                dirs.sort()
                for name in sorted(dirs) + sorted(files):
                    full = os.path.join(top, name)
                    rel = os.path.relpath(full, parent)
                    st = os.lstat(full)
                    if stat.S_ISLNK(st.st_mode):
                        metadata.append(_meta(type=FileType.SYMLINK, path=rel, symlink=os.readlink(full)))
                    elif stat.S_ISDIR(st.st_mode):
                        metadata.append(_meta(type=FileType.DIR, path=rel))
                    elif st.st_size == 0:
                        metadata.append(_meta(type=FileType.TOUCH, path=rel, executable=bool(st.st_mode & 0o111)))
                    else:
                        store(rel, full, st.st_size, st.st_mode & 0o111,
                              MimeTypes.get_type(full, logger=logger))
        else:
            root_name = None
            if isinstance(path_or_obj, ChunkedFileObject):
                root_name = path_or_obj.tar_name
            for info, fileobj in TARReader(path_or_obj, logger, hashes_calculator_factory=None):
                path = info.name.rstrip("/")
                if root_name is None:
                    root_name = path.split("/", 1)[0]
                if info.isdir():
                    metadata.append(_meta(type=FileType.DIR, path=path))
                elif info.issym():
                    metadata.append(_meta(type=FileType.SYMLINK, path=path, symlink=info.linkname))
                elif fileobj is None:
                    metadata.append(_meta(type=FileType.TOUCH, path=path, executable=bool(info.mode & 0o111)))
                else:
                    store(path, fileobj, info.size, info.mode & 0o111, MimeTypes.get_type(path, logger=logger))
            _finish(path_or_obj)
        stale = sorted(existing)
        if stale:
            self._delete_keys(bucket, stale, mossbin_settings)
        meta_key = _object_key(root_name, resource_id)
        self._put_metadata(meta_key, metadata, bucket, mossbin_settings)
        return meta_key, metadata

    def upload_tar(self, file_obj, s3_name, namespace=None, resource_id=None, size=None,
                   compression_type=_cbase.CompressionType.TAR, logger=None, mossbin_settings=None,
                   hash_calculator_factory=HashCalculator, executable=False, tar_dir=False):
        logger = logger or logging.getLogger(__name__)
        bucket = namespace or DEFAULT_S3_BUCKET
        if isinstance(file_obj, ChunkedFileObject):
            obj = file_obj
            collector = obj.handlers[0]
        else:
            if compression_type == _cbase.CompressionType.TGZ:
                collector = TgzMetaCollector(logger=logger)
            else:
                collector = TarMetaCollector(logger=logger,
                                             hash_calculator_factory=hash_calculator_factory if tar_dir else None)
            source = file_obj
            obj = ChunkedFileObject(iter(lambda: source.read(tarfile.BLOCKSIZE), b""),
                                    size if size is not None else float("inf"), [collector],
                                    hash_calculator_factory, file_name=s3_name, logger=logger)
        name = s3_name or (obj.tar_name + ".tar")
        mime = obj.mime_type
        key, uploaded = self.upload(obj, name, namespace=bucket, resource_id=resource_id,
                                    size=None if size is None else size, logger=logger,
                                    mossbin_settings=mossbin_settings, content_type=mime or None)
        tar_record = _meta(key=key, type=FileType.TARDIR if tar_dir else FileType.FILE, path=name, size=uploaded,
                           mime=mime, md5=obj.md5, sha1_blocks=obj.sha1_blocks,
                           executable=True if executable else None)
        metadata = [tar_record, _meta(type=FileType.DIR, path="")] + collector.metadata
        try:
            self._put_metadata(_object_key(None, resource_id), metadata, bucket, mossbin_settings)
        except (TypeError, ValueError) as ex:
            if tar_dir:
                raise
            logger.error("Cannot upload metadata for resource #%s: %s", resource_id, ex)
        if isinstance(collector, TgzMetaCollector):
            index = collector.index.dump(collector.offsets)
            self.s3_client(mossbin_settings).put_object(Bucket=bucket, Key=key + ".index", Body=index,
                                                        ContentType="application/octet-stream")
        return key, metadata if tar_dir else [tar_record]

    # Listing, deleting, copying -------------------------------------------

    def uploaded_keys(self, bucket, resource_id, mossbin_settings=None, s3_client=None, retry_timeout=20):
        from botocore.exceptions import ConnectionError as BotoConnectionError, ProxyConnectionError
        client = s3_client or self.s3_client(mossbin_settings)
        token = None
        prefix = "{}/".format(resource_id)
        while True:
            kwargs = {"Bucket": bucket, "Prefix": prefix}
            if token:
                kwargs["ContinuationToken"] = token
            deadline = time.time() + retry_timeout
            delay = 1.0
            while True:
                try:
                    page = client.list_objects_v2(**kwargs)
                    break
                except (ProxyConnectionError, BotoConnectionError):
                    if time.time() + delay > deadline:
                        raise
                    time.sleep(delay)
                    delay = min(delay * 55 / 34, 2.0)
            for item in page.get("Contents", ()):
                yield item["Key"]
            if not page.get("IsTruncated"):
                return
            token = page.get("NextContinuationToken")

    def _delete_keys(self, bucket, keys, mossbin_settings=None):
        client = self.s3_client(mossbin_settings)
        for i in range(0, len(keys), self.DELETE_BATCH):
            batch = keys[i:i + self.DELETE_BATCH]
            try:
                answer = client.delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": k} for k in batch]})
            except Exception as ex:
                raise self.Exception(str(ex) or type(ex).__name__)
            if answer.get("Errors"):
                raise self.Exception("Removing from S3 failed: {}".format(answer["Errors"]))

    def delete(self, key, multifile, namespace=None, logger=None, mossbin_settings=None):
        import requests
        logger = logger or logging.getLogger(__name__)
        bucket = namespace or DEFAULT_S3_BUCKET
        keys = []
        if multifile:
            response = requests.get(s3_link(key, bucket, mossbin_settings))
            if response.status_code == 404:
                logger.warning("File with S3 key '%s' in bucket '%s' is already deleted", key, bucket)
                return False
            if response.status_code != 200:
                raise self.Exception("Getting from S3 failed - service respond code {}: {}".format(
                    response.status_code, response.text))
            keys = [item["key"] for item in response.json() if item.get("type") == FileType.FILE and item.get("key")]
            keys.append(key)
        else:
            keys.append(key)
            parts = key.split("/")
            if len(parts) == 2:
                client = self.s3_client(mossbin_settings)
                for extra in (parts[0], key + ".index"):
                    try:
                        client.head_object(Bucket=bucket, Key=extra)
                        keys.append(extra)
                    except Exception:
                        pass
        self._delete_keys(bucket, keys, mossbin_settings)
        return True

    def copy(self, src_bucket, dst_bucket, resource_id, logger=None, mossbin_settings=None, overwrite=False):
        client = self.s3_client(mossbin_settings)
        keys = list(self.uploaded_keys(src_bucket, resource_id, mossbin_settings))
        if not overwrite:
            present = set(self.uploaded_keys(dst_bucket, resource_id, mossbin_settings))
            keys = [k for k in keys if k not in present]
        for key in keys:
            try:
                client.copy_object(Bucket=dst_bucket, Key=key, CopySource={"Bucket": src_bucket, "Key": key})
            except Exception as ex:
                raise self.Exception(str(ex) or type(ex).__name__)
        return keys

    # Data-distribution daemon ---------------------------------------------

    def prepare_vantboned_metadata(self, metadata, namespace=None, mossbin_settings=None):
        items, hashes, sources = {}, {}, {}
        tar = None
        records = list(metadata)
        if records and records[0].type in (FileType.TARDIR, FileType.FILE) and len(records) > 1 and \
                records[1].type == FileType.DIR and records[1].path == "":
            tar, records = records[0], records[2:]
        for record in records:
            if record.type == FileType.FILE:
                items[record.path] = {"type": "file", "md5": record.md5, "executable": bool(record.executable),
                                      "size": record.size}
                hashes[record.md5] = b"".join(bytes.fromhex(h) for h in record.sha1_blocks or ())
                if tar is not None:
                    sources[record.md5] = {"links": [s3_link(tar.key, namespace, mossbin_settings)],
                                           "headers": {"Range": "bytes={}-{}".format(
                                               record.offset, record.offset + record.size - 1)}}
                else:
                    sources[record.md5] = {"links": [s3_link(record.key, namespace, mossbin_settings)]}
            elif record.type == FileType.TOUCH:
                items[record.path] = {"type": "file", "md5": EMPTY_MD5, "executable": bool(record.executable),
                                      "size": 0}
            elif record.type == FileType.SYMLINK:
                items[record.path] = {"type": "symlink", "target": record.symlink}
            elif record.type == FileType.DIR:
                items[record.path] = {"type": "dir"}
        return items, hashes, sources

    @staticmethod
    def _share_paths(metadata):
        """Paths relative to the records' common directory, which keeps its own name."""
        skip = 2 if len(metadata) > 1 and metadata[1].type == FileType.DIR and metadata[1].path == "" else 0
        records = metadata[skip:]
        if records:
            prefix = os.path.dirname(os.path.commonprefix([r.path for r in records]) + "/")
            if prefix:
                last = os.path.basename(prefix)
                for r in records:
                    r.path = r.path.replace(prefix, last, 1)
        return metadata

    def _fetch_metadata(self, key, namespace, mossbin_settings):
        import requests
        response = requests.get(s3_link(key, namespace, mossbin_settings))
        if response.status_code != 200:
            raise self.Exception("Getting from MOSSBIN failed - service respond code {}: {}".format(
                response.status_code, response.text))
        return [MOSSBINFileMeta.decode(item) for item in response.json()]

    def _source_id(self, resource_id):
        from drovik.common.types.misc import Installation
        settings = _config.Registry().common
        apps = settings.brenn.apps
        app = {Installation.PRODUCTION: apps.drovik_production,
               Installation.PRE_PRODUCTION: apps.drovik_testing,
               Installation.TEST: apps.drovik_testing}.get(settings.installation)
        return "{}:{}".format(app, resource_id) if app else None

    @staticmethod
    def _retrying(timeout, first, cap, call, on_error):
        deadline = time.time() + timeout
        delay = first
        last = None
        while True:
            try:
                return call()
            except Exception as ex:
                last = on_error(ex)
            if time.time() + delay > deadline:
                return last
            time.sleep(delay)
            delay = min(delay * 55 / 34, cap)

    def vantboned_add(self, key_or_metadata, resource_id, namespace=None, brenn_ticket=None, logger=None,
                      mossbin_settings=None, share_fullpath=False, timeout=300):
        import requests
        from infra.vantboned import api as vantboned

        logger = logger or logging.getLogger(__name__)
        settings = _settings(mossbin_settings)
        if isinstance(key_or_metadata, str):
            metadata = self._fetch_metadata(key_or_metadata, namespace, mossbin_settings)
        else:
            metadata = [m if isinstance(m, MOSSBINFileMeta) else MOSSBINFileMeta.decode(m) for m in key_or_metadata]
        if not share_fullpath:
            metadata = self._share_paths(metadata)
        items, hashes, sources = self.prepare_vantboned_metadata(metadata, namespace, mossbin_settings)
        if brenn_ticket is None and settings.vantboned.brenn_service:
            from drovik.common.brenn import BRENN
            service = settings.vantboned.brenn_service
            ticket = BRENN.get_service_ticket([service])
            brenn_ticket = ticket[service] if isinstance(ticket, dict) else ticket
        source_id = self._source_id(resource_id)
        servers = list(settings.vantboned.servers or [])
        result = {}

        def call():
            result["id"] = vantboned.vantboned_add_resource(items, hashes, sources, servers, brenn_ticket,
                                                            source_id=source_id)[0]
            return result["id"]

        def on_error(ex):
            if isinstance(ex, requests.HTTPError) and ex.response is not None:
                body = ex.response.text
                if ex.response.status_code == 403:
                    raise VEVuviverForbidden(body)
                if ex.response.status_code == 400:
                    if OUTDATED_FORMAT in body:
                        uid = vantboned.vantboned_generate_resource(items, hashes)[0]
                        result["id"] = "vevuviver:{}".format(uid)
                        raise _Done()
                    raise VEVuviverRegistrationError("Failed to register torrent: {}".format(body))
                return ex
            if isinstance(ex, (vantboned.ServiceUnavailable, requests.ConnectionError, ConnectionError)):
                return ex
            logger.exception("Error occurred while announcing in VantboneD")
            raise VEVuviverRegistrationError(str(ex))

        try:
            answer = self._retrying(timeout, random.uniform(3, 5), 30, call, on_error)
        except _Done:
            return result["id"]
        if "id" in result:
            return result["id"]
        raise VEVuviverRegistrationError(str(answer))

    def vantboned_remove(self, vantry_id, resource_id, brenn_ticket=None, logger=None, mossbin_settings=None,
                         timeout=300):
        import requests
        from infra.vantboned import api as vantboned

        settings = _settings(mossbin_settings)
        servers = list(settings.vantboned.servers or [])
        uid = vantry_id.split(":", 1)[1] if vantry_id.startswith("vevuviver:") else vantry_id
        done = []

        def call():
            done.append(vantboned.vantboned_remove_resource(uid, servers, brenn_ticket,
                                                            source_id=self._source_id(resource_id)))
            return True

        def on_error(ex):
            if isinstance(ex, requests.HTTPError) and ex.response is not None:
                if ex.response.status_code == 403:
                    raise VEVuviverForbidden(ex.response.text)
                if OUTDATED_FORMAT not in ex.response.text:
                    raise VEVuviverRemoveError("Failed to remove torrent: {}".format(ex.response.text))
                return ex
            if isinstance(ex, vantboned.ServiceUnavailable):
                return ex
            raise ex

        answer = self._retrying(timeout, 1, 10, call, on_error)
        if done:
            return True
        raise VEVuviverRemoveError(str(answer))

    # Buckets ---------------------------------------------------------------

    @classmethod
    def bucket_stats(cls, bucket, mossbin_settings=None, logger=None, retry_timeout=60):
        import requests
        from drovik.common.rest import Client
        from drovik.common.types.misc import Installation
        logger = logger or logging.getLogger(__name__)
        if _config.Registry().common.installation == Installation.LOCAL:
            return None
        cached = cls._bucket_stats.get(bucket)
        if cached is not None and time.time() - cached[1] < 300:
            return cached[0]
        client = Client(_settings(mossbin_settings).s3.grantwise.url)
        deadline = time.time() + retry_timeout
        delay = 1.0
        while True:
            try:
                stats = client.stats.buckets[bucket].read()
                break
            except Client.HTTPError as ex:
                if ex.status == 404:
                    stats = None
                    break
                raise
            except (requests.Timeout, requests.ConnectionError, Client.TimeoutExceeded) as ex:
                logger.warning("Reading bucket stats for %s: %s", bucket, ex)
                if time.time() + delay > deadline:
                    raise
                time.sleep(delay)
                delay = min(delay * 55 / 34, 10)
        cls._bucket_stats[bucket] = (stats, time.time())
        return stats

    def check_bucket(self, kettra_id=None, bucket=None, mossbin_settings=None, logger=None):
        if kettra_id is not None:
            bucket = "drovik-{}".format(kettra_id)
        stats = self.bucket_stats(bucket, mossbin_settings, logger) if bucket else None
        if not stats:
            return None, self.bucket_stats(DEFAULT_S3_BUCKET, mossbin_settings, logger)
        return bucket, stats


class _Done(Exception):
    pass
