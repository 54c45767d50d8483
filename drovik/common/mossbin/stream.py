"""Downloading resources from the blob storage's S3 interface: bodies that
survive broken connections, a forward-only ranged reader, and the download of
a whole resource into a directory with MD5 checks.

Files are written under temporary names and renamed only after their sum has
been checked, so a corrupt download never takes a file's place; paths from
the stored metadata are confined to the target directory (no absolute paths,
no "..", nothing written through a symbolic link)."""

import errno
import hashlib
import http.client
import logging
import os
import socket

from drovik.common import mossbin
from drovik.common.mossbin.schema import FileType, MOSSBINFileMeta

DEFAULT_CHUNK_SIZE = 0x4FFFFF
TIMEOUT = 30


class MD5Mismatch(Exception):
    pass


class UnsafePath(Exception):
    pass


def _network_errors():
    import requests
    import urllib3
    return (socket.error, IOError, http.client.HTTPException, requests.ConnectionError,
            requests.exceptions.ChunkedEncodingError, urllib3.exceptions.HTTPError)


def iter_content(response, logger=None, chunk_size=DEFAULT_CHUNK_SIZE, timeout=TIMEOUT):
    """The body of a streamed response in pieces; a broken connection is
    resumed with a range request from the first byte not yet delivered."""
    import requests
    logger = logger or logging.getLogger(__name__)
    errors = _network_errors()
    delivered = 0
    url = response.url
    headers = dict(response.request.headers) if response.request is not None else {}
    while True:
        # A body cut short is noticed by its length too: the HTTP library does
        # not always raise for a connection closed early.
        length = response.headers.get("Content-Length")
        end = delivered + int(length) if length and length.isdigit() else None
        try:
            for piece in response.iter_content(chunk_size):
                delivered += len(piece)
                yield piece
            if end is None or delivered >= end:
                return
            raise IOError("connection closed after {} of {} bytes".format(delivered, end))
        except errors as ex:
            logger.warning("Error while getting %s: %s", url, ex)
        headers["Range"] = "bytes={}-".format(delivered)
        response = requests.get(url, headers=headers, stream=True, timeout=timeout)
        response.raise_for_status()


class Chunker(object):
    """A forward-only reader of the object at `url`."""

    def __init__(self, url, logger=None, chunk_size=DEFAULT_CHUNK_SIZE, timeout=TIMEOUT):
        import requests
        self.logger = logger or logging.getLogger(__name__)
        response = requests.get(url, stream=True, timeout=timeout)
        if response.status_code != 200:
            response.raise_for_status()
            raise requests.HTTPError("{} {}".format(response.status_code, response.reason), response=response)
        self._pieces = iter_content(response, self.logger, chunk_size, timeout)
        self._piece = b""
        self._base = 0              # stream offset of the first byte of `_piece`
        self._at = 0                # bytes of `_piece` already passed

    def read(self, offset, size=None):
        """Yields the bytes [offset, offset + size) (to the end without a size);
        the reader never goes back, so bytes already passed are not yielded."""
        end = None if size is None else offset + size
        while True:
            position = self._base + self._at
            if end is not None and position >= end:
                return
            if self._at < len(self._piece):
                piece_end = self._base + len(self._piece)
                if piece_end > offset:
                    start = max(offset - self._base, self._at)
                    stop = len(self._piece) if end is None else min(len(self._piece), end - self._base)
                    self._at = stop
                    if stop > start:
                        yield self._piece[start:stop]
                    continue
            self._base += len(self._piece)
            self._at = 0
            self._piece = next(self._pieces, None)
            if self._piece is None:
                self._piece = b""
                return


def _safe_target(root, relpath):
    """`relpath` inside `root`, refusing absolute paths, ".." and symbolic links
    among the directories on the way."""
    if not relpath or os.path.isabs(relpath) or "\0" in relpath:
        raise UnsafePath("Unsafe path in resource metadata: {!r}".format(relpath))
    parts = [p for p in relpath.split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        raise UnsafePath("Unsafe path in resource metadata: {!r}".format(relpath))
    current = root
    for part in parts[:-1]:
        current = os.path.join(current, part)
        if os.path.islink(current):
            raise UnsafePath("Path of resource metadata goes through a link: {!r}".format(relpath))
    return os.path.join(root, *parts)


def _write_checked(target, pieces, expected, mode, message):
    """Writes `pieces` under a temporary name beside `target`, checks the MD5
    and only then renames it into place."""
    directory, name = os.path.split(target)
    temporary = os.path.join(directory, ".{}.{}.part".format(name, os.getpid()))
    md5 = hashlib.md5()
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            for piece in pieces:
                md5.update(piece)
                f.write(piece)
        digest = md5.hexdigest()
        if expected and digest != expected:
            raise MD5Mismatch(message(digest))
        os.chmod(temporary, mode)
        if os.path.islink(target):
            os.unlink(target)
        os.rename(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return target


def read_from_mossbin(resource, resource_path, config=None, logger=None, chunk_size=DEFAULT_CHUNK_SIZE,
                      timeout=TIMEOUT):
    import requests
    logger = logger or logging.getLogger(__name__)
    settings = config.common.mossbin if config is not None else None
    stored = resource.get("mossbin") or {}
    if not stored.get("key") or not stored.get("namespace"):
        return None
    namespace = stored["namespace"]
    link = mossbin.s3_link(stored["key"], namespace, settings)
    resource_path = os.path.abspath(str(resource_path))
    name = os.path.basename(str(resource["file_name"]).rstrip("/"))
    target = _safe_target(resource_path, name)
    if not os.path.isdir(resource_path):
        os.makedirs(resource_path, 0o755)

    if not resource.get("multifile"):
        if resource.get("executable") is None:
            return None
        response = requests.get(link, stream=True, timeout=timeout)
        response.raise_for_status()
        mode = 0o755 if resource["executable"] else 0o644
        return _write_checked(
            target, iter_content(response, logger, chunk_size, timeout), resource.get("md5"), mode,
            lambda digest: "Md5 '{}' differs with original '{}' for resource {}.".format(
                digest, resource.get("md5"), resource["id"]))

    response = requests.get(mossbin.s3_link(str(resource["id"]), namespace, settings), timeout=timeout)
    if response.status_code != 200:
        logger.warning("Multifile resource #%s uses old storage schema", resource["id"])
        return None
    records = [MOSSBINFileMeta.decode(item) for item in response.json()]
    chunker = Chunker(link, logger, chunk_size, timeout)
    for record in records[2:]:
        path = _safe_target(resource_path, record.path)
        if record.type == FileType.DIR:
            if os.path.islink(path):
                raise UnsafePath("Path of resource metadata goes through a link: {!r}".format(record.path))
            if not os.path.isdir(path):
                os.makedirs(path, 0o755)
        elif record.type == FileType.SYMLINK:
            _parent(path)
            if os.path.lexists(path):
                os.unlink(path)
            os.symlink(record.symlink, path)
        elif record.type == FileType.TOUCH:
            _parent(path)
            _write_checked(path, (), None, 0o755 if record.executable else 0o644, None)
        elif record.type == FileType.FILE:
            _parent(path)
            _write_checked(
                path, chunker.read(record.offset, record.size), record.md5,
                0o755 if record.executable else 0o644,
                lambda digest, r=record: "Md5 '{}' differs with original '{}' for resource {} file '{}'.".format(
                    digest, r.md5, resource["id"], r.path))
    return target


def _parent(path):
    parent = os.path.dirname(path)
    try:
        os.makedirs(parent, 0o755)
    except OSError as ex:
        if ex.errno != errno.EEXIST:
            raise
