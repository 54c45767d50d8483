"""Downloading resources from the blob storage's S3 interface: bodies that
survive broken connections, a forward-only ranged reader, and the download of
a whole resource into a directory with MD5 checks.

Files are written under fresh temporary names and renamed only after their
sum has been checked, so a corrupt download never takes a file's place. Paths
from the stored metadata keep to the rule for names from outside
(library.python.safepath: no absolute paths, no "..", at most 256 levels and
PATH_MAX bytes, joined to the target directory too) and are walked from the
target directory's descriptor one directory at a time, never through a link:
nothing is written through a symbolic link, nor into a file that another
writer of a directory put at a name."""

import hashlib
import http.client
import logging
import os
import socket
import stat

import library.python.safepath as safepath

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


class _Target(object):
    """The target directory of a download, held by a descriptor: names from the metadata are judged by the rule for
    names from outside, and their directories reached from it, never through a link."""

    def __init__(self, path):
        self.path = path
        self.room = safepath.room_below(path)
        self.fd = None

    def open(self):
        """Holds the directory, which is to be there by now (the way to it is followed as the kernel follows it)."""
        self.fd = os.open(self.path, safepath.LOOKUP_FLAGS & ~os.O_NOFOLLOW)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def parts(self, relpath):
        """The components of the name `relpath` from the metadata; UnsafePath for one the rule refuses, the
        target directory itself, or one too long once joined to the target directory."""
        try:
            parts = safepath.split(relpath)
        except safepath.UnsafePath as ex:
            raise UnsafePath("Unsafe path in resource metadata: {}".format(ex))
        if not parts:
            raise UnsafePath("Unsafe path in resource metadata: {!r} names the target directory".format(relpath))
        if safepath.length_below(parts) > self.room:
            raise UnsafePath("Unsafe path in resource metadata: {!r} is longer than {} bytes in {}".format(
                relpath, safepath.PATH_MAX, self.path))
        return parts

    def directory(self, relpath, parts):
        """A new descriptor of the directory `parts`, made where missing (0755, as os.makedirs makes it)."""
        try:
            return safepath.open_below(self.fd, parts, make=0o755)
        except safepath.Blocked as ex:
            raise UnsafePath("Path of resource metadata goes through {}: {!r}".format(
                "a link" if ex.is_link else "a file", relpath))


# the bytes of a name that its temporary name shows
_SHOWN = 200


def _named(error, path):
    # the operating system's error `error` of a call on the name of `path` in the directory held, naming `path`
    return OSError(error.errno, error.strerror, path)


def _write_checked(dir_fd, name, path, pieces, expected, mode, message):
    """Writes `pieces` into a new file beside `name` in the directory open as `dir_fd` (safepath.NewFile: a fresh
    name made with O_EXCL, never through a link), gives it `mode` through its descriptor, checks the MD5 and only
    then renames it over `name`; the error of that rename names `path`, the path of `name`, not the temporary
    name."""
    md5 = hashlib.md5()
    written = False
    try:
        # the temporary name shows whose it is, as much of the name as leaves room for the random part
        with safepath.NewFile(dir_fd, name, prefix=".{}.".format(os.fsdecode(os.fsencode(name)[:_SHOWN]))) as new:
            for piece in pieces:
                md5.update(piece)
                new.write(piece)
            digest = md5.hexdigest()
            if expected and digest != expected:
                raise MD5Mismatch(message(digest))
            os.fchmod(new.fd, mode)
            written = True
    except OSError as ex:
        # the network's errors, raised as the pieces are read, are OSErrors too: they pass as they are
        if not written:
            raise
        raise _named(ex, path)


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
    root = _Target(resource_path)
    target = os.path.join(resource_path, *root.parts(name))
    if not os.path.isdir(resource_path):
        os.makedirs(resource_path, 0o755)
    root.open()
    try:
        if not resource.get("multifile"):
            if resource.get("executable") is None:
                return None
            response = requests.get(link, stream=True, timeout=timeout)
            response.raise_for_status()
            mode = 0o755 if resource["executable"] else 0o644
            _write_checked(
                root.fd, os.path.basename(target), target, iter_content(response, logger, chunk_size, timeout),
                resource.get("md5"), mode, lambda digest: "Md5 '{}' differs with original '{}' for resource {}.".format(
                    digest, resource.get("md5"), resource["id"]))
            return target

        response = requests.get(mossbin.s3_link(str(resource["id"]), namespace, settings), timeout=timeout)
        if response.status_code != 200:
            logger.warning("Multifile resource #%s uses old storage schema", resource["id"])
            return None
        records = [MOSSBINFileMeta.decode(item) for item in response.json()]
        chunker = Chunker(link, logger, chunk_size, timeout)
        for record in records[2:]:
            _place_record(root, record, chunker, resource["id"])
        return target
    finally:
        root.close()


def _place_record(root, record, chunker, resource_id):
    # one record of a multi-file resource's metadata, made in the target directory `root`
    parts = root.parts(record.path)
    if record.type == FileType.DIR:
        os.close(root.directory(record.path, parts))
        return
    if record.type not in (FileType.SYMLINK, FileType.TOUCH, FileType.FILE):
        return
    dir_fd = root.directory(record.path, parts[:-1])
    path = os.path.join(root.path, *parts)
    try:
        name = parts[-1]
        if record.type == FileType.SYMLINK:
            try:
                status = safepath.lstat_at(dir_fd, name)
                if status is not None and not stat.S_ISDIR(status.st_mode):
                    os.unlink(name, dir_fd=dir_fd)
                os.symlink(record.symlink, name, dir_fd=dir_fd)
            except OSError as ex:
                raise _named(ex, path)
            return
        mode = 0o755 if record.executable else 0o644
        if record.type == FileType.TOUCH:
            _write_checked(dir_fd, name, path, (), None, mode, None)
            return
        _write_checked(
            dir_fd, name, path, chunker.read(record.offset, record.size), record.md5, mode,
            lambda digest: "Md5 '{}' differs with original '{}' for resource {} file '{}'.".format(
                digest, record.md5, resource_id, record.path))
    finally:
        os.close(dir_fd)
